// The file writer: puts log lines into the log file and its rotated copies
// through an asynchronous logger whose work runs on the log queue. Lines are
// encrypted by the sink's line transform while the process-wide encrypt
// switch is on.
#ifndef ZP_BASE_LOG_FILE_LOG_WRITER_H
#define ZP_BASE_LOG_FILE_LOG_WRITER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log/log_service.h"

namespace zorva::base {

class XpalAsyncLogger;

// Rotated copies kept beside the base file (base.1 .. base.4).
inline constexpr int kLogRotatedFiles = 4;

class FileLogWriter : public LogWriter {
 public:
  // Sets the process-wide logger settings (pattern, level, one flush per
  // second) and opens nothing until a file name and a directory are set.
  explicit FileLogWriter(const LogWriterConfig& config);
  ~FileLogWriter() override;

  // LogWriter
  void setFileName(const std::string& name) override;
  bool setPath(const std::string& directory) override;
  void setLogSize(uint64_t bytes) override;
  void write(int level, uint64_t thread_id, int64_t time_us, std::string_view text) override;
  void flush() override;
  // Sets the process-wide encrypt switch (this writer's own flag stays).
  void setEncrypt(bool flag) override;

  std::string loggerName() const { return logger_name_; }
  uint64_t maxSizeForTest() const;
  bool hasOpenFileForTest() const;

 private:
  // Drops the current logger and, when a size, a directory and a file name
  // are known, opens directory/name. Caller holds mu_.
  void reopen();

  // Fixed after construction.
  const LogWriterConfig config_;
  const std::string logger_name_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<XpalAsyncLogger> logger_;
  std::string file_name_;
  std::string directory_;
  uint64_t max_size_ = 0;
};

// The line transform of the file writer: a copy of the formatted line while
// the encrypt switch is off, else its encrypted records (log_encryption.h). A line that opens a
// file, or may be the first of a new file after rotation, carries the salt.
void transformLogLine(std::string_view formatted, std::string& output, uint64_t current_size,
                      uint64_t max_size);

// The process-wide encrypt switch of the log file (initially off).
void setLogFileEncryptSwitch(bool on);
bool logFileEncryptSwitch();
// Marks that the next line starts a file and must carry the salt.
void markLogFileNew();
// Forgets the file's encryption state (next line carries the salt).
void resetLogFileEncryptionForTest();

// Creates directory and missing parents (mode 0770). True when it exists.
bool makeLogDirectories(const std::string& directory);

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_FILE_LOG_WRITER_H
