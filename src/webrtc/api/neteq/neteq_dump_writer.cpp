#include "webrtc/api/neteq/neteq_dump_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/task_queue_xpal.h"

namespace webrtc {

namespace {

// The xpal priority 1 of the engine's table, the one the dump queue runs at.
constexpr int kNetEqDumpQueuePriority = 4;

// Opens a dump file owner-only, never through a symbolic link; null when it
// cannot be opened (logged).
std::FILE* NetEqDumpOpen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    RTC_LOG(Warning, "Open NetEq Replay file failed: ", path);
    return nullptr;
  }
  RTC_LOG(Warning, "Save NetEq Replay file to: ", path);
  return file;
}

void NetEqDumpPredumpToFile(const NetEqDumpWriter::PredumpBuffer& buffer, const std::string& path) {
  std::FILE* file = NetEqDumpOpen(path);
  if (!file) return;
  const size_t current_fill = buffer.fill[buffer.current];
  if (current_fill > 0) {
    // Write errors are ignored: a lost pre-dump never stops the call.
    const uint8_t kind = NetEqDumpWriter::kConfig;
    const uint32_t length = static_cast<uint32_t>(buffer.header.size());
    (void)std::fwrite(&kind, 1, 1, file);
    (void)std::fwrite(&length, 4, 1, file);
    (void)std::fwrite(buffer.header.data(), 1, buffer.header.size(), file);
    const int other = 1 - buffer.current;
    (void)std::fwrite(buffer.arrays[other].get(), 1, buffer.fill[other], file);
    (void)std::fwrite(buffer.arrays[buffer.current].get(), 1, current_fill, file);
  }
  std::fclose(file);
}

}  // namespace

NetEqDumpWriter::NetEqDumpWriter(std::string path, int level, int pre_dump)
    : path_(std::move(path)),
      level_(level),
      pre_dump_(pre_dump),
      ref_(new zorva::base::XpalRefObject()) {
  if (level_ == 0) return;
  if (pre_dump_ < 1) {
    file_ = NetEqDumpOpen(path_);
    return;
  }
  if (pre_dump_ > kMaxPredumpSeconds) {
    RTC_LOG(Warning, "NetEq pre-dump of ", pre_dump_, " s refused, at most ", kMaxPredumpSeconds);
    return;
  }
  predump_ = std::make_shared<PredumpBuffer>(static_cast<size_t>(pre_dump_) * kPredumpBytesPerSecond,
                                             std::string());
  AttachCurrent();
}

NetEqDumpWriter::~NetEqDumpWriter() {
  // The queue goes first: its destruction waits for a running file write.
  if (queue_) queue_->Release();
  queue_ = nullptr;
  ref_.reset();
  if (file_) std::fclose(file_);
}

void NetEqDumpWriter::SaveFill() {
  if (!predump_) return;
  PredumpBuffer& b = *predump_;
  b.fill[b.current] = static_cast<size_t>(put_ - b.arrays[b.current].get());
}

void NetEqDumpWriter::AttachCurrent() {
  if (!predump_) {
    put_ = limit_ = nullptr;
    return;
  }
  uint8_t* array = predump_->arrays[predump_->current].get();
  put_ = array + predump_->fill[predump_->current];
  limit_ = array + predump_->capacity;
}

size_t NetEqDumpWriter::predump_array_size() const { return predump_ ? predump_->capacity : 0; }
size_t NetEqDumpWriter::predump_current_fill() const {
  return predump_ ? static_cast<size_t>(put_ - predump_->arrays[predump_->current].get()) : 0;
}
size_t NetEqDumpWriter::predump_other_fill() const {
  return predump_ ? predump_->fill[1 - predump_->current] : 0;
}

bool NetEqDumpWriter::Begin(size_t size) {
  if (file_) return true;
  if (!predump_) return false;
  PredumpBuffer& b = *predump_;
  // A record longer than an array could never be kept whole.
  if (size > b.capacity) return false;
  if (static_cast<size_t>(limit_ - put_) < size) {
    SaveFill();
    b.current = 1 - b.current;
    b.fill[b.current] = 0;
    AttachCurrent();
  }
  return true;
}

void NetEqDumpWriter::Put(const void* data, size_t size) {
  if (size == 0) return;
  if (file_) {
    // Write errors are ignored: the dump never stops the audio. The stream
    // is only used under the holder's lock, so its own lock is not needed.
    (void)::fwrite_unlocked(data, 1, size, file_);
    return;
  }
  std::memcpy(put_, data, size);
  put_ += size;
}

void NetEqDumpWriter::WriteConfig(const std::string& json) {
  config_text_ = json;
  if (predump_) {
    predump_->header = json;
    predump_->current = 0;
    predump_->fill[0] = predump_->fill[1] = 0;
    AttachCurrent();
    return;
  }
  if (!file_) return;
  const uint8_t kind = kConfig;
  const uint32_t length = static_cast<uint32_t>(json.size());
  Put(&kind, 1);
  Put(&length, 4);
  Put(json.data(), json.size());
}

void NetEqDumpWriter::RecordKindOnly(RecordKind kind) {
  if (!Begin(1)) return;
  Put(&kind, 1);
}

void NetEqDumpWriter::RecordU8(RecordKind kind, uint8_t value) {
  if (!Begin(2)) return;
  Put(&kind, 1);
  Put(&value, 1);
}

void NetEqDumpWriter::RecordTime(RecordKind kind, uint64_t time_ms) {
  if (!Begin(9)) return;
  Put(&kind, 1);
  Put(&time_ms, 8);
}

void NetEqDumpWriter::RecordInt32s(RecordKind kind, std::span<const int32_t> values) {
  if (!Begin(1 + values.size() * sizeof(int32_t))) return;
  Put(&kind, 1);
  Put(values.data(), values.size() * sizeof(int32_t));
}

void NetEqDumpWriter::RecordPacketSlow(uint64_t time_ms, uint8_t payload_type,
                                       uint16_t sequence_number, uint32_t timestamp,
                                       std::span<const uint8_t> payload) {
  if (!predump_) {
    RecordPacketToFile(time_ms, payload_type, sequence_number, timestamp, payload);
    return;
  }
  const size_t size = kPacketHeaderBytes + payload.size();
  if (!Begin(size)) return;
  LayOutPacketHeader(put_, time_ms, payload_type, sequence_number, timestamp,
                     static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(put_ + kPacketHeaderBytes, payload.data(), payload.size());
  put_ += size;
}

void NetEqDumpWriter::RecordPacketToFile(uint64_t time_ms, uint8_t payload_type,
                                         uint16_t sequence_number, uint32_t timestamp,
                                         std::span<const uint8_t> payload) {
  if (!file_) return;
  uint8_t header[kPacketHeaderBytes];
  LayOutPacketHeader(header, time_ms, payload_type, sequence_number, timestamp,
                     static_cast<uint32_t>(payload.size()));
  Put(header, kPacketHeaderBytes);
  if (level_ == 1) Put(payload.data(), payload.size());
}

void NetEqDumpWriter::RecordFormat(int32_t payload_type, const std::string& name,
                                   int32_t clock_rate, int32_t channels, int32_t bitrate_low) {
  if (!Begin(1 + 4 + 4 + name.size() + 12)) return;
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

void NetEqDumpWriter::StartPredumpWrite() {
  if (pre_dump_ < 1) {
    RTC_LOG(Warning, "Neteq Predump disabed.");
    return;
  }
  if (!predump_) return;  // refused size or level 0: nothing kept
  if (level_ == 1) {
    if (queue_) queue_->Release();
    queue_ = nullptr;
    rtc::createXpalTaskQueue(&queue_, "neteq-dump", kNetEqDumpQueuePriority);
    SaveFill();
    std::shared_ptr<const PredumpBuffer> buffer = std::move(predump_);
    std::string path = path_;
    // Refused queueing drops the closure and the buffer with it.
    (void)zorva::base::runOnQueue(queue_->queueId(), ref_->refId(), "StartFileWrite",
                                  [buffer, path](uint64_t, void* robj) {
                                    if (zorva::base::isFreeOnly(robj)) return;
                                    NetEqDumpPredumpToFile(*buffer, path);
                                  });
  }
  predump_ = std::make_shared<PredumpBuffer>(static_cast<size_t>(pre_dump_) * kPredumpBytesPerSecond,
                                             config_text_);
  AttachCurrent();
}

}  // namespace webrtc
