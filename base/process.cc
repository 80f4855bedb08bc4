/*
 * Runs external programs through posix_spawn, either capturing their output (Run) or detached with
 * every standard stream on /dev/null (Start). Both go through spawn. It resolves a bare name with
 * LookPath, using the command's own PATH when the command carries an environment. It resets
 * SIGPIPE, SIGINT and SIGTERM to their defaults, leaves no signal blocked and puts the child in a
 * new process group. Run feeds stdin and drains stdout and stderr in a single poll loop, bounded
 * by the earlier of the command timeout and the context deadline, then reaps the child and decodes
 * its status.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace base {

namespace {

bool executable(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return access(p.c_str(), X_OK) == 0;
}

std::string getenvStr(const char* k) {
  const char* v = getenv(k);
  return v ? v : "";
}

// A write to a pipe whose reader has gone must fail with EPIPE rather than
// end this process, whatever the process does with SIGPIPE.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  // A SIGPIPE that was already pending before the write is left alone. Only one raised by this
  // write is consumed, by a zero-timeout sigtimedwait while the signal is blocked for this thread,
  // so no signal from elsewhere is swallowed.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t w = write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !wasPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The mask and wait calls may change errno, so the write's own error is put back for the caller.
  errno = saved;
  return w;
}

// Every entry is scanned and the last match is kept, so a later duplicate wins. "PATHX=..." does
// not match the key "PATH" because the character right after the key must be '='. A missing key
// gives "".
std::string envValue(const std::vector<std::string>& env, const std::string& key) {
  std::string val;
  for (const auto& e : env)
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
      val = e.substr(key.size() + 1);
  return val;
}

// The destructor closes every end that is still open, so early returns from Run leak no pipe;
// closeFd marks an end it has closed as -1.
struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
  }
};

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct Spawned {
  pid_t pid;
};

Result<pid_t> spawn(const Command& cmd, int stdinFd, int stdoutFd, int stderrFd, const std::vector<int>& toClose) {
  std::string path = cmd.Path;
  if (path.find('/') == std::string::npos) {
    std::string pathEnv = cmd.Env ? envValue(*cmd.Env, "PATH") : getenvStr("PATH");
    auto found = LookPath(path, pathEnv);
    if (!found) return std::unexpected(found.error());
    path = *found;
  }
  std::vector<std::string> argvS;
  // argv[0] is the name as the command gave it, not the path that was resolved.
  argvS.push_back(cmd.Path);
  for (const auto& a : cmd.Args) argvS.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = cmd.Env ? *cmd.Env : Environ();
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
  // Descriptors 0 to 2 are skipped because the dup2 actions above have just put the child's
  // streams there.
  for (int fd : toClose)
    if (fd > 2) posix_spawn_file_actions_addclose(&fa, fd);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group id of 0 makes the child the leader of a new group numbered with its own pid, which is
  // what lets Run signal -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return Fail("fork/exec " + path + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

Result<std::string> LookPath(const std::string& name, const std::string& pathEnv) {
  // A name that contains '/' is checked as a path directly and PATH is not consulted.
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail("exec: " + name + ": not found");
  }
  size_t start = 0;
  for (;;) {
    size_t k = pathEnv.find(':', start);
    std::string dir = pathEnv.substr(start, k == std::string::npos ? std::string::npos : k - start);
    // Empty and relative entries would resolve against the working directory.
    if (!dir.empty() && dir[0] == '/') {
      std::string p = dir + "/" + name;
      if (executable(p)) return p;
    }
    if (k == std::string::npos) break;
    start = k + 1;
  }
  return Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

Result<std::string> LookPath(const std::string& name) { return LookPath(name, getenvStr("PATH")); }

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Removes every entry for the key, duplicates included, and appends the new one last, so envValue
// finds it as well.
std::vector<std::string> WithEnv(std::vector<std::string> env, const std::string& key, const std::string& value) {
  std::vector<std::string> out;
  for (auto& e : env)
    if (!(e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')) out.push_back(std::move(e));
  out.push_back(key + "=" + value);
  return out;
}

Result<ProcessResult> Run(const Command& cmd, const Context& ctx) {
  // Work whose context has ended starts nothing: a child started now would be
  // killed at once, but may first have done part of its work.
  if (ctx.Done()) return Wrap(cmd.Path + " was not started", ctx.Err());
  Pipes p;
  // The pipes are close-on-exec. The child still gets its ends, because dup2 onto 0 to 2 makes
  // copies without that flag.
  if (pipe2(p.in, O_CLOEXEC) || pipe2(p.out, O_CLOEXEC) || pipe2(p.err, O_CLOEXEC))
    return Fail(std::string("the pipes for a child process could not be made: ") + std::strerror(errno));
  int errW = cmd.CombineOutput ? p.out[1] : p.err[1];
  auto pid = spawn(cmd, p.in[0], p.out[1], errW, {});
  if (!pid) return std::unexpected(pid.error());
  // The parent drops the child's ends at once. If it kept a write end, the reads would never see
  // end of file. Under CombineOutput err[0] has no writer, so it is closed so that the loop does
  // not wait on it.
  closeFd(p.in[0]);
  closeFd(p.out[1]);
  closeFd(p.err[1]);
  if (cmd.CombineOutput) closeFd(p.err[0]);

  ProcessResult res;
  std::optional<Clock::time_point> deadline;
  if (cmd.Timeout) deadline = Clock::now() + *cmd.Timeout;
  // The earlier deadline wins: a 5s Timeout with a context deadline 2s away gives 2s.
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = *d;

  size_t fed = 0;
  // With no input, stdin is closed at once so the child sees end of file. Otherwise the write end
  // is made non-blocking, so a full pipe never stalls draining the output.
  if (cmd.Stdin.empty()) closeFd(p.in[1]);
  else fcntl(p.in[1], F_SETFL, O_NONBLOCK);
  bool killed = false;
  // Signals the process group and then the pid. The flag makes it fire only once. The loop then
  // keeps going until both output pipes reach end of file.
  auto kill = [&] {
    if (!killed) {
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      killed = true;
    }
  };
  char buf[65536];
  while (p.out[0] >= 0 || p.err[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (p.out[0] >= 0) { outIdx = n; fds[n++] = {p.out[0], POLLIN, 0}; }
    if (p.err[0] >= 0) { errIdx = n; fds[n++] = {p.err[0], POLLIN, 0}; }
    if (p.in[1] >= 0) { inIdx = n; fds[n++] = {p.in[1], POLLOUT, 0}; }
    // Polls wait at most 100ms, so cancellation is noticed within that time even with no deadline.
    // With 30ms left, the poll waits 30ms.
    int timeout = 100;
    if (deadline && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        res.TimedOut = true;
        kill();
      } else if (left < timeout) {
        timeout = static_cast<int>(left);
      }
    }
    if (ctx.Cancelled()) kill();
    int rc = poll(fds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      kill();
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& into) {
      // POLLHUP and POLLERR also trigger a read, so a pipe whose writers are gone reads 0 and gets
      // closed.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return false;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
        // Output is trimmed to exactly MaxOutput: with a cap of 10 and 16 bytes, 10 are kept. Only
        // stdout acts on the true result; stderr is trimmed the same way but does not kill the
        // child.
        if (cmd.MaxOutput > 0 && into.size() > cmd.MaxOutput) {
          into.resize(cmd.MaxOutput);
          return true;
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
      return false;
    };
    if (drain(outIdx, p.out[0], res.Stdout)) {
      // Nothing past the cap is wanted; the child need not run on.
      res.Capped = true;
      kill();
      closeFd(p.out[0]);
    }
    drain(errIdx, p.err[0], res.Stderr);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = writeNoSigpipe(p.in[1], cmd.Stdin.data() + fed, cmd.Stdin.size() - fed);
      if (w > 0) fed += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) closeFd(p.in[1]);
      if (fed >= cmd.Stdin.size()) closeFd(p.in[1]);
    }
  }
  // The loop can end before all input is fed, for example after a kill, so the write end is closed
  // here.
  closeFd(p.in[1]);
  int status = 0;
  for (;;) {
    pid_t w = waitpid(*pid, &status, 0);
    if (w >= 0 || errno != EINTR) break;
  }
  if (WIFEXITED(status)) {
    res.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by a signal reports -1, with the signal number recorded; one killed by this
    // loop shows SIGKILL.
    res.ExitCode = -1;
    res.Signal = WTERMSIG(status);
  }
  return res;
}

Result<int> Start(const Command& cmd) {
  // One descriptor serves all three streams. The parent closes it after spawning, because the
  // child holds its own copies.
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Fail(std::string("/dev/null could not be opened: ") + std::strerror(errno));
  auto pid = spawn(cmd, devnull, devnull, devnull, {});
  close(devnull);
  if (!pid) return std::unexpected(pid.error());
  pid_t child = *pid;
  // A detached thread waits for the child so that it does not remain a zombie after it exits.
  std::thread([child] {
    int st;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(child);
}

}  // namespace base
