/*
 * Turns event bodies into length-prefixed little-endian payloads and back, and maps engine error
 * codes to the codes handlers see. A writer borrows a packer from a thread-local stack, takes the
 * fields one after another and exposes the finished bytes until it is destroyed. The reader takes
 * its bounds from the prefix once, then checks each read against them; the first read that does
 * not fit turns the later ones into zeros. The payload has no field tags, so every writeRecord
 * must name the same widths in the same order as its readRecord.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "base/packer.h"
#include "service/engine_event_handler.h"
#include "service/engine_event_ids.h"

namespace zorva::rtc {

namespace {

// Error codes handed on, with the code handlers see; searched first.
struct CodeRow {
  int code;
  int translated;
};
// The rows map a code to itself except the last two: 5 becomes 4 and 1001 becomes 3.
constexpr CodeRow kFirstErrorTable[] = {
    {1011, 1011}, {1012, 1012}, {1009, 1009}, {101, 101}, {102, 102}, {17, 17},
    {18, 18},     {119, 119},   {110, 110},   {109, 109}, {103, 103}, {123, 123},
    {120, 120},   {122, 122},   {5, 4},       {1001, 3},
};
// Searched when the first table lacks the code.
constexpr CodeRow kSecondErrorTable[] = {
    {1052, 1052},
};

// The packers of the calling thread, one per nesting level of writers.
struct PackerPool {
  // Held by pointer so that growing the vector for a nested writer does not move a packer an outer
  // writer is still using.
  std::vector<std::unique_ptr<::commons::packer>> packers;
  // Number of live writers on this thread; packers below this index are in use, the rest are free
  // for reuse.
  size_t depth = 0;
};
thread_local PackerPool tPool;

}  // namespace

// On false, *translated is left untouched, so callers must test the result before using it.
bool translateErrorCode(int code, int* translated) {
  for (const CodeRow& row : kFirstErrorTable) {
    if (row.code == code) {
      *translated = row.translated;
      return true;
    }
  }
  for (const CodeRow& row : kSecondErrorTable) {
    if (row.code == code) {
      *translated = row.translated;
      return true;
    }
  }
  return false;
}

// ---- writer -------------------------------------------------------------------

EventPayloadWriter::EventPayloadWriter() {
  PackerPool& pool = tPool;
  if (pool.depth == pool.packers.size()) {
    pool.packers.push_back(std::make_unique<::commons::packer>());
  }
  // The index advances only after the packer exists, so a failed allocation leaves depth
  // unchanged.
  packer_ = pool.packers[pool.depth++].get();
  // A reused packer still holds its previous message; without the reset the new body would follow
  // old data.
  packer_->reset();
}

// Releases the topmost level, so writers must end in reverse order of creation and on the thread
// that created them. The packer itself stays in the pool.
EventPayloadWriter::~EventPayloadWriter() { --tPool.depth; }

void EventPayloadWriter::u8(uint8_t v) { packer_->pushUint8(v); }
void EventPayloadWriter::u16(uint16_t v) { packer_->pushUint16(v); }
void EventPayloadWriter::u32(uint32_t v) { packer_->pushUint32(v); }
void EventPayloadWriter::u64(uint64_t v) { packer_->pushUint64(v); }
void EventPayloadWriter::f64(double v) { packer_->pushUint64(std::bit_cast<uint64_t>(v)); }
void EventPayloadWriter::text(const char* s) {
  // Building a string_view from a null pointer is undefined, hence the explicit empty view.
  packer_->pushString(s != nullptr ? std::string_view(s) : std::string_view());
}
void EventPayloadWriter::bytes(const void* data, size_t size) {
  if (data == nullptr) size = 0;
  packer_->pushBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}
void EventPayloadWriter::length(uint32_t v) { packer_->pushLength(v); }

std::span<const uint8_t> EventPayloadWriter::finish() {
  // An empty result reads back as all zero, so a receiver given it still makes its call, with zero
  // and empty arguments.
  if (!packer_->pack()) return {};
  return {packer_->message(), packer_->length()};
}

// ---- reader -------------------------------------------------------------------

EventPayloadReader::EventPayloadReader(std::span<const uint8_t> payload) : data_(payload.data()) {
  const size_t size = payload.size();
  if (size < 2) return;
  uint32_t declared = static_cast<uint32_t>(data_[0]) | (static_cast<uint32_t>(data_[1]) << 8);
  size_t prefix = 2;
  // Bit 15 marks the three-byte form: the low 15 bits come first, the higher bits in the third
  // byte. For 70000 the bytes are 70 91 02 in hex: 0x9170 gives 0x1170, and 2 << 15 adds 0x10000,
  // making 0x11170.
  if (declared & 0x8000) {
    if (size < 3) return;
    declared = (declared & 0x7fff) | (static_cast<uint32_t>(data_[2]) << 15);
    prefix = 3;
  }
  // The declared length counts the prefix itself; a smaller one would put end_ before pos_ and
  // make the subtraction in need() wrap.
  if (declared < prefix) return;
  pos_ = prefix;
  end_ = std::min<size_t>(declared, size);
  ok_ = true;
}

// Relies on pos_ never passing end_. Failure is sticky: after a u32 fails with 3 bytes left, even
// a u8 that would fit yields zero, so later fields cannot pick up misaligned bytes.
bool EventPayloadReader::need(size_t n) {
  if (!ok_ || end_ - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t EventPayloadReader::u8() {
  if (!need(1)) return 0;
  return data_[pos_++];
}

uint16_t EventPayloadReader::u16() {
  if (!need(2)) return 0;
  const uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

uint32_t EventPayloadReader::u32() {
  if (!need(4)) return 0;
  uint32_t v = 0;
  // Starts at the most significant byte, independent of host byte order and alignment: 78 56 34 12
  // in hex becomes 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + i];
  pos_ += 4;
  return v;
}

uint64_t EventPayloadReader::u64() {
  if (!need(8)) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return v;
}

double EventPayloadReader::f64() { return std::bit_cast<double>(u64()); }

// Decodes the length of a text or list, in the same two forms as the message prefix. A missing
// third byte restores the position as well as failing.
uint32_t EventPayloadReader::lengthForm() {
  const size_t start = pos_;
  uint32_t v = u16();
  if (!ok_) return 0;
  if (v & 0x8000) {
    const uint8_t high = u8();
    if (!ok_) {
      pos_ = start;
      return 0;
    }
    v = (v & 0x7fff) | (static_cast<uint32_t>(high) << 15);
  }
  return v;
}

std::string_view EventPayloadReader::text() {
  const size_t start = pos_;
  const uint32_t len = lengthForm();
  if (!ok_) return {};
  // Compares against the bytes left rather than adding len to pos_, so a huge length cannot
  // overflow the check.
  if (end_ - pos_ < len) {
    pos_ = start;
    ok_ = false;
    return {};
  }
  std::string_view v(reinterpret_cast<const char*>(data_ + pos_), len);
  pos_ += len;
  return v;
}

uint32_t EventPayloadReader::count(size_t elementSize) {
  const size_t start = pos_;
  const uint32_t n = lengthForm();
  if (!ok_) return 0;
  // Divides instead of multiplying, which could overflow. With 50 bytes left and 20-byte elements,
  // a count of 2 passes and 3 is refused before a caller sizes storage from it.
  if (elementSize != 0 && n > (end_ - pos_) / elementSize) {
    pos_ = start;
    ok_ = false;
    return 0;
  }
  return n;
}

// ---- text arguments -------------------------------------------------------------

TextArg::TextArg(std::string_view text) {
  // Strictly less, to leave room for the terminator: 127 bytes stay in small_, 128 go to large_.
  // Copying is deleted because ptr_ may point into the object itself.
  if (text.size() < sizeof(small_)) {
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(small_, text.data(), text.size());
    small_[text.size()] = '\0';
    ptr_ = small_;
  } else {
    large_.assign(text);
    ptr_ = large_.c_str();
  }
}

// ---- records ------------------------------------------------------------------------

void writeRecord(EventPayloadWriter& w, const LastmileProbeResult& r) {
  // The record takes 30 bytes: 2 for the state, 12 for each direction and 4 for the round trip.
  w.u16(static_cast<uint16_t>(r.state));
  for (const LastmileLinkReport* d : {&r.uplink, &r.downlink}) {
    w.u32(d->lossRatePercent);
    w.u32(d->jitterMs);
    w.u32(d->bandwidthBps);
  }
  w.u32(r.rttMs);
}

void readRecord(EventPayloadReader& r, LastmileProbeResult& out) {
  out = LastmileProbeResult();
  out.state = r.u16();
  for (LastmileLinkReport* d : {&out.uplink, &out.downlink}) {
    d->lossRatePercent = r.u32();
    d->jitterMs = r.u32();
    d->bandwidthBps = r.u32();
  }
  out.rttMs = r.u32();
}

// Writes 90 bytes. The received audio rate goes before the sent one, unlike the neighbouring
// pairs; reordering here alone would swap values silently.
void writeRecord(EventPayloadWriter& w, const RtcStats& r) {
  w.u32(r.connectionId);
  for (uint32_t v :
       {r.duration, r.txBytes, r.rxBytes, r.txAudioBytes, r.txVideoBytes, r.rxAudioBytes}) {
    w.u32(v);
  }
  for (uint16_t v : {r.txKBitRate, r.rxKBitRate, r.rxAudioKBitRate, r.txAudioKBitRate,
                     r.rxVideoKBitRate, r.txVideoKBitRate, r.lastmileDelay}) {
    w.u16(v);
  }
  for (uint32_t v :
       {r.userCount, r.gatewayRtt, r.txPacketLossRate, r.rxPacketLossRate, r.connectTimeMs}) {
    w.u32(v);
  }
  w.f64(r.cpuAppUsage);
  w.f64(r.cpuTotalUsage);
  for (uint32_t v : {r.memoryAppUsageRatio, r.memoryTotalUsageRatio, r.memoryAppUsageInKbytes}) {
    w.u32(v);
  }
}

void readRecord(EventPayloadReader& r, RtcStats& out) {
  // Clears whatever a reused record held before the fields are read.
  out = RtcStats();
  out.connectionId = r.u32();
  for (uint32_t* v : {&out.duration, &out.txBytes, &out.rxBytes, &out.txAudioBytes,
                      &out.txVideoBytes, &out.rxAudioBytes}) {
    *v = r.u32();
  }
  for (uint16_t* v : {&out.txKBitRate, &out.rxKBitRate, &out.rxAudioKBitRate, &out.txAudioKBitRate,
                      &out.rxVideoKBitRate, &out.txVideoKBitRate, &out.lastmileDelay}) {
    *v = r.u16();
  }
  for (uint32_t* v : {&out.userCount, &out.gatewayRtt, &out.txPacketLossRate, &out.rxPacketLossRate,
                      &out.connectTimeMs}) {
    *v = r.u32();
  }
  out.cpuAppUsage = r.f64();
  out.cpuTotalUsage = r.f64();
  for (uint32_t* v :
       {&out.memoryAppUsageRatio, &out.memoryTotalUsageRatio, &out.memoryAppUsageInKbytes}) {
    *v = r.u32();
  }
}

void writeRecord(EventPayloadWriter& w, const EngineEvent14030Info& r) {
  for (uint32_t v : r.head) w.u32(v);
  // Widening through int64_t copies the sign bit upwards: -5 travels as 0xFFFFFFFFFFFFFFFB, and
  // the reader's cast keeps the low 32 bits, giving -5 again.
  for (int32_t v : r.signedValues) w.u64(static_cast<uint64_t>(static_cast<int64_t>(v)));
  for (uint32_t v : r.tail) w.u32(v);
}

void readRecord(EventPayloadReader& r, EngineEvent14030Info& out) {
  out = EngineEvent14030Info();
  for (uint32_t& v : out.head) v = r.u32();
  for (int32_t& v : out.signedValues) v = static_cast<int32_t>(r.u64());
  for (uint32_t& v : out.tail) v = r.u32();
}

void writeRecord(EventPayloadWriter& w, const EngineEvent14041Info& r) {
  for (uint32_t v : r.head) w.u32(v);
  // The placeholder holds the position of notCarried; the reader must consume these two bytes or
  // tail would be read shifted.
  w.u16(0);
  for (uint32_t v : r.tail) w.u32(v);
}

void readRecord(EventPayloadReader& r, EngineEvent14041Info& out) {
  out = EngineEvent14041Info();
  for (uint32_t& v : out.head) v = r.u32();
  r.u16();
  for (uint32_t& v : out.tail) v = r.u32();
}

namespace {
// Shared by writer and reader: indexes 2 and 9 are carried, 3 to 8 are not.
bool carried14003(size_t index) { return index < 3 || index > 8; }
}  // namespace

void writeRecord(EventPayloadWriter& w, const EngineEvent14003Info& r) {
  for (size_t i = 0; i < std::size(r.values); ++i) w.u32(carried14003(i) ? r.values[i] : 0);
  w.u16(0);
  w.u32(r.after);
  w.u8(r.flag ? 1 : 0);
  w.u32(r.last);
}

void readRecord(EventPayloadReader& r, EngineEvent14003Info& out) {
  out = EngineEvent14003Info();
  for (size_t i = 0; i < std::size(out.values); ++i) {
    // Read even when the value is dropped, to keep the position in step with the writer.
    const uint32_t v = r.u32();
    if (carried14003(i)) out.values[i] = v;
  }
  r.u16();
  out.after = r.u32();
  out.flag = r.boolean();
  out.last = r.u32();
}

void writeRecord(EventPayloadWriter& w, const EngineEvent14004Info& r) {
  for (uint32_t v : r.head) w.u32(v);
  // Sixteen zero bytes stand in for notCarried, and the reader skips them with two u64 reads.
  w.u64(0);
  w.u64(0);
  for (uint32_t v : r.tail) w.u32(v);
}

void readRecord(EventPayloadReader& r, EngineEvent14004Info& out) {
  out = EngineEvent14004Info();
  for (uint32_t& v : out.head) v = r.u32();
  r.u64();
  r.u64();
  for (uint32_t& v : out.tail) v = r.u32();
}

}  // namespace zorva::rtc
