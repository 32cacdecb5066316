// A peer's congestion feedback frame, parsed and applied to a path's
// statistics through its feedback schedule: whatever the peer sends
// (absurd loss, unknown jitter, zero rates, many entries, old report
// times), only newer reports are applied, the peer's entries are replaced
// and never grow past what the frame carried, the figures match the frame,
// the rates and the next outgoing feedback stay finite, and a frame written
// back parses to the same figures.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/path_watchdogs.h"
#include "nyt/protocol/congestion_feedback_frame.h"

using zorva::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::nyt;
  if (size < 1) return 0;
  // Byte 0: the time step between frames in 10 ms; then frames back to back.
  const int64_t step = (data[0] + 1) * 10000;
  PathStats stats;
  PathStats previous;
  std::vector<CongestionFeedbackFrame> sent;
  CongestionFeedbackScheduler scheduler(&stats, [&](int64_t, CongestionFeedbackFrame f) { sent.push_back(f); }, 0);
  DataReader reader(data + 1, size - 1);
  int64_t now = 0;
  uint32_t largest = 0;
  while (reader.BytesRemaining() > 0) {
    const size_t before = reader.BytesRemaining();
    CongestionFeedbackFrame frame;
    if (!frame.Parse(reader)) break;
    check(reader.BytesRemaining() < before, "a parsed frame consumed bytes");
    now += step;
    const bool newer = frame.report_time_ms > largest;
    const bool taken = scheduler.OnFeedbackReceived(now, frame);
    check(taken == newer, "only a newer report is taken");
    if (taken) {
      largest = frame.report_time_ms;
      frame.ApplyTo(stats);
      check(stats.peer_stream_rates.size() == frame.entries.size(), "the entries are replaced");
      check(stats.peer_stream_rates.size() * 4 <= before, "no more entries than bytes carried them");
      check(*stats.peer_bandwidth == frame.bandwidth_kbps * 1000, "bandwidth in bit/s");
      check(stats.peer_loss_rate.has_value() == (frame.loss_percent != 255), "loss known unless 255");
      if (stats.peer_loss_rate) check(std::isfinite(*stats.peer_loss_rate), "a finite loss");
      check(stats.peer_jitter.has_value() == (static_cast<uint16_t>(frame.jitter_ms) != 0xFFFF), "jitter known");

      // Written back, the frame reads the same.
      std::vector<uint8_t> out(frame.Length() + 16);
      DataWriter w(out.data(), out.size());
      if (frame.Length() <= 2047 && frame.Write(w)) {
        DataReader again(out.data(), w.length());
        CongestionFeedbackFrame copy;
        check(copy.Parse(again), "a written frame parses");
        check(copy.report_time_ms == frame.report_time_ms && copy.loss_percent == frame.loss_percent &&
                  copy.queue_time_ms == frame.queue_time_ms && copy.entries.size() == frame.entries.size(),
              "round trip");
      }
    }
    stats.bytes_sent += static_cast<uint32_t>(before);
    UpdateRates(stats, previous, step, now, &scheduler);
    check(stats.sent_bitrate >= 0, "rates are not negative");
    if (scheduler.IsPeerFeedbackTimedOut(now)) check(!stats.peer_bandwidth.has_value(), "timed-out figures cleared");
    previous = stats;
    scheduler.OnTimer(now);
  }
  for (const CongestionFeedbackFrame& f : sent) check(f.loss_percent == 255 || f.loss_percent <= 100, "own loss");
  return 0;
}
