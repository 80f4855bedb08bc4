// The unix-domain form of the agent's local socket.

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "tessaryagent/listener.h"

#include "base/fs.h"
#include "base/platform.h"

namespace tessaryagent {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string pathError(const char* op, const std::string& path, int e) {
  return std::string(op) + " " + path + ": " + std::strerror(e);
}

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether something accepts connections on the socket at path.
bool socketAnswers(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

class unixListener : public Listener {
 public:
  unixListener(std::unique_ptr<base::Listener> l, std::string path) : l_(std::move(l)), path_(std::move(path)) {}
  ~unixListener() override { (void)Close(); }

  base::Result<std::unique_ptr<base::Conn>> Accept() override { return l_->Accept(); }
  std::string Addr() const override { return path_; }
  base::Status Close() override {
    std::call_once(closed_, [this] {
      l_->Close();
      ::unlink(path_.c_str());
    });
    return base::Ok();
  }

 private:
  std::unique_ptr<base::Listener> l_;
  std::string path_;
  std::once_flag closed_;
};

// Binds a listening socket that carries mode 0600 before anyone can reach it:
// it is bound inside a fresh private directory, restricted there, then moved
// to its place (never over a file that appeared meanwhile).
base::Result<int> bindPrivate(const std::string& path, const std::string& dir, bool& restrictFailed) {
  restrictFailed = false;
  std::string tmpl = dir + "/.qvXXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return base::Fail(pathError("mkdir", tmpl, errno));
  std::string tmpDir(buf.data());
  std::string tmpSock = tmpDir + "/s";
  auto cleanup = [&] {
    ::unlink(tmpSock.c_str());
    ::rmdir(tmpDir.c_str());
  };

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    cleanup();
    return base::Fail("listen unix " + path + ": the socket path is too long");
  }
  // The staging name is longer than a short file name at the final path; when
  // it does not fit an address, bind through the staging directory's
  // descriptor instead.
  std::string bindName = tmpSock;
  int dirfd = -1;
  if (bindName.size() >= sizeof sa.sun_path) {
    dirfd = ::open(tmpDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
      int e = errno;
      cleanup();
      return base::Fail("listen unix " + path + ": " + std::strerror(e));
    }
    bindName = "/proc/self/fd/" + std::to_string(dirfd) + "/s";
  }
  std::memcpy(sa.sun_path, bindName.c_str(), bindName.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    if (dirfd >= 0) ::close(dirfd);
    cleanup();
    return base::Fail("listen unix " + path + ": socket: " + std::strerror(e));
  }
  auto fail = [&](std::string msg) {
    ::close(fd);
    if (dirfd >= 0) ::close(dirfd);
    cleanup();
    return base::Fail(std::move(msg));
  };
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail("listen unix " + path + ": bind: " + std::strerror(errno));
  if (listen(fd, 128) != 0) return fail("listen unix " + path + ": " + std::strerror(errno));
  if (chmod(tmpSock.c_str(), 0600) != 0) {
    restrictFailed = true;
    return fail(pathError("chmod", path, errno));
  }
  if (renameat2(AT_FDCWD, tmpSock.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the no-replace rename: a hard link also refuses
    // to take the place of a file that is there.
    if (errno != EINVAL && errno != ENOSYS) return fail("listen unix " + path + ": bind: " + std::strerror(errno));
    if (::link(tmpSock.c_str(), path.c_str()) != 0)
      return fail("listen unix " + path + ": bind: " + std::strerror(errno));
  }
  if (dirfd >= 0) ::close(dirfd);
  cleanup();  // the staging name (still there after a link) and its directory
  return fd;
}

}  // namespace

std::string DefaultSocketPath() {
  // Joined and cleaned, so a directory given with a trailing slash gives no "//".
  auto join = [](const std::string& dir, const char* rest) {
    return (std::filesystem::path(dir) / rest).lexically_normal().string();
  };
  if (auto xdg = env("XDG_RUNTIME_DIR"); !xdg.empty()) return join(xdg, "quorvel/tessary-agent.sock");
  if (auto home = base::HomeDir(); !home.empty()) return join(home, ".quorvel/tessary-agent.sock");
  return join(base::TempDir(), "quorvel-tessary-agent.sock");
}

base::Result<std::unique_ptr<Listener>> Listen(const ListenConfig& cfg) {
  std::string path = cfg.SocketPath.empty() ? DefaultSocketPath() : cfg.SocketPath;
  std::string dir = parentDir(path);

  bool created = false;
  if (auto s = base::MkdirAll(dir, 0700, &created); !s)
    return base::Wrap("the Tessary AI agent could not create " + dir, s.error());
  // Only a directory made here is ours to restrict; a given one keeps its mode.
  if (created) ::chmod(dir.c_str(), 0700);

  // Clear a socket left by an earlier run, but never another kind of file.
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return base::Fail("the Tessary AI agent could not clear the old socket at " + path + ": " + path +
                        " is not a socket, so it was left in place");
    // A socket that still answers belongs to a running agent: taking it over
    // would cut that agent off from every client.
    if (socketAnswers(path))
      return base::Fail("the Tessary AI agent could not clear the old socket at " + path +
                        ": another agent is listening on it");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Wrap("the Tessary AI agent could not clear the old socket at " + path,
                        base::Error(pathError("remove", path, errno)));
  } else if (errno != ENOENT) {
    return base::Wrap("the Tessary AI agent could not clear the old socket at " + path,
                      base::Error(pathError("lstat", path, errno)));
  }

  bool restrictFailed = false;
  auto fd = bindPrivate(path, dir, restrictFailed);
  if (!fd) {
    if (restrictFailed) return base::Wrap("the Tessary AI agent could not restrict " + path + " to this user", fd.error());
    return base::Wrap("the Tessary AI agent could not listen on " + path, fd.error());
  }
  auto l = std::make_unique<base::Listener>(*fd, path);
  return std::make_unique<unixListener>(std::move(l), path);
}

std::string Describe(const ListenConfig& cfg) {
  std::string path = cfg.SocketPath.empty() ? DefaultSocketPath() : cfg.SocketPath;
  return "listening on " + path + ". No browser on " + base::KernelWord() +
         " can reach a local content analysis agent, so this socket serves tooling only";
}

}  // namespace tessaryagent
