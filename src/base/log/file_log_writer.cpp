/*
 * Keeps one asynchronous file logger per writer and replaces it when the directory or size
 * changes. A write copies the logger pointer under mu_ and logs outside the lock, so setters do
 * not wait for logging. On the log queue the lines of an encrypting writer pass through
 * transformLogLine, which works from process-wide state shared by such writers: the encrypt
 * switch, the new-file mark and the encryption state.
 */
#include "base/log/file_log_writer.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "base/log/file_log_sink.h"
#include "base/log/log.h"
#include "base/log/log_encryption.h"
#include "base/log/log_internal.h"

namespace zorva::base {

namespace {

// Gives each writer its own logger name (SDK0, SDK1 and so on); the registry would replace a
// logger registered under the same name.
std::atomic<uint32_t> g_logger_counter{0};
std::atomic<bool> g_encrypt_switch{false};
std::atomic<bool> g_new_file{false};

// The encryption state of the log file; used only on the log queue.
LogEncryptionState& fileEncryptionState() {
  // Allocated once and not deleted, so a line still running on the log queue during static
  // destruction finds it intact.
  static LogEncryptionState* state = new LogEncryptionState();
  return *state;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Dropping a logger does not end it, because queued messages share its ownership. Closing the
// sink's file makes their late lines go nowhere.
void closeLoggerFiles(const std::shared_ptr<XpalAsyncLogger>& logger) {
  for (auto& sink : logger->sinks()) {
    if (auto* file = dynamic_cast<LogFileSink*>(sink.get())) file->close();
  }
}

}  // namespace

void setLogFileEncryptSwitch(bool on) { g_encrypt_switch.store(on); }
bool logFileEncryptSwitch() { return g_encrypt_switch.load(); }
void markLogFileNew() { g_new_file.store(true); }
void resetLogFileEncryptionForTest() {
  fileEncryptionState() = LogEncryptionState{};
  g_new_file.store(false);
}

bool makeLogDirectories(const std::string& directory) {
  if (directory.empty()) return false;
  if (isDirectory(directory)) return true;
  // Starts at 1 so that a leading slash yields no empty part: /a/b makes /a, then /a/b. EEXIST may
  // also mean a plain file, which the final check catches.
  for (size_t pos = 1; pos <= directory.size(); ++pos) {
    if (pos != directory.size() && directory[pos] != '/') continue;
    const std::string part = directory.substr(0, pos);
    if (::mkdir(part.c_str(), 0770) != 0 && errno != EEXIST) return false;
  }
  return isDirectory(directory);
}

FileLogWriter::FileLogWriter(const LogWriterConfig& config)
    : LogWriter(config.filter, config.encrypt),
      config_(config),
      logger_name_("SDK" + std::to_string(g_logger_counter.fetch_add(1))) {
  auto& registry = AsyncLoggerRegistry::instance();
  registry.setPattern(kLogFilePattern);
  registry.setLevel(0);
  registry.flushEvery(1);
  std::lock_guard<std::mutex> lk(mu_);
  if (!config_.file_name.empty()) file_name_ = config_.file_name;
  max_size_ = static_cast<uint64_t>(config_.size_factor * 0x80000);
  // The directory is still empty, so this opens nothing and records kLogBadArgument; the first
  // open needs setPath().
  reopen();
}

FileLogWriter::~FileLogWriter() {
  std::lock_guard<std::mutex> lk(mu_);
  if (logger_) {
    AsyncLoggerRegistry::instance().drop(logger_name_);
    closeLoggerFiles(logger_);
    logger_.reset();
  }
}

void FileLogWriter::reopen() {
  auto& registry = AsyncLoggerRegistry::instance();
  if (logger_) {
    registry.drop(logger_name_);
    // Closed before the next sink opens the file: the advisory lock belongs
    // to the process, and closing any descriptor of the file would silently
    // drop the new sink's lock.
    closeLoggerFiles(logger_);
    logger_.reset();
  }
  if (max_size_ != 0 && !directory_.empty() && !file_name_.empty() &&
      makeLogDirectories(directory_)) {
    // config_.encrypt decides once whether the sink gets the transform; the process-wide switch
    // then decides line by line.
    logger_ =
        registry.createFileLogger(logger_name_, directory_ + "/" + file_name_, max_size_,
                                  kLogRotatedFiles, config_.encrypt ? &transformLogLine : nullptr);
    markLogFileNew();
  } else {
    setLastLogError(kLogBadArgument);
  }
}

void FileLogWriter::setFileName(const std::string& name) {
  if (name.empty()) {
    setLastLogError(kLogBadArgument);
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Used at the next reopen(), from setPath() or setLogSize(); until then lines continue into the
  // file already open.
  file_name_ = name;
  markLogFileNew();
}

bool FileLogWriter::setPath(const std::string& directory) {
  if (directory.empty() || !makeLogDirectories(directory)) {
    setLastLogError(kLogBadArgument);
    return false;
  }
  std::lock_guard<std::mutex> lk(mu_);
  directory_ = directory;
  reopen();
  // Clears the error reopen() records when no file name is known yet; the directory is kept
  // regardless.
  setLastLogError(0);
  return true;
}

void FileLogWriter::setLogSize(uint64_t bytes) {
  if (bytes == 0) {
    setLastLogError(kLogBadArgument);
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Truncates: 1000 bytes at factor 0.5 give 500, and a product below 1 gives 0, which leaves the
  // writer without a file.
  max_size_ = static_cast<uint64_t>(static_cast<double>(bytes) * config_.size_factor);
  reopen();
}

void FileLogWriter::write(int level, uint64_t thread_id, int64_t time_us, std::string_view text) {
  if ((static_cast<uint32_t>(level) & filter_) == 0) return;
  std::shared_ptr<XpalAsyncLogger> logger;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (max_size_ == 0) return;
    logger = logger_;
  }
  if (logger) logger->logLine(levelToFileLevel(level), thread_id, time_us, text);
}

void FileLogWriter::flush() {
  std::shared_ptr<XpalAsyncLogger> logger;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (max_size_ != 0) logger = logger_;
  }
  if (!logger) {
    setLastLogError(-1);
    return;
  }
  logger->flush();
}

void FileLogWriter::setEncrypt(bool flag) { setLogFileEncryptSwitch(flag); }

uint64_t FileLogWriter::maxSizeForTest() const {
  std::lock_guard<std::mutex> lk(mu_);
  return max_size_;
}

bool FileLogWriter::hasOpenFileForTest() const {
  std::lock_guard<std::mutex> lk(mu_);
  return logger_ != nullptr;
}

void transformLogLine(std::string_view formatted, std::string& output, uint64_t current_size,
                      uint64_t max_size) {
  output.clear();
  if (formatted.empty()) return;
  if (!g_encrypt_switch.load(std::memory_order_relaxed)) {
    output.assign(formatted);
    return;
  }
  // Consumed by a single line, and only while encryption is on: a mark set earlier waits for the
  // first encrypted line.
  bool force = g_new_file.exchange(false);
  // Without the salt, a record adds at most 11 bytes to its piece (header,
  // length prefix, length word, padding). When even that could take the file
  // past its size, this line may open the next file, which must carry the
  // salt from its first record on.
  const uint64_t pieces = (formatted.size() + kLogRecordMaxPiece - 1) / kLogRecordMaxPiece;
  // Example for a one-piece line of 100 bytes and a maximum of 1000: 100 + 11 + 30 is 141, so the
  // salt is forced once current_size reaches 859.
  if (current_size + formatted.size() + 11 * pieces + 30 >= max_size) force = true;
  // Into the sink's buffer, which keeps its storage from line to line.
  appendEncryptedLogText(formatted, fileEncryptionState(), force, output);
}

}  // namespace zorva::base
