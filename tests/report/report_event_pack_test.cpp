// Packing engine events into report bodies by field name.
#include "report/report_event_pack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commons/proto/vosdk.pb-c.h"
#include "fakes/report_capture.h"
#include "report/report_envelope.h"

namespace zorva::report {
namespace {

// An event whose name and fields the test chooses, as the call layer's
// events visit theirs.
class PackTestEvent final : public rtc::IEvent {
 public:
  // The name is kept as a bare pointer, so its text must outlive the event; the tests here pass
  // literals, or nullptr for the unnamed case. The id and the name are independent, which lets a
  // test pair any id with any message name.
  PackTestEvent(int32_t id, const char* name, std::function<void(rtc::IEventFieldVisitor&)> fields)
      : id_(id), name_(name), fields_(std::move(fields)) {}
  int32_t eventId() const override { return id_; }
  const char* eventName() const override { return name_; }
  void visitFields(rtc::IEventFieldVisitor& v) const override { fields_(v); }

 private:
  int32_t id_;
  const char* name_;
  std::function<void(rtc::IEventFieldVisitor&)> fields_;
};

// The message the body's envelope carries, unpacked with protobuf-c; the
// envelope id in `id`.
template <class T>
T* packTestUnpack(const std::string& body, const ProtobufCMessageDescriptor& type, int32_t& id) {
  // A function that returns a pointer cannot use ASSERT, so a bad envelope records a failure and
  // yields nullptr, which callers check before reading fields. `type` must be the descriptor of T,
  // as the cast is unchecked. The caller frees the result with protobuf_c_message_free_unpacked.
  const auto env = unpackEnvelope(body);
  EXPECT_TRUE(env.has_value());
  if (!env) return nullptr;
  id = env->id;
  return reinterpret_cast<T*>(protobuf_c_message_unpack(
      &type, nullptr, env->msg.size(), reinterpret_cast<const uint8_t*>(env->msg.data())));
}

TEST(ReportEvent, PacksAudioDiagStateByFieldName) {
  PackTestEvent event(10118, "AudioDiagState", [](rtc::IEventFieldVisitor& v) {
    v.onInt("id", 10118);  // no such field: left out
    v.onText("sid", "session-1");
    v.onText("cname", "room");
    v.onText("ip", "");
    v.onUint("vid", 77);  // not in this message
    v.onInt("cid", 4242);
    // The largest 32-bit value has to come back as 4294967295, not as -1.
    v.onUint("uid", 0xFFFFFFFFu);
    // This value needs more than 32 bits, so a cut on the way to the message would show in the
    // check of `lts`.
    v.onInt("lts", 1765000000123);
    v.onInt("elapse", 87);
    v.onInt("peer", 9);
    v.onInt("DIAGTYPE", 1);  // case ignored
    v.onInt("state", -3);
    v.onInt("category", 4);
    v.onInt("reason", 5);
    v.onText("description", "mic muted");
    v.onInt("interval", 2000);
    // The two calls of the wrong kind come after the right ones on purpose: `cid` must still read
    // 4242 and `description` "mic muted", so a skipped value neither overwrites nor clears what an
    // earlier call wrote.
    v.onText("cid", "text for a number: skipped");
    v.onInt("description", 1);  // a number for a text: skipped
  });
  // The old text must not survive into the packed body, or the envelope could not be read back as
  // expected.
  std::string body = "stale";
  ASSERT_TRUE(packEvent(event, body));
  int32_t id = 0;
  auto* m = packTestUnpack<Zorva__Pb__Vosdk__AudioDiagState>(
      body, zorva__pb__vosdk__audio_diag_state__descriptor, id);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(id, 10118);
  EXPECT_STREQ(m->sid, "session-1");
  EXPECT_STREQ(m->cname, "room");
  EXPECT_EQ(m->cid, 4242);
  EXPECT_EQ(m->uid, 0xFFFFFFFF);
  EXPECT_EQ(m->lts, 1765000000123);
  EXPECT_EQ(m->elapse, 87);
  EXPECT_EQ(m->peer, 0) << "the peer goes only into the messages whose row names it";
  EXPECT_EQ(m->diagtype, 1);
  EXPECT_EQ(m->state, -3);
  EXPECT_EQ(m->category, 4);
  EXPECT_EQ(m->reason, 5);
  EXPECT_STREQ(m->description, "mic muted");
  EXPECT_EQ(m->interval, 2000);
  protobuf_c_message_free_unpacked(&m->base, nullptr);
}

TEST(ReportEvent, PacksTextListsAndBooleans) {
  PackTestEvent event(127, "Vocs", [](rtc::IEventFieldVisitor& v) {
    v.onTextList("serverIpList", {"203.0.113.7", "203.0.113.8"});
    v.onInt("success", 2);                    // any non-zero is true
    // The explicit length of 3 keeps the NUL inside the string. A C string ends at its first NUL,
    // so writing this one would send a shortened "a" instead of the real text.
    v.onText("sid", std::string("a\0b", 3));  // a NUL: refused, left out
    v.onTextList("sid", {"a list for a single field: skipped"});
  });
  std::string body;
  ASSERT_TRUE(packEvent(event, body));
  int32_t id = 0;
  auto* m = packTestUnpack<Zorva__Pb__Vosdk__Vocs>(body, zorva__pb__vosdk__vocs__descriptor, id);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(id, 127);
  ASSERT_EQ(m->n_serveriplist, 2u);
  EXPECT_STREQ(m->serveriplist[1], "203.0.113.8");
  EXPECT_EQ(m->success, 1);
  // A text field missing from the body unpacks as an empty string, so this covers both refused
  // calls: neither "a" nor the list element was written.
  EXPECT_STREQ(m->sid, "");
  protobuf_c_message_free_unpacked(&m->base, nullptr);
}

TEST(ReportEvent, RefusesEventsWithoutAMessageOfTheirName) {
  // Message names must match exactly, unlike field names: "audiodiagstate" is refused although
  // only its case differs from a real message.
  for (const char* name : {"NoSuchEvent", "audiodiagstate", "", "Message"}) {
    PackTestEvent event(1, name, [](rtc::IEventFieldVisitor& v) { v.onInt("cid", 1); });
    std::string body = "stale";
    EXPECT_FALSE(packEvent(event, body)) << name;
    // A refused event also empties the body, so the caller cannot send the text of an earlier
    // event by mistake.
    EXPECT_EQ(body, "") << name;
  }
  // An event may return a null name; it has to be refused before the name is used for a lookup.
  PackTestEvent unnamed(1, nullptr, [](rtc::IEventFieldVisitor&) {});
  std::string body;
  EXPECT_FALSE(packEvent(unnamed, body));
  // Every engine message is reachable by its own name.
  for (const char* name : {"AudioDiagState", "Vocs", "DeviceStateChange", "IpstackResult"}) {
    const ProtobufCMessageDescriptor* d = engineReportMessage(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_STREQ(d->short_name, name);
  }
}

// Reporters hold the report service as an `IReportSink`; the double takes
// its place and keeps what would have been sent, events unwrapped.
class PackTestPayload final : public IPayloadEvent {
 public:
  int32_t eventId() const override { return 10029; }
  uint32_t vendorId() const override { return 77; }
  std::string pack() const override { return "payload-bytes"; }
};

TEST(ReportEvent, TheSinkDoubleKeepsWhatTheServiceWouldSend) {
  fakes::ReportSinkCapture capture;
  IReportSink& sink = capture;
  PackTestEvent diag(10118, "AudioDiagState", [](rtc::IEventFieldVisitor& v) {
    v.onText("sid", "session-1");
    v.onInt("state", -3);
  });
  PackTestEvent unknown(1, "NoSuchEvent", [](rtc::IEventFieldVisitor& v) { v.onInt("cid", 1); });
  EXPECT_EQ(0, sink.reportEvent(&diag));
  EXPECT_EQ(-1, sink.reportEvent(&unknown));
  EXPECT_EQ(-1, sink.reportEvent(nullptr));
  // Only the accepted event is kept: the unknown name and the null pointer were answered with -1
  // and left no record.
  ASSERT_EQ(1u, capture.events.size());
  EXPECT_EQ(10118, capture.events[0].eventId);
  EXPECT_EQ(10118, capture.events[0].envelope.id);
  auto* m = reinterpret_cast<Zorva__Pb__Vosdk__AudioDiagState*>(protobuf_c_message_unpack(
      &zorva__pb__vosdk__audio_diag_state__descriptor, nullptr, capture.events[0].envelope.msg.size(),
      reinterpret_cast<const uint8_t*>(capture.events[0].envelope.msg.data())));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->sid, "session-1");
  EXPECT_EQ(m->state, -3);
  protobuf_c_message_free_unpacked(&m->base, nullptr);

  std::vector<CounterItem> counters(2);
  counters[1].counterId = 5;
  const std::vector<CounterItem> none;
  // From here an accepted call returns -2, while a refused one still returns -1. That difference
  // shows which calls got past the argument checks: null and an empty list are turned away and not
  // recorded.
  capture.result = -2;  // the service's answer is passed on
  EXPECT_EQ(-2, sink.reportCounters(&counters));
  EXPECT_EQ(-1, sink.reportCounters(&none));
  EXPECT_EQ(-1, sink.reportCounters(nullptr));
  ASSERT_EQ(1u, capture.counters.size());
  // The first index is the recorded call and the second the item in its list, so this reads the
  // item whose id was set to 5 above.
  EXPECT_EQ(5, capture.counters[0][1].counterId);

  PackTestPayload payload;
  EXPECT_EQ(-2, sink.reportEventWithPayload(&payload));
  EXPECT_EQ(-1, sink.reportEventWithPayload(nullptr));
  ASSERT_EQ(1u, capture.payloads.size());
  // The double stores the vendor id and the packed bytes of the payload event, so both can be
  // checked separately from the returned result.
  EXPECT_EQ(77u, capture.payloads[0].vendorId);
  EXPECT_EQ("payload-bytes", capture.payloads[0].payload);
}

}  // namespace
}  // namespace zorva::report
