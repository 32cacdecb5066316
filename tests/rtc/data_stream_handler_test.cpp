/*
 * Drives DataStreamHandler in both directions against fakes that record what they are given.
 * Inbound packets go through deliver() or deliverLegacy(), past the encryption receiver and the
 * added receivers, and end as an application message or a volume indication in DshEvents. Outbound
 * payloads go through sendStreamMessage() to encryption, then the recorder, then DshController.
 * DshCall is the shared state that ties these together: a test fills in its pointers and tables,
 * then acts and reads the recordings back. The timed state reports run on a virtual clock that the
 * DataStreamHandlerClock fixture switches on and off.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/service_log_capture.h"
#include "rtc/call/data_stream_handler.h"
#include "service/engine_event_handler.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

struct DshMessage {
  uid_t uid;
  uint16_t stream;
  std::string data;
  uint64_t sent;
};

class DshEvents : public IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "test"; }
  void onDataStreamMessage(uid_t uid, uint16_t stream, const char* data, size_t length,
                           uint64_t sent) override {
    // The text is built from pointer and length, so a payload with zero bytes inside is kept whole
    // and the record does not depend on the caller's buffer afterwards.
    messages.push_back({uid, stream, std::string(data, length), sent});
  }
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, uint32_t count,
                               int total) override {
    volumes.emplace_back(std::vector<AudioVolumeInfo>(speakers, speakers + count), total);
  }
  std::vector<DshMessage> messages;
  std::vector<std::pair<std::vector<AudioVolumeInfo>, int>> volumes;
};

class DshController : public DataStreamController {
 public:
  // Stores a copy, so the record shows the packet as it was at the moment of sending, whatever
  // happens to the caller's object later.
  void sendStreamMessage(DataStreamPacket& packet) override { sent.push_back(packet); }
  void sendDataStreamState(VosDataStreamState& state) override { states.push_back(state); }
  std::vector<DataStreamPacket> sent;
  std::vector<VosDataStreamState> states;
};

// Answers a fixed value and records the order it was asked in.
class DshReceiver : public DataStreamReceiver {
 public:
  // The order vector is shared by several receivers and is not owned, so it must outlive them.
  DshReceiver(std::vector<int>* order, int id, int answer) : order_(order), id_(id), answer_(answer) {}
  int onDataStreamPacket(DataStreamPacket&) override {
    order_->push_back(id_);
    return answer_;
  }
  // Both delivery paths write to the same order list, so one expectation style serves deliver()
  // and deliverLegacy().
  int onLegacyDataStreamPacket(DataStreamPacket& p) override { return onDataStreamPacket(p); }

 private:
  std::vector<int>* order_;
  int id_;
  int answer_;
};

class DshCall : public DataStreamCallView {
 public:
  DataStreamReceiver* packetEncryptionReceiver() override { return encryption; }
  DataStreamReceiver* localUserReceiver() override { return local; }
  IEngineEventHandler* engineEventHandler() override { return &events; }
  LocalDataStreamTable* localDataStreams() override { return &streams; }
  // A fixed value, so that the elapsed time in the first-stream log line can be matched exactly.
  int32_t elapsedSinceJoinMs() const override { return 42; }
  base::Signal<uint16_t>& firstLocalDataStreamSignal() override { return first; }

  // Both receivers are null unless a test sets them, so most tests run with no encryption and no
  // local user.
  DataStreamReceiver* encryption = nullptr;
  DataStreamReceiver* local = nullptr;
  DshEvents events;
  LocalDataStreamTable streams;
  base::Signal<uint16_t> first;
};

// Leaves length alone on purpose for the tests: delivering "hello" must leave packet.length at 5,
// which shows that the handler derives it from the payload.
DataStreamPacket dshPacket(uint16_t stream, const std::string& payload) {
  DataStreamPacket p;
  p.uid = 9;
  p.streamWord = stream;
  p.payload = payload;
  p.sentTime = 1234;
  return p;
}

// Kind decides before insertion order: second was added as number two but with kind 1, so it is
// asked after the three of kind 0. The answers 0, 2 and -1 all let the packet go on; only 1 stops
// it.
TEST(DataStreamHandler, ReceiversAreOfferedInKindOrderAndOnlyOneStops) {
  DshCall call;
  std::vector<int> order;
  DshReceiver first(&order, 1, 0), second(&order, 2, 2), third(&order, 3, -1), fourth(&order, 4, 0);
  DataStreamHandler handler(call, {});
  handler.addReceiver(&first, 0);
  handler.addReceiver(&second, 1);
  handler.addReceiver(&third, 0);
  handler.addReceiver(&fourth, 0);
  auto packet = dshPacket(5, "hello");
  handler.deliver(packet);
  EXPECT_EQ((std::vector<int>{1, 3, 4, 2}), order);
  ASSERT_EQ(1u, call.events.messages.size());
  const DshMessage& m = call.events.messages[0];
  EXPECT_EQ(9u, m.uid);
  EXPECT_EQ(5, m.stream);
  EXPECT_EQ("hello", m.data);
  EXPECT_EQ(1234u, m.sent);
  EXPECT_EQ(5, packet.length);

  // Joins kind 0 last, so it is asked after 1, 3 and 4 but before the kind 1 receiver. Its answer
  // 1 keeps the packet from receiver 2 and from the application, hence still one message.
  DshReceiver consumer(&order, 5, 1);
  handler.addReceiver(&consumer, 0);
  order.clear();
  handler.deliverLegacy(packet);
  EXPECT_EQ((std::vector<int>{1, 3, 4, 5}), order);
  EXPECT_EQ(1u, call.events.messages.size());
}

TEST(DataStreamHandler, PlainReceiverSwallowsAccountRecords) {
  DshCall call;
  // The base class is used as it is, which pins its default behaviour: an account record is
  // consumed, while an ordinary message passes through to the application.
  DataStreamReceiver plain;
  DataStreamHandler handler(call, {});
  handler.addReceiver(&plain, 0);
  auto record = dshPacket(kStreamWordAccountSync | 1, "account");
  handler.deliver(record);
  EXPECT_TRUE(call.events.messages.empty());
  auto message = dshPacket(1, "app");
  handler.deliver(message);
  EXPECT_EQ(1u, call.events.messages.size());
}

TEST(DataStreamHandler, UndecryptablePacketsConsumedByEncryptionNeverReachTheApp) {
  DshCall call;
  std::vector<int> order;
  // The answer 1 means consumed, as it does for added receivers, so the packet stops before the
  // application callback.
  DshReceiver encryption(&order, 1, 1);
  call.encryption = &encryption;
  DataStreamHandler handler(call, {});
  auto packet = dshPacket(1, "ciphertext");
  handler.deliver(packet);
  EXPECT_TRUE(call.events.messages.empty());
}

TEST(DataStreamHandler, InternalMessages) {
  zorva::testing::ServiceLogCapture logs;
  DshCall call;
  DataStreamHandler handler(call, {});
  // The internal flag is combined with a number in the low bits; the unknown-uri case below, built
  // with 7, is logged as "uri: 7".
  const uint16_t volume_uri = kStreamWordInternal | 2;
  struct Case {
    const char* name;
    uint16_t stream;
    std::string payload;
    int events;
  };
  // A volume event needs the right uri, valid JSON, the cloud_transcoder service and a non-empty
  // layout; each later case breaks one of these. The stray 3 in the first layout is no object, yet
  // it still counts as an entry.
  const Case cases[] = {
      {"cloud transcoder",
       volume_uri,
       R"({"service":"cloud_transcoder","uidLayout":[{"uid":1,"volume":100},{"uid":2,"volume":50},3]})",
       1},
      {"other service", volume_uri, R"({"service":"mixer","uidLayout":[{"uid":1,"volume":9}]})", 0},
      {"empty layout", volume_uri, R"({"service":"cloud_transcoder","uidLayout":[]})", 0},
      {"not json", volume_uri, "{oops", 0},
      {"other uri", kStreamWordInternal | 7, "x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one call object, so volumes must be emptied for each. Messages are not
    // cleared, because no internal packet may ever add one.
    call.events.volumes.clear();
    auto packet = dshPacket(c.stream, c.payload);
    handler.deliver(packet);
    EXPECT_TRUE(call.events.messages.empty());
    EXPECT_EQ(static_cast<size_t>(c.events), call.events.volumes.size());
  }
  EXPECT_EQ(1, logs.count("[SIM] combine volume json error, data:{oops"));
  EXPECT_EQ(1, logs.count("[SIM] datastream internal uri can not process, uri: 7"));

  call.events.volumes.clear();
  auto packet = dshPacket(volume_uri, cases[0].payload);
  handler.deliver(packet);
  ASSERT_EQ(1u, call.events.volumes.size());
  const auto& [speakers, mix] = call.events.volumes[0];
  ASSERT_EQ(3u, speakers.size());
  EXPECT_EQ(1u, speakers[0].uid);
  EXPECT_EQ(100u, speakers[0].volume);
  EXPECT_EQ(1u, speakers[1].vad);
  EXPECT_EQ(0u, speakers[2].uid);  // not an object: a zeroed record
  // The zeroed record takes part in the mean: (100 + 50 + 0) / 3 = 50, where leaving it out would
  // give 75.
  EXPECT_EQ(50, mix);              // 150 / 3
}

// Four volumes of 2147483647 add up to 8589934588, which does not fit in 32 bits, although their
// mean does. The sum therefore has to be kept in a wider type before the division.
TEST(DataStreamHandler, HugeVolumesDoNotOverflowTheMix) {
  DshCall call;
  DataStreamHandler handler(call, {});
  std::string layout = R"({"service":"cloud_transcoder","uidLayout":[)";
  for (int i = 0; i < 4; ++i) layout += std::string(i ? "," : "") + R"({"uid":1,"volume":2147483647})";
  layout += "]}";
  auto packet = dshPacket(kStreamWordInternal | 2, layout);
  handler.deliver(packet);
  ASSERT_EQ(1u, call.events.volumes.size());
  EXPECT_EQ(2147483647, call.events.volumes[0].second);
}

TEST(DataStreamHandler, SendsThroughTheControllerAndReportsTheFirstMessageOnce) {
  zorva::testing::ServiceLogCapture logs;
  DshCall call;
  std::vector<uint16_t> firsts;
  // Connected before the first send, since the signal is expected once per handler and not once
  // per stream: stream 4 adds nothing to firsts.
  call.first.connect(nullptr, [&](uint16_t w) { firsts.push_back(w); });
  auto controller = std::make_shared<DshController>();
  DataStreamHandler handler(call, controller);
  // Has to come before the first send, because that is when the handler starts its timer.
  handler.setTimerFactoryForTest(nullptr);
  std::string payload = "one";
  EXPECT_EQ(0, handler.sendStreamMessage(3, 10, payload));
  EXPECT_EQ("one", payload);
  payload = "two";
  EXPECT_EQ(0, handler.sendStreamMessage(4, 11, payload));
  EXPECT_EQ((std::vector<uint16_t>{3}), firsts);
  EXPECT_EQ(1, logs.count("[DSH] onFirstLocalDataStream streamId 3 elapsed 42"));
  ASSERT_EQ(2u, controller->sent.size());
  EXPECT_EQ("one", controller->sent[0].payload);
  EXPECT_EQ(10u, controller->sent[0].seq);
  EXPECT_EQ(3, controller->sent[0].streamWord);
  EXPECT_EQ(3, controller->sent[0].length);
  EXPECT_EQ(0u, controller->sent[0].uid);

  // The test held the only strong reference, so the handler does not keep its controller alive.
  // Sending afterwards gives -1 and leaves the payload as the caller had it.
  controller.reset();
  payload = "kept";
  EXPECT_EQ(-1, handler.sendStreamMessage(3, 12, payload));
  EXPECT_EQ("kept", payload);
  DataStreamPacket raw = dshPacket(1, "r");
  EXPECT_EQ(-1, handler.sendPacket(raw));
}

// Encrypts in place (or fails), and records what the recorder saw.
class DshEncryption : public DataStreamReceiver {
 public:
  int onDataStreamPacket(DataStreamPacket& p) override {
    // Fails before touching the payload, so a failed send can be checked for leaving the text
    // unchanged.
    if (fail) return -5;
    p.payload = "enc(" + p.payload + ")";
    return 0;
  }
  bool fail = false;
};
class DshRecorder : public DataStreamReceiver {
 public:
  explicit DshRecorder(std::vector<std::string>* seen) : seen_(seen) {}
  int onDataStreamPacket(DataStreamPacket& p) override {
    seen_->push_back(p.payload);
    return 0;
  }

 private:
  std::vector<std::string>* seen_;
};

TEST(DataStreamHandler, OutboundEncryptsBeforeRecordingAndReportsFailure) {
  DshCall call;
  DshEncryption encryption;
  call.encryption = &encryption;
  std::vector<std::string> recorded;
  auto controller = std::make_shared<DshController>();
  // The handler owns the recorder, but the vector it writes to stays with the test and is declared
  // first, so it outlives both.
  DataStreamHandler handler(call, controller, std::make_unique<DshRecorder>(&recorded));
  handler.setTimerFactoryForTest(nullptr);
  std::string payload = "secret";
  EXPECT_EQ(0, handler.sendStreamMessage(1, 1, payload));
  EXPECT_EQ((std::vector<std::string>{"enc(secret)"}), recorded);
  ASSERT_EQ(1u, controller->sent.size());
  EXPECT_EQ("enc(secret)", controller->sent[0].payload);
  // Encryption works on the caller's string, so after a successful send the payload holds the
  // encrypted text.
  EXPECT_EQ("enc(secret)", payload);

  encryption.fail = true;
  payload = "secret";
  // The receiver's own code -5 comes back as the result, and neither the recorder nor the
  // controller sees the packet: both counts stay at 1.
  EXPECT_EQ(-5, handler.sendStreamMessage(1, 2, payload));
  EXPECT_EQ(1u, controller->sent.size());
  EXPECT_EQ(1u, recorded.size());
  EXPECT_EQ("secret", payload);
}

// Puts virtual time and the main worker in place around each test, and takes them down in the
// reverse order. A failed ASSERT in SetUp skips the test body, but gtest still runs TearDown.
class DataStreamHandlerClock : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    xpal_main_put();
    xpal_vclock_disable();
  }
};

TEST_F(DataStreamHandlerClock, FirstFlagStreamsReportStateEverySecond) {
  DshCall call;
  // Of the two streams only 0x8001 has the top bit set, and only it is reported. The 77 must come
  // back as reportValue; a report for the other stream would show 88.
  call.streams[0x8001] = {77, 0};
  call.streams[0x0002] = {88, 0};
  auto controller = std::make_shared<DshController>();
  {
    // The handler lives in an inner scope so that it is destroyed while the controller still
    // exists to record a late report.
    DataStreamHandler handler(call, controller);
    xpal_vclock_advance(5000);
    EXPECT_TRUE(controller->states.empty());  // no timer before the first send
    std::string payload = "x";
    handler.sendStreamMessage(0x8001, 1, payload);
    // 999 ms and then 1 ms pin the period to exactly 1000 ms after the first send. A further 2000
    // ms gives two more reports, three in all, numbered from 1.
    xpal_vclock_advance(999);
    EXPECT_TRUE(controller->states.empty());
    xpal_vclock_advance(1);
    ASSERT_EQ(1u, controller->states.size());
    xpal_vclock_advance(2000);
    ASSERT_EQ(3u, controller->states.size());
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(0x8001, controller->states[i].streamWord);
      EXPECT_EQ(i + 1, controller->states[i].seq);
      EXPECT_EQ(77u, controller->states[i].reportValue);
    }
  }
  xpal_vclock_advance(3000);  // the handler's timer died with it
  EXPECT_EQ(3u, controller->states.size());
}

TEST(DataStreamHandler, TickSplitsIntoSecondsAndMillis) {
  // 123456 ms divides into 123 whole seconds and a remainder of 456 ms.
  xpal_vclock_enable(123456, 0);
  EXPECT_EQ(std::make_pair(123u, 456u), tickSecondsAndMillis());
  xpal_vclock_disable();
}

}  // namespace
}  // namespace zorva::rtc
