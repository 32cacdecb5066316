// What the report tests over real loopback sockets share: a platform shim
// with the I/O engine's timers and sockets on the main queue, the transport
// facility over it, and the fixture that runs the virtual clock and tears
// everything down on the main queue.
#ifndef ZP_TESTS_REPORT_REPORT_LOOPBACK_SUPPORT_H
#define ZP_TESTS_REPORT_REPORT_LOOPBACK_SUPPORT_H

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "fakes/packet_server.h"
#include "report/report_clock.h"
#include "report/report_log_sink.h"
#include "report/report_transport_helper.h"
#include "transport/engine_platform.h"
#include "transport/platform_shim.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report::testing {

// Runs the report transport code over real loopback sockets while its clock is virtual. SetUp
// builds engine, shim, facility and helper in that order on the main queue, the later ones resting
// on the earlier, and TearDown releases them in reverse with the queue drained between stages.
// Tests reach these objects through onMain, move timers with advanceTo, and use waitOnMain for
// socket traffic, which arrives in real time. The two log classes may be written on one thread and
// searched on another, so each guards its lines with a mutex.
inline constexpr uint64_t kReportLoopStartTick = 1000000;
inline constexpr int64_t kReportLoopStartWallMs = 1700000000000;

// The transports' log lines, readable from any thread.
class ReportShimLogger : public ::transport::PlatformLogger {
 public:
  // A line holding `part` and `also`.
  bool has(const std::string& part, const std::string& also = "") const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      // Both texts must be in the same line. An empty `also` is found in every line, so the
      // default asks for `part` alone.
      if (l.find(part) != std::string::npos && l.find(also) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void Write(int, const char* text) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The text is copied, so the caller's buffer need not outlive the call; the level is dropped
    // and cannot be searched for.
    lines_.emplace_back(text);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Timers and sockets of the I/O engine on the main queue, and a resolver
// of IP texts to themselves; nothing else.
class ReportLoopbackShim : public ::transport::PlatformShim {
  // Answers on the queue's next turn, as a real resolution would.
  class LiteralResolver : public ::transport::ShimDnsQuery {
   public:
    // The shim must outlive the query, because Resolve creates its timer there.
    explicit LiteralResolver(ReportLoopbackShim& shim) : shim_(shim) {}
    void Resolve(::transport::ResolveRequest request) override {
      const bool literal = ip::isIpAddress(request.host);
      std::vector<std::string> addresses;
      // Any other host leaves the list empty, and the callback then gets status 1 with no
      // addresses.
      if (literal) addresses.push_back(request.host);
      timer_ = shim_.CreateTimer(
          [this, callback = std::move(request.callback), literal, addresses] {
            // Dropped before the answer goes out, because the timer is created with repeat set and
            // could otherwise answer again.
            timer_.reset();
            if (callback) callback(literal ? 0 : 1, addresses);
          },
          0, true);
    }

   private:
    ReportLoopbackShim& shim_;
    ::transport::PlatformTimerPtr timer_;
  };

 public:
  // Keeps only a reference, so the engine must outlive the shim.
  explicit ReportLoopbackShim(commons::IoEngine& engine) : engine_(engine) {}

  ::transport::PlatformTimerPtr CreateTimer(std::function<void()> callback, uint32_t intervalMs,
                                            bool repeat) override {
    return std::make_unique<::transport::EngineTimer>(static_cast<int>(engine_.queueId()),
                                                      std::move(callback), intervalMs, repeat);
  }
  std::unique_ptr<::transport::PlatformUdpSocket> CreateUdpSocket(
      ::transport::UdpSocketCallbacks callbacks) override {
    return std::make_unique<::transport::EngineUdpSocket>(engine_, this, std::move(callbacks));
  }
  std::unique_ptr<::transport::PlatformTcpConnection> CreateTcpConnection(
      const std::string& ipText, uint16_t port,
      ::transport::TcpConnectionCallbacks callbacks) override {
    const ip::sockaddr_t remote = ip::parseAddress(ipText, port);
    // A zero length marks text that gave no usable address; the caller gets null instead of a
    // connection object.
    if (ip::socketAddressLength(remote) == 0) return nullptr;
    return std::make_unique<::transport::EngineTcpConnection>(engine_, remote,
                                                              std::move(callbacks));
  }
  std::shared_ptr<::transport::ShimServerAddress> CreateServerAddress(const std::string& ipText,
                                                                      uint16_t port) override {
    return std::make_shared<::transport::EngineUdpProxyEndpoint>(ipText, port);
  }
  std::shared_ptr<::transport::PlatformLogger> GetLogger() override { return logger_; }
  // The same object that GetLogger hands out, so a test can search what the transports wrote.
  const ReportShimLogger& logger() const { return *logger_; }
  ap::DomainChecker* GetDomainChecker() override { return nullptr; }
  std::string GetSdkVersion() override { return "test"; }
  std::string GetAppId() override { return "identity-b"; }
  std::string GetInstallId() override { return "identity-a"; }
  std::string GetAreaName() override { return "GLOBAL"; }
  // errno belongs to the calling thread, so this means something only right after the failed call
  // and on the same thread.
  int GetLastErrno() override { return errno; }
  bool IsCryptoEnabled() override { return true; }
  bool IsDomainLimited() override { return false; }
  // Reports success without binding anything.
  bool BindSocketToDevice(int, const std::string&) override { return true; }
  bool AcceptPacket(const ip::sockaddr_t&, const uint8_t*, size_t) override { return true; }
  std::string GetCachedServerCerts() override { return {}; }
  void SetCachedServerCerts(const std::string&) override {}
  bool IsCertificateIgnored() override { return false; }
  // Fixed, so runs are repeatable; two calls give the same id, and nothing here may rely on it
  // being unique.
  std::string GenerateUuid() override { return "00000000000040008000000000000000"; }
  bool DestroyAp(ap::IAccessPointClient*) override { return false; }
  void SetApConfig(ap::IAccessPointClient*, const ::transport::ShimApConfig&) override {}
  void InitializeApList(ap::IAccessPointClient*, bool) override {}
  ap::IAccessPointClient* CreateAp() override { return nullptr; }
  std::unique_ptr<::transport::ShimDnsQuery> CreateDnsResolver() override {
    return std::make_unique<LiteralResolver>(*this);
  }

 private:
  commons::IoEngine& engine_;
  // Shared ownership lets a holder of the pointer from GetLogger go on writing after the shim is
  // gone.
  std::shared_ptr<ReportShimLogger> logger_ = std::make_shared<ReportShimLogger>();
};

// Every line the report code logs, readable from any thread.
class ReportLoopLog : public ReportLogSink {
 public:
  bool wants(int) const override { return true; }
  void write(int level, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({level, line});
  }
  bool has(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.second.find(part) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    // Counts lines, not occurrences: a line holding `part` twice adds one.
    for (const auto& l : lines_) n += l.second.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

class ReportLoopbackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Virtual time goes on first, so that whatever is built below starts from the fixed tick.
    xpal_vclock_enable(kReportLoopStartTick, kReportLoopStartWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    onMain([&] {
      engine_ = std::make_unique<commons::IoEngine>();
      shim_ = std::make_shared<ReportLoopbackShim>(*engine_);
      facility_ = std::make_unique<::transport::TransportFacility>(shim_);
      helper_ = std::make_unique<ReportTransportHelper>(facility_.get());
    });
  }
  void TearDown() override {
    // Each stage is followed by a drain. Work left over from cleanup() runs while the helper and
    // facility still exist, and what their release leaves behind runs before the shim and engine
    // go. Joining the stages could let queued work meet destroyed objects.
    onMain([&] { cleanup(); });
    xpal_vclock_run_until_idle();
    onMain([&] {
      helper_.reset();
      facility_.reset();
    });
    xpal_vclock_run_until_idle();
    onMain([&] {
      shim_.reset();
      engine_.reset();
    });
    xpal_vclock_run_until_idle();
    // Pairs with xpal_main_get in SetUp. The clock is switched off last because the drains above
    // run on it.
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Runs on the main queue before the facility goes: drop links here.
  virtual void cleanup() {}

  static void onMain(const std::function<void()>& fn) {
    // `fn` is captured by reference and onMainGet reads its result straight after, so the call
    // must have finished on return. A failed assertion leaves only this function; the test itself
    // goes on.
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  template <typename T>
  static T onMainGet(const std::function<T()>& fn) {
    // T needs a default value, which is also what the caller gets if the queue call fails: false
    // for a bool.
    T result{};
    onMain([&] { result = fn(); });
    return result;
  }
  // Waits (real time) for `pred`, evaluated on the main queue.
  static bool waitOnMain(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return zorva::testing::waitFor([&] { return onMainGet<bool>(pred); }, limit);
  }
  // Moves the virtual clock to `ms` after the start.
  static void advanceTo(uint64_t ms) {
    // The target is absolute: with 30 ms already gone, advanceTo(50) moves 20 ms. `ms` must not
    // lie before sinceStart(), as the unsigned subtraction would wrap to a huge step.
    xpal_vclock_advance(kReportLoopStartTick + ms - xpal_tick_now());
  }
  static uint64_t sinceStart() { return xpal_tick_now() - kReportLoopStartTick; }

  // Declared in build order, so plain member destruction would also go from helper to engine;
  // TearDown does it earlier because it has to happen on the main queue.
  std::unique_ptr<commons::IoEngine> engine_;
  std::shared_ptr<ReportLoopbackShim> shim_;
  std::unique_ptr<::transport::TransportFacility> facility_;
  std::unique_ptr<ReportTransportHelper> helper_;
  ReportClock clock_;
  ReportLoopLog log_;
};

}  // namespace zorva::report::testing

#endif  // ZP_TESTS_REPORT_REPORT_LOOPBACK_SUPPORT_H
