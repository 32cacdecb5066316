// The plain records the call statistics exchange with the rest of the call:
// what the edge clients, the connection and the call manager hand in, and
// what the statistics hand out on the call's signals.
#ifndef ZP_RTC_STATS_STATS_RECORDS_H
#define ZP_RTC_STATS_STATS_RECORDS_H

#include <cstdint>
#include <string>

namespace zorva::rtc {

// Filled by the listeners of the input- and output-pickup signals; zeroed
// before every request. Words are numbered 1 to 4 (word 1 is words[0]).
struct PickupSample {
  uint32_t words[4] = {0, 0, 0, 0};
  uint32_t extra[4] = {0, 0, 0, 0};  // further figures nobody here reads
  uint32_t word(int n) const { return words[n - 1]; }
};

// One quality package of the edge control channel's report.
struct QualityPackage {
  int32_t first = 0;  // not read here
  int32_t received = 0;
  int32_t expected = 0;
  int32_t fourth = 0;  // not read here
  int64_t tickMs = 0;  // tickNowMs of the package
};

// The control channel's report on every pong (only the parts read here).
struct QualityReport {
  QualityPackage packages[4];  // first, second, third, fourth
  int32_t uplinkLoss = 0;
  uint8_t lossType = 0;
  int32_t secondLoss = 0;
};

// The CPU and battery figures handed to the call's system-usage listeners.
struct SystemUsage {
  double appCpuPercent = 0;
  double totalCpuPercent = 0;
  uint8_t batteryLevel = 0;
  int32_t reserved = 0;  // left zero
  int32_t processCpu = 0;  // hundredths of a percent of all processors
};

// The stage timestamps of one audio packet on its way out, in µs; t1 is the
// data-ready stage, t8 the moment the edge client sends it.
struct AudioUplinkTrace {
  int64_t t[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  int32_t validity = 0;  // negative: invalid
};

// The call figures record (counters 544 to 691).
struct CallFigures {
  int32_t c544 = 0;
  int32_t c548 = 0;
  int32_t c546 = 0;
  int32_t c545 = 0;
  int32_t c547 = 0;
  uint16_t c563 = 0;
  int32_t c568 = 0;
  uint32_t unread = 0;
  uint16_t c684 = 0;
  int32_t c685 = 0;
  uint16_t c691 = 0;
  int32_t c686 = 0;
  int32_t c687 = 0;
  int32_t c688 = 0;
  int32_t c690 = 0;
};

// A remote user's transport figures (kind 0 of the per-user transport signal).
struct UserTransportFigures {
  int32_t c733 = 0;
  int32_t c734 = 0;
  uint32_t unreadA = 0;
  int32_t c857 = 0;
  uint32_t unreadB = 0;
  int32_t c858 = 0;
  int32_t c735 = 0;
};

// The per-user byte figure: a user and one 16-bit figure (counter 572).
struct UserByteFigure {
  uint32_t uid = 0;
  uint16_t figure = 0;
};

// An event of the access-point client: its error code (0 on success) and the
// client's WAN address as the access point saw it (canonical text).
struct AccessPointEventRecord {
  int32_t code = 0;
  std::string wanAddress;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_STATS_RECORDS_H
