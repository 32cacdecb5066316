// A capturing stand-in for the report service's payload entry point: keeps
// every report body with its level and kind and unwraps its envelope, so
// that tests of report producers assert on the inner message. Kind-3 bodies
// (an event with its own payload form) are zstd frames: they are
// decompressed before the envelope is read.
//
// Thread: one caller at a time.
#ifndef ZP_TESTS_FAKES_REPORT_CAPTURE_H
#define ZP_TESTS_FAKES_REPORT_CAPTURE_H

#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_envelope.h"
#include "report/report_event_pack.h"
#include "report/report_item.h"
#include "report/report_service.h"

namespace zorva::fakes {

struct CapturedReport {
  std::string body;  // as handed over
  int32_t level = 0;
  int32_t kind = 0;
  // The body's envelope; nothing when the body (decompressed for kind 3)
  // is not one.
  std::optional<report::ReportEnvelope> envelope;
};

class ReportCapture {
 public:
  // The largest decompressed kind-3 body taken; larger frames count as not
  // an envelope.
  static constexpr size_t kMaxInflatedBytes = 1 << 20;

  // Keeps the report; answers `result` as the service would its send result.
  int32_t reportPayload(std::string_view body, int32_t level, int32_t kind) {
    CapturedReport r;
    r.body.assign(body);
    r.level = level;
    r.kind = kind;
    if (kind == report::kReportKindCompressedEvent) {
      if (std::optional<std::string> plain = inflate(body))
        r.envelope = report::unpackEnvelope(*plain);
    } else {
      r.envelope = report::unpackEnvelope(body);
    }
    reports_.push_back(std::move(r));
    return result;
  }

  const std::vector<CapturedReport>& reports() const { return reports_; }

  // The inner messages of the captured envelopes with `id`, in arrival order.
  std::vector<std::string> messagesWithId(int32_t id) const {
    std::vector<std::string> out;
    for (const CapturedReport& r : reports_) {
      if (r.envelope && r.envelope->id == id) out.push_back(r.envelope->msg);
    }
    return out;
  }

  void clear() { reports_.clear(); }

  int32_t result = 0;

 private:
  static std::optional<std::string> inflate(std::string_view frame) {
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN ||
        size > kMaxInflatedBytes) {
      return std::nullopt;
    }
    std::string out(static_cast<size_t>(size), '\0');
    const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n) || n != out.size()) return std::nullopt;
    return out;
  }

  std::vector<CapturedReport> reports_;
};


// A stand-in for the report service where reporters hold it as their sink:
// events are packed by name as the service packs them and kept unwrapped,
// counter lists and payload events kept as handed over. Answers `result`
// for what it keeps, -1 for what the service would refuse (null, an event
// without a message of its name).
//
// Thread: one caller at a time.
class ReportSinkCapture final : public report::IReportSink {
 public:
  struct Event {
    int32_t eventId = 0;
    report::ReportEnvelope envelope;
  };
  struct PayloadEvent {
    int32_t eventId = 0;
    uint32_t vendorId = 0;
    std::string payload;
  };

  int32_t reportEvent(const rtc::IEvent* event) override {
    std::string body;
    if (event == nullptr || !report::packEvent(*event, body)) return -1;
    std::optional<report::ReportEnvelope> envelope = report::unpackEnvelope(body);
    if (!envelope) return -1;
    events.push_back({event->eventId(), std::move(*envelope)});
    return result;
  }
  int32_t reportCounters(const std::vector<report::CounterItem>* list) override {
    if (list == nullptr || list->empty()) return -1;
    counters.push_back(*list);
    return result;
  }
  int32_t reportEventWithPayload(const report::IPayloadEvent* event) override {
    if (event == nullptr) return -1;
    payloads.push_back({event->eventId(), event->vendorId(), event->pack()});
    return result;
  }

  std::vector<Event> events;
  std::vector<std::vector<report::CounterItem>> counters;
  std::vector<PayloadEvent> payloads;
  int32_t result = 0;
};

}  // namespace zorva::fakes

#endif  // ZP_TESTS_FAKES_REPORT_CAPTURE_H
