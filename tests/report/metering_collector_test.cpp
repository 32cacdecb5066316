// The metering collector: modules and their modes, connection items, usage
// totals and the report each connection sends, on the virtual clock; the
// packet and the report messages against their wire layouts.
#include "report/metering_collector.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/proto/metering_report.pb-c.h"
#include "fakes/service_log_capture.h"
#include "report/metering_packet.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report {
namespace {

constexpr uint64_t kMtrStartTick = 900000;
constexpr int64_t kMtrStartWallMs = 1700000000000;
constexpr const char* kMtrConfigKeys[] = {"rtc.metering.enable_work",
                                          "rtc.metering.collect_interval"};

// One feature item of a received report.
struct MtrItem {
  int32_t value = 0;
  int32_t tsDelta = 0;
  int32_t level = 0;
  int64_t totalTs = 0;
  bool operator==(const MtrItem&) const = default;
};

// A received report, read back from the packet's bytes.
struct MtrReport {
  uint64_t ts = 0;
  uint32_t type = 0;
  size_t payloadSize = 0;
  int64_t lts = 0;
  bool hasDimension = false;
  int64_t vid = 0;
  int64_t cid = 0;
  int64_t uid = 0;
  std::string stringUid, serviceId, sid, sdkVersion, installId;
  int32_t collectInterval = 0;
  std::map<int, MtrItem> items;  // by function id
};

// Decodes a packet as the edge would: frame, MeteringPacket, report.
std::optional<MtrReport> mtrDecode(std::span<const uint8_t> frame) {
  ::commons::unpacker up(frame.data(), static_cast<uint32_t>(frame.size()));
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri)) return std::nullopt;
  if (service != MeteringPacket::kService || uri != MeteringPacket::kUri) return std::nullopt;
  up.rewind();
  MeteringPacket packet;
  packet.unmarshall(up);
  if (!up.ok()) return std::nullopt;
  MtrReport r;
  r.ts = packet.ts;
  r.type = packet.type;
  r.payloadSize = packet.payload.size();
  auto* m = zorva__pb__metering_report__metering_report__unpack(
      nullptr, packet.payload.size(), reinterpret_cast<const uint8_t*>(packet.payload.data()));
  if (m == nullptr) return std::nullopt;
  r.lts = m->lts;
  if (m->dimension != nullptr) {
    const auto& d = *m->dimension;
    r.hasDimension = true;
    r.vid = d.vid;
    r.cid = d.cid;
    r.uid = d.uid;
    r.stringUid = d.stringuid;
    r.serviceId = d.serviceid;
    r.sid = d.sid;
    r.sdkVersion = d.sdkversion;
    r.installId = d.installid;
    r.collectInterval = d.collectinterval;
  }
  const Zorva__Pb__MeteringReport__MeteringItem* fields[] = {
      m->ainsv2, m->spatialaudiov3, m->aiaecv1, m->virtualbackgroundv1, m->hevcdecwzv1,
      m->hevcencwzv1};
  for (int i = 0; i < 6; ++i) {
    if (fields[i] == nullptr) continue;
    r.items[i + 1] = MtrItem{fields[i]->value, fields[i]->tsdelta, fields[i]->level,
                             fields[i]->totalts};
  }
  zorva__pb__metering_report__metering_report__free_unpacked(m, nullptr);
  return r;
}

std::vector<uint8_t> mtrFrame(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

// A feature module whose answers the test sets.
class MtrModule : public rtc::IMeteringModule {
 public:
  explicit MtrModule(int32_t mode = 1) : mode_(mode) {}
  void onActivateMeteringModule(int32_t functionId, bool& activated,
                                rtc::MeteringUsage& usage) override {
    ++asked;
    activated = active;
    usage.level = level;
    if (connection) {
      usage.hasConnection = true;
      usage.connectionId = *connection;
    }
    if (duringAsk) duringAsk(functionId);
  }
  void getMeteringMode(int32_t, int32_t& mode) override { mode = mode_; }

  bool active = false;
  int32_t level = 0;
  std::optional<int32_t> connection;
  std::function<void(int32_t)> duringAsk;
  int asked = 0;

 private:
  int32_t mode_;
};

// A joined connection as the call manager describes it, recording what it
// is sent.
struct MtrConnection {
  int32_t id = 0;
  std::atomic<int> state{3};
  std::atomic<bool> muted{false};
  std::vector<MtrReport> sent;
  std::vector<size_t> undecodable;

  rtc::MeteringConnectionItem item(uint32_t uid = 4242, std::string account = {}) {
    rtc::MeteringConnectionItem i;
    i.connectionId = id;
    i.vid = 77;
    i.cid = 555;
    i.uid = uid;
    i.userAccount = std::move(account);
    i.sid = "sid-" + std::to_string(id);
    i.send = [this](const ::commons::packet& p) {
      const std::vector<uint8_t> frame = mtrFrame(p);
      if (auto r = mtrDecode(frame)) {
        sent.push_back(*r);
      } else {
        undecodable.push_back(frame.size());
      }
    };
    i.connectionState = [this] { return state.load(); };
    i.isMuted = [this] { return muted.load(); };
    return i;
  }
};

class MeteringCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kMtrStartTick, kMtrStartWallMs);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    onMain([this] { collector_.reset(); });
    xpal_vclock_run_until_idle();
    const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
    if (h > 0) {
      for (const char* key : kMtrConfigKeys) xpal_value_rm(h, key);
      xpal_kobj_close(h);
    }
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // Makes and starts the collector, with `config` applied first.
  void start(const char* config = nullptr) {
    if (config != nullptr) {
      ASSERT_EQ(0, commons::setGlobalParameters(config, 50));
    }
    MeteringEnvironment env;
    env.serviceId = [] { return std::string("svc-test"); };
    env.installId = [] { return std::string("install-test"); };
    env.sdkVersion = [] { return std::string("2.2.2"); };
    onMain([&] {
      collector_ = std::make_unique<report::MeteringCollector>(env);
      collector_->start();
    });
    startedAt_ = xpal_tick_now();
  }
  void add(MtrConnection& c, uint32_t uid = 4242, std::string account = {}) {
    collector_->setConnectionItem(c.id, c.item(uid, std::move(account)));
  }
  bool reg(int32_t functionId, MtrModule& m) {
    bool ok = false;
    onMain([&] { ok = collector_->registerModule(functionId, &m); });
    return ok;
  }
  // Moves the clock to the end of the n-th interval since the start.
  void toInterval(int n, int64_t offsetMs = 0) {
    const uint64_t target = startedAt_ + static_cast<uint64_t>(n) * 10000 + offsetMs;
    xpal_vclock_advance(target - xpal_tick_now());
  }

  std::unique_ptr<report::MeteringCollector> collector_;
  uint64_t startedAt_ = 0;
};

TEST_F(MeteringCollector, EnableWorkAndIntervalSettings) {
  struct Case {
    const char* config;
    bool running;
    int32_t interval;
  };
  const Case cases[] = {
      {nullptr, true, 10},
      {R"({"rtc.metering.enable_work":true})", true, 10},
      {R"({"rtc.metering.enable_work":false})", false, 10},
      {R"({"rtc.metering.collect_interval":4})", true, 4},
      // Below a second the timer would spin and no total would grow.
      {R"({"rtc.metering.collect_interval":0})", true, 10},
      {R"({"rtc.metering.collect_interval":-3})", true, 10},
      {R"({"rtc.metering.collect_interval":2147484})", true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config != nullptr ? c.config : "absent");
    zorva::testing::ServiceLogCapture logs;
    start(c.config);
    EXPECT_EQ(collector_->runningForTest(), c.running);
    EXPECT_EQ(collector_->intervalSeconds(), c.interval);
    EXPECT_EQ(logs.count("metering collector is not working!"), c.running ? 0 : 1);
    MtrModule m;
    m.active = true;
    MtrConnection conn;
    conn.id = 1;
    add(conn);
    ASSERT_TRUE(reg(1, m));
    toInterval(2);
    EXPECT_EQ(conn.sent.empty(), !c.running);
    EXPECT_EQ(m.asked, c.running ? 20 / c.interval : 0);
    onMain([this] { collector_.reset(); });
    const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
    if (h > 0) {
      for (const char* key : kMtrConfigKeys) xpal_value_rm(h, key);
      xpal_kobj_close(h);
    }
  }
}

TEST_F(MeteringCollector, WithoutConnectionsModulesAreAskedAndNothingIsSent) {
  start();
  MtrModule m;
  m.active = true;
  ASSERT_TRUE(reg(3, m));
  toInterval(1, -1);
  EXPECT_EQ(m.asked, 0);
  toInterval(1);
  EXPECT_EQ(m.asked, 1);
  // A connection added later is reported from its first pass on.
  MtrConnection conn;
  conn.id = 2;
  add(conn);
  toInterval(2);
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0].items.at(3), (MtrItem{2, 0, 0, 0}));
}

// The total counts from the first active report (0) and grows by one
// interval per active report; it stays while the module is inactive.
TEST_F(MeteringCollector, TotalsCountFromTheFirstActiveReport) {
  start();
  MtrConnection conn;
  conn.id = 1;
  add(conn);
  MtrModule m;
  m.level = 3;
  ASSERT_TRUE(reg(1, m));
  struct Step {
    bool active;
    std::optional<MtrItem> item;
  };
  const Step steps[] = {
      {false, std::nullopt},         // never active: no item, no report
      {true, MtrItem{2, 0, 3, 0}},   // first active
      {true, MtrItem{2, 0, 3, 10}},  // one interval later
      {false, MtrItem{1, 0, 3, 10}},
      {true, MtrItem{2, 0, 3, 20}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    m.active = steps[i].active;
    conn.sent.clear();
    toInterval(static_cast<int>(i) + 1);
    if (!steps[i].item) {
      EXPECT_TRUE(conn.sent.empty());
      continue;
    }
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(conn.sent[0].items.at(1), *steps[i].item);
  }
  // The connection's totals go with it.
  collector_->removeConnection(1);
  add(conn);
  conn.sent.clear();
  toInterval(6);
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0].items.at(1).totalTs, 0);
}

// Mode-2 modules of one function id go one to a connection, in connection
// id order; a module naming its connection goes there only.
TEST_F(MeteringCollector, ModulesAreFiledByModeAndUsage) {
  start();
  MtrConnection low, high;
  low.id = 5;
  high.id = 9;
  add(high);
  add(low);
  MtrModule a(2), b(2), c(2);
  a.active = b.active = c.active = true;
  ASSERT_TRUE(reg(1, a));
  ASSERT_TRUE(reg(1, b));
  ASSERT_TRUE(reg(1, c));  // a third has no connection left
  // Registry order is by module identity within a function id.
  std::vector<MtrModule*> order = {&a, &b, &c};
  std::sort(order.begin(), order.end(), std::less<MtrModule*>());
  order[0]->level = 10;
  order[1]->level = 20;
  order[2]->level = 30;
  MtrModule named;
  named.active = true;
  named.connection = 9;
  ASSERT_TRUE(reg(2, named));
  MtrModule nowhere;
  nowhere.active = true;
  nowhere.connection = 77;  // no such connection
  ASSERT_TRUE(reg(3, nowhere));
  toInterval(1);
  ASSERT_EQ(low.sent.size(), 1u);
  ASSERT_EQ(high.sent.size(), 1u);
  EXPECT_EQ(low.sent[0].items.size(), 1u);
  EXPECT_EQ(low.sent[0].items.at(1).level, 10);
  EXPECT_EQ(high.sent[0].items.size(), 2u);
  EXPECT_EQ(high.sent[0].items.at(1).level, 20);
  EXPECT_EQ(high.sent[0].items.at(2), (MtrItem{2, 0, 0, 0}));
  EXPECT_EQ(nowhere.asked, 1);
}

// While the audio is muted a mode-2 module counts as inactive; a mode-1
// module does not.
TEST_F(MeteringCollector, MutedAudioStopsModeTwoModules) {
  start();
  MtrConnection conn;
  conn.id = 1;
  add(conn);
  MtrModule engine(2), spatial(1);
  engine.active = spatial.active = true;
  ASSERT_TRUE(reg(1, engine));
  ASSERT_TRUE(reg(2, spatial));
  toInterval(1);
  conn.muted = true;
  toInterval(2);
  conn.muted = false;
  toInterval(3);
  ASSERT_EQ(conn.sent.size(), 3u);
  EXPECT_EQ(conn.sent[1].items.at(1), (MtrItem{1, 0, 0, 0}));
  EXPECT_EQ(conn.sent[1].items.at(2), (MtrItem{2, 0, 0, 10}));
  EXPECT_EQ(conn.sent[2].items.at(1), (MtrItem{2, 0, 0, 10}));
}

TEST_F(MeteringCollector, ReportCarriesTheDimension) {
  start();
  MtrConnection account, numeric, connecting;
  account.id = 1;
  numeric.id = 2;
  connecting.id = 3;
  connecting.state = 2;
  add(account, 1001, "alice");
  add(numeric, 0);
  add(connecting);
  MtrModule m, unplaced;
  m.active = unplaced.active = true;
  ASSERT_TRUE(reg(6, m));
  ASSERT_TRUE(reg(7, unplaced));  // counted, placed nowhere
  toInterval(1);
  EXPECT_TRUE(connecting.sent.empty());
  ASSERT_EQ(account.sent.size(), 1u);
  const MtrReport& r = account.sent[0];
  EXPECT_EQ(r.type, MeteringPacket::kType);
  EXPECT_EQ(static_cast<int64_t>(r.ts), xpal_time_ms());
  EXPECT_EQ(r.lts, xpal_time_ms());
  ASSERT_TRUE(r.hasDimension);
  EXPECT_EQ(r.vid, 77);
  EXPECT_EQ(r.cid, 555);
  EXPECT_EQ(r.uid, 1001);
  EXPECT_EQ(r.stringUid, "alice");
  EXPECT_EQ(r.sid, "sid-1");
  EXPECT_EQ(r.serviceId, "svc-test");
  EXPECT_EQ(r.installId, "install-test");
  EXPECT_EQ(r.sdkVersion, "2.2.2");
  EXPECT_EQ(r.collectInterval, 10);
  EXPECT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items.count(6), 1u);
  // uid 0 and no account: both absent.
  ASSERT_EQ(numeric.sent.size(), 1u);
  EXPECT_EQ(numeric.sent[0].uid, 0);
  EXPECT_TRUE(numeric.sent[0].stringUid.empty());

  // Only an unplaced item: nothing to send.
  onMain([&] { collector_->unregisterModule(6, &m); });
  toInterval(2);
  EXPECT_EQ(account.sent.size(), 1u);
}

TEST_F(MeteringCollector, RegistrationMistakesAreHarmless) {
  start();
  MtrConnection conn;
  conn.id = 1;
  add(conn, 1, std::string(64 * 1024, 'a'));
  MtrModule m, selfRemoving, other;
  m.active = selfRemoving.active = other.active = true;
  EXPECT_TRUE(reg(1, m));
  EXPECT_FALSE(reg(1, m));
  onMain([&] {
    EXPECT_FALSE(collector_->registerModule(2, nullptr));
    collector_->unregisterModule(4, &m);  // never registered
    collector_->unregisterModule(1, nullptr);
  });
  // One module removes itself and another while it is asked.
  selfRemoving.duringAsk = [&](int32_t id) {
    collector_->unregisterModule(id, &selfRemoving);
    collector_->unregisterModule(5, &other);
  };
  EXPECT_TRUE(reg(3, selfRemoving));
  EXPECT_TRUE(reg(5, other));
  // A sid of 64 KiB.
  rtc::MeteringConnectionItem big = conn.item(1, std::string(64 * 1024, 'a'));
  big.sid = std::string(64 * 1024, 's');
  collector_->setConnectionItem(1, big);
  toInterval(1);
  EXPECT_EQ(selfRemoving.asked, 1);
  EXPECT_EQ(other.asked, 0);
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_TRUE(conn.undecodable.empty());
  EXPECT_EQ(conn.sent[0].items.size(), 1u);
  EXPECT_EQ(conn.sent[0].sid.size(), 64u * 1024);
  EXPECT_EQ(conn.sent[0].stringUid.size(), 64u * 1024);
  EXPECT_GT(conn.sent[0].payloadSize, 128u * 1024);
}

// Items change from other threads while passes run: the pass works on a
// copy taken under the items' mutex.
TEST_F(MeteringCollector, ItemsMayChangeFromAnotherThreadDuringPasses) {
  start();
  MtrConnection conn;
  conn.id = 1;
  MtrModule m;
  m.active = true;
  ASSERT_TRUE(reg(1, m));
  std::atomic<bool> stop{false};
  std::atomic<int> spins{0};
  std::thread churn([&] {
    rtc::MeteringConnectionItem item = conn.item();
    item.send = nullptr;
    for (int i = 0; !stop.load(); ++i, ++spins) {
      item.connectionId = 100 + i % 8;
      collector_->setConnectionItem(item.connectionId, item);
      collector_->removeConnection(100 + (i + 4) % 8);
    }
  });
  while (spins.load() < 100) std::this_thread::yield();
  onMain([&] {
    for (int i = 0; i < 300; ++i) collector_->collect();
  });
  stop = true;
  churn.join();
  EXPECT_LE(collector_->connectionCountForTest(), 8u);
}

// The report layer's installer makes the globals build a collector at the
// service start, which the service then starts.
TEST_F(MeteringCollector, GlobalsMakeTheInstalledCollectorAndStartIt) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zpmtrXXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  ASSERT_NE(nullptr, ::mkdtemp(buf.data()));
  const std::string dir = buf.data();
  rtc::RtcGlobalsOptions o;
  o.cacheDirectory = dir;
  o.openFileLimit.get = [](uint64_t* s, uint64_t* h) {
    *s = 8192;
    *h = 8192;
    return 0;
  };
  installMeteringCollector();
  std::unique_ptr<rtc::RtcGlobals> globals;
  onMain([&] {
    globals = std::make_unique<rtc::RtcGlobals>(std::move(o));
    globals->initService();
  });
  auto* collector = dynamic_cast<report::MeteringCollector*>(globals->meteringCollector());
  ASSERT_NE(collector, nullptr);
  EXPECT_FALSE(collector->runningForTest());
  onMain([&] { globals->startMeteringCollector(); });
  EXPECT_TRUE(collector->runningForTest());
  onMain([&] {
    globals->cleanupService();
    globals.reset();
  });
  rtc::RtcGlobals::setDefaultMeteringCollectorFactory(nullptr);
  xpal_vclock_run_until_idle();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(MeteringPacketCodec, RoundTripsAndRejectsEveryPrefix) {
  MeteringPacket p;
  p.ts = 0x0102030405060708ull;
  p.payload = std::string("\x08\x01\x12\x00", 4);
  const std::vector<uint8_t> frame = mtrFrame(p);
  // Prefix (2), service and uri (4), ts (8), type (4), payload (2 + 4).
  ASSERT_EQ(frame.size(), 24u);
  EXPECT_EQ(frame[2], 1);
  EXPECT_EQ(frame[4], 172);
  EXPECT_EQ(frame[6], 0x08);                    // ts, little-endian
  EXPECT_EQ(frame[14] | frame[15] << 8, 9956);  // type
  ::commons::unpacker up(frame.data(), static_cast<uint32_t>(frame.size()));
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  up.rewind();
  MeteringPacket back;
  back.unmarshall(up);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(back.ts, p.ts);
  EXPECT_EQ(back.type, MeteringPacket::kType);
  EXPECT_EQ(back.payload, p.payload);
  // Every strict prefix of the body, behind a prefix that claims it whole.
  for (size_t n = 6; n < frame.size(); ++n) {
    std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<long>(n));
    cut[0] = static_cast<uint8_t>(n);
    ::commons::unpacker u(cut.data(), static_cast<uint32_t>(cut.size()));
    uint16_t s = 0, r = 0;
    if (!u.readHeader(s, r)) continue;
    u.rewind();
    MeteringPacket q;
    q.unmarshall(u);
    EXPECT_FALSE(u.ok()) << n;
  }
}

// Seeded mutations of a whole packet: reading stays within the bytes, and a
// packet that reads carries a payload that either parses or is refused.
TEST(MeteringPacketCodec, MutatedPacketsReadWithinTheirBytes) {
  MeteringPacket p;
  p.ts = 1700000000000;
  {
    Zorva__Pb__MeteringReport__MeteringItem item = ZORVA__PB__METERING_REPORT__METERING_ITEM__INIT;
    item.value = 2;
    item.totalts = 10;
    Zorva__Pb__MeteringReport__MeteringReport report =
        ZORVA__PB__METERING_REPORT__METERING_REPORT__INIT;
    report.ainsv2 = &item;
    report.lts = 5;
    p.payload.resize(protobuf_c_message_get_packed_size(&report.base));
    protobuf_c_message_pack(&report.base, reinterpret_cast<uint8_t*>(p.payload.data()));
  }
  const std::vector<uint8_t> frame = mtrFrame(p);
  std::mt19937 rng(20261216);
  int read = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> m = frame;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) m[2 + rng() % (m.size() - 2)] = static_cast<uint8_t>(rng());
    m.resize(2 + rng() % (m.size() - 1));
    ::commons::unpacker up(m.data() + 2, static_cast<uint32_t>(m.size() - 2));
    MeteringPacket q;
    q.unmarshall(up);
    ASSERT_LE(up.position(), up.size());
    if (!up.ok()) continue;
    ++read;
    auto* r = zorva__pb__metering_report__metering_report__unpack(
        nullptr, q.payload.size(), reinterpret_cast<const uint8_t*>(q.payload.data()));
    if (r != nullptr) zorva__pb__metering_report__metering_report__free_unpacked(r, nullptr);
  }
  EXPECT_GT(read, 0);
}

// The report messages match the tables of their wire layout.
TEST(MeteringReportSchema, FieldsMatchTheGeneratedDescriptors) {
  struct Field {
    const ProtobufCMessageDescriptor* message;
    const char* name;
    unsigned number;
    ProtobufCType type;
  };
  const auto* report = &zorva__pb__metering_report__metering_report__descriptor;
  const auto* dim = &zorva__pb__metering_report__metering_dimension__descriptor;
  const auto* item = &zorva__pb__metering_report__metering_item__descriptor;
  const Field fields[] = {
      {report, "lts", 1, PROTOBUF_C_TYPE_INT64},
      {report, "dimension", 2, PROTOBUF_C_TYPE_MESSAGE},
      {report, "ainsV2", 3, PROTOBUF_C_TYPE_MESSAGE},
      {report, "spatialAudioV3", 4, PROTOBUF_C_TYPE_MESSAGE},
      {report, "aiaecV1", 5, PROTOBUF_C_TYPE_MESSAGE},
      {report, "virtualBackgroundV1", 6, PROTOBUF_C_TYPE_MESSAGE},
      {report, "hevcDecWzV1", 7, PROTOBUF_C_TYPE_MESSAGE},
      {report, "hevcEncWzV1", 8, PROTOBUF_C_TYPE_MESSAGE},
      {dim, "vid", 1, PROTOBUF_C_TYPE_INT64},
      {dim, "cid", 2, PROTOBUF_C_TYPE_INT64},
      {dim, "uid", 3, PROTOBUF_C_TYPE_INT64},
      {dim, "stringUid", 4, PROTOBUF_C_TYPE_STRING},
      {dim, "serviceId", 5, PROTOBUF_C_TYPE_STRING},
      {dim, "sid", 6, PROTOBUF_C_TYPE_STRING},
      {dim, "sdkVersion", 7, PROTOBUF_C_TYPE_STRING},
      {dim, "installId", 8, PROTOBUF_C_TYPE_STRING},
      {dim, "collectInterval", 9, PROTOBUF_C_TYPE_INT32},
      {item, "value", 1, PROTOBUF_C_TYPE_INT32},
      {item, "tsDelta", 2, PROTOBUF_C_TYPE_INT32},
      {item, "level", 3, PROTOBUF_C_TYPE_INT32},
      {item, "totalTs", 4, PROTOBUF_C_TYPE_INT64},
  };
  EXPECT_STREQ(report->name, "zorva.pb.metering_report.MeteringReport");
  EXPECT_STREQ(dim->name, "zorva.pb.metering_report.MeteringDimension");
  EXPECT_STREQ(item->name, "zorva.pb.metering_report.MeteringItem");
  EXPECT_EQ(report->n_fields, 8u);
  EXPECT_EQ(dim->n_fields, 9u);
  EXPECT_EQ(item->n_fields, 4u);
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const ProtobufCFieldDescriptor* d = protobuf_c_message_descriptor_get_field_by_name(f.message, f.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, f.number);
    EXPECT_EQ(d->type, f.type);
    EXPECT_NE(d->label, PROTOBUF_C_LABEL_REPEATED);
    if (f.type == PROTOBUF_C_TYPE_MESSAGE) {
      EXPECT_EQ(d->descriptor, f.number == 2 ? dim : item);
    }
  }
}

}  // namespace
}  // namespace zorva::report
