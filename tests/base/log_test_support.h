// Shared fixture of the log tests: a virtual clock, UTC local time, a
// temporary log directory and one user of the log service.
#ifndef ZP_TESTS_BASE_LOG_TEST_SUPPORT_H
#define ZP_TESTS_BASE_LOG_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log/file_log_writer.h"
#include "base/log/log.h"
#include "base/log/log_encryption.h"
#include "base/log/log_service.h"
#include "xpal/xpal_clock.h"

namespace zorva::base::testing {

// 2023-11-14 22:13:20 UTC.
inline constexpr int64_t kTestWallMs = 1700000000000;

inline std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zplogXXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = ::mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::string decodeText(const std::string& bytes) {
  std::string out;
  decodeLogData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), out,
      defaultLogCipherSecrets(), nullptr);
  return out;
}

class LogFixture : public ::testing::Test {
 protected:
  struct Options {
    bool acquire = true;
  };

  void SetUp() override { setUpWith(Options{}); }

  void setUpWith(const Options& options) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    xpal_vclock_enable(1000, kTestWallMs);
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    LogEncryptionSettings::instance().resetForTest();
    resetLogFileEncryptionForTest();
    setLogFileEncryptSwitch(false);
    if (options.acquire) {
      ASSERT_EQ(0, acquireLogServiceRef());
      acquired_ = true;
    }
  }

  void TearDown() override {
    if (acquired_) releaseLogServiceRef();
    xpal_vclock_disable();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string logPath(const std::string& name = "zorvapyxsdk.log") const {
    return dir_ + "/" + name;
  }

  // Starts the service on the temporary directory.
  void start(uint32_t filter = 0x000F, bool encrypt = false, uint32_t size = 0x200000,
             const std::string& salt = "", int mode = 0) {
    configureLogService(logPath(), size, filter, encrypt, salt, mode);
    ASSERT_EQ(0, lastLogError());
    drain();
  }

  // Returns once the log queue ran every task posted so far.
  static void drain() {
    withLogService([](LogService& s) { s.drainForTest(); });
  }

  // Flushes the writers and returns the file's bytes.
  std::string fileBytes(const std::string& name = "zorvapyxsdk.log") {
    drain();
    flushLogWriters();
    drain();
    // The flush itself runs on the writer pool's own queue.
    xpal_vclock_run_until_idle();
    return readAll(logPath(name));
  }

  std::vector<std::string> fileLines(const std::string& name = "zorvapyxsdk.log") {
    return splitLines(fileBytes(name));
  }

  std::string dir_;
  bool acquired_ = false;
};

}  // namespace zorva::base::testing

#endif  // ZP_TESTS_BASE_LOG_TEST_SUPPORT_H
