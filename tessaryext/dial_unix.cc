// Dialling the extension endpoint's unix socket.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tessaryext/endpoint.h"

namespace tessaryext {

namespace {
// How long to wait before trying again while the endpoint's backlog is full.
constexpr auto kBusyPause = std::chrono::milliseconds(20);
}  // namespace

base::Result<std::unique_ptr<base::Conn>> DialEndpoint(const base::Context& ctx, const tessaryagent::ListenConfig& cfg) {
  const std::string path = EndpointConfig(cfg).SocketPath;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return base::Fail("dial unix " + path + ": the socket path is too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    if (ctx.Done()) return base::Fail("dial unix " + path + ": " + ctx.Err().What());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail("dial unix " + path + ": " + std::strerror(errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return std::make_unique<base::Conn>(fd);
    }
    int e = errno;
    close(fd);
    // A unix socket whose backlog is full refuses a non-blocking connect with
    // EAGAIN and keeps no attempt pending: try again until the caller gives up.
    if (e != EAGAIN && e != EINTR) return base::Fail("dial unix " + path + ": connect: " + std::strerror(e));
    ctx.Sleep(kBusyPause);
  }
}

}  // namespace tessaryext
