#pragma once
// The sentence the upkeep leaves for the administrator; every heartbeat carries
// it until it is replaced.

#include <mutex>
#include <string>

namespace tessaryagent {

class updateNoteBox {
 public:
  void Set(const std::string& note);
  std::string Get() const;

 private:
  mutable std::mutex mu_;
  std::string note_;
};

}  // namespace tessaryagent
