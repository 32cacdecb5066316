// The report message wrapper: fields by name, lists and child messages, and
// what packing writes back.
#include "commons/protobuf_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/proto/counter.pb-c.h"
#include "commons/proto/message.pb-c.h"
#include "commons/proto/report_cache.pb-c.h"
#include "commons/proto/vosdk.pb-c.h"

namespace zorva::commons {
namespace {

using PbDevice = Zorva__Pb__Vosdk__DeviceStateChange;

// Packs `wrapper` and parses the bytes into a fresh wrapper of its type, so
// that assertions see what the wire carries.
std::string pbmRoundTrip(const ProtobufMessage& wrapper, ProtobufMessage& into) {
  const std::string bytes = wrapper.serializeToString();
  EXPECT_TRUE(into.parseFromString(bytes));
  return bytes;
}

TEST(ProtobufMessage, NamesMatchWithAsciiCaseIgnored) {
  struct Case {
    const char* name;
    const char* expectField;  // null: no single text field of that name
  };
  const Case cases[] = {
      {"deviceid", "deviceId"},
      {"DEVICENAME", "deviceName"},
      {"deviceId", "deviceId"},
      {"sId", "sid"},
      {"deviceIdx", nullptr},
      {"", nullptr},
      {"uid", nullptr},  // a number: only the record sets it
      {"dev\xc4\xb1"
       "ceid",
       nullptr},  // no folding beyond ASCII
  };
  ProtobufMessage m(zorva__pb__vosdk__device_state_change__descriptor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProtobufCFieldDescriptor* f = m.textField(c.name);
    if (c.expectField == nullptr) {
      EXPECT_EQ(f, nullptr);
      EXPECT_FALSE(m.setField(c.name, "x"));
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_STREQ(f->name, c.expectField);
    }
  }
  ASSERT_TRUE(m.setField("deviceid", "mic-1"));
  ASSERT_TRUE(m.setField("devicename", "Front mic"));
  ProtobufMessage back(zorva__pb__vosdk__device_state_change__descriptor);
  pbmRoundTrip(m, back);
  EXPECT_STREQ(back.record<PbDevice>().deviceid, "mic-1");
  EXPECT_STREQ(back.record<PbDevice>().devicename, "Front mic");
}

// One store per field, unlike a copy per spelling: the later write wins
// whichever spelling made it.
TEST(ProtobufMessage, TwoSpellingsShareOneStoreAndTheLaterWriteWins) {
  ProtobufMessage m(zorva__pb__vosdk__device_state_change__descriptor);
  ASSERT_TRUE(m.setField("deviceid", "first"));
  ASSERT_TRUE(m.setField("deviceId", "second"));
  EXPECT_EQ(m.field("DEVICEID"), "second");
  ProtobufMessage back(zorva__pb__vosdk__device_state_change__descriptor);
  pbmRoundTrip(m, back);
  EXPECT_EQ(back.field("deviceId"), "second");
}

TEST(ProtobufMessage, ValuesSetByNameOverwriteDirectWritesWhenPacked) {
  ProtobufMessage m(zorva__pb__vosdk__vocs__descriptor);
  ASSERT_TRUE(m.setField("sid", "by-name"));
  std::vector<std::string>* servers = m.repeatedField("serverIpList");
  ASSERT_NE(servers, nullptr);
  servers->assign({"203.0.113.1"});
  auto& rec = m.record<Zorva__Pb__Vosdk__Vocs>();
  char direct[] = "direct";
  char* directList[] = {direct, direct};
  rec.sid = direct;
  rec.n_serveriplist = 2;
  rec.serveriplist = directList;
  rec.cid = 77;  // numbers are the record's alone
  ProtobufMessage back(zorva__pb__vosdk__vocs__descriptor);
  pbmRoundTrip(m, back);
  const auto& got = back.record<Zorva__Pb__Vosdk__Vocs>();
  EXPECT_STREQ(got.sid, "by-name");
  ASSERT_EQ(got.n_serveriplist, 1u);
  EXPECT_STREQ(got.serveriplist[0], "203.0.113.1");
  EXPECT_EQ(got.cid, 77);
  // A field never reached by name keeps what the record holds.
  ProtobufMessage other(zorva__pb__vosdk__vocs__descriptor);
  auto& orec = other.record<Zorva__Pb__Vosdk__Vocs>();
  orec.n_serveriplist = 2;
  orec.serveriplist = directList;
  pbmRoundTrip(other, back);
  EXPECT_EQ(back.record<Zorva__Pb__Vosdk__Vocs>().n_serveriplist, 2u);
}

TEST(ProtobufMessage, EmptyValuesAndListsSendNothing) {
  ProtobufMessage vocs(zorva__pb__vosdk__vocs__descriptor);
  ASSERT_TRUE(vocs.setField("sid", ""));
  ASSERT_NE(vocs.repeatedField("serverIpList"), nullptr);
  EXPECT_EQ(vocs.serializeToString(), "");
  const auto& rec = vocs.record<Zorva__Pb__Vosdk__Vocs>();
  ASSERT_NE(rec.sid, nullptr);  // an empty string, never null
  EXPECT_STREQ(rec.sid, "");
  EXPECT_EQ(rec.n_serveriplist, 0u);
  EXPECT_EQ(rec.serveriplist, nullptr);

  ProtobufMessage env(zorva__pb__message__message__descriptor);
  ASSERT_TRUE(env.setField("msg", ""));
  EXPECT_EQ(env.serializeToString(), "");
  EXPECT_EQ(env.record<Zorva__Pb__Message__Message>().msg.len, 0u);
  EXPECT_EQ(env.record<Zorva__Pb__Message__Message>().msg.data, nullptr);
}

TEST(ProtobufMessage, SingleAndRepeatedLookupsKeepToTheirOwnKind) {
  ProtobufMessage vocs(zorva__pb__vosdk__vocs__descriptor);
  EXPECT_EQ(vocs.textField("serverIpList"), nullptr);
  EXPECT_FALSE(vocs.setField("serveriplist", "x"));
  EXPECT_EQ(vocs.repeatedField("sid"), nullptr);
  EXPECT_EQ(vocs.repeatedField("cid"), nullptr);
  EXPECT_EQ(vocs.repeatedField("nothing"), nullptr);
  EXPECT_EQ(vocs.addMessage("serverIpList"), nullptr);
  ProtobufMessage counter(zorva__pb__counter__counter__descriptor);
  EXPECT_EQ(counter.repeatedField("items"), nullptr);
  EXPECT_NE(counter.addMessage("ITEMS"), nullptr);
  // A refused write changes nothing that packs.
  EXPECT_FALSE(vocs.setField("absent", "x"));
  EXPECT_FALSE(vocs.setField("sid", std::string_view("a\0b", 3)));
  EXPECT_EQ(vocs.serializeToString(), "");
}

TEST(ProtobufMessage, RepeatedTextAndBytesRoundTrip) {
  ProtobufMessage vocs(zorva__pb__vosdk__vocs__descriptor);
  std::vector<std::string>* servers = vocs.repeatedField("serveriplist");
  ASSERT_NE(servers, nullptr);
  servers->assign({"203.0.113.7", "", "203.0.113.9"});
  ProtobufMessage back(zorva__pb__vosdk__vocs__descriptor);
  pbmRoundTrip(vocs, back);
  std::vector<std::string>* read = back.repeatedField("serverIpList");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, (std::vector<std::string>{"203.0.113.7", "", "203.0.113.9"}));
  // Changing the parsed list changes what packs next.
  read->erase(read->begin());
  ProtobufMessage again(zorva__pb__vosdk__vocs__descriptor);
  pbmRoundTrip(back, again);
  EXPECT_EQ(*again.repeatedField("serverIpList"), (std::vector<std::string>{"", "203.0.113.9"}));

  ProtobufMessage cache(zorva__pb__cache__report_cache_document__descriptor);
  const std::string binary("\x00\x01\xff\x00", 4);
  cache.repeatedField("reportCacheList")->assign({binary, "", "tail"});
  ProtobufMessage cacheBack(zorva__pb__cache__report_cache_document__descriptor);
  pbmRoundTrip(cache, cacheBack);
  EXPECT_EQ(*cacheBack.repeatedField("reportcachelist"),
            (std::vector<std::string>{binary, "", "tail"}));
}

TEST(ProtobufMessage, ChildMessagesGoIntoTheParentsList) {
  ProtobufMessage counter(zorva__pb__counter__counter__descriptor);
  ASSERT_TRUE(counter.setField("sid", "s-1"));
  for (int i = 0; i < 3; ++i) {
    ProtobufMessage* item = counter.addMessage("items");
    ASSERT_NE(item, nullptr);
    item->record<Zorva__Pb__Counter__CounterItem>().id = 100 + i;
    item->record<Zorva__Pb__Counter__CounterItem>().value = i;
  }
  ProtobufMessage back(zorva__pb__counter__counter__descriptor);
  pbmRoundTrip(counter, back);
  const auto& got = back.record<Zorva__Pb__Counter__Counter>();
  EXPECT_STREQ(got.sid, "s-1");
  ASSERT_EQ(got.n_items, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got.items[i]->id, 100 + i);

  // Added to a parsed message, a child follows the elements it held.
  back.addMessage("items")->record<Zorva__Pb__Counter__CounterItem>().id = 200;
  ProtobufMessage again(zorva__pb__counter__counter__descriptor);
  pbmRoundTrip(back, again);
  const auto& all = again.record<Zorva__Pb__Counter__Counter>();
  ASSERT_EQ(all.n_items, 4u);
  EXPECT_EQ(all.items[0]->id, 100);
  EXPECT_EQ(all.items[3]->id, 200);

  // A cleared parent reuses its children and starts an empty list.
  counter.clear();
  EXPECT_EQ(counter.serializeToString(), "");
  counter.addMessage("items")->record<Zorva__Pb__Counter__CounterItem>().value = 9;
  pbmRoundTrip(counter, back);
  ASSERT_EQ(back.record<Zorva__Pb__Counter__Counter>().n_items, 1u);
  EXPECT_EQ(back.record<Zorva__Pb__Counter__Counter>().items[0]->value, 9);
  EXPECT_EQ(back.record<Zorva__Pb__Counter__Counter>().items[0]->id, 0);
}

// Unlike a wrapper that drops its message on bad input, a failed parse
// leaves a default message that still answers by name.
TEST(ProtobufMessage, ParsesEmptyAndBadInputToADefaultMessage) {
  ProtobufMessage m(zorva__pb__vosdk__device_state_change__descriptor);
  ASSERT_TRUE(m.setField("deviceId", "d"));
  EXPECT_TRUE(m.parseFromString(std::string_view()));
  EXPECT_EQ(m.field("deviceId"), "");
  EXPECT_EQ(m.serializeToString(), "");

  ASSERT_TRUE(m.setField("deviceId", "d"));
  EXPECT_FALSE(m.parseFromString(std::string_view("\x62\x05\x61", 3)));  // truncated
  EXPECT_EQ(m.field("deviceId"), "");
  EXPECT_EQ(m.serializeToString(), "");  // the earlier write is gone
  EXPECT_NE(m.textField("deviceId"), nullptr);
  EXPECT_TRUE(m.setField("deviceId", "after"));
  EXPECT_EQ(m.field("deviceid"), "after");
}

// Unlike a wrapper that leaves old bytes behind, a message packing to
// nothing empties the output.
TEST(ProtobufMessage, PackingReplacesTheOutputWhatEverItHeld) {
  ProtobufMessage m(zorva__pb__message__message__descriptor);
  std::string out = "stale bytes";
  m.serializeToString(out);
  EXPECT_EQ(out, "");
  m.record<Zorva__Pb__Message__Message>().id = 5;
  out = "a much longer string of stale bytes";
  m.serializeToString(out);
  EXPECT_EQ(out, std::string("\x08\x05", 2));
}

TEST(ProtobufMessage, NumbersByNameTakeTheFieldsType) {
  ProtobufMessage m(zorva__pb__counter__counter_item__descriptor);
  EXPECT_TRUE(m.setInt("LTS", -5));
  EXPECT_TRUE(m.setInt("id", (int64_t{1} << 32) + 7));  // int32: as C converts
  EXPECT_TRUE(m.setUint("value", 3));
  EXPECT_TRUE(m.setInt("streamId", -1));  // uint32
  const auto& rec = m.record<Zorva__Pb__Counter__CounterItem>();
  EXPECT_EQ(rec.lts, -5);
  EXPECT_EQ(rec.id, 7);
  EXPECT_EQ(rec.value, 3);
  EXPECT_EQ(rec.streamid, 0xFFFFFFFFu);
  EXPECT_FALSE(m.setInt("nothing", 1));
  ProtobufMessage vocs(zorva__pb__vosdk__vocs__descriptor);
  EXPECT_FALSE(vocs.setInt("sid", 1));           // a text field
  EXPECT_FALSE(vocs.setInt("serverIpList", 1));  // a list
  EXPECT_TRUE(vocs.setUint("success", 256));     // bool: non-zero is true
  EXPECT_EQ(vocs.record<Zorva__Pb__Vosdk__Vocs>().success, 1);
  EXPECT_EQ(vocs.field("sid"), "");
}

}  // namespace
}  // namespace zorva::commons
