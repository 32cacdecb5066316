/*
 * Runs gst-launch-1.0 as a child process and exchanges UDP datagrams with it over loopback.
 * Start() binds our socket, picks two ports for the peer and spawns the pipeline with all three
 * port numbers in its arguments. SendRtp() and SendRtcp() then differ only in the destination
 * port, and Receive() reads what the pipeline sends back to that same socket. Stop() ends and
 * reaps the child, and the destructor calls it before closing the socket.
 */
#include "fakes/gst_rtcp_peer.h"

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
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace fakes {
namespace {

constexpr char kTransportWideUri[] = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

sockaddr_in gstLoopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A loopback UDP socket on a port the system picks; -1 on failure.
int gstBoundSocket(uint16_t* port) {
  // Close-on-exec keeps the spawned pipeline from inheriting this descriptor.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = gstLoopback(0);
  socklen_t length = sizeof(addr);
  // Binding to port 0 makes the system choose, so getsockname() has to read the address back to
  // learn the port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port free at the time of the call, for the peer to bind.
uint16_t gstFreePort() {
  uint16_t port = 0;
  const int fd = gstBoundSocket(&port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

}  // namespace

bool GstRtcpPeer::Available() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty PATH entries are skipped, so the current directory is not searched through them.
    if (!dir.empty() && access((dir + "/gst-launch-1.0").c_str(), X_OK) == 0) return true;
  }
  return false;
}

GstRtcpPeer::~GstRtcpPeer() {
  Stop();
  if (socket_ >= 0) close(socket_);
}

bool GstRtcpPeer::Start(int lifetime_s, std::string* error) {
  socket_ = gstBoundSocket(&our_port_);
  rtp_port_ = gstFreePort();
  rtcp_port_ = gstFreePort();
  // Each probe socket is closed before the next one opens, so the system may hand out the same
  // port twice; the peer needs two different ones.
  if (socket_ < 0 || rtp_port_ == 0 || rtcp_port_ == 0 || rtp_port_ == rtcp_port_) {
    *error = "no loopback ports";
    return false;
  }
  const std::string caps = "application/x-rtp,media=(string)audio,clock-rate=(int)" + std::to_string(kClockRate) +
                           ",encoding-name=(string)OPUS,payload=(int)" + std::to_string(kPayloadType) + ",extmap-" +
                           std::to_string(kTransportWideExtensionId) + "=(string)" + kTransportWideUri;
  // Reports every 200 ms at least, so that a run stays within a few
  // seconds of real time.
  const std::vector<std::string> argv = {
      "timeout", std::to_string(lifetime_s), "gst-launch-1.0", "-q",
      "rtpsession", "name=s", "rtp-profile=avpf", "rtcp-min-interval=200000000",
      "udpsrc", "address=127.0.0.1", "port=" + std::to_string(rtp_port_), "caps=" + caps, "!", "s.recv_rtp_sink",
      "s.recv_rtp_src", "!", "fakesink", "sync=false", "async=false",
      "udpsrc", "address=127.0.0.1", "port=" + std::to_string(rtcp_port_), "caps=application/x-rtcp", "!",
      "s.recv_rtcp_sink",
      "s.send_rtcp_src", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(our_port_), "sync=false",
      "async=false"};
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay alive and unchanged until the spawn
  // call returns. The list has to end with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Zero means that `timeout` was spawned, not that the pipeline has bound its ports yet;
  // datagrams sent before that can be lost.
  if (rc != 0) {
    pid_ = -1;
    *error = "cannot start gst-launch-1.0 (" + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

void GstRtcpPeer::Stop() {
  // The guard matters beyond repeated calls: kill() with -1 would signal every process we may
  // signal, and with 0 our own process group.
  if (pid_ <= 0) return;
  // `timeout` passes the signal on to the pipeline.
  kill(pid_, SIGTERM);
  int status = 0;
  // Waiting reaps the child so that no zombie remains; a wait interrupted by a signal is repeated.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool GstRtcpPeer::SendTo(uint16_t port, std::span<const uint8_t> packet) {
  const sockaddr_in to = gstLoopback(port);
  return sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(packet.size());
}

bool GstRtcpPeer::SendRtp(std::span<const uint8_t> packet) { return SendTo(rtp_port_, packet); }

bool GstRtcpPeer::SendRtcp(std::span<const uint8_t> packet) { return SendTo(rtcp_port_, packet); }

// A timeout and an error both give nullopt, while an empty datagram gives an empty vector.
// Datagrams longer than 2048 bytes are cut to that size.
std::optional<std::vector<uint8_t>> GstRtcpPeer::Receive(int timeout_ms) {
  pollfd p{socket_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  std::vector<uint8_t> buffer(2048);
  // Does not block even if the datagram that poll() reported is gone by now, so the time limit
  // holds.
  const ssize_t n = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

}  // namespace fakes
