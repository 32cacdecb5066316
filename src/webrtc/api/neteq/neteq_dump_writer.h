// The replay dump of one jitter buffer: what happens at its interface,
// recorded by its holder so that a call can be replayed offline. Records
// follow one another without a file header; each starts with its kind byte
// and holds its fields in host byte order without gaps:
//   | kind | fields after the kind byte                                     |
//   | 18   | uint32 length, the configuration's JSON text                   |
//   | 21   | uint64 ms, uint8 payload type, uint8 0, uint16 sequence number,|
//   |      | uint32 timestamp, uint32 payload length, payload (level 1)     |
//   | 22   | uint64 ms (an output request)                                  |
//   | 19   | five int32: last mode, target, current and filtered delay, 0   |
//   | 11,12| int32 decoder kind, int32 payload type                         |
//   | 27   | int32 payload type, uint32 name length, name, int32 clock rate,|
//   |      | int32 channels, int32 low bits of the bitrate                  |
//   | 13   | uint8 payload type                                             |
//   | 25   | none                                                           |
//   | 8,10 | int32 delay ms                                                 |
//   | 2    | int32 value, int32 0                                           |
//   | 24   | int32 1 and int32 list size (enable), or int32 0 (disable)     |
//   | 26,16| uint8 value (16: always 0)                                     |
// The dump holds remote audio: the file is created owner-only and never
// through a symbolic link. Level 0 records nothing, 1 everything, any
// other level leaves out the payload bytes. The writer takes no lock: its
// holder's lock covers every record.
// Pre-dump mode keeps the newest records in two arrays of pre_dump x 480000
// bytes; a record never straddles them: when it does not fit, the arrays swap
// roles and the older one is overwritten. A pre-dump hands the arrays to a
// file task on the writer's own queue and recording goes on in fresh ones.
#ifndef ZP_WEBRTC_API_NETEQ_NETEQ_DUMP_WRITER_H
#define ZP_WEBRTC_API_NETEQ_NETEQ_DUMP_WRITER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "base/xpal_wrappers.h"

namespace rtc {
class XpalTaskQueue;
}  // namespace rtc

namespace webrtc {

class NetEqDumpWriter {
 public:
  enum RecordKind : uint8_t {
    kDelayManagerOption = 2,
    kMinimumDelay = 8,
    kMaximumDelay = 10,
    kRegisterPayloadType = 11,
    kRegisterExternalDecoder = 12,
    kRemovePayloadType = 13,
    kFlushBuffers = 16,
    kConfig = 18,
    kDelays = 19,
    kPacket = 21,
    kGetAudio = 22,
    kNack = 24,
    kRemoveAllPayloadTypes = 25,
    kRemotePaused = 26,
    kRegisterFormat = 27,
  };

  // Bytes per second of history in each pre-dump array.
  static constexpr size_t kPredumpBytesPerSecond = 480000;
  // The longest history kept in memory; larger pre_dump values are refused
  // (no pre-dump), as they come from configuration and would overflow the
  // array size or ask for gigabytes.
  static constexpr int kMaxPredumpSeconds = 60;

  // Direct mode (pre_dump < 1) opens `path` at once, logging where the dump
  // goes or that it could not be opened (the writer then records nothing).
  // Pre-dump mode (1 <= pre_dump <= kMaxPredumpSeconds) makes the arrays.
  NetEqDumpWriter(std::string path, int level, int pre_dump);
  ~NetEqDumpWriter();
  NetEqDumpWriter(const NetEqDumpWriter&) = delete;
  NetEqDumpWriter& operator=(const NetEqDumpWriter&) = delete;

  bool recording() const { return file_ != nullptr || predump_ != nullptr; }

  // Keeps the configuration text; direct mode writes record 18 at once, pre-
  // dump mode makes it the header of every pre-dump file (and empties the
  // arrays).
  void WriteConfig(const std::string& json);
  void RecordKindOnly(RecordKind kind);
  void RecordU8(RecordKind kind, uint8_t value);
  void RecordTime(RecordKind kind, uint64_t time_ms);
  void RecordInt32s(RecordKind kind, std::span<const int32_t> values);
  // `payload` empty records length 0 and no bytes (an empty packet). Inline:
  // in pre-dump mode this is the audio path's whole recording cost.
  void RecordPacket(uint64_t time_ms, uint8_t payload_type, uint16_t sequence_number,
                    uint32_t timestamp, std::span<const uint8_t> payload);
  void RecordFormat(int32_t payload_type, const std::string& name, int32_t clock_rate,
                    int32_t channels, int32_t bitrate_low);

  // Hands the kept history to the task "StartFileWrite" on a new "neteq-dump"
  // queue (level 1 only; the previous queue is destroyed first, waiting for
  // its write) and goes on recording into fresh arrays.
  void StartPredumpWrite();

  // The pre-dump arrays, for tests: their size, and the fill of the current
  // and the other array (0 without pre-dump mode).
  size_t predump_array_size() const;
  size_t predump_current_fill() const;
  size_t predump_other_fill() const;

  struct PredumpBuffer;

 private:
  static constexpr size_t kPacketHeaderBytes = 21;
  // The fixed fields of a packet record, with fixed-size copies.
  static void LayOutPacketHeader(uint8_t* out, uint64_t time_ms, uint8_t payload_type,
                                 uint16_t sequence_number, uint32_t timestamp, uint32_t length) {
    out[0] = kPacket;
    std::memcpy(out + 1, &time_ms, 8);
    out[9] = payload_type;
    out[10] = 0;
    std::memcpy(out + 11, &sequence_number, 2);
    std::memcpy(out + 13, &timestamp, 4);
    std::memcpy(out + 17, &length, 4);
  }
  void RecordPacketToFile(uint64_t time_ms, uint8_t payload_type, uint16_t sequence_number,
                          uint32_t timestamp, std::span<const uint8_t> payload);
  // A packet record that does not fit the current pre-dump array, or any
  // packet record outside pre-dump mode.
  void RecordPacketSlow(uint64_t time_ms, uint8_t payload_type, uint16_t sequence_number,
                        uint32_t timestamp, std::span<const uint8_t> payload);
  // Makes room for a record of `size` bytes; false when it cannot be
  // recorded at all.
  bool Begin(size_t size);
  void Put(const void* data, size_t size);
  // The write position lives in put_ while recording; these move it to and
  // from the buffer's fill of its current array.
  void SaveFill();
  void AttachCurrent();

  const std::string path_;
  const int level_;
  const int pre_dump_;
  std::string config_text_;
  std::FILE* file_ = nullptr;
  std::shared_ptr<PredumpBuffer> predump_;
  rtc::XpalTaskQueue* queue_ = nullptr;
  zorva::base::XpalRefPtr<zorva::base::XpalRefObject> ref_;
  // Next free byte and end of the current pre-dump array; both null outside
  // pre-dump mode, so that one comparison picks the audio path's fast case.
  uint8_t* put_ = nullptr;
  uint8_t* limit_ = nullptr;
};

struct NetEqDumpWriter::PredumpBuffer {
  explicit PredumpBuffer(size_t size, std::string header_text)
      : capacity(size),
        arrays{std::make_unique<uint8_t[]>(size), std::make_unique<uint8_t[]>(size)},
        header(std::move(header_text)) {}
  const size_t capacity;
  std::unique_ptr<uint8_t[]> arrays[2];
  int current = 0;
  size_t fill[2] = {0, 0};
  std::string header;
};

inline void NetEqDumpWriter::RecordPacket(uint64_t time_ms, uint8_t payload_type,
                                          uint16_t sequence_number, uint32_t timestamp,
                                          std::span<const uint8_t> payload) {
  // Pre-dump files are only ever written at level 1, so the arrays always
  // keep the payload; the fields are laid out straight into the array.
  const size_t size = kPacketHeaderBytes + payload.size();
  if (static_cast<size_t>(limit_ - put_) < size) {
    RecordPacketSlow(time_ms, payload_type, sequence_number, timestamp, payload);
    return;
  }
  uint8_t* out = put_;
  LayOutPacketHeader(out, time_ms, payload_type, sequence_number, timestamp,
                     static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out + kPacketHeaderBytes, payload.data(), payload.size());
  put_ = out + size;
}

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_NETEQ_NETEQ_DUMP_WRITER_H
