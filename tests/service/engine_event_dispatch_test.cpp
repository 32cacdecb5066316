// The engine event path's middle: every notification packed into its
// numbered event, dispatched to the registered handlers and delivered back
// as the same notification; the registry's rules; the receivers' bounds.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "service/engine_event_ids.h"
#include "service/event_handler_internal.h"
#include "service_test_support.h"

namespace zorva::rtc {
namespace {

using testing::RecordingEngineHandler;
using Bytes = std::vector<uint8_t>;

// A dispatcher that keeps what it is handed raw, and records the one typed
// notification the tests send through the receivers.
class CapturingDispatcher : public IEngineEventHandlerInternal {
 public:
  // One dispatched event as it came in. The payload is a copy because the span handed to
  // dispatchEvent owns no bytes, and the tests read it after the dispatch has returned.
  struct Raw {
    int id;
    Bytes payload;
  };
  // Events in arrival order, so raw[0] is the first one since construction. The typed list stays
  // empty as long as the registry hands this object packed events.
  std::vector<Raw> raw;
  std::vector<std::string> typed;

  // Gives the same name as a real dispatcher. Together with the base class and a true flag at
  // registration, this makes the registry forward packed bytes. Registered with false, the same
  // object gets unpacked notifications.
  const char* eventHandlerTypeName() const override { return "event_handler_internal"; }
  bool dispatchEvent(int id, std::span<const uint8_t> payload) override {
    raw.push_back({id, Bytes(payload.begin(), payload.end())});
    return true;
  }
  // The control calls do nothing and report success; the tests look at what arrives through
  // dispatchEvent and onUserJoined.
  void notifyStopping(bool) override {}
  int queryStatus() override { return 0; }
  bool registerEventHandler(IEngineEventHandler*, bool) override { return true; }
  bool unregisterEventHandler(IEngineEventHandler*) override { return true; }
  void onUserJoined(uid_t uid, int elapsed) override {
    typed.push_back(testing::callText("onUserJoined", uid, elapsed));
  }
};

// Claims the dispatcher's name without being one.
class Impostor : public RecordingEngineHandler {
 public:
  // The base is a plain recorder, so a registry that went by the name alone would take this object
  // for one that accepts packed events. The raw forwarding test expects it to get ordinary
  // notifications instead.
  const char* eventHandlerTypeName() const override { return "event_handler_internal"; }
};

// One notification and the event id it must travel under. The round trip test runs produce twice,
// once against the dispatcher and once against a plain recorder, so the expected call text comes
// from the same arguments and need not be written out. Two rows may share an id.
struct EventCase {
  const char* name;
  int id;
  // Calls one notification with fixed arguments.
  std::function<void(IEngineEventHandler&)> produce;
  // False for the events that have no receiver.
  bool received = true;
};

// No value repeats here, so two fields swapped between writer and reader cannot compare equal.
LastmileProbeResult probeResult() {
  LastmileProbeResult r;
  r.state = 3;
  r.uplink = {11, 12, 13000};
  r.downlink = {21, 22, 23000};
  r.rttMs = 77;
  return r;
}

// txBytes has its top bit set and four different bytes, which brings out a wrong byte order or a
// sign extension. The cpu values 0.25 and 0.75 are exact in binary, so they compare without
// rounding. Because some members keep their defaults, this is also the expected result for a call
// that did set the uncarried ones.
RtcStats callStats() {
  RtcStats s;
  s.connectionId = 9;
  s.duration = 600;
  s.txBytes = 0xA1B2C3D4;
  s.rxBytes = 2;
  s.txAudioBytes = 3;
  s.txVideoBytes = 4;
  s.rxAudioBytes = 5;
  s.txKBitRate = 6;
  s.rxKBitRate = 7;
  s.rxAudioKBitRate = 8;
  s.txAudioKBitRate = 9;
  s.rxVideoKBitRate = 10;
  s.txVideoKBitRate = 11;
  s.lastmileDelay = 12;
  s.userCount = 3;
  s.gatewayRtt = 14;
  s.txPacketLossRate = 15;
  s.rxPacketLossRate = 16;
  s.connectTimeMs = 17;
  s.cpuAppUsage = 0.25;
  s.cpuTotalUsage = 0.75;
  s.memoryAppUsageRatio = 18;
  s.memoryTotalUsageRatio = 19;
  s.memoryAppUsageInKbytes = 20;
  return s;  // rxVideoBytes and the first-packet durations do not travel
}

// The two unsigned blocks hold 100 to 109 and 200 to 206, so an element read from the wrong block
// shows. The signed pair covers a negative number and the largest 32-bit one.
EngineEvent14030Info info14030() {
  EngineEvent14030Info i;
  for (uint32_t k = 0; k < 10; ++k) i.head[k] = 100 + k;
  i.signedValues[0] = -5;
  i.signedValues[1] = 2147483647;
  for (uint32_t k = 0; k < 7; ++k) i.tail[k] = 200 + k;
  return i;
}

// The head runs from 1 to 4 and the tail from 10 to 13. The gap makes a reader that is one element
// off at the border visible.
EngineEvent14041Info info14041() {
  EngineEvent14041Info i;
  for (uint32_t k = 0; k < 4; ++k) i.head[k] = 1 + k;
  for (uint32_t k = 0; k < 4; ++k) i.tail[k] = 10 + k;
  return i;
}

// Both forms agree in the members that travel and differ in those that do not. Sending the true
// form must therefore deliver what the false form describes.
EngineEvent14003Info info14003(bool withUncarried) {
  EngineEvent14003Info i;
  for (uint32_t k = 0; k < 19; ++k) {
    // Indexes 3 to 8 are the uncarried ones: values[2] is 1002 in both forms, values[3] is 1003 or
    // 0, and values[9] is 1009 in both.
    i.values[k] = (k >= 3 && k <= 8 && !withUncarried) ? 0 : 1000 + k;
  }
  i.notCarried = withUncarried ? 5 : 0;
  i.after = 31;
  i.flag = true;
  i.last = 32;
  return i;
}

// Works like info14003: notCarried is 7 and 8 or zero, while the head (50 to 63) and the tail (90
// and 91) are the same in both forms.
EngineEvent14004Info info14004(bool withUncarried) {
  EngineEvent14004Info i;
  for (uint32_t k = 0; k < 14; ++k) i.head[k] = 50 + k;
  i.notCarried[0] = withUncarried ? 7 : 0;
  i.notCarried[1] = withUncarried ? 8 : 0;
  i.tail[0] = 90;
  i.tail[1] = 91;
  return i;
}

// The table shared by the round trip, prefix and random tests; a notification without a row is not
// covered by them. Event 14055 has no row because it has no producer, and the round trip test
// demands exactly one dispatched event per row.
std::vector<EventCase> allEvents() {
  // The volume lambda captures this array by value, because it runs after this function has
  // returned. The second entry starts with the largest 32-bit number.
  const AudioVolumeInfo speakers[2] = {{1, 200, 1, 110.5}, {0xFFFFFFFF, 3, 0, 0}};
  // Several rows touch an edge. Join and rejoin share one id, as do 14024A and 14024B, so the
  // receiver must tell them apart by the payload. The volumeEmpty row passes a null list. The
  // stream message has length 3 with a zero byte in the middle, so it would come out short if read
  // as a C string, and its last argument has eight different bytes.
  return {
      {"join", kEventJoinChannel, [](auto& h) { h.onJoinChannelSuccess("room-1", 7, 321); }},
      {"rejoin", kEventJoinChannel, [](auto& h) { h.onRejoinChannelSuccess("room-1", 7, 99); }},
      {"proxy", kEventProxyConnected,
       [](auto& h) { h.onProxyConnected("room", 8, 3, "10.0.0.9", 55); }},
      {"error", kEventError, [](auto& h) { h.onError(110, "token expired"); }},
      {"audioQuality", kEventAudioQuality,
       [](auto& h) { h.onAudioQualityIndication(5, 4, 300, 40); }},
      {"probe", kEventLastmileProbeResult, [](auto& h) { h.onLastmileProbeResult(probeResult()); }},
      {"volume", kEventAudioVolume,
       [speakers](auto& h) { h.onAudioVolumeIndication(speakers, 2, 180); }},
      {"volumeEmpty", kEventAudioVolume, [](auto& h) { h.onAudioVolumeIndication(nullptr, 0, 3); }},
      {"stats", kEventCallStatistics, [](auto& h) { h.onCallStatistics(callStats()); }},
      {"e1105", kEvent1105, [](auto& h) { h.onEngineEvent1105("t1105", 1, 2); }},
      {"e14064", kEvent14064, [](auto& h) { h.onEngineEvent14064(0x1234); }, false},
      {"e13018", kEvent13018, [](auto& h) { h.onEngineEvent13018(13018); }},
      {"e1107", kEvent1107, [](auto& h) { h.onEngineEvent1107("", 3, 4); }},
      {"qos", kEventQosUpdated, [](auto& h) { h.onQosUpdated(6, 700, 800); }},
      {"lastmile", kEventLastmileQuality, [](auto& h) { h.onLastmileQuality(2); }},
      {"e14005", kEvent14005, [](auto& h) { h.onEngineEvent14005(9, 1, 2, 3); }},
      {"e14007", kEvent14007, [](auto& h) { h.onEngineEvent14007(1, 2, 3, 4); }},
      {"e14013", kEvent14013, [](auto& h) { h.onEngineEvent14013(255, 5, 6, 7, 8); }},
      {"e1118", kEvent1118, [](auto& h) { h.onEngineEvent1118(1, 2, 3); }},
      {"e14021", kEvent14021, [](auto& h) { h.onEngineEvent14021(77, 8, 9); }},
      {"e14002", kEvent14002, [](auto& h) { h.onEngineEvent14002(9, 8, 7, 6); }},
      {"userJoined", kEventUserJoined, [](auto& h) { h.onUserJoined(1001, 250); }},
      {"userOffline", kEventUserOffline, [](auto& h) { h.onUserOffline(1001, 1); }},
      {"e14030", kEvent14030, [](auto& h) { h.onEngineEvent14030(info14030()); }},
      {"e14041", kEvent14041, [](auto& h) { h.onEngineEvent14041(info14041()); }},
      {"e14003", kEvent14003, [](auto& h) { h.onEngineEvent14003(4, info14003(false)); }},
      {"e14004", kEvent14004, [](auto& h) { h.onEngineEvent14004(info14004(false)); }},
      {"e1005", kEvent1005, [](auto& h) { h.onEngineEvent1005(1, 2, 3); }, false},
      {"e14020", kEvent14020, [](auto& h) { h.onEngineEvent14020(4, 3, 2, 1); }},
      {"e14029", kEvent14029, [](auto& h) { h.onEngineEvent14029(5, 6, 7, 8); }},
      {"e1007", kEvent1007, [](auto& h) { h.onEngineEvent1007(1, 2, 3); }, false},
      {"e14043", kEvent14043, [](auto& h) { h.onEngineEvent14043(43, 44); }},
      {"lost", kEventConnectionLost, [](auto& h) { h.onConnectionLost(); }},
      {"streamMessage", kEventDataStreamMessage,
       [](auto& h) { h.onDataStreamMessage(12, 3, "a\0b", 3, 0x1122334455667788ull); }},
      {"streamReport", kEventDataStreamReport,
       [](auto& h) { h.onDataStreamReport(12, 3, 4, 5, 6); }},
      {"requestToken", kEventRequestToken, [](auto& h) { h.onRequestToken(); }},
      {"willExpire", kEventTokenWillExpire, [](auto& h) { h.onTokenPrivilegeWillExpire("tok"); }},
      {"e14014", kEvent14014, [](auto& h) { h.onEngineEvent14014(14); }},
      {"e14042", kEvent14042, [](auto& h) { h.onEngineEvent14042(1, 0); }},
      {"e14040", kEvent14040, [](auto& h) { h.onEngineEvent14040(1, 2, 3, 4); }},
      {"e14016", kEvent14016, [](auto& h) { h.onEngineEvent14016(16); }},
      {"inspect", kEventContentInspect, [](auto& h) { h.onContentInspectResult(2); }},
      {"e14062", kEvent14062, [](auto& h) { h.onEngineEvent14062(3, "why", 4, 5, 6); }},
      {"roleChanged", kEventClientRoleChanged,
       [](auto& h) { h.onClientRoleChanged(2, 1, ClientRoleOptions{2}); }},
      {"roleFailed", kEventClientRoleChangeFailed,
       [](auto& h) { h.onClientRoleChangeFailed(3, 2); }},
      {"e14017", kEvent14017, [](auto& h) { h.onEngineEvent14017(1, 2, true); }},
      {"e14032", kEvent14032, [](auto& h) { h.onEngineEvent14032(32); }},
      {"relay", kEventMediaRelayState, [](auto& h) { h.onChannelMediaRelayStateChanged(2, 0); }},
      {"e14022", kEvent14022, [](auto& h) { h.onEngineEvent14022(true); }},
      {"e14023", kEvent14023, [](auto& h) { h.onEngineEvent14023(23, true); }},
      {"e14024A", kEvent14024, [](auto& h) { h.onEngineEvent14024A(1, 2, 3, 4); }},
      {"e14024B", kEvent14024, [](auto& h) { h.onEngineEvent14024B(5, 6, 7, 8); }},
      {"state", kEventConnectionState,
       [](auto& h) { h.onConnectionStateChanged(kConnectionStateReconnecting, 16); }},
      {"e14060", kEvent14060, [](auto& h) { h.onEngineEvent14060(1, 2, "sixty"); }},
      {"e14061", kEvent14061,
       [](auto& h) {
         // 65535 is the largest 16-bit value, and the six numbers all differ, so a swapped pair or
         // field shows.
         h.onEngineEvent14061({1, 2, 3}, {65535, 5, 6});
       }},
      {"network", kEventNetworkType, [](auto& h) { h.onNetworkTypeChanged(2); }},
      {"encryption", kEventEncryptionError, [](auto& h) { h.onEncryptionError(1); }},
      {"localUser", kEventLocalUserRegistered,
       [](auto& h) { h.onLocalUserRegistered(4000000000u, "bob"); }},
      {"e14035", kEvent14035, [](auto& h) { h.onEngineEvent14035(35, "x"); }},
      {"e14068", kEvent14068, [](auto& h) { h.onEngineEvent14068(68); }},
  };
}

// A dispatcher with a recorder and a raw capture registered.
struct Path {
  // The recorder and the capture are declared before the dispatcher, so they are destroyed after
  // it and its pointers to them stay valid for its whole life.
  RecordingEngineHandler recorder;
  CapturingDispatcher capture;
  // The false flag asks for unpacked notifications: this leg runs through the receivers and ends
  // in recorder.calls.
  EventHandlerInternal dispatcher{&recorder, false};
  // The true flag on a real dispatcher type asks for the packed form, so one notification can be
  // checked both as bytes and as a delivered call.
  Path() { dispatcher.registerEventHandler(&capture, true); }
};

TEST(EngineEventDispatch, EveryEventArrivesAsTheNotificationThatProducedIt) {
  for (const EventCase& c : allEvents()) {
    SCOPED_TRACE(c.name);
    // A new Path for each row keeps raw[0] and recorder.calls limited to that row.
    Path path;
    c.produce(path.dispatcher);
    RecordingEngineHandler direct;
    c.produce(direct);

    // Stops before raw[0] is read if nothing was sent, and also rules out a notification that is
    // split into two events.
    ASSERT_EQ(1u, path.capture.raw.size());
    EXPECT_EQ(c.id, path.capture.raw[0].id);
    if (c.received) {
      // Compares the whole call lists, so an extra call fails, and so does the wrong notification
      // for a shared id, such as a join delivered as a rejoin.
      EXPECT_EQ(direct.calls, path.recorder.calls);
    } else {
      EXPECT_TRUE(path.recorder.calls.empty());  // no receiver: internal handlers only
    }
  }
}

TEST(EngineEventDispatch, PayloadIsTheLengthPrefixedLittleEndianBody) {
  Path path;
  path.dispatcher.onUserJoined(0x01020304, 7);
  ASSERT_EQ(1u, path.capture.raw.size());
  // The first two bytes are the length and count themselves: 2 + 4 + 4 = 10. Then 0x01020304
  // follows lowest byte first as 4, 3, 2, 1, and 7 as 7, 0, 0, 0.
  EXPECT_EQ(path.capture.raw[0].payload, (Bytes{10, 0, 4, 3, 2, 1, 7, 0, 0, 0}));

  path.dispatcher.onConnectionLost();
  // An event without fields carries no length prefix either. The index is 1 because the
  // user-joined event is still at 0.
  EXPECT_TRUE(path.capture.raw[1].payload.empty());
  EXPECT_EQ("onConnectionLost()", path.recorder.last());
}

TEST(EngineEventDispatch, MembersThatDoNotTravelArriveAsZero) {
  Path path;
  // The uncarried members get nonzero values on the sending side, while the expected list is built
  // from the forms where they keep their defaults. A member that did travel would make the texts
  // differ.
  RtcStats stats = callStats();
  stats.rxVideoBytes = 99;
  stats.firstAudioPacketDuration = 98;
  stats.firstVideoPacketDuration = 97;
  path.dispatcher.onCallStatistics(stats);
  path.dispatcher.onEngineEvent14003(4, info14003(true));
  path.dispatcher.onEngineEvent14004(info14004(true));

  RecordingEngineHandler expected;
  expected.onCallStatistics(callStats());
  expected.onEngineEvent14003(4, info14003(false));
  expected.onEngineEvent14004(info14004(false));
  // One comparison covers the three calls, their order and the absence of a further call.
  EXPECT_EQ(expected.calls, path.recorder.calls);
}

// Codes 5 and 1001 reach the handler as 4 and 3, the next four rows arrive unchanged, and the last
// three do not arrive at all.
TEST(EngineEventDispatch, ErrorCodesAreTranslatedOrDropped) {
  struct Row {
    int code;
    const char* seen;  // null: no event
  };
  const Row rows[] = {
      {5, "onError(4,m)"},
      {1001, "onError(3,m)"},
      {1052, "onError(1052,m)"},
      {110, "onError(110,m)"},
      {1011, "onError(1011,m)"},
      {122, "onError(122,m)"},
      {2, nullptr},
      {104, nullptr},
      {0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    Path path;
    path.dispatcher.onError(row.code, "m");
    if (row.seen == nullptr) {
      EXPECT_TRUE(path.recorder.calls.empty());
      // A dropped code is stopped before an event is dispatched, so the raw capture sees nothing
      // either. Filtering in the receiver alone would fail here.
      EXPECT_TRUE(path.capture.raw.empty());
    } else {
      EXPECT_EQ(path.recorder.calls, std::vector<std::string>{row.seen});
    }
  }
  Path path;
  path.dispatcher.onError(101, nullptr);  // absent message travels as empty
  EXPECT_EQ("onError(101,)", path.recorder.last());
}

// A length up to 0x7fff fits in two bytes, 0x8000 is the first that needs a third, and 0x12345
// does not even fit in 16 bits. The high bit of the second length byte marks the longer form. The
// token holds no zero byte, so c_str() passes its full length.
TEST(EngineEventDispatch, TextsOfThreeByteLengthTravelIntact) {
  Path path;
  for (size_t size : {size_t{0x7fff}, size_t{0x8000}, size_t{0x12345}}) {
    const std::string token(size, 't');
    path.dispatcher.onTokenPrivilegeWillExpire(token.c_str());
    EXPECT_EQ("onTokenPrivilegeWillExpire(" + token + ")", path.recorder.last());
  }
  // The whole message passes 0x7fff: its own prefix takes three bytes.
  EXPECT_EQ(0x80, path.capture.raw[1].payload[1] & 0x80);
}

TEST(EngineEventDispatch, TruncatedPayloadDeliversWhatItHoldsAndZerosForTheRest) {
  Path path;
  path.dispatcher.onQosUpdated(5, 6, 7);
  const Bytes full = path.capture.raw[0].payload;
  // Prefix, the first field and half of the second.
  const Bytes cut(full.begin(), full.begin() + 2 + 4 + 2);
  // From here on the receiver is called without a dispatcher, so it can be fed payloads the writer
  // would not produce.
  RecordingEngineHandler h;
  ASSERT_TRUE(receiveEngineEvent(kEventQosUpdated, h, cut));
  // The two bytes left of the second field are 6 and 0, lowest byte first. A receiver that used
  // half a field would report 6; it must report 0.
  EXPECT_EQ("onQosUpdated(5,0,0)", h.last());

  // Bytes after the body the prefix names are not read.
  Bytes padded = full;
  padded.insert(padded.end(), {1, 2, 3, 4});
  ASSERT_TRUE(receiveEngineEvent(kEventQosUpdated, h, padded));
  EXPECT_EQ("onQosUpdated(5,6,7)", h.last());

  // An empty payload delivers every field zero; for the shared ids the
  // second notification.
  ASSERT_TRUE(receiveEngineEvent(kEventJoinChannel, h, {}));
  EXPECT_EQ("onRejoinChannelSuccess(,0,0)", h.last());
  ASSERT_TRUE(receiveEngineEvent(kEvent14024, h, {}));
  EXPECT_EQ("onEngineEvent14024B(0,0,0,0)", h.last());
  ASSERT_TRUE(receiveEngineEvent(kEventAudioVolume, h, {}));
  EXPECT_EQ("onAudioVolumeIndication(0,0,null)", h.last());
}

TEST(EngineEventDispatch, EveryStrictPrefixIsReadWithinItsBytes) {
  for (const EventCase& c : allEvents()) {
    // Rows without a receiver deliver nothing, so the count of one below could not hold for them.
    if (!c.received) continue;
    SCOPED_TRACE(c.name);
    Path path;
    c.produce(path.dispatcher);
    const Bytes full = path.capture.raw.at(0).payload;
    // Starts with no bytes at all and ends one byte short of the full message. A row with an empty
    // payload, like the connection-lost one, runs this loop zero times.
    for (size_t n = 0; n < full.size(); ++n) {
      // An exact-size copy, so that any read past the end is a sanitizer error.
      const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      RecordingEngineHandler h;
      ASSERT_TRUE(receiveEngineEvent(c.id, h, prefix));
      // A cut message is neither dropped nor delivered twice: the notification still goes out
      // once, with zeros or empty values for what could not be read.
      EXPECT_EQ(1u, h.calls.size());
    }
  }
}

TEST(EngineEventDispatch, OversizedCountsAndLengthsAreRefused) {
  RecordingEngineHandler h;
  // Volume: mix volume, then a speaker count far beyond the bytes present.
  const Bytes speakers = {12, 0, 9, 0, 0, 0, 0xff, 0x7f, 1, 2};
  // The bytes 0xff, 0x7f mean 0x7fff, or 32767 speakers, with two bytes left. The list is refused
  // as a whole, giving count 0 and a null pointer, but the mix volume 9 read before it stands. The
  // prefix says 12 while 10 bytes are present, so the actual size has to be the limit.
  ASSERT_TRUE(receiveEngineEvent(kEventAudioVolume, h, speakers));
  EXPECT_EQ("onAudioVolumeIndication(0,9,null)", h.last());
  // A token whose length says 0x7fff with four bytes present.
  const Bytes token = {8, 0, 0xff, 0x7f, 'a', 'b', 'c', 'd'};
  // The message prefix is right, 2 + 2 + 4 = 8, but the text length inside it is not. The token
  // comes out empty, not as the four letters present.
  ASSERT_TRUE(receiveEngineEvent(kEventTokenWillExpire, h, token));
  EXPECT_EQ("onTokenPrivilegeWillExpire()", h.last());
  // A prefix that names a length below its own size.
  const Bytes selfShort = {1, 0, 7, 0, 0, 0};
  // The prefix itself takes two bytes, so a total of 1 leaves no body. The 7 that follows is not
  // read and the quality is 0.
  ASSERT_TRUE(receiveEngineEvent(kEventLastmileQuality, h, selfShort));
  EXPECT_EQ("onLastmileQuality(0)", h.last());
}

TEST(EngineEventDispatch, SeededRandomPayloadsNeverReadOutOfBounds) {
  // This generator gives the same sequence for the same seed on every platform, so a failing round
  // comes back on the next run.
  std::mt19937 random(20240613);
  std::vector<int> ids;
  // Shared ids enter the list twice and so are drawn more often. Ids without a receiver are
  // included too.
  for (const EventCase& c : allEvents()) ids.push_back(c.id);
  ids.push_back(kEvent14055);
  for (int round = 0; round < 3000; ++round) {
    const int id = ids[random() % ids.size()];
    // Sizes run from 0 to 47, so the length fits in the first prefix byte and the second can be 0.
    Bytes bytes(random() % 48);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    if (bytes.size() >= 2 && (round % 2) == 0) {
      // Half of them with a consistent prefix, so the body is parsed.
      bytes[0] = static_cast<uint8_t>(bytes.size());
      bytes[1] = 0;
    }
    RecordingEngineHandler h;
    // The result is ignored because some ids have no receiver. The check is that the call returns;
    // a read outside the buffer shows when the test runs under a memory sanitizer.
    receiveEngineEvent(id, h, bytes);
  }
}

TEST(EngineEventDispatch, Event14055HasAReceiverButNoProducer) {
  Path path;
  path.dispatcher.onEngineEvent14055("x", true, 1);  // the default: nothing is sent
  EXPECT_TRUE(path.capture.raw.empty());
  // With no producer the message is packed by hand. The fields must be written in the order the
  // receiver reads them: text, one byte, four bytes.
  EventPayloadWriter w;
  w.text("fifty-five");
  w.u8(1);
  w.u32(55);
  RecordingEngineHandler h;
  ASSERT_TRUE(receiveEngineEvent(kEvent14055, h, w.finish()));
  EXPECT_EQ("onEngineEvent14055(fifty-five,1,55)", h.last());
}

// The values 77, 8 and 9 are those of the e14021 row. The last four bytes lie inside the length
// the message states, unlike the padding in the truncation test, and still must not affect what is
// delivered.
TEST(EngineEventDispatch, Event14021IgnoresItsTrailingField) {
  EventPayloadWriter w;
  w.u32(77);
  w.u8(8);
  w.u8(9);
  w.u32(0xDEADBEEF);
  RecordingEngineHandler h;
  ASSERT_TRUE(receiveEngineEvent(kEvent14021, h, w.finish()));
  EXPECT_EQ("onEngineEvent14021(77,8,9)", h.last());
}

// ---- the registry ---------------------------------------------------------------------

TEST(EventHandlerRegistry, WithoutHandlersNothingIsDispatched) {
  // A null handler given to the constructor is not registered, so the registry starts empty and
  // dispatchEvent returns false.
  EventHandlerInternal dispatcher(nullptr, false);
  EXPECT_STREQ("event_handler_internal", dispatcher.eventHandlerTypeName());
  EXPECT_FALSE(dispatcher.dispatchEvent(kEventUserJoined, {}));
  dispatcher.onUserJoined(1, 2);  // reaches nobody
  EXPECT_EQ(0, dispatcher.queryStatus());
}

TEST(EventHandlerRegistry, HandlersReceiveInRegistrationOrderOncePerRegistration) {
  std::vector<std::string> order;
  // Named writes its name to a list shared by both objects, which shows the order across handlers;
  // separate call lists could not.
  struct Named : RecordingEngineHandler {
    std::vector<std::string>* order;
    std::string name;
    void onUserJoined(uid_t, int) override { order->push_back(name); }
  };
  Named a, b;
  // The order member is a bare pointer without an initial value, so it must be set before the
  // first dispatch.
  a.order = b.order = &order;
  a.name = "a";
  b.name = "b";
  EventHandlerInternal dispatcher(&a, false);
  EXPECT_TRUE(dispatcher.registerEventHandler(&b, false));
  // A second registration of the same object is accepted as an entry of its own, so the registry
  // now reads a, b, a.
  EXPECT_TRUE(dispatcher.registerEventHandler(&a, false));
  EXPECT_TRUE(dispatcher.dispatchEvent(kEventUserJoined, {}));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));

  // Unregistering removes the first registration only.
  order.clear();
  // The registry goes from a, b, a to b, a. Removing the last entry would leave a, b, and removing
  // both would leave b.
  EXPECT_TRUE(dispatcher.unregisterEventHandler(&a));
  dispatcher.onUserJoined(1, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
  RecordingEngineHandler stranger;
  EXPECT_FALSE(dispatcher.unregisterEventHandler(&stranger));
  EXPECT_EQ(2u, dispatcher.registryCountForTest());
}

// The four handlers cover the combinations: raw is a real dispatcher with the flag, unpacked is
// one without it, and the other two have the flag but are no dispatchers.
TEST(EventHandlerRegistry, RawForwardingNeedsBothTheFlagAndARealDispatcher) {
  CapturingDispatcher raw, unpacked;
  Impostor impostor;
  RecordingEngineHandler plainWithFlag;
  EventHandlerInternal dispatcher(&raw, true);
  dispatcher.registerEventHandler(&unpacked, false);
  dispatcher.registerEventHandler(&impostor, true);
  dispatcher.registerEventHandler(&plainWithFlag, true);

  dispatcher.onUserJoined(31, 32);
  ASSERT_EQ(1u, raw.raw.size());
  EXPECT_EQ(kEventUserJoined, raw.raw[0].id);
  // A handler that gets the packed form does not get the typed call as well, so no event reaches
  // it twice.
  EXPECT_TRUE(raw.typed.empty());
  EXPECT_TRUE(unpacked.raw.empty());
  EXPECT_EQ(unpacked.typed, std::vector<std::string>{"onUserJoined(31,32)"});
  EXPECT_EQ("onUserJoined(31,32)", impostor.last());
  EXPECT_EQ("onUserJoined(31,32)", plainWithFlag.last());

  // Events without a receiver reach the raw dispatcher only.
  dispatcher.onEngineEvent14064(5);
  dispatcher.onEngineEvent1005(0, 0, 0);
  dispatcher.onEngineEvent1007(0, 0, 0);
  // One user-joined event plus the three just sent make 4. The impostor and the plain handler stay
  // at one call, because those three ids have nothing that unpacks them.
  EXPECT_EQ(4u, raw.raw.size());
  EXPECT_EQ(1u, impostor.calls.size());
  EXPECT_EQ(1u, plainWithFlag.calls.size());
}

TEST(EventHandlerRegistry, HandlersMayChangeTheRegistryDuringDispatch) {
  RecordingEngineHandler late, removed;
  // The changer needs the dispatcher, and the dispatcher takes the changer at construction. The
  // pointer breaks this circle: the action captures it by reference, and it is set before the
  // first event.
  EventHandlerInternal* dispatcherPtr = nullptr;
  struct Changer : RecordingEngineHandler {
    std::function<void()> action;
    void onUserJoined(uid_t, int) override { action(); }
  } changer;
  changer.action = [&] {
    dispatcherPtr->unregisterEventHandler(&removed);
    dispatcherPtr->registerEventHandler(&late, false);
  };
  // The changer is registered first, so its action runs while the removed handler is still waiting
  // for its turn.
  EventHandlerInternal dispatcher(&changer, false);
  dispatcherPtr = &dispatcher;
  dispatcher.registerEventHandler(&removed, false);

  dispatcher.onUserJoined(1, 1);
  EXPECT_TRUE(removed.calls.empty());  // unregistered before its turn
  EXPECT_TRUE(late.calls.empty());     // registered after the event began
  // A second event shows that the late handler was really added. The changer does not override
  // this notification, so the registry is not changed again.
  dispatcher.onNetworkTypeChanged(3);
  EXPECT_EQ("onNetworkTypeChanged(3)", late.last());
}

TEST(EventHandlerRegistry, DispatcherSurvivesBeingDestroyedByAHandler) {
  auto dispatcher = std::make_unique<EventHandlerInternal>(nullptr, false);
  struct Killer : RecordingEngineHandler {
    std::unique_ptr<EventHandlerInternal>* owner;
    // Destroys the dispatcher while its own onUserJoined is still on the stack. Once a handler
    // returns, the dispatch has to find out whether its object still exists before it touches a
    // member.
    void onUserJoined(uid_t, int) override { owner->reset(); }
  } killer;
  killer.owner = &dispatcher;
  RecordingEngineHandler after;
  dispatcher->registerEventHandler(&killer, false);
  // This handler stands behind the killer, so a dispatch that carried on after the destruction
  // would reach it.
  dispatcher->registerEventHandler(&after, false);
  dispatcher->onUserJoined(1, 1);
  EXPECT_EQ(nullptr, dispatcher);
  EXPECT_TRUE(after.calls.empty());
}

}  // namespace
}  // namespace zorva::rtc
