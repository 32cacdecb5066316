// Runs tshark (a test dependency that scripts/setup installs) over a pcap
// file, decoding one UDP port as RTP (RTCP on the same port is recognised
// too), and returns the decoded fields and every expert message. tshark is
// started without a shell; file names and fields are plain arguments.
#ifndef ZP_TESTS_FAKES_TSHARK_RUN_H
#define ZP_TESTS_FAKES_TSHARK_RUN_H

#include <cstdint>
#include <string>
#include <vector>

namespace fakes {

struct TsharkOutput {
  // Started and exited 0; otherwise `error` says why.
  bool ok = false;
  std::string error;
  // One row per packet, one text per asked field (several values of a
  // field joined with ',').
  std::vector<std::vector<std::string>> rows;
  // The expert messages of each packet that has any (malformed packets
  // included): "frame N: " and the messages joined with ','.
  std::vector<std::string> expert;
};

// Whether a tshark program is on the PATH.
bool TsharkAvailable();

// `display_filter`, when given, keeps only the packets it matches.
TsharkOutput TsharkRun(const std::string& pcap_path, uint16_t rtp_port, const std::vector<std::string>& fields,
                       const std::string& display_filter = "");

// A live capture by tshark of the UDP datagrams between `ports` (from one
// of them to one of them) on the loopback interface, into `pcap_path`.
// Capturing takes the rights to (root, or a capture helper with the
// capabilities): when tshark cannot
// start capturing, capturing() is false and error() says why. The capture
// also holds the probes that showed it open, on probe_port(): leave them
// out when reading it.
class TsharkLiveCapture {
 public:
  TsharkLiveCapture(const std::string& pcap_path, const std::vector<uint16_t>& ports);
  ~TsharkLiveCapture();
  TsharkLiveCapture(const TsharkLiveCapture&) = delete;
  TsharkLiveCapture& operator=(const TsharkLiveCapture&) = delete;

  bool capturing() const { return capturing_; }
  const std::string& error() const { return error_; }
  uint16_t probe_port() const { return probe_port_; }
  // Waits (bounded in real time) until the capture holds `count` datagrams
  // of `ports`; how many it holds.
  size_t WaitForDatagrams(size_t count);
  // Ends the capture and waits for tshark to write out what it holds.
  // False when it did not end cleanly.
  bool Stop();

 private:
  // Reads the lines tshark printed so far, up to `timeout_ms` for the first.
  void ReadLines(int timeout_ms);

  int pid_ = -1;
  int stdout_fd_ = -1;
  int probe_fd_ = -1;
  uint16_t probe_port_ = 0;
  bool capturing_ = false;
  size_t probes_seen_ = 0;
  size_t datagrams_seen_ = 0;
  std::string partial_;
  std::string error_;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_TSHARK_RUN_H
