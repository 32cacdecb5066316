#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "report/generic_report_service.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report {
namespace {

constexpr uint64_t kGrsStartTick = 500000;
constexpr int64_t kGrsStartWallMs = 1700000000000;
// Report times are in seconds while the clock is in milliseconds: 1700000000000 / 1000 =
// 1700000000.
constexpr uint64_t kGrsNowS = kGrsStartWallMs / 1000;

struct GrsSent {
  int32_t kind = 0;
  ReportPacketHeader header;
  std::string payload;
  uint64_t atMs = 0;
};

// A link group whose links connect when the test says so; it records the
// packets it is asked to send.
class GrsLinkGroup : public IReportLinkGroup {
 public:
  // Lives in the fixture rather than in the group, so a test can change it and read it while the
  // service owns the group.
  struct State {
    bool active = false;
    bool connected = false;
    int deactivations = 0;
    std::vector<GrsSent> sent;
    ConnectedCallback onConnected;
    AckCallback onAck;
  };
  explicit GrsLinkGroup(State& s) : s_(s) {}

  void setCallbacks(ConnectedCallback c, AckCallback a) override {
    s_.onConnected = std::move(c);
    s_.onAck = std::move(a);
  }
  // Mirrors three link stages: the first send on an inactive group activates it and returns 0 with
  // nothing recorded, later ones return 1 until a test connects the links, and from then on
  // packets are recorded and 0 is returned.
  int send(int32_t kind, const ReportPacketHeader& header, std::string_view payload) override {
    if (!s_.active) {
      s_.active = true;
      return 0;
    }
    if (!s_.connected) return 1;
    s_.sent.push_back({kind, header, std::string(payload), xpal_tick_now() - kGrsStartTick});
    return 0;
  }
  // Clears the connection as well, so after a deactivation the next send goes back to the
  // activating stage.
  void deactivate() override {
    s_.active = false;
    s_.connected = false;
    ++s_.deactivations;
  }
  bool isActive() const override { return s_.active; }
  bool hasLinks() const override { return true; }
  uint32_t txBytes() const override { return 0; }
  uint32_t rxBytes() const override { return 0; }

 private:
  State& s_;
};

class GrsStore : public IReportCacheStore {
 public:
  // Swaps both ways in one call: the caller's items become the held ones and the previously held
  // ones are returned. The same call therefore serves for loading at the start and saving at the
  // end.
  std::map<uint64_t, ReportItem> exchange(std::map<uint64_t, ReportItem> items) override {
    std::swap(items, held);
    ++exchanges;
    return items;
  }
  std::map<uint64_t, ReportItem> held;
  int exchanges = 0;
};

class GrsLog : public ReportLogSink {
 public:
  bool wants(int) const override { return true; }
  void write(int level, const std::string& line) override { lines.push_back({level, line}); }
  // Matches a substring at any level, so a test can give just the start of a line.
  bool has(const std::string& text) const {
    for (const auto& l : lines) {
      if (l.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::pair<int, std::string>> lines;
};

class GrsObserver : public IReportServiceObserver {
 public:
  void onReportAck(const ReportPacketHeader& h) override { acks.push_back(h.seq); }
  void onReportLinkConnected() override { ++connections; }
  std::vector<uint32_t> acks;
  int connections = 0;
};

// The defaults make an item that passes the validity checks; a test changes just the property it
// is about.
ReportItem grsItem(int32_t qos = 0, std::string payload = "payload", uint64_t time = kGrsNowS,
                   int32_t kind = kReportKindEvent) {
  return ReportItem::make(std::move(payload), time, qos, kind);
}

// Named after the class it tests (the suite's name); the class itself is
// spelled report::GenericReportService in here.
class GenericReportService : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kGrsStartTick, kGrsStartWallMs);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // The service goes first, on the queue it works on; pending work is then run out before the
    // main queue is released and the virtual clock switched off.
    onMain([this] { service_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Returns once fn has run: callers capture locals by reference and read the results straight
  // after.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // Takes a time since the test's start, not a step: at 9999, advanceTo(10000) moves the clock by
  // 1 ms. The subtraction is unsigned, so the target must not lie in the past.
  static void advanceTo(uint64_t ms) { xpal_vclock_advance(kGrsStartTick + ms - xpal_tick_now()); }

  void create() {
    onMain([this] {
      service_ = std::make_unique<report::GenericReportService>(std::make_unique<GrsLinkGroup>(links_),
                                                        clock_, &store_, log_);
      service_->setObserver(&observer_);
    });
  }
  // Fills the store under numbers spaced by step; call it before create(), which empties the store
  // into the service.
  void persist(uint64_t first, uint64_t count, uint64_t step = 1) {
    for (uint64_t i = 0; i < count; ++i) store_.held[first + i * step] = grsItem();
  }
  int send(ReportItem item) {
    int rc = -1;
    onMain([&] { rc = service_->sendReport(std::move(item)); });
    return rc;
  }
  // The links connect: the service resends its cache.
  void connect() {
    onMain([this] {
      // Both flags are set before the callback, because the resend it triggers goes through
      // send(), which records packets only when active and connected.
      links_.active = true;
      links_.connected = true;
      links_.onConnected();
    });
  }
  void ack(uint32_t seq) {
    onMain([this, seq] {
      ReportPacketHeader h;
      h.seq = seq;
      links_.onAck(h);
    });
  }
  std::vector<uint32_t> sentSeqs() const {
    std::vector<uint32_t> out;
    for (const auto& s : links_.sent) out.push_back(s.header.seq);
    return out;
  }

  GrsLinkGroup::State links_;
  ReportClock clock_;
  GrsStore store_;
  GrsLog log_;
  GrsObserver observer_;
  // Declared last, so it is destroyed before the members it refers to.
  std::unique_ptr<report::GenericReportService> service_;
};

TEST_F(GenericReportService, NumberingStartsAfterThePersistedItemsAndSavesTheCacheAtTheEnd) {
  create();
  EXPECT_EQ(0u, service_->nextSeqForTest());
  onMain([this] { service_.reset(); });

  // Drops whatever the first service saved when it ended.
  store_.held.clear();
  store_.held[5] = grsItem(0, "five");
  store_.held[9] = grsItem(0, "nine");
  create();
  // One past the highest persisted number, 9; the gap between 5 and 9 is not reused.
  EXPECT_EQ(10u, service_->nextSeqForTest());
  EXPECT_EQ(2u, service_->cachedItemCount());
  EXPECT_TRUE(store_.held.empty());
  send(grsItem(0, "ten"));
  onMain([this] { service_.reset(); });
  ASSERT_EQ(3u, store_.held.size());
  EXPECT_EQ("five", store_.held[5].payload);
  EXPECT_EQ("ten", store_.held[10].payload);
}

TEST_F(GenericReportService, FirstSendActivatesThenConnectionResendsAndAckRemoves) {
  create();
  EXPECT_FALSE(service_->isActive());
  EXPECT_EQ(0, send(grsItem()));  // activates; nothing sent yet
  EXPECT_TRUE(service_->isActive());
  EXPECT_TRUE(links_.sent.empty());
  EXPECT_EQ(1, send(grsItem()));  // no connected link yet
  EXPECT_EQ(2u, service_->cachedItemCount());

  connect();
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), sentSeqs());
  EXPECT_EQ(1, observer_.connections);
  EXPECT_EQ(0, send(grsItem(0, "c", kGrsNowS, kReportKindCompressedEvent)));
  ASSERT_EQ(3u, links_.sent.size());
  // The header's type depends on the item's kind: 4 for a plain event, 8 for a compressed one.
  EXPECT_EQ(4, links_.sent[0].header.type);
  EXPECT_EQ(8, links_.sent[2].header.type);
  EXPECT_EQ(kReportKindCompressedEvent, links_.sent[2].kind);
  EXPECT_EQ(kGrsNowS, links_.sent[2].header.sentTime);

  ack(1);
  ack(1);   // a duplicate
  ack(77);  // unknown
  EXPECT_EQ(2u, service_->cachedItemCount());
  EXPECT_FALSE(service_->cacheForTest().contains(1));
  // The observer hears of duplicate and unknown acknowledgements too, though they leave the cache
  // unchanged.
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 77}), observer_.acks);
}

// 250 items go as 100 at once, 100 at 10 s and the last 50 at 20 s, where the timer stops.
TEST_F(GenericReportService, ResendsInSlicesOf100Every10Seconds) {
  persist(0, 250);
  create();
  connect();
  EXPECT_EQ(100u, links_.sent.size());
  EXPECT_TRUE(service_->sliceTimerRunningForTest());
  advanceTo(9999);
  EXPECT_EQ(100u, links_.sent.size());
  advanceTo(10000);
  EXPECT_EQ(200u, links_.sent.size());
  advanceTo(19999);
  EXPECT_EQ(200u, links_.sent.size());
  advanceTo(20000);
  EXPECT_EQ(250u, links_.sent.size());
  EXPECT_FALSE(service_->sliceTimerRunningForTest());
  advanceTo(60000);
  EXPECT_EQ(250u, links_.sent.size());
  for (uint32_t i = 0; i < 250; ++i) ASSERT_EQ(i, links_.sent[i].header.seq);
  // A resend leaves the cache as it is: only acknowledgements empty it.
  EXPECT_EQ(250u, service_->cachedItemCount());
}

// The protected item has the highest number, 150, yet leads the slice; the other 99 places go to 0
// to 98.
TEST_F(GenericReportService, ProtectedItemsGoFirstInASlice) {
  persist(0, 150);
  create();
  onMain([this] {
    ReportItem p = grsItem(0, "protected");
    p.reportId = kReportIdProtectedDefault;
    service_->sendReport(p);  // seq 150, activates
  });
  connect();
  ASSERT_EQ(100u, links_.sent.size());
  EXPECT_EQ(150u, links_.sent[0].header.seq);
  EXPECT_EQ(98u, links_.sent[99].header.seq);
}

TEST_F(GenericReportService, SparseCacheResendWalksOnlyCachedNumbers) {
  store_.held[0] = grsItem(0, "low");
  store_.held[10000000] = grsItem(0, "high");
  create();
  connect();
  // Both go out at connection without the clock moving, so the gap of ten million numbers uses up
  // no slice.
  EXPECT_EQ((std::vector<uint32_t>{0, 10000000}), sentSeqs());
  EXPECT_EQ(10000001u, service_->nextSeqForTest());
}

// The age and size limits are inclusive: 604800 s and 1200 bytes still pass, one more of either
// does not.
TEST_F(GenericReportService, ItemsNoLongerValidLeaveTheCacheAtResend) {
  const struct {
    const char* name;
    ReportItem item;
    bool resent;
  } cases[] = {
      {"fresh", grsItem(), true},
      {"exactly the max age", grsItem(0, "x", kGrsNowS - 604800), true},
      {"older than the max age", grsItem(0, "x", kGrsNowS - 604801), false},
      {"1200 bytes", grsItem(0, std::string(1200, 'a')), true},
      {"1201 bytes", grsItem(0, std::string(1201, 'a')), false},
      {"empty payload", grsItem(0, ""), false},
      {"kind 4", grsItem(0, "x", kGrsNowS, 4), false},
      {"qos 20", grsItem(20), true},
      {"qos 30", grsItem(30), false},
      {"qos 50", grsItem(50), true},
  };
  // Numbers follow the table's order, so a case's index is also its sequence number; 0, 1, 3, 7
  // and 9 are resent.
  uint64_t seq = 0;
  for (const auto& c : cases) store_.held[seq++] = c.item;
  create();
  connect();
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].resent) want.push_back(i);
    EXPECT_EQ(cases[i].resent, service_->cacheForTest().contains(i)) << cases[i].name;
  }
  EXPECT_EQ(want, sentSeqs());
  EXPECT_TRUE(log_.has("[RS] Invalid cache report type: 4"));
}

TEST_F(GenericReportService, QosByteFollowsTheMapOrTheOverride) {
  create();
  connect();
  // Each byte is twice the qos plus one, for example 20 gives 41.
  const std::pair<int32_t, uint8_t> table[] = {{0, 1}, {5, 11}, {10, 21}, {20, 41}, {50, 101}};
  for (const auto& [qos, byte] : table) {
    send(grsItem(qos));
    EXPECT_EQ(byte, links_.sent.back().header.qos) << qos;
  }
  // An override is sent as it stands, 7 and not 15; -1 returns to the map.
  onMain([this] { service_->setQosOverride(7); });
  send(grsItem(50));
  EXPECT_EQ(7, links_.sent.back().header.qos);
  onMain([this] { service_->setQosOverride(-1); });
  send(grsItem(50));
  EXPECT_EQ(101, links_.sent.back().header.qos);
}

TEST_F(GenericReportService, Under2GQosIsZeroTwentyAreKeptAndAResendLeavesTheCache) {
  create();
  onMain([this] { service_->config().networkType = kReportNetwork2G; });
  connect();
  // All 25 are transmitted, but the cache keeps 20; qos 50 would otherwise give the byte 101.
  for (int i = 0; i < 25; ++i) send(grsItem(50));
  EXPECT_EQ(25u, links_.sent.size());
  for (const auto& s : links_.sent) EXPECT_EQ(0, s.header.qos);
  EXPECT_EQ(20u, service_->cachedItemCount());
  EXPECT_TRUE(log_.has("[RS] force to set report packet qos to 0 due to 2G network"));

  links_.sent.clear();
  connect();  // resends the 20: each leaves the cache as it goes
  EXPECT_EQ(20u, links_.sent.size());
  EXPECT_EQ(0u, service_->cachedItemCount());
}

// The checks at 5 s and 10 s find the links idle for no more than 10 s; the one at 15 s is the
// first past that limit.
TEST_F(GenericReportService, IdleLinksDeactivateOnlyWithAnEmptyCache) {
  create();
  connect();
  send(grsItem());  // at 0: the idle check runs every 5 s from here
  ack(0);
  advanceTo(14999);
  EXPECT_EQ(0, links_.deactivations);
  advanceTo(15000);
  EXPECT_EQ(1, links_.deactivations);
  EXPECT_FALSE(service_->isActive());
  EXPECT_TRUE(log_.has("[RS] deactive report service since no report activity in 10 seconds."));
  advanceTo(60000);
  EXPECT_EQ(1, links_.deactivations);  // the check stopped

  // The next send activates again; with an item cached the links stay up.
  EXPECT_EQ(0, send(grsItem()));
  EXPECT_TRUE(service_->isActive());
  advanceTo(200000);
  EXPECT_EQ(1, links_.deactivations);
  EXPECT_TRUE(service_->isActive());
}

// The idle check's period restarts at every send: with sends at 0, 3 s and
// 7 s its ticks fall at 12 s (7 s ago: stay), 17 s (exactly the idle time:
// stay) and 22 s (deactivate), never on the first send's 5 s grid.
TEST_F(GenericReportService, TheIdleCheckCountsItsPeriodFromTheLastSend) {
  create();
  connect();
  for (uint64_t at : {uint64_t{0}, uint64_t{3000}, uint64_t{7000}}) {
    advanceTo(at);
    send(grsItem());
    // Integer division turns the send times into their sequence numbers: 0, 3000 and 7000 give 0,
    // 1 and 2.
    ack(static_cast<uint32_t>(at / 3000));
  }
  EXPECT_EQ(0u, service_->cachedItemCount());
  advanceTo(21999);
  EXPECT_EQ(0, links_.deactivations);
  EXPECT_TRUE(service_->isActive());
  advanceTo(22000);
  EXPECT_EQ(1, links_.deactivations);
  // After a deactivation the next send starts a fresh period.
  send(grsItem());
  // This send merely activated the links, but its item is cached all the same; without the
  // acknowledgement the cache would keep the links up.
  ack(3);
  advanceTo(22000 + 14999);
  EXPECT_EQ(1, links_.deactivations);
  advanceTo(22000 + 15000);
  EXPECT_EQ(2, links_.deactivations);
}

TEST_F(GenericReportService, CacheSizeBelowOneIsIgnoredWithALogLine) {
  create();
  for (int64_t bad : {int64_t{0}, int64_t{-5}}) {
    bool applied = true;
    onMain([&] { applied = service_->applyCacheSize(bad); });
    EXPECT_FALSE(applied);
    EXPECT_EQ(1000u, service_->config().cacheCapacity);
  }
  EXPECT_TRUE(log_.has("[RS] ignore report cache size: 0"));
  EXPECT_TRUE(log_.has("[RS] ignore report cache size: -5"));
  connect();
  for (int i = 0; i < 3; ++i) send(grsItem());
  EXPECT_EQ(3u, service_->cachedItemCount());

  // Shrinking below the current count is allowed: with items 0 to 2 cached and 3 sent next, two of
  // the four remain.
  onMain([this] { EXPECT_TRUE(service_->applyCacheSize(2)); });
  send(grsItem());
  EXPECT_EQ(2u, service_->cachedItemCount());
  EXPECT_FALSE(service_->cacheForTest().contains(1));
}

// With no send or connection in the test, the 20 s count from the service's creation, and the dump
// shows a next number and a cache size of 0.
TEST_F(GenericReportService, StatsAreDumpedEvery20Seconds) {
  create();
  advanceTo(19999);
  EXPECT_FALSE(log_.has("[RS] report stats: seq: 0"));
  advanceTo(20000);
  EXPECT_TRUE(log_.has("[RS] report stats: seq: 0"));
  EXPECT_TRUE(log_.has("[RS] report stats: report item map size: 0"));
}

}  // namespace
}  // namespace zorva::report
