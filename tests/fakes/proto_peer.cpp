/*
 * Runs protoc as a child process for each call, feeds it through one pipe and collects its output
 * and error text through two more. decode and encode differ only in the mode flag and share run,
 * which spawns the child, polls the pipes until both outputs end or the deadline passes, and then
 * reaps it. The output is returned only after an exit status of 0. lastError_ is cleared at the
 * start of each run and afterwards holds the child's error text or the reason for the failure.
 */
#include "fakes/proto_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef ZP_PEER_PROTOC
#define ZP_PEER_PROTOC ""
#endif
#ifndef ZP_PEER_SCHEMA_DIR
#define ZP_PEER_SCHEMA_DIR ""
#endif

extern char** environ;

namespace zorva::fakes {

namespace {

// Owns the descriptors of the pipes to one child.
struct ProtoPeerFd {
  // -1 marks a closed end, so close() can be called repeatedly; the destructor closes whatever an
  // early return leaves open.
  int fd = -1;
  ~ProtoPeerFd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool protoPeerPipe(ProtoPeerFd& readEnd, ProtoPeerFd& writeEnd) {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child, which gets only the dup2
  // copies. If it inherited the write end of its own input, it would never see end of file there.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

}  // namespace

ProtoPeer::ProtoPeer(std::vector<std::string> includeDirs, std::chrono::milliseconds limit)
    : includeDirs_(std::move(includeDirs)), limit_(limit) {}

bool ProtoPeer::available() { return std::strlen(ZP_PEER_PROTOC) > 0; }

std::string ProtoPeer::schemaDir() { return ZP_PEER_SCHEMA_DIR; }

std::optional<std::string> ProtoPeer::decode(std::string_view type, std::string_view protoFile,
                                             std::string_view bytes) {
  return run("--decode=" + std::string(type), protoFile, bytes);
}

std::optional<std::string> ProtoPeer::encode(std::string_view type, std::string_view protoFile,
                                             std::string_view text) {
  return run("--encode=" + std::string(type), protoFile, text);
}

std::optional<std::string> ProtoPeer::run(std::string mode, std::string_view protoFile,
                                          std::string_view input) {
  lastError_.clear();
  if (!available()) {
    lastError_ = "protoc was not found at configure time";
    return std::nullopt;
  }
  std::vector<std::string> args{ZP_PEER_PROTOC};
  for (const std::string& dir : includeDirs_) args.push_back("--proto_path=" + dir);
  args.push_back(std::move(mode));
  args.emplace_back(protoFile);
  // These pointers refer to the strings in args, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProtoPeerFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!protoPeerPipe(inRead, inWrite) || !protoPeerPipe(outRead, outWrite) ||
      !protoPeerPipe(errRead, errWrite)) {
    lastError_ = "pipe: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  // A protoc that exits before reading all of its input must not end the
  // test process with SIGPIPE: the signal is held on this thread while the
  // child runs, and one raised by our writes is taken before it is let go.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  struct MaskRestore {
    const sigset_t& pipeSignal;
    const sigset_t& previous;
    ~MaskRestore() {
      sigset_t pending;
      // A caller that already had SIGPIPE blocked keeps its pending signal; otherwise the zero
      // timeout takes one without waiting.
      if (!sigismember(&previous, SIGPIPE) && sigpending(&pending) == 0 &&
          sigismember(&pending, SIGPIPE)) {
        const timespec now{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &now);
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  } maskRestore{pipeSignal, previousMask};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    lastError_ = "posix_spawn: " + std::string(std::strerror(spawned));
    return std::nullopt;
  }
  // The parent has to drop its copies of the child's ends: with a write end still open here, the
  // reads below would never report end of file.
  inRead.close();
  outWrite.close();
  errWrite.close();
  // A blocking write could hang on a full pipe while protoc itself waits for its output to be
  // read.
  fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) inWrite.close();

  // A wall-clock bound on a real child process: the only way to stop a
  // protoc that hangs. Nothing under test runs on this clock.
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  std::string out;
  std::string err;
  size_t written = 0;
  bool timedOut = false;
  // Runs until both outputs are closed; the state of the input pipe does not matter for the end.
  while (outRead.fd >= 0 || errRead.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    const auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(outRead.fd, POLLIN);
    add(errRead.fd, POLLIN);
    add(inWrite.fd, POLLOUT);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int ready = poll(fds, n, static_cast<int>(left.count()));
    // An interrupted poll skips the loop below and tries again with the time that is left.
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inWrite.fd) {
        const ssize_t w = write(inWrite.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // When the child has stopped reading, only the input is given up; its output and error
        // text are still drained.
        if (w < 0 && errno != EAGAIN && errno != EINTR) inWrite.close();
        // Closing signals the end of the input. After a partial write, say 65536 of 100000 bytes,
        // the next one continues at offset 65536.
        if (written == input.size()) inWrite.close();
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == outRead.fd ? out : err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (fds[i].fd == outRead.fd) {
          outRead.close();
        } else {
          errRead.close();
        }
      }
    }
  }
  // The kill comes before waitpid, which has no time limit of its own.
  if (timedOut) kill(pid, SIGKILL);
  inWrite.close();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  lastError_ = std::move(err);
  if (timedOut) {
    lastError_ = "protoc overran its time limit; " + lastError_;
    return std::nullopt;
  }
  // A child ended by a signal counts as failed too, and any output it had written is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (lastError_.empty()) lastError_ = "protoc failed";
    return std::nullopt;
  }
  return out;
}

}  // namespace zorva::fakes
