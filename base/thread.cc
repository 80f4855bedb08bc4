#include "base/thread.h"

#include <system_error>
#include <thread>

namespace base {

Status Go(std::function<void()> fn, const Spawner& spawn) {
  try {
    if (spawn) {
      spawn(std::move(fn));
    } else {
      std::thread(std::move(fn)).detach();
    }
    return Ok();
  } catch (const std::system_error& e) {
    return Fail(std::string("no thread could be started: ") + e.what());
  }
}

}  // namespace base
