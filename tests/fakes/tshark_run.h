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

TsharkOutput TsharkRun(const std::string& pcap_path, uint16_t rtp_port, const std::vector<std::string>& fields);

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_TSHARK_RUN_H
