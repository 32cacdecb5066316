/*
 * Keeps reported telephone events in a timestamp-ordered list and answers which one covers a given
 * playout timestamp. Payload bytes go through ParseEvent, which only decodes, to InsertEvent,
 * which checks ranges and merges repeated reports. GetEvent then scans from the front and drops
 * what has run out. Timestamp differences are taken modulo 2^32, so a stream may cross the wrap.
 */
#include "webrtc/modules/audio_coding/neteq/dtmf_buffer.h"

#include <algorithm>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq_shared {

namespace {

// a is at or after b under 32-bit wrap-around.
bool dtmfAtOrAfter(uint32_t a, uint32_t b) { return a - b < 0x80000000u; }

uint32_t dtmfEarlier(uint32_t a, uint32_t b) { return dtmfAtOrAfter(a, b) ? b : a; }

// With a at 0xFFFFFFF0 and b at 0x10 the difference is 0x20, so a sorts first across the wrap.
bool dtmfSortsBefore(const DtmfEvent& a, const DtmfEvent& b) {
  if (a.timestamp == b.timestamp) return a.event_no < b.event_no;
  return b.timestamp - a.timestamp < 0x7FFFFFFFu;
}

uint32_t dtmfRate(int fs_hz) { return fs_hz > 0 ? static_cast<uint32_t>(fs_hz) : 8000u; }

}  // namespace

DtmfBuffer::DtmfBuffer(int fs_hz)
    : max_extrapolation_samples_(7 * dtmfRate(fs_hz) / 100),
      frame_len_samples_(dtmfRate(fs_hz) / 100) {}

DtmfBuffer::~DtmfBuffer() = default;

void DtmfBuffer::Flush() { buffer_.clear(); }

int DtmfBuffer::ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload, size_t payload_length,
                           DtmfEvent* event) {
  RTC_CHECK(payload);
  RTC_CHECK(event);
  if (payload_length < 4) {
    RTC_LOG(Warning, "ParseEvent payload too short");
    return kPayloadTooShort;
  }
  event->event_no = payload[0];
  event->end_bit = (payload[1] & 0x80) != 0;
  event->volume = payload[1] & 0x3F;
  event->duration = payload[2] << 8 | payload[3];
  event->timestamp = rtp_timestamp;
  return kOK;
}

int DtmfBuffer::InsertEvent(const DtmfEvent& event) {
  if (event.event_no < 0 || event.event_no > 15 || event.volume < 0 || event.volume > 63 ||
      event.duration <= 0 || event.duration > 65535) {
    RTC_LOG(Warning, "InsertEvent invalid parameters");
    return kInvalidEventParameters;
  }
  for (DtmfEvent& buffered : buffer_) {
    if (buffered.event_no == event.event_no && buffered.timestamp == event.timestamp) {
      // The duration grows only until the end is known. It is updated before the end bit is set
      // below, so the report carrying the end still counts and its repeats change nothing.
      if (!buffered.end_bit) buffered.duration = std::max(buffered.duration, event.duration);
      if (event.end_bit) buffered.end_bit = true;
      return kOK;
    }
  }
  buffer_.push_back(event);
  buffer_.sort(dtmfSortsBefore);  // a stable merge sort
  return kOK;
}

bool DtmfBuffer::GetEvent(uint32_t current_timestamp, DtmfEvent* event) {
  auto it = buffer_.begin();
  while (it != buffer_.end()) {
    uint32_t event_end = it->timestamp + static_cast<uint32_t>(it->duration);
    bool next_available = false;
    if (!it->end_bit) {
      // At 8 kHz an open event at 1000 with duration 160 lasts until 1160 + 560 = 1720, or until
      // 1500 if the next event starts there.
      event_end += max_extrapolation_samples_;
      auto next = std::next(it);
      if (next != buffer_.end()) {
        // Never extrapolate over the start of the next event.
        event_end = dtmfEarlier(event_end, next->timestamp);
        next_available = true;
      }
    }
    if (dtmfAtOrAfter(current_timestamp, it->timestamp) &&
        dtmfAtOrAfter(event_end, current_timestamp)) {
      if (event) *event = *it;
      // A finished event that ends within the coming frame is dropped now, after the copy, so the
      // next call does not find it.
      if (it->end_bit && dtmfAtOrAfter(current_timestamp + frame_len_samples_, event_end)) {
        buffer_.erase(it);
      }
      return true;
    }
    if (current_timestamp != event_end && dtmfAtOrAfter(current_timestamp, event_end)) {
      // An expired open event with a successor goes unreported, and the scan resumes at that
      // successor, which may already be due.
      if (next_available) {
        it = buffer_.erase(it);
        continue;
      }
      if (event) *event = *it;
      buffer_.erase(it);
      return true;
    }
    ++it;
  }
  return false;
}

}  // namespace webrtc::neteq_shared
