// The two in-memory writers of the log service: the upload cache of recent
// lines and the external writer that hands lines to the application.
#ifndef ZP_BASE_LOG_LOG_WRITERS_H
#define ZP_BASE_LOG_LOG_WRITERS_H

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log_encryption.h"
#include "base/log/log_service.h"

namespace zorva::commons {
class ILogWriter;
}

namespace zorva::base {

// Keeps the most recent lines, in a text form of its own, for dumps next to
// crash reports. write and take run on the log queue.
class UploadCacheLogWriter : public LogWriter {
 public:
  static constexpr size_t kLineLimit = 5000;
  static constexpr size_t kLineMaxLength = 1023;

  UploadCacheLogWriter(uint32_t filter, bool encrypt) : LogWriter(filter, encrypt) {}

  // LogWriter
  void setFileName(const std::string&) override {}
  bool setPath(const std::string&) override { return true; }
  void setLogSize(uint64_t) override {}
  void write(int level, uint64_t thread_id, int64_t time_us, std::string_view text) override;
  void flush() override {}

  // The lines written since the previous take (at most 5000), oldest first.
  std::vector<std::string> take();

 private:
  // The lines of one buffer, oldest first from `first`, in slots whose
  // storage is reused by later lines, so that a steady stream of lines
  // allocates nothing once the slots are warm.
  struct Buffer {
    std::mutex mu;  // guards the fields below
    std::vector<std::string> slots;
    size_t first = 0;
    size_t count = 0;
  };
  Buffer buffers_[2];
  // Writes go to buffer (index & 1); each take advances it.
  std::atomic<unsigned> index_{0};
  std::atomic<bool> enabled_{true};
  // The line's time and thread text for stamp_second_ and stamp_thread_;
  // used by write only.
  int64_t stamp_second_ = 0;
  int64_t stamp_thread_ = 0;
  std::string stamp_;
};

// Hands each line's text, encrypted while the writer's encrypt flag is set,
// to the application's writer, and the text to an in-process callback.
class ExternalLogWriter : public LogWriter {
 public:
  static constexpr size_t kMaxCallLength = 65535;

  ExternalLogWriter(uint32_t filter, bool encrypt);

  // LogWriter
  void setFileName(const std::string&) override {}
  bool setPath(const std::string&) override { return true; }
  void setLogSize(uint64_t) override {}
  void write(int level, uint64_t thread_id, int64_t time_us, std::string_view text) override;
  void flush() override {}

  // The writer is borrowed: the application keeps it alive until it is
  // replaced.
  void setApplicationWriter(commons::ILogWriter* writer);
  void setInternalCallback(std::function<void(const std::string&)> callback);
  // The external-input switch: while off, lines are not handed to the
  // application's writer (the internal callback still hears them). On at
  // construction.
  void setExternalInput(bool on);

 private:
  std::mutex mu_;  // guards the fields below; held while calling out
  bool external_input_ = true;
  commons::ILogWriter* app_writer_ = nullptr;
  std::function<void(const std::string&)> internal_;
  bool force_header_ = true;
  LogEncryptionState state_;
  // A line's records and where each ends; kept from line to line for their
  // storage.
  std::string records_;
  std::vector<size_t> record_ends_;
};

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_LOG_WRITERS_H
