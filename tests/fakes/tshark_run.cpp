#include "fakes/tshark_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    *error = argv[0] + ": cannot start (" + std::to_string(rc) + ")";
    return false;
  }
  char chunk[4096];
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = argv[0] + ": failed with status " + std::to_string(status);
    return false;
  }
  return true;
}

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

TsharkOutput TsharkRun(const std::string& pcap_path, uint16_t rtp_port, const std::vector<std::string>& fields) {
  TsharkOutput result;
  // One run (tshark spends about a second of CPU starting): one line per
  // packet, tab-separated, every occurrence joined with ',', and the
  // packet's expert messages as a last field.
  std::vector<std::string> argv = {"tshark", "-n", "-r", pcap_path, "-d",
                                   "udp.port==" + std::to_string(rtp_port) + ",rtp", "-T", "fields",
                                   "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"};
  for (const std::string& field : fields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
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

}  // namespace fakes
