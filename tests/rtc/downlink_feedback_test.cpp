/*
 * Drives TransportStatistics through a rig that is both its source and its sink: a test fills the
 * rig's input fields, feeds stream frames, asks for a report or advances the virtual clock until a
 * timer makes one, then reads what the rig recorded. Inputs are read when a report is made, so
 * changing them between two reports shows up in the second. The object is created and destroyed on
 * the main queue, after the virtual clock is on. Two tests never start it and check only how
 * DownlinkFeedbackRecord is written and read back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "rtc/media_transport/transport_statistics.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::feedback_tests {
namespace {

// The lambda holds fn by reference and callers use the result at once, so this relies on
// callOnQueue returning only after fn has run.
void onMainQueueForFeedback(const std::function<void()>& fn) {
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
}

struct SentPeerMessage {
  uint32_t uid;
  uint32_t type;
  std::string payload;
};

// The transport's session and call as the reports read them, and a
// recorder of what they emit.
class FeedbackRig : public TransportStatsSource, public TransportStatsSink {
 public:
  // ---- TransportStatsSource
  bool sessionAttached() override { return attached; }
  SessionStats sessionStats() override { return stats; }
  uint64_t sessionRate() override { return rate; }
  uint64_t sessionByteCounter() override { return byteCounter; }
  uint64_t sessionIntervalUs() override { return intervalUs; }
  std::vector<TransportPath> paths() override { return pathList; }
  std::set<std::string> extraPathAddresses() override { return extra; }
  // An unknown uid reads as 0, looked up with find so that asking does not add an entry to the
  // map.
  uint8_t peerStateByte(uint32_t uid) override {
    auto it = stateBytes.find(uid);
    return it == stateBytes.end() ? 0 : it->second;
  }
  int32_t clientRole() override { return role; }
  // A key that was not set reads as 0, which the interval setting takes as "use the default" of
  // 500 ms.
  int32_t readParamInt(const char* key) override {
    auto it = params.find(key);
    return it == params.end() ? 0 : it->second;
  }
  // Keeps its own copy of the payload, so a test can decode it after the report has finished, and
  // reports success as 0.
  int sendPeerMessage(uint32_t uid, uint32_t type, const std::string& payload) override {
    sent.push_back({uid, type, payload});
    return 0;
  }
  // ---- TransportStatsSink
  void onTransportStats(const MediaTransportStatsRecord& record) override { records.push_back(record); }
  void onPathStats(const std::vector<PathStatsRecord>& paths) override {
    pathReports.push_back(paths);
  }
  void onTransportJitter(uint32_t up, uint32_t down) override { jitters.emplace_back(up, down); }
  void onUserFeedback(uint32_t uid, uint16_t v16, uint32_t v32) override {
    feedback.emplace_back(uid, v16, v32);
  }

  // Inputs: tests set these directly, before or between reports. The defaults describe an attached
  // session with no figures, no paths and no parameters.
  bool attached = true;
  SessionStats stats;
  uint64_t rate = 0;
  uint64_t byteCounter = 0;
  uint64_t intervalUs = 0;
  std::vector<TransportPath> pathList;
  std::set<std::string> extra;
  std::map<uint32_t, uint8_t> stateBytes;
  // With role 1 the feedback records are sent to video publishers; role 2 is the audience, which
  // sends none.
  int32_t role = 1;
  std::map<std::string, int32_t> params;

  // Outputs, in the order they were emitted. Nothing clears them between reports, so a test that
  // counts per report must clear them itself.
  std::vector<SentPeerMessage> sent;
  std::vector<MediaTransportStatsRecord> records;
  std::vector<std::vector<PathStatsRecord>> pathReports;
  std::vector<std::pair<uint32_t, uint32_t>> jitters;
  std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> feedback;
};

// Also checks that the record uses up the whole payload: a trailing byte fails the test just as an
// unreadable field does.
DownlinkFeedbackRecord decodeFeedback(const std::string& payload) {
  ::commons::unpacker up(payload.data(), payload.size());
  DownlinkFeedbackRecord r;
  EXPECT_TRUE(r.unmarshall(up));
  EXPECT_EQ(0u, up.remaining());
  return r;
}

// The reports on the virtual clock (tick 100000), made on the main queue.
class DownlinkFeedback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock starts at 100000 rather than 0 so that stamps in the past stay positive: now() -
    // 20001 is 79999, clear of the stamp 0, which has its own meaning.
    xpal_vclock_enable(100000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  // The order matters: the statistics object goes first, on its own queue, then queued work runs
  // out while the main queue is still held, and only then are the queue and the virtual clock
  // given up. The reset also works for tests that never called start().
  void TearDown() override {
    onMainQueueForFeedback([&] { stats_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  void start() {
    // The same rig is passed as source and sink. It is declared before stats_, so it is destroyed
    // after it.
    onMainQueueForFeedback([&] { stats_ = std::make_unique<TransportStatistics>(rig_, rig_); });
  }
  int64_t now() const { return static_cast<int64_t>(commons::tickNowMs()); }

  FeedbackRig rig_;
  std::unique_ptr<TransportStatistics> stats_;
};

// Expiry takes place inside sendDownlinkFeedback and the limit is strict: a user last heard 20001
// ms ago is dropped, one at exactly 20000 ms stays and is still signalled.
TEST_F(DownlinkFeedback, UsersSilentForMoreThanTwentySecondsAreExpired) {
  start();
  stats_->onStreamFrame(1, 10, 2, now() - 20001);
  stats_->onStreamFrame(2, 11, 2, now() - 20000);
  stats_->onStreamFrame(3, 12, 1, 0);  // never expires
  stats_->sendDownlinkFeedback();
  EXPECT_EQ(0u, stats_->peerStreamKinds().count(1));
  EXPECT_EQ(1u, stats_->peerStreamKinds().count(2));
  EXPECT_EQ(1u, stats_->peerStreamKinds().count(3));
  ASSERT_EQ(2u, rig_.feedback.size());
  EXPECT_EQ(2u, std::get<0>(rig_.feedback[0]));
  EXPECT_EQ(3u, std::get<0>(rig_.feedback[1]));
}

// Users are added as 5 then 4 but signalled as 4 then 5, in uid order. The jitter pair is emitted
// once per report, not per user, with the unset upward value given as 0.
TEST_F(DownlinkFeedback, WithoutStreamValuesNothingIsSentButEveryUserIsSignalled) {
  start();
  rig_.stats.peerValue16 = 77;
  rig_.stats.peerValue32 = 0x10002;
  rig_.stats.statJitterDown = 31;
  stats_->onStreamFrame(5, 10, 2, now());
  stats_->onStreamFrame(4, 11, 3, now());
  stats_->sendDownlinkFeedback();
  EXPECT_TRUE(rig_.sent.empty());
  ASSERT_EQ(2u, rig_.feedback.size());
  EXPECT_EQ(std::make_tuple(4u, uint16_t{77}, 0x10002u), rig_.feedback[0]);
  EXPECT_EQ(5u, std::get<0>(rig_.feedback[1]));
  ASSERT_EQ(1u, rig_.jitters.size());
  EXPECT_EQ(std::make_pair(0u, 31u), rig_.jitters[0]);
}

TEST_F(DownlinkFeedback, VideoPublishersGetTheRecordAndAnAudienceSendsNone) {
  start();
  // Scaled figures are cut, not rounded: 64999 becomes 64 in the first slot, and 3999 below
  // becomes 3.
  rig_.rate = 64999;
  // The loss fraction is carried in units of 1/32768, so 0.25 becomes 8192.
  rig_.stats.peerLossFraction = 0.25f;
  rig_.stats.peerDelayA = 45000;
  rig_.stats.peerAllStreamsValue = 7000;
  rig_.stats.peerDelayB = 3999;
  // Just the low 16 bits fit the slot: 0x12345 arrives as 0x2345.
  rig_.stats.peerValue32 = 0x12345;
  rig_.stats.statA16 = 9;
  rig_.stats.peerValue16 = 11;
  rig_.stats.peerStreamValues = std::map<uint16_t, int64_t>{{10, 40000}, {11, 5000}, {20, 2000}};
  // This byte shows up twice in the record: as the entry {0, 2} in bytes, and through its bit 1 in
  // the video stream's sub-kind, 3 here, against 2 in the next test where the byte is 0.
  rig_.stateBytes[1] = 0x02;
  stats_->onStreamFrame(1, 10, 2, now());
  stats_->onStreamFrame(1, 11, 1, now());
  stats_->onStreamFrame(2, 20, 1, now());  // audio only: signalled, not sent
  stats_->onStreamFrame(3, 30, 2, now());  // nothing listed: sum 0, skipped
  stats_->sendDownlinkFeedback();
  ASSERT_EQ(1u, rig_.sent.size());
  EXPECT_EQ(1u, rig_.sent[0].uid);
  EXPECT_EQ(7u, rig_.sent[0].type);
  const DownlinkFeedbackRecord r = decodeFeedback(rig_.sent[0].payload);
  const std::array<uint16_t, 10> values = {64, 8192, 45, 7, 3, 0x2345, 2, 0, 9, 11};
  EXPECT_EQ(values, r.values);
  ASSERT_EQ(2u, r.streams.size());
  EXPECT_EQ(40, r.streams[0].value);
  EXPECT_EQ(2, r.streams[0].kind);
  EXPECT_EQ(3, r.streams[0].subKind);  // bit 1 of the peer-state byte
  EXPECT_EQ(5, r.streams[1].value);
  EXPECT_EQ(1, r.streams[1].subKind);
  EXPECT_EQ((std::map<uint8_t, uint16_t>{{0, 2}}), r.bytes);
  EXPECT_TRUE(r.wide.empty());
  ASSERT_EQ(2u, rig_.feedback.size());
  EXPECT_EQ(2u, std::get<0>(rig_.feedback[1]));

  // The same users and figures under the audience role: the message is held back, while users 1
  // and 2 are still signalled.
  rig_.role = 2;
  rig_.sent.clear();
  rig_.feedback.clear();
  stats_->sendDownlinkFeedback();
  EXPECT_TRUE(rig_.sent.empty());
  EXPECT_EQ(2u, rig_.feedback.size());
}

// Values are divided by 1000 towards zero, so 999 gives 0 and no entry, while -1000 gives -1,
// written as 0xFFFF in the 16-bit field. User 1's sum is then -1, not 0, so the record is still
// sent.
TEST_F(DownlinkFeedback, ValuesUnderOneMillisecondAddNothingButMinusOneMillisecondIsAnEntry) {
  start();
  rig_.stats.peerStreamValues = std::map<uint16_t, int64_t>{{10, 999}, {11, -1000}, {20, 999}};
  stats_->onStreamFrame(1, 10, 2, now());
  stats_->onStreamFrame(1, 11, 3, now());
  stats_->onStreamFrame(2, 20, 2, now());
  stats_->sendDownlinkFeedback();
  ASSERT_EQ(1u, rig_.sent.size());
  const DownlinkFeedbackRecord r = decodeFeedback(rig_.sent[0].payload);
  ASSERT_EQ(1u, r.streams.size());
  EXPECT_EQ(0xFFFF, r.streams[0].value);
  EXPECT_EQ(3, r.streams[0].kind);
  EXPECT_EQ(2, r.streams[0].subKind);
  // User 2's only value adds 0: no record and no signal.
  ASSERT_EQ(1u, rig_.feedback.size());
  EXPECT_EQ(1u, std::get<0>(rig_.feedback[0]));
}

TEST_F(DownlinkFeedback, FiguresOutOfRangeAreHeldInRange) {
  start();
  rig_.stats.peerStreamValues = std::map<uint16_t, int64_t>{{10, 2000}};
  stats_->onStreamFrame(1, 10, 2, now());
  // In 1/32768 units 3.0 would be 98304, above the 16-bit limit, so it is held at 0xFFFF, as
  // infinity is. NaN and negative values give 0; NaN also fails the loss > 0 test below, so it
  // expects 0 too.
  for (float loss : {std::nanf(""), -0.5f, 3.0f, std::numeric_limits<float>::infinity()}) {
    rig_.stats.peerLossFraction = loss;
    rig_.sent.clear();
    stats_->sendDownlinkFeedback();
    ASSERT_EQ(1u, rig_.sent.size());
    const uint16_t v = decodeFeedback(rig_.sent[0].payload).values[1];
    EXPECT_EQ(loss > 0 ? 0xFFFF : 0, v) << loss;
  }
}

// The body written without a packer is byte for byte what marshall writes,
// for empty, small and multi-byte fields alike; a count that needs the
// long length form is left to marshall.
TEST_F(DownlinkFeedback, TheDirectBodyMatchesThePackersBody) {
  // pack() puts a prefix before the body. The position less the reserved prefix room is the body's
  // length, and counting that many bytes back from the message's end skips the prefix.
  auto packerBody = [](const DownlinkFeedbackRecord& r) {
    ::commons::packer pk;
    r.marshall(pk);
    pk.pack();
    const uint32_t body = pk.position() - ::commons::packer::kPrefixRoom;
    const uint8_t* end = pk.message() + pk.length();
    return std::string(reinterpret_cast<const char*>(end - body), body);
  };
  // Each record builds on the one before: empty, then figures with one map entry, then streams
  // with and without extras, then wide values that use all eight bytes.
  std::vector<DownlinkFeedbackRecord> records(4);
  records[1].values = {1, 0x8001, 0xFFFF, 3, 4, 5, 6, 7, 8, 0x1234};
  records[1].bytes[0] = 2;
  records[2] = records[1];
  records[2].streams.push_back({0xABCD, 2, 3, {}});
  records[2].streams.push_back({7, 1, 1, {{1, 0x0102}, {0xFF, 0xFFFF}}});
  records[3] = records[2];
  records[3].bytes[9] = 0x8000;
  records[3].wide[1] = 0x0102030405060708ull;
  records[3].wide[0xFE] = ~0ull;
  for (size_t i = 0; i < records.size(); ++i) {
    // Starting from a non-empty string proves that the body is appended and the text already there
    // is kept.
    std::string direct = "prefix";
    ASSERT_TRUE(records[i].appendBody(direct)) << i;
    EXPECT_EQ(direct, "prefix" + packerBody(records[i])) << i;
  }
  DownlinkFeedbackRecord many;
  // 0x8000 is the first count that does not fit in 15 bits. The refusal must leave the output
  // untouched, so that a caller can fall back to marshall with the same string.
  many.streams.resize(0x8000);
  std::string untouched = "kept";
  EXPECT_FALSE(many.appendBody(untouched));
  EXPECT_EQ(untouched, "kept");
}

TEST_F(DownlinkFeedback, AFeedbackRecordThatEndsEarlyIsRefused) {
  DownlinkFeedbackRecord r;
  r.values[0] = 5;
  // Every container gets an entry, so the cuts below fall inside stream entries, nested extras and
  // both maps, as well as inside their lengths.
  r.streams.push_back({12, 2, 3, {{1, 2}}});
  r.bytes[0] = 4;
  r.wide[1] = 99;
  ::commons::packer pk;
  r.marshall(pk);
  pk.pack();
  const uint32_t body = pk.position() - ::commons::packer::kPrefixRoom;
  const uint8_t* end = pk.message() + pk.length();
  const std::string payload(reinterpret_cast<const char*>(end - body), body);
  const DownlinkFeedbackRecord back = decodeFeedback(payload);
  EXPECT_EQ(r.values, back.values);
  EXPECT_EQ(r.wide, back.wide);
  ASSERT_EQ(1u, back.streams.size());
  EXPECT_EQ(r.streams[0].extra, back.streams[0].extra);
  // Tries every proper prefix, the empty one included. The full length is left out because
  // decodeFeedback has already accepted it.
  for (size_t n = 0; n < payload.size(); ++n) {
    ::commons::unpacker up(payload.data(), n);
    DownlinkFeedbackRecord cut;
    EXPECT_FALSE(cut.unmarshall(up)) << n;
  }
}

TEST_F(DownlinkFeedback, SessionStatisticsFillTheRecordAndAbsentValuesLeaveZero) {
  start();
  SessionStats& s = rig_.stats;
  // Times are divided by 1000 and cut: 12345 becomes 12, 1500 becomes 1 and 999 becomes 0.
  s.peerDelayA = 12345;
  s.peerDelayB = 2000;
  s.peerAllStreamsValue = 999;
  s.statTimeA = 7000000;
  s.statTimeB = 1500;
  s.statF16 = 6;
  s.statE = 1ull << 40;
  s.statA16 = 8;
  s.peerValue32 = 9;
  s.statD16 = 10;
  s.statJitterDown = 11;
  s.statJitterUp = 13;
  s.statB = 14;
  rig_.byteCounter = (1ull << 32) | 125000;  // only the low 29 bits count
  // With the high bits masked off, 125000 bytes are 1000000 bits, which over 1000000 us makes a
  // send rate of 1000 kbit/s.
  rig_.intervalUs = 1000000;
  stats_->reportSessionStats();
  ASSERT_EQ(1u, rig_.records.size());
  const MediaTransportStatsRecord& r = rig_.records[0];
  EXPECT_EQ(12u, r.delayA);
  EXPECT_EQ(2u, r.delayB);
  EXPECT_EQ(0u, r.allStreams);
  EXPECT_EQ(7000u, r.timeA);
  EXPECT_EQ(1u, r.timeB);
  EXPECT_EQ(6, r.f16);
  EXPECT_EQ(1ull << 40, r.e);
  EXPECT_EQ(8, r.a16);
  EXPECT_EQ(9u, r.value32);
  EXPECT_EQ(10, r.d16);
  EXPECT_EQ(11u, r.jitterDown);
  EXPECT_EQ(1000u, r.sendRate);
  EXPECT_EQ(13u, r.jitterUp);
  EXPECT_EQ(14u, r.b);

  rig_.stats = SessionStats{};
  // The byte counter keeps its value, so this shows that a zero interval yields rate 0 instead of
  // a division by zero.
  rig_.intervalUs = 0;
  stats_->reportSessionStats();
  ASSERT_EQ(2u, rig_.records.size());
  EXPECT_EQ(0u, rig_.records[1].sendRate);
  EXPECT_EQ(0u, rig_.records[1].jitterUp);
  EXPECT_EQ(0u, rig_.records[1].delayA);

  // Without a session neither report emits anything, even with a live user: the record count stays
  // at 2 and no jitter is signalled.
  rig_.attached = false;
  stats_->reportSessionStats();
  stats_->onStreamFrame(1, 10, 2, now());
  stats_->sendDownlinkFeedback();
  EXPECT_EQ(2u, rig_.records.size());
  EXPECT_TRUE(rig_.jitters.empty());
}

TEST_F(DownlinkFeedback, PathStatisticsNeedTwoPathsAndMarkTheExtraOne) {
  start();
  TransportPath a;
  a.firstAddress = "10.0.0.1:4000";
  a.secondAddress = "192.0.2.7:5000";
  // Path losses are reported as whole percent, cut: 0.129 gives 12, and the 0.5 below gives 50.
  a.stats.pathLossFraction = 0.129f;
  a.stats.peerLossFraction = 0.5f;
  a.stats.peerDelayA = 3000;
  rig_.pathList = {a};
  // Extra addresses carry no port, so the match is made on the IP part of firstAddress. The path
  // that matches gets role 5, the other role 2.
  rig_.extra = {"10.0.0.1"};
  stats_->reportPathStats();
  EXPECT_TRUE(rig_.pathReports.empty());
  TransportPath b;
  b.firstAddress = "10.0.0.2:4000";
  b.secondAddress = "192.0.2.7";
  rig_.pathList = {a, b};
  stats_->reportPathStats();
  ASSERT_EQ(1u, rig_.pathReports.size());
  const std::vector<PathStatsRecord>& p = rig_.pathReports[0];
  ASSERT_EQ(2u, p.size());
  // The addresses swap places in the record: address1 comes from secondAddress and address2 from
  // firstAddress, both without their port.
  EXPECT_EQ("192.0.2.7", p[0].address1);
  EXPECT_EQ("10.0.0.1", p[0].address2);
  EXPECT_EQ(5u, p[0].role);
  EXPECT_EQ(12u, p[0].lossB);
  EXPECT_EQ(50u, p[0].lossA);
  EXPECT_EQ(3u, p[0].stats.delayA);
  EXPECT_EQ(2u, p[1].role);
  EXPECT_EQ(0u, p[1].lossB);
}

TEST_F(DownlinkFeedback, AddressTextsAreComparedByTheirIpPart) {
  // Without a closed bracket the text is cut at its first colon, so an unclosed "[2001:db8::1"
  // yields "[2001" and ":1" yields an empty string. Text with no colon is returned whole.
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3:80", "10.1.2.3"}, {"10.1.2.3", "10.1.2.3"}, {"", ""},
      {"[2001:db8::1]:443", "2001:db8::1"}, {"[2001:db8::1", "[2001"}, {":1", ""},
  };
  for (const auto& [text, ip] : cases) {
    EXPECT_EQ(ip, TransportStatistics::ipPart(text)) << text;
  }
}

TEST_F(DownlinkFeedback, TimersRunEveryHalfSecondOrAtTheConfiguredFeedbackInterval) {
  // Set before start(), because the new object already reports this interval right after it is
  // created.
  rig_.params[TransportStatistics::kFeedbackIntervalKey] = 200;
  start();
  EXPECT_EQ(200u, stats_->feedbackIntervalMs());
  stats_->onStreamFrame(1, 10, 2, 0);
  xpal_vclock_advance(199);
  EXPECT_TRUE(rig_.feedback.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ(1u, rig_.feedback.size());
  // Now at 499 ms: feedback has fired at 200 and 400, while the session report is due at 500. The
  // next millisecond brings the first record and leaves the feedback count at 2.
  xpal_vclock_advance(299);
  EXPECT_TRUE(rig_.records.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ(1u, rig_.records.size());
  EXPECT_EQ(2u, rig_.feedback.size());
  // Destroys the old object before the new one is made; assigning straight over it in start()
  // would build the second while the first still existed.
  onMainQueueForFeedback([&] { stats_.reset(); });
  rig_.params.clear();
  start();
  EXPECT_EQ(500u, stats_->feedbackIntervalMs());
}

}  // namespace
}  // namespace zorva::rtc::feedback_tests
