#include "base/log/log_writers.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "base/log/log.h"
#include "base/log/log_internal.h"
#include "base/log/log_writer_interface.h"

namespace zorva::base {

namespace {

const char* cacheLetter(int level) {
  const auto bits = static_cast<uint32_t>(level);
  if (bits & 0x1010) return "A";
  if (bits & kLogCritical) return "C";
  if (bits & kLogError) return "E";
  if (bits & kLogWarning) return "W";
  if (bits & kLogInfo) return "I";
  if (bits & kLogDebug) return "D";
  return "T";
}

}  // namespace

// ---- UploadCacheLogWriter ------------------------------------------------------

void UploadCacheLogWriter::write(int level, uint64_t thread_id, int64_t time_us,
                                 std::string_view text) {
  if (!enabled_.load() || (static_cast<uint32_t>(level) & filter_) == 0) return;
  const int64_t seconds = time_us / 1000000;
  const int64_t writer_thread = currentLogThreadId();
  if (seconds != stamp_second_ || writer_thread != stamp_thread_ || stamp_.empty()) {
    // Local time costs more than the rest of the line: once per second.
    const auto t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char buf[96];
    size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S ", &local);
    std::snprintf(buf + n, sizeof(buf) - n, "%lld  ", static_cast<long long>(writer_thread));
    stamp_ = buf;
    stamp_second_ = seconds;
    stamp_thread_ = writer_thread;
  }
  const auto millis = static_cast<unsigned>(((time_us / 1000) % 1000 + 1000) % 1000);
  char numbers[64];
  const int numbers_len =
      std::snprintf(numbers, sizeof(numbers), ":%u][%zu][", millis, static_cast<size_t>(thread_id));
  Buffer& buffer = buffers_[index_.load() & 1];
  std::lock_guard<std::mutex> lk(buffer.mu);
  if (buffer.slots.empty()) buffer.slots.resize(kLineLimit);
  // The newest line takes the slot after the last one; beyond the limit,
  // that is the oldest line's.
  std::string& line = buffer.slots[(buffer.first + buffer.count) % kLineLimit];
  if (buffer.count == kLineLimit) {
    buffer.first = (buffer.first + 1) % kLineLimit;
  } else {
    ++buffer.count;
  }
  line.clear();
  // One allocation of the line's whole size the first time a slot is used
  // (or a longer line comes to it): growing by appends would leave a trail
  // of freed smaller blocks behind each of the 5000 lines.
  const size_t head = 1 + stamp_.size() + static_cast<size_t>(numbers_len) + 1 + 2;
  line.reserve(std::min(kLineMaxLength, head + text.size()));
  line += '[';
  line += stamp_;
  line.append(numbers, static_cast<size_t>(numbers_len));
  line += cacheLetter(level);
  line += "]:";
  line.append(text.substr(0, kLineMaxLength - std::min(kLineMaxLength, line.size())));
  if (line.size() > kLineMaxLength) line.resize(kLineMaxLength);
}

std::vector<std::string> UploadCacheLogWriter::take() {
  Buffer& buffer = buffers_[index_.fetch_add(1) & 1];
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lk(buffer.mu);
  lines.reserve(buffer.count);
  for (size_t i = 0; i < buffer.count; ++i) {
    lines.push_back(std::move(buffer.slots[(buffer.first + i) % kLineLimit]));
  }
  buffer.first = 0;
  buffer.count = 0;
  return lines;
}

// ---- ExternalLogWriter -----------------------------------------------------------

ExternalLogWriter::ExternalLogWriter(uint32_t filter, bool encrypt) : LogWriter(filter, encrypt) {
  state_.salt = LogEncryptionSettings::instance().defaultSalt();
  state_.mode = -1;
}

void ExternalLogWriter::setApplicationWriter(commons::ILogWriter* writer) {
  std::lock_guard<std::mutex> lk(mu_);
  app_writer_ = writer;
}

void ExternalLogWriter::setInternalCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lk(mu_);
  internal_ = std::move(callback);
}

void ExternalLogWriter::setExternalInput(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  external_input_ = on;
}

void ExternalLogWriter::write(int level, uint64_t, int64_t, std::string_view text) {
  std::lock_guard<std::mutex> lk(mu_);
  if ((static_cast<uint32_t>(level) & filter_) == 0) return;
  if (app_writer_ != nullptr && external_input_) {
    const int app_level = levelToWriterLevel(level);
    if (app_level != 0) {
      auto deliver = [&](const char* data, size_t length) {
        app_writer_->write(app_level, data, static_cast<uint16_t>(length));
      };
      if (encrypt_.load()) {
        // Long lines go out in several calls, each holding whole records, so
        // that the 16-bit length never cuts a line short.
        std::string& records = records_;
        std::vector<size_t>& ends = record_ends_;
        records.clear();
        ends.clear();
        appendEncryptedLogText(text, state_, force_header_, records, &ends);
        size_t start = 0;
        size_t previous = 0;
        for (size_t end : ends) {
          if (end - start > kMaxCallLength) {
            deliver(records.data() + start, previous - start);
            start = previous;
          }
          previous = end;
        }
        deliver(records.data() + start, previous - start);
      } else {
        size_t offset = 0;
        do {
          const size_t length = std::min(kMaxCallLength, text.size() - offset);
          deliver(text.data() + offset, length);
          offset += length;
        } while (offset < text.size());
      }
      force_header_ = false;
    }
  }
  if ((static_cast<uint32_t>(level) & kLogDebug) == 0 && internal_) internal_(std::string(text));
}

}  // namespace zorva::base
