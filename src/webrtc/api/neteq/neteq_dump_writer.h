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
#ifndef ZP_WEBRTC_API_NETEQ_NETEQ_DUMP_WRITER_H
#define ZP_WEBRTC_API_NETEQ_NETEQ_DUMP_WRITER_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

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

  // Direct mode (pre_dump < 1) opens `path` at once, logging where the dump
  // goes or that it could not be opened (the writer then records nothing).
  // Keeping the last seconds in memory (pre_dump >= 1) is not built: such a
  // writer records nothing.
  NetEqDumpWriter(std::string path, int level, int pre_dump);
  ~NetEqDumpWriter();
  NetEqDumpWriter(const NetEqDumpWriter&) = delete;
  NetEqDumpWriter& operator=(const NetEqDumpWriter&) = delete;

  bool recording() const { return file_ != nullptr; }

  void WriteConfig(const std::string& json);
  void RecordKindOnly(RecordKind kind);
  void RecordU8(RecordKind kind, uint8_t value);
  void RecordTime(RecordKind kind, uint64_t time_ms);
  void RecordInt32s(RecordKind kind, std::span<const int32_t> values);
  // `payload` empty records length 0 and no bytes (an empty packet).
  void RecordPacket(uint64_t time_ms, uint8_t payload_type, uint16_t sequence_number,
                    uint32_t timestamp, std::span<const uint8_t> payload);
  void RecordFormat(int32_t payload_type, const std::string& name, int32_t clock_rate,
                    int32_t channels, int32_t bitrate_low);

 private:
  void Put(const void* data, size_t size);

  const std::string path_;
  const int level_;
  std::FILE* file_ = nullptr;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_NETEQ_NETEQ_DUMP_WRITER_H
