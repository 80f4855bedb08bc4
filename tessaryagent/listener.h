#pragma once
// The agent's local socket: where it lives, how it is made so that only this
// user can use it, and the serving loop with one handler per connection.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread.h"

namespace tessaryagent {

// Where a local socket listens. Only SocketPath is used on this platform (empty
// means the default path); the rest is carried for named-pipe platforms.
struct ListenConfig {
  std::string Name{};
  bool UserSpecific = false;
  std::string UserSID{};
  std::string SocketPath{};
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; fails once the listener is closed.
  virtual base::Result<std::unique_ptr<base::Conn>> Accept() = 0;
  virtual std::string Addr() const = 0;
  // Closes the socket and removes its file, once; later calls do nothing.
  virtual base::Status Close() = 0;
};

// Serves one connection; Serve closes the connection after it returns.
using Handler = std::function<void(const base::Context& ctx, std::shared_ptr<base::Conn> conn)>;

// How Serve reports and starts its threads.
struct ServeOptions {
  base::LogFunc Log{};        // empty: silent
  base::Spawner Spawn{};      // empty: plain threads; tests pass one that fails
};

std::string DefaultSocketPath();
base::Result<std::unique_ptr<Listener>> Listen(const ListenConfig& cfg);
// Accepts until ctx ends (no error) or the listener fails (that error); on the
// way out closes the listener and every open connection, and returns only
// after every handler has returned. A connection that gets no thread for its
// handler is closed and logged, and serving goes on.
base::Status Serve(const base::Context& ctx, Listener& l, Handler handler, ServeOptions opts = {});
// The -check line: where the agent listens.
std::string Describe(const ListenConfig& cfg);

}  // namespace tessaryagent
