// The multipath edge client's media transport fed arbitrary bytes: the first
// byte picks the parser. 0: the type-7 peer record, 1: the type-8 peer
// record (each that decodes must encode and decode to the same record, and
// turn into the congestion controllers' report);
// otherwise the rest is cut into signalling frames (sizes from the input)
// that the transport parses and dispatches through its uri table into the
// doubles of the client and the call. Contracts: no crash, nothing read past
// the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/xpal_wrappers.h"
#include "fakes/vos_media_transport_doubles.h"
#include "fuzz/fuzz_support.h"
#include "rtc/local_user/peer_feedback_reports.h"
#include "rtc/media_transport/vos_edge_media_messages.h"
#include "rtc/media_transport/vos_media_transport.h"
#include "rtc/signaling/rexfer_stats.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

// A named namespace keeps the using-directive below to this harness when
// fuzz-replay compiles several harnesses in one unit.
namespace harness_rtc_vos_media_transport {

using namespace zorva;  // NOLINT: the transport and its doubles

void checkReport(const rtc::VosPeerFeedback& record) {
  const webrtc::NytDownlinkFeedbackReport report = rtc::downlinkFeedbackReportOf(record);
  fuzz::check(report.loss >= 0.0f && report.loss < 2.0f, "the loss is the figure over 32768");
  uint32_t subscription = 0;
  for (const rtc::VosPeerFeedbackStream& stream : record.streams) {
    if (stream.subKind >= 1 && stream.subKind <= 16) subscription |= 1u << (stream.subKind - 1);
  }
  fuzz::check(report.subscription == subscription, "the subscription holds the streams' sub-kinds only");
}

void checkReport(const rtc::VosPeerRecord8& record) {
  const webrtc::RemoteVosFeedbackReport report = rtc::remoteVosFeedbackReportOf(record);
  fuzz::check(report.allocated_bw_kbps == record.word4 && report.sub_streams == record.keys,
              "the allocation and the sub-streams are the record's");
}

template <class Record>
void recordRoundTrip(std::span<const uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Record first;
  if (!rtc::decodePeerPayload(view, first)) return;
  Record second;
  fuzz::check(rtc::decodePeerPayload(rtc::encodePeerPayload(first), second), "a decoded record reads again");
  fuzz::check(first == second, "a decoded record encodes to itself");
  checkReport(first);
}

void runInput(const uint8_t* data, size_t size) {
  fuzz::Choices choices(std::span<const uint8_t>(data, size));
  const uint8_t mode = choices.byte();
  if (mode == 0) return recordRoundTrip<rtc::VosPeerFeedback>(choices.rest());
  if (mode == 1) return recordRoundTrip<rtc::VosPeerRecord8>(choices.rest());
  testing::MediaTransportOwnerDouble owner;
  owner.isJoined = (mode & 2) != 0;
  testing::MediaTransportCallDouble call;
  rtc::RexferStats stats(0);
  rtc::VosMediaTransport transport(owner, stats, [] {}, call);
  while (choices.rest().size() > 0) {
    const size_t n = std::min(choices.size(255) - 1, choices.rest().size());
    const std::span<const uint8_t> frame = choices.rest().first(n);
    transport.onSignallingFrame(frame.data(), frame.size());
    for (size_t i = 0; i < n; ++i) choices.byte();
    if (n == 0 && choices.rest().empty()) break;
  }
}

}  // namespace harness_rtc_vos_media_transport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_rtc_vos_media_transport;  // NOLINT: the harness's own helpers
  static const bool ready = [] {
    xpal_vclock_enable(1000, 1700000000000);
    return xpal_main_get() > 0;
  }();
  if (!ready) return 0;
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "fuzz",
                           [&](uint64_t, void*) { runInput(data, size); });
  return 0;
}
