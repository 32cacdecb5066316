#include "rtc/local_user/peer_feedback_reports.h"

namespace zorva::rtc {

webrtc::NytDownlinkFeedbackReport downlinkFeedbackReportOf(const VosPeerFeedback& record) {
  const auto& f = record.figures;
  webrtc::NytDownlinkFeedbackReport report;
  report.total_bwe_kbps = f[0];
  report.loss = static_cast<float>(f[1]) / 32768.0f;
  report.delay_ms = f[2];
  report.value_c = f[3];
  report.queueing_ms = f[4];
  report.total_alloc_kbps = f[5];
  report.stream_count = f[6];
  report.value_a = f[8];
  report.value_b = f[9];
  for (const VosPeerFeedbackStream& stream : record.streams) {
    if (stream.subKind >= 1 && stream.subKind <= 16) {
      report.subscription = static_cast<uint16_t>(report.subscription | (1u << (stream.subKind - 1)));
    }
  }
  report.create = true;
  return report;
}

webrtc::RemoteVosFeedbackReport remoteVosFeedbackReportOf(const VosPeerRecord8& record) {
  webrtc::RemoteVosFeedbackReport report;
  report.sequence = record.word1;
  report.delay_ms = record.word2;
  report.loss_pct = record.byte1;
  report.queueing_ms = record.word3;
  report.allocated_bw_kbps = record.word4;
  report.sub_streams = record.keys;
  return report;
}

}  // namespace zorva::rtc
