// Shared pieces of the sync tests: the virtual clock, a capture of the
// session's log lines, and a client wired to the fake sync service.
#ifndef ZP_TESTS_SYNC_SYNC_TEST_SUPPORT_H
#define ZP_TESTS_SYNC_SYNC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "crdt_client/crdt_client.h"
#include "fakes/fake_sync_service.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::crdt_client::test {

inline constexpr uint64_t kStartTickMs = 100000;
inline constexpr int64_t kStartWallMs = 1700000000000;

inline std::span<const uint8_t> bytesView(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every line the session logs through the library hook, while it lives.
class SessionLogCapture {
 public:
  SessionLogCapture() { base::setLibraryLogHook(&SessionLogCapture::hook, this); }
  ~SessionLogCapture() { base::setLibraryLogHook(nullptr, nullptr); }
  SessionLogCapture(const SessionLogCapture&) = delete;
  SessionLogCapture& operator=(const SessionLogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  size_t count(std::string_view part) const {
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  void clear() { lines_.clear(); }

 private:
  static void hook(int, const char* format, va_list ap, void* self) {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    static_cast<SessionLogCapture*>(self)->lines_.emplace_back(buf);
  }
  std::vector<std::string> lines_;
};

// A test on the virtual clock.
class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(kStartTickMs, kStartWallMs); }
  void TearDown() override { xpal_vclock_disable(); }
  static void advanceMs(uint64_t ms) { xpal_vclock_advance(ms); }
};

// A CRDT client whose session talks to a FakeSyncService through the pipe.
class SyncHarness {
 public:
  explicit SyncHarness(testing::FakeSyncService::Options options = {})
      : service(std::move(options)),
        client(std::make_unique<CrdtClient>("device-1", std::vector<std::string>{"t1"})),
        pipe(service, [this](std::span<const uint8_t> frame) {
          SessionResult r = client->session().receive(frame);
          receive_codes.push_back(r.code);
          return testing::FakeSyncPipe::ClientAnswer{r.code, std::move(r.bytes)};
        }) {}

  CoreProxyClient& session() { return client->session(); }

  // One tick; its bytes go to the service, and the service's answers come
  // back through receive.
  SessionResult step() {
    SessionResult r = session().tick();
    pipe.toService(r.bytes);
    pipe.deliver();
    return r;
  }
  // Ticks until the session is connected (at most a few ticks).
  void connect() {
    for (int i = 0; i < 4 && !session().connected(); ++i) step();
    ASSERT_TRUE(session().connected());
  }

  testing::FakeSyncService service;
  std::unique_ptr<CrdtClient> client;
  std::vector<int> receive_codes;
  testing::FakeSyncPipe pipe;
};

}  // namespace zorva::crdt_client::test

#endif  // ZP_TESTS_SYNC_SYNC_TEST_SUPPORT_H
