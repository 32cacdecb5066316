// What the demos share: child processes driven line by line over pipes, a
// network namespace of the demo's own, and the checks of their arguments.
// Header-only; each demo names itself once for the messages (`program`).
#ifndef ZP_TOOLS_DEMO_PROCESSES_H
#define ZP_TOOLS_DEMO_PROCESSES_H

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace demo {

using Clock = std::chrono::steady_clock;

// The demo's name at the head of its messages.
inline const char* program = "demo";

// A child process with its standard input and output on pipes; output is
// read line by line.
struct Child {
  std::string name;
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::string buffer;
  bool eof = false;
};

inline bool spawn(Child& child, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env = {}) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A child never outlives the demo, however the demo ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", program, args[0], std::strerror(errno));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  child.pid = pid;
  child.in = toChild[1];
  child.out = fromChild[0];
  return true;
}

inline void send(Child& child, const std::string& line) {
  const std::string text = line + "\n";
  if (child.in >= 0 && write(child.in, text.data(), text.size()) < 0) {
    std::fprintf(stderr, "%s: %s does not take commands: %s\n", program, child.name.c_str(),
                 std::strerror(errno));
  }
}

// Stops a child: closes its input, waits up to `grace` for it to end, then
// kills it. Its exit status (128 + the signal when one ended it).
inline int finish(Child& child, std::chrono::milliseconds grace, int signal = 0) {
  if (child.pid <= 0) return 0;
  if (child.in >= 0) close(child.in);
  child.in = -1;
  if (signal != 0) kill(child.pid, signal);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) break;
    if (r < 0) return -1;
    if (Clock::now() >= deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      std::fprintf(stderr, "%s: %s did not end in time and was killed\n", program, child.name.c_str());
      break;
    }
    usleep(20000);
  }
  if (child.out >= 0) close(child.out);
  child.out = -1;
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Moves the next complete line of the child's output into `line`.
inline bool takeLine(Child& child, std::string& line) {
  const size_t end = child.buffer.find('\n');
  if (end == std::string::npos) return false;
  line = child.buffer.substr(0, end);
  child.buffer.erase(0, end + 1);
  return true;
}

// Reads what is there from the children's outputs, waiting until something
// comes; false past the deadline.
inline bool fill(const std::vector<Child*>& children, Clock::time_point deadline) {
  std::vector<pollfd> fds;
  for (Child* c : children) fds.push_back({c->out, POLLIN, 0});
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    std::fprintf(stderr, "%s: out of time\n", program);
    return false;
  }
  const int n = poll(fds.data(), fds.size(), static_cast<int>(left));
  if (n < 0 && errno != EINTR) return false;
  for (size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t r = read(fds[i].fd, buf, sizeof buf);
    if (r <= 0) {
      children[i]->eof = true;
    } else {
      children[i]->buffer.append(buf, static_cast<size_t>(r));
    }
  }
  return true;
}

// The child's next line; false at its end or past the deadline.
inline bool readLine(Child& child, std::string& line, Clock::time_point deadline) {
  for (;;) {
    if (takeLine(child, line)) return true;
    if (child.eof || child.out < 0) return false;
    if (!fill({&child}, deadline)) return false;
  }
}

// Moves the process into a network namespace of its own whose only
// interface is loopback, brought up; false (and nothing changed) where the
// system does not allow it.
inline bool isolateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    // Unprivileged: a user namespace of our own grants the right.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto writeFile = [](const char* path, const std::string& text) {
      const int fd = open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      (void)!write(fd, text.data(), text.size());
      close(fd);
    };
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up && (request.ifr_flags & IFF_UP) == 0) {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return up;
}

inline std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A whole positive decimal number no larger than `most`; 0 for anything else.
inline long positiveArgument(const char* text, long most) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0 || value > most) return 0;
  return value;
}

// The demo's log directory: a new one under /tmp when `logDir` is empty,
// else `logDir` (made when missing), as an absolute path. False, with the
// reason printed, when it cannot be used.
inline bool makeLogDir(std::string& logDir) {
  if (logDir.empty()) {
    std::string pattern = std::string("/tmp/") + program + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::fprintf(stderr, "%s: mkdtemp: %s\n", program, std::strerror(errno));
      return false;
    }
    logDir = pattern;
    return true;
  }
  mkdir(logDir.c_str(), 0700);
  char* real = realpath(logDir.c_str(), nullptr);
  if (!real) {
    std::fprintf(stderr, "%s: no directory %s\n", program, logDir.c_str());
    return false;
  }
  logDir = real;
  std::free(real);
  if (access(logDir.c_str(), W_OK | X_OK) != 0) {
    std::fprintf(stderr, "%s: cannot write to the log directory %s\n", program, logDir.c_str());
    return false;
  }
  return true;
}

}  // namespace demo

#endif  // ZP_TOOLS_DEMO_PROCESSES_H
