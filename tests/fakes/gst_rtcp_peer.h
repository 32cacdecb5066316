// A real RTCP peer for interoperability tests: gst-launch-1.0 (a test
// dependency that scripts/setup installs) running an rtpsession in the AVPF
// profile that receives our RTP and RTCP on two loopback ports and sends its
// own RTCP (receiver reports, SDES, transport-wide feedback) back to our
// socket. The program is started without a shell, under `timeout`, so it
// stops by itself; the destructor stops it earlier.
//
// One thread. Real time: the caller bounds its waits.
#ifndef ZP_TESTS_FAKES_GST_RTCP_PEER_H
#define ZP_TESTS_FAKES_GST_RTCP_PEER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fakes {

class GstRtcpPeer {
 public:
  // The RTP header extension id that the peer's caps give the transport-wide
  // sequence number.
  static constexpr int kTransportWideExtensionId = 5;
  static constexpr int kPayloadType = 111;
  static constexpr int kClockRate = 48000;

  // Whether gst-launch-1.0 is on the PATH.
  static bool Available();

  GstRtcpPeer() = default;
  ~GstRtcpPeer();
  GstRtcpPeer(const GstRtcpPeer&) = delete;
  GstRtcpPeer& operator=(const GstRtcpPeer&) = delete;

  // Opens our loopback socket and starts the peer, which exits after
  // `lifetime_s` seconds at the latest. False with `error` when it could
  // not.
  bool Start(int lifetime_s, std::string* error);
  // Ends the peer now (once).
  void Stop();

  bool SendRtp(std::span<const uint8_t> packet);
  bool SendRtcp(std::span<const uint8_t> packet);
  // The next datagram the peer sent us, waiting up to `timeout_ms`.
  std::optional<std::vector<uint8_t>> Receive(int timeout_ms);

 private:
  bool SendTo(uint16_t port, std::span<const uint8_t> packet);

  int socket_ = -1;
  uint16_t our_port_ = 0;
  uint16_t rtp_port_ = 0;
  uint16_t rtcp_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_GST_RTCP_PEER_H
