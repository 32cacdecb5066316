/*
 * Runs tshark as a child process in two ways: over a finished pcap file, turning its tab-separated
 * output into rows and expert messages, and as a live loopback capture that a test can wait on.
 * The live constructor opens a probe socket, spawns tshark and sends itself datagrams until one is
 * reported; WaitForDatagrams then polls through ReadLines, and Stop ends and reaps the child. Its
 * state has no lock, so one thread at a time may use a capture.
 */
#include "fakes/tshark_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace fakes {
namespace {

// Runs `argv` without a shell; its standard output is returned, its error
// output discarded. False with `error` set when it cannot start or fails.
bool tsharkCapture(const std::vector<std::string>& argv, std::string* out, std::string* error) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 onto standard output makes a
  // copy without that flag, and tshark writes to that one.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end still open, the read loop would never see end of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    *error = argv[0] + ": cannot start (" + std::to_string(rc) + ")";
    return false;
  }
  char chunk[4096];
  // Drains the pipe before waiting: a child blocked on a full pipe would never exit. An
  // interrupted read is retried; any other error ends the loop like end of file.
  for (;;) {
    const ssize_t n = read(pipe_fds[0], chunk, sizeof(chunk));
    if (n > 0) {
      out->append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = argv[0] + ": lost";
      return false;
    }
  }
  // The message carries the raw wait status, not the exit code: exit code 2 reads as 512 on Linux.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = argv[0] + ": failed with status " + std::to_string(status);
    return false;
  }
  return true;
}

// getline yields no field after a final separator, so that one is added by hand: "a\tb\t" gives a,
// b and an empty text. TsharkRun relies on it, since the last column is empty for a packet without
// expert messages.
std::vector<std::string> tsharkSplit(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!line.empty() && line.back() == separator) parts.emplace_back();
  return parts;
}

}  // namespace

bool TsharkAvailable() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const std::string& dir : tsharkSplit(path, ':')) {
    if (!dir.empty() && access((dir + "/tshark").c_str(), X_OK) == 0) return true;
  }
  return false;
}

TsharkOutput TsharkRun(const std::string& pcap_path, uint16_t rtp_port, const std::vector<std::string>& fields,
                       const std::string& display_filter) {
  TsharkOutput result;
  // One run (tshark spends about a second of CPU starting): one line per
  // packet, tab-separated, every occurrence joined with ',', and the
  // packet's expert messages as a last field.
  std::vector<std::string> argv = {"tshark", "-n", "-r", pcap_path, "-d",
                                   "udp.port==" + std::to_string(rtp_port) + ",rtp", "-T", "fields",
                                   "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"};
  if (!display_filter.empty()) {
    argv.push_back("-Y");
    argv.push_back(display_filter);
  }
  for (const std::string& field : fields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
  // Asked for last, so that each row can be checked for one column more than `fields` (two fields
  // need three) and this column then popped off.
  argv.push_back("-e");
  argv.push_back("_ws.expert.message");
  std::string out;
  if (!tsharkCapture(argv, &out, &result.error)) return result;
  std::istringstream lines(out);
  size_t frame = 0;
  for (std::string line; std::getline(lines, line);) {
    ++frame;
    std::vector<std::string> row = tsharkSplit(line, '\t');
    if (row.size() != fields.size() + 1) {
      result.error = "tshark gave " + std::to_string(row.size()) + " columns for frame " + std::to_string(frame);
      return result;
    }
    if (!row.back().empty()) result.expert.push_back("frame " + std::to_string(frame) + ": " + row.back());
    row.pop_back();
    result.rows.push_back(std::move(row));
  }
  result.ok = true;
  return result;
}

TsharkLiveCapture::TsharkLiveCapture(const std::string& pcap_path, const std::vector<uint16_t>& ports) {
  probe_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(probe);
  // Port 0 lets the system choose; getsockname writes the choice back into `probe`, which later
  // serves as the destination too, so the socket sends to itself.
  if (probe_fd_ < 0 || bind(probe_fd_, reinterpret_cast<sockaddr*>(&probe), sizeof(probe)) != 0 ||
      getsockname(probe_fd_, reinterpret_cast<sockaddr*>(&probe), &len) != 0) {
    error_ = "no probe socket";
    return;
  }
  probe_port_ = ntohs(probe.sin_port);
  // Only datagrams between the ports: another process on the machine may
  // send to one of them (a port it once used, since given to us).
  const auto anyOf = [&](const std::string& dir) {
    std::string s;
    for (uint16_t port : ports) s += (s.empty() ? "(" : " or ") + dir + " port " + std::to_string(port);
    return s + ")";
  };
  const std::string probed = std::to_string(probe_port_);
  // For probe port 40000 and ports 5000 and 5002 this becomes: udp and ((src port 40000 and dst
  // port 40000) or ((src port 5000 or src port 5002) and (dst port 5000 or dst port 5002))).
  std::string filter = "udp and ((src port " + probed + " and dst port " + probed + ")";
  if (!ports.empty()) filter += " or (" + anyOf("src") + " and " + anyOf("dst") + ")";
  filter += ")";
  // One line per packet as it is captured (its destination port), so that
  // the capture can be seen open and seen complete.
  const std::vector<std::string> argv = {"tshark", "-n", "-l", "-P", "-i", "lo", "-f", filter, "-w",
                                         pcap_path, "-T", "fields", "-e", "udp.dstport"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    error_ = "tshark: cannot start (" + std::to_string(rc) + ")";
    return;
  }
  pid_ = pid;
  stdout_fd_ = pipe_fds[0];
  // tshark says it captures before its filter is in place: datagrams sent
  // then are missed. Probe until one shows up (bounded; starting takes
  // about a second).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (probes_seen_ == 0 && pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    const char byte = 0;
    sendto(probe_fd_, &byte, 1, 0, reinterpret_cast<sockaddr*>(&probe), sizeof(probe));
    ReadLines(100);
  }
  if (probes_seen_ > 0) {
    capturing_ = true;
    return;
  }
  if (error_.empty()) error_ = "tshark did not start capturing";
  Stop();
}

TsharkLiveCapture::~TsharkLiveCapture() {
  Stop();
  if (probe_fd_ >= 0) close(probe_fd_);
}

// Does at most one read per call, so callers loop. A line cut off at the end of a chunk waits in
// `partial_` for the rest.
void TsharkLiveCapture::ReadLines(int timeout_ms) {
  if (stdout_fd_ < 0) return;
  pollfd p{stdout_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char chunk[4096];
  const ssize_t n = read(stdout_fd_, chunk, sizeof(chunk));
  if (n == 0) {
    error_ = "tshark ended";
    close(stdout_fd_);
    stdout_fd_ = -1;
    return;
  }
  if (n < 0) return;
  partial_.append(chunk, static_cast<size_t>(n));
  const std::string probe = std::to_string(probe_port_);
  size_t at = 0;
  for (size_t end; (end = partial_.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = partial_.substr(at, end - at);
    // Each line is a destination port, and the probe port marks a probe. With "5002\n500"
    // buffered, one datagram is counted and "500" stays.
    if (line == probe) {
      ++probes_seen_;
    } else if (!line.empty()) {
      ++datagrams_seen_;
    }
  }
  partial_.erase(0, at);
}

// `count` is a total for the whole capture, not since the last call: after waiting for 3, the next
// 2 need a count of 5.
size_t TsharkLiveCapture::WaitForDatagrams(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (capturing_ && datagrams_seen_ < count && stdout_fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    ReadLines(100);
  }
  return datagrams_seen_;
}

bool TsharkLiveCapture::Stop() {
  if (pid_ < 0) return false;
  // SIGINT, as from Ctrl-C, makes tshark finish the file and exit by itself; SIGKILL could leave
  // the file cut short.
  kill(pid_, SIGINT);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Cleared once reaped, so a second Stop(), such as the destructor's, cannot signal another
  // process that has since got the same id.
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  // Worked out before `capturing_` is cleared: a capture that never opened gives false even if
  // tshark exits 0.
  const bool clean = capturing_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  capturing_ = false;
  return clean;
}

}  // namespace fakes
