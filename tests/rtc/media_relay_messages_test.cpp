// The relay's JSON messages: what each outgoing one carries, in order and
// with its types, the masked log copy, and what the three readers make of
// complete, partial and malformed bodies.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rtc/media_relay/media_relay_messages.h"

namespace zorva::relay_tests {
namespace {

using namespace zorva::rtc;  // NOLINT: test file

// Checks the relay's JSON from both sides. For outgoing messages the tests fill a RelayMsgRig,
// build the text, parse it back through JsonDoc and compare keys, order and types with a list of
// KeyShape entries. For incoming ones they pass literal bodies to the readers and look at the
// filled structs. The request id counter is shared between builds, so tests that watch it compare
// differences and not fixed numbers. These kinds are the types the comparison tells apart.
enum class JsonKind { kString, kNumber, kBool, kObject, kArray };

// One expected key. Its place in the list is part of the expectation, since the keys are compared
// in order.
struct KeyShape {
  const char* key;
  JsonKind kind;
};

// The object kind is the fallback for whatever the four tests above it do not match. True and
// false both count as kBool.
JsonKind kindOf(const cJSON* item) {
  if (cJSON_IsString(item)) return JsonKind::kString;
  if (cJSON_IsNumber(item)) return JsonKind::kNumber;
  if (cJSON_IsBool(item)) return JsonKind::kBool;
  if (cJSON_IsArray(item)) return JsonKind::kArray;
  return JsonKind::kObject;
}

// Keys of `o`, in order, against the expected shape.
void expectShape(const cJSON* o, const std::vector<KeyShape>& shape) {
  // Stops on text that did not parse or on a key that is absent, both of which arrive here as
  // null. Only this function ends; the calling test goes on.
  ASSERT_NE(nullptr, o);
  size_t i = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, o) {
    // Must be fatal, because the next lines index shape with i and a surplus key would read past
    // its end.
    ASSERT_LT(i, shape.size()) << "extra key " << item->string;
    EXPECT_STREQ(shape[i].key, item->string) << "at " << i;
    EXPECT_EQ(shape[i].kind, kindOf(item)) << item->string;
    ++i;
  }
  // The loop finds surplus keys but not missing trailing ones: 12 keys against a shape of 13 pass
  // every step and fail only here.
  EXPECT_EQ(shape.size(), i);
}

// values holds pointers to info and dests in the same object, so the rig must outlive each build
// and must not be copied. A change to dests after construction shows in the next message.
struct RelayMsgRig {
  RelayMsgRig() {
    info.channelName = "src";
    info.appId = "app-0123456789";
    info.sessionId = "sid-1";
    info.uid = 77;
    // The second field takes the three forms that matter for the announced uid: empty, a real
    // number and "0". The last token is short on purpose, for the masking test.
    dests["a"] = RelayDestination{"a", "", "token-a-secret", 0};
    dests["b"] = RelayDestination{"b", "5", "token-b-secret", 0};
    dests["c"] = RelayDestination{"c", "0", "tc", 0};
    values.info = &info;
    values.sourceName = "src";
    values.sourceUid = "77";
    values.sourceToken = "source-token-secret";
    values.destinations = &dests;
    values.channelRelayId = 3;
    values.tickMs = 123456;
  }
  RelayConnectionInfo info;
  RelayDestinationMap dests;
  RelayMessageValues values;
};

// Owns the parsed tree. Items returned by get belong to it and are valid only while the document
// lives. Malformed text leaves root null, which both the lookup and the delete accept.
struct JsonDoc {
  explicit JsonDoc(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
  ~JsonDoc() { cJSON_Delete(root); }
  const cJSON* get(const char* key) const { return cJSON_GetObjectItemCaseSensitive(root, key); }
  cJSON* root;
};

// The outer keys are the same for all six relay commands; what differs sits inside clientRequest.
// Pings and allocations do not use this envelope.
const std::vector<KeyShape> kCommandHead = {
    {"appId", JsonKind::kString}, {"cname", JsonKind::kString},    {"uid", JsonKind::kString},
    {"sdkVersion", JsonKind::kString}, {"sid", JsonKind::kString}, {"seq", JsonKind::kNumber},
    {"ts", JsonKind::kNumber},   {"requestId", JsonKind::kNumber}, {"allocate", JsonKind::kBool},
    {"clientRequest", JsonKind::kObject},
};

TEST(MediaRelayMessages, EachOutgoingMessageHasItsKeysInOrderWithTheirTypes) {
  RelayMsgRig rig;
  // The start and the update describe the channels and therefore carry the source, its token and
  // the destination list. The other four commands only name the relay by its id.
  const std::vector<KeyShape> channelRequest = {
      {"command", JsonKind::kString},       {"type", JsonKind::kString},
      {"channelName", JsonKind::kString},   {"uid", JsonKind::kString},
      {"token", JsonKind::kString},         {"robotUid", JsonKind::kString},
      {"serviceType", JsonKind::kString},   {"version", JsonKind::kString},
      {"channelRelayId", JsonKind::kNumber}, {"hasVideo", JsonKind::kBool},
      {"width", JsonKind::kNumber},         {"height", JsonKind::kNumber},
      {"destChannelInfos", JsonKind::kArray},
  };
  const std::vector<KeyShape> plainRequest = {
      {"command", JsonKind::kString},
      {"serviceType", JsonKind::kString},
      {"version", JsonKind::kString},
      {"channelRelayId", JsonKind::kNumber},
  };
  struct Case {
    const char* name;
    bool channels;
  };
  for (const Case& c : {Case{"StartMediaRelay", true}, Case{"UpdateMediaRelay", true},
                        Case{"ReconnectMediaRelay", false}, Case{"PauseMediaRelay", false},
                        Case{"ResumeMediaRelay", false}, Case{"StopMediaRelay", false}}) {
    SCOPED_TRACE(c.name);
    const RelayMessageText m = buildRelayMessage(c.name, rig.values, false);
    JsonDoc doc(m.text);
    expectShape(doc.root, kCommandHead);
    expectShape(doc.get("clientRequest"), c.channels ? channelRequest : plainRequest);
    const cJSON* request = doc.get("clientRequest");
    EXPECT_STREQ(c.name, cJSON_GetObjectItem(request, "command")->valuestring);
    EXPECT_STREQ("tele_channel", cJSON_GetObjectItem(request, "serviceType")->valuestring);
    EXPECT_EQ(3, cJSON_GetObjectItem(request, "channelRelayId")->valueint);
    // True for the start alone, so an update or a reconnect never asks for a new allocation.
    EXPECT_EQ(std::string(c.name) == "StartMediaRelay", cJSON_IsTrue(doc.get("allocate")));
    // cJSON keeps numbers as doubles, which hold every 32-bit id exactly, so comparing for
    // equality is sound.
    EXPECT_EQ(static_cast<double>(m.requestId), doc.get("requestId")->valuedouble);
    EXPECT_STREQ("2.2.2", doc.get("sdkVersion")->valuestring);
    EXPECT_STREQ("77", doc.get("uid")->valuestring);
    EXPECT_EQ(123456, doc.get("ts")->valuedouble);
    // The last argument was false, so no log copy is made.
    EXPECT_TRUE(m.masked.empty());
  }

  // A ping is flat, with the command beside the other keys and no clientRequest. It gets no log
  // copy even though one is asked for here.
  const RelayMessageText ping = buildRelayMessage("ping", rig.values, true);
  JsonDoc pingDoc(ping.text);
  expectShape(pingDoc.root, {{"appId", JsonKind::kString},
                             {"cname", JsonKind::kString},
                             {"uid", JsonKind::kString},
                             {"command", JsonKind::kString},
                             {"sid", JsonKind::kString},
                             {"ts", JsonKind::kNumber},
                             {"requestId", JsonKind::kNumber}});
  EXPECT_TRUE(ping.masked.empty());
}

TEST(MediaRelayMessages, DestinationsAreListedByNameAndUidZeroAnnouncesTheLocalUid) {
  RelayMsgRig rig;
  JsonDoc doc(buildRelayMessage("StartMediaRelay", rig.values, false).text);
  const cJSON* list = cJSON_GetObjectItem(doc.get("clientRequest"), "destChannelInfos");
  ASSERT_EQ(3, cJSON_GetArraySize(list));
  // Destination a has an empty uid and c has "0", and both announce the local 77; b keeps its own
  // 5. The order is that of the map's keys.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "77"}, {"b", "5"}, {"c", "77"}};
  for (int i = 0; i < 3; ++i) {
    const cJSON* d = cJSON_GetArrayItem(list, i);
    expectShape(d, {{"channelName", JsonKind::kString},
                    {"robotUid", JsonKind::kString},
                    {"token", JsonKind::kString}});
    EXPECT_EQ(expected[i].first, cJSON_GetObjectItem(d, "channelName")->valuestring);
    EXPECT_EQ(expected[i].second, cJSON_GetObjectItem(d, "robotUid")->valuestring);
  }
}

TEST(MediaRelayMessages, AllocationCarriesNoTokenSeqOrRequestIdAndTakesNoCounter) {
  RelayMsgRig rig;
  for (const char* name : {"convergeAllocateEdge", "allocateEdge"}) {
    SCOPED_TRACE(name);
    // Taking an id is the only way used here to see the counter, and it moves it by one. If the
    // build in between took none, the next value is exactly before + 1; a build that used one
    // would give before + 2.
    const uint32_t before = takeRelayRequestId();
    const RelayMessageText m = buildRelayMessage(name, rig.values, true);
    JsonDoc doc(m.text);
    expectShape(doc.root, {{"command", JsonKind::kString},
                           {"sid", JsonKind::kString},
                           {"appId", JsonKind::kString},
                           {"uid", JsonKind::kString},
                           {"appToken", JsonKind::kString},
                           {"cname", JsonKind::kString},
                           {"ts", JsonKind::kNumber},
                           {"seq", JsonKind::kNumber},
                           {"requestId", JsonKind::kNumber}});
    EXPECT_STREQ(name, doc.get("command")->valuestring);
    // The key must be present although it has no content; leaving it out would fail the shape
    // check above.
    EXPECT_STREQ("", doc.get("appToken")->valuestring);
    EXPECT_EQ(0, doc.get("seq")->valueint);
    EXPECT_EQ(0, doc.get("requestId")->valueint);
    EXPECT_TRUE(m.masked.empty());
    EXPECT_EQ(before + 1, takeRelayRequestId());
  }
  const uint32_t before = takeRelayRequestId();
  // An unknown name gives empty text and uses up no id, so a caller can tell it by the empty text.
  EXPECT_TRUE(buildRelayMessage("FlyMediaRelay", rig.values, true).text.empty());
  EXPECT_EQ(before + 1, takeRelayRequestId());
}

TEST(MediaRelayMessages, TheLogCopyMasksTheAppIdAndEveryToken) {
  RelayMsgRig rig;
  const RelayMessageText m = buildRelayMessage("UpdateMediaRelay", rig.values, true);
  for (const char* secret : {"app-0123456789", "source-token-secret", "token-a-secret",
                             "token-b-secret"}) {
    // Checking the real text as well proves that the secret was there to be masked; otherwise its
    // absence from the copy would show nothing.
    EXPECT_NE(std::string::npos, m.text.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, m.masked.find(secret)) << secret;
  }
  JsonDoc doc(m.masked);
  // A long secret keeps its first and last character around four stars, whatever its length, so
  // "app-0123456789" becomes "a****9".
  EXPECT_STREQ("a****9", doc.get("appId")->valuestring);
  EXPECT_STREQ("s****t", cJSON_GetObjectItem(doc.get("clientRequest"), "token")->valuestring);
  // Short secrets become "****" even when that is longer than they were.
  const cJSON* list = cJSON_GetObjectItem(doc.get("clientRequest"), "destChannelInfos");
  // Index 2 is destination c, whose two-character token "tc" would be given away entirely by its
  // first and last character.
  EXPECT_STREQ("****", cJSON_GetObjectItem(cJSON_GetArrayItem(list, 2), "token")->valuestring);
  // Everything else is the message itself.
  JsonDoc plain(m.text);
  // Equal ids show that both texts come from one build and one counter step, so a log line can be
  // matched to the message sent.
  EXPECT_EQ(doc.get("requestId")->valuedouble, plain.get("requestId")->valuedouble);
  EXPECT_STREQ("tele_channel",
               cJSON_GetObjectItem(doc.get("clientRequest"), "serviceType")->valuestring);
}

TEST(MediaRelayMessages, ReadersTakeWhatIsThereAndDefaultTheRest) {
  RelayServerResponse r;
  ASSERT_TRUE(readRelayServerResponse(
      R"({"command":"serverResponse","appId":"x","seq":4,"cname":"c","code":200,"reason":"ok",)"
      R"("requestId":10007,"serverResponse":{"command":"StartMediaRelay","result":3}})",
      &r));
  EXPECT_EQ("serverResponse", r.command);
  EXPECT_EQ(4, r.seq);
  EXPECT_EQ(200, r.code);
  EXPECT_EQ("ok", r.reason);
  EXPECT_EQ(10007, r.requestId);
  EXPECT_EQ("StartMediaRelay", r.innerCommand);
  EXPECT_EQ(3, r.result);

  RelayServerStatus s;
  ASSERT_TRUE(readRelayServerStatus(
      R"({"code":501,"serverStatus":{"command":"SetDestChannelStatus","state":1,"channelName":"d"}})",
      &s));
  EXPECT_EQ(501, s.code);
  EXPECT_EQ("SetDestChannelStatus", s.innerCommand);
  EXPECT_EQ(1, s.state);
  EXPECT_EQ("d", s.channelName);
  // The body has no reason, and a missing text reads as empty while the call still succeeds.
  EXPECT_EQ("", s.reason);

  RelayPong p;
  ASSERT_TRUE(readRelayPong(R"({"command":"pong","sid":"s","uid":"9","requestId":5})", &p));
  EXPECT_EQ("pong", p.command);
  EXPECT_EQ("9", p.uid);
  EXPECT_EQ(5, p.requestId);

  // Missing, mistyped and absurd values read as their defaults.
  struct Case {
    const char* body;
    bool readable;
  };
  // Readable means the body parses to a JSON object. An empty object passes, while the valid array
  // [1,2] does not. Inside an object a bad value never fails the read: a code of "200" or 1e300
  // becomes 0.
  for (const Case& c : {Case{R"({})", true},
                        Case{R"({"code":"200","reason":7,"serverResponse":"x"})", true},
                        Case{R"({"code":1e300,"requestId":-1e300,"serverResponse":{"result":"1"}})", true},
                        Case{R"({"serverResponse":{}})", true},
                        Case{R"([1,2])", false},
                        Case{"not json", false},
                        Case{"", false},
                        Case{R"({"code":200)", false}}) {
    SCOPED_TRACE(c.body);
    RelayServerResponse d;
    // The preset 99 shows that the reader clears its output even when it returns false, so nothing
    // from an earlier message is left in a reused struct.
    d.code = 99;
    EXPECT_EQ(c.readable, readRelayServerResponse(c.body, &d));
    EXPECT_EQ(0, d.code);
    EXPECT_EQ("", d.reason);
    EXPECT_EQ(0, d.requestId);
    EXPECT_EQ("", d.innerCommand);
    EXPECT_EQ(0, d.result);
  }
}

TEST(MediaRelayMessages, LongNamesAndReasonsAreCarriedWhole) {
  RelayMsgRig rig;
  const std::string big(64 * 1024, 'n');
  // The name of 65536 letters n sorts after a, b and c, so it lands at index 3 of the list. No
  // length limit may cut it on the way out.
  rig.dests[big] = RelayDestination{big, "", "t", 0};
  JsonDoc doc(buildRelayMessage("StartMediaRelay", rig.values, true).text);
  const cJSON* list = cJSON_GetObjectItem(doc.get("clientRequest"), "destChannelInfos");
  ASSERT_EQ(4, cJSON_GetArraySize(list));
  EXPECT_EQ(big, cJSON_GetObjectItem(cJSON_GetArrayItem(list, 3), "channelName")->valuestring);

  RelayServerResponse r;
  // The same length on the way in. The body has nothing but a reason, so the other fields keep
  // their defaults and the read still succeeds.
  ASSERT_TRUE(readRelayServerResponse("{\"reason\":\"" + big + "\"}", &r));
  EXPECT_EQ(big, r.reason);
}

}  // namespace
}  // namespace zorva::relay_tests
