// Starts the log service in a temporary directory and records the lines it
// writes, for tests that check what is (and is not) logged.
#ifndef ZP_TESTS_FAKES_SERVICE_LOG_CAPTURE_H
#define ZP_TESTS_FAKES_SERVICE_LOG_CAPTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_service.h"

namespace zorva::testing {

// Records the lines of info level and above that the log service writes.
class ServiceLogCapture {
 public:
  ServiceLogCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zpapXXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
    EXPECT_EQ(0, base::acquireLogServiceRef());
    base::configureLogService(dir_ + "/zorvapyxsdk.log", 0x200000, 0x0F | base::kLogDebug, false,
                              "", 0);
    base::setInternalLogWriter([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~ServiceLogCapture() {
    base::setInternalLogWriter(nullptr);
    drain();
    base::releaseLogServiceRef();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServiceLogCapture(const ServiceLogCapture&) = delete;
  ServiceLogCapture& operator=(const ServiceLogCapture&) = delete;

  std::vector<std::string> lines() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int count(const std::string& part) {
    const std::vector<std::string> all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  void clear() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void drain() {
    base::withLogService([](base::LogService& s) { s.drainForTest(); });
  }

  std::string dir_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_SERVICE_LOG_CAPTURE_H
