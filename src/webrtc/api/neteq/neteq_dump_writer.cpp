#include "webrtc/api/neteq/neteq_dump_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include "webrtc/rtc_base/logging.h"

namespace webrtc {

NetEqDumpWriter::NetEqDumpWriter(std::string path, int level, int pre_dump)
    : path_(std::move(path)), level_(level) {
  if (level_ == 0 || pre_dump >= 1) return;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) file_ = ::fdopen(fd, "wb");
  if (!file_) {
    if (fd >= 0) ::close(fd);
    RTC_LOG(Warning, "Open NetEq Replay file failed: ", path_);
    return;
  }
  RTC_LOG(Warning, "Save NetEq Replay file to: ", path_);
}

NetEqDumpWriter::~NetEqDumpWriter() {
  if (file_) std::fclose(file_);
}

void NetEqDumpWriter::Put(const void* data, size_t size) {
  // Write errors are ignored: the dump never stops the audio.
  if (size > 0) (void)std::fwrite(data, 1, size, file_);
}

void NetEqDumpWriter::WriteConfig(const std::string& json) {
  if (!file_) return;
  const uint8_t kind = kConfig;
  const uint32_t length = static_cast<uint32_t>(json.size());
  Put(&kind, 1);
  Put(&length, 4);
  Put(json.data(), json.size());
}

void NetEqDumpWriter::RecordKindOnly(RecordKind kind) {
  if (!file_) return;
  Put(&kind, 1);
}

void NetEqDumpWriter::RecordU8(RecordKind kind, uint8_t value) {
  if (!file_) return;
  Put(&kind, 1);
  Put(&value, 1);
}

void NetEqDumpWriter::RecordTime(RecordKind kind, uint64_t time_ms) {
  if (!file_) return;
  Put(&kind, 1);
  Put(&time_ms, 8);
}

void NetEqDumpWriter::RecordInt32s(RecordKind kind, std::span<const int32_t> values) {
  if (!file_) return;
  Put(&kind, 1);
  Put(values.data(), values.size() * sizeof(int32_t));
}

void NetEqDumpWriter::RecordPacket(uint64_t time_ms, uint8_t payload_type, uint16_t sequence_number,
                                   uint32_t timestamp, std::span<const uint8_t> payload) {
  if (!file_) return;
  const uint8_t kind = kPacket;
  const uint8_t zero = 0;
  const uint32_t length = static_cast<uint32_t>(payload.size());
  Put(&kind, 1);
  Put(&time_ms, 8);
  Put(&payload_type, 1);
  Put(&zero, 1);
  Put(&sequence_number, 2);
  Put(&timestamp, 4);
  Put(&length, 4);
  if (level_ == 1) Put(payload.data(), payload.size());
}

void NetEqDumpWriter::RecordFormat(int32_t payload_type, const std::string& name,
                                   int32_t clock_rate, int32_t channels, int32_t bitrate_low) {
  if (!file_) return;
  const uint8_t kind = kRegisterFormat;
  const uint32_t length = static_cast<uint32_t>(name.size());
  Put(&kind, 1);
  Put(&payload_type, 4);
  Put(&length, 4);
  Put(name.data(), name.size());
  Put(&clock_rate, 4);
  Put(&channels, 4);
  Put(&bitrate_low, 4);
}

}  // namespace webrtc
