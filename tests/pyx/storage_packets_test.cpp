/*
 * Checks the metadata messages on two levels: the bytes of the packets and the JSON text that
 * several of them carry. The packet tests compare a packed packet with bytes laid out by hand, or
 * feed cut-short bytes to unmarshallBody and then ask the unpacker whether it is still ok. The
 * document tests write through build(), a thin wrapper over buildMetadataJson, and read through
 * parseMetadataJson into a PyxMetadataRecord; the last test chains the two. Tests share constants
 * and helpers but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "packet_test_support.h"
#include "pyx/storage/metadata_packets.h"
#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {
namespace {

using ::zorva::pyx::testing::ByteBuilder;
using ::zorva::pyx::testing::checkCodec;
using ::zorva::pyx::testing::packed;
using ::zorva::pyx::testing::roundTrip;

// What parseMetadataJson returns when no usable `_rev` is found. The smallest int64 keeps "absent"
// apart from 0 and from -1, which the writer takes as "no major revision".
constexpr int64_t kNoMajor = std::numeric_limits<int64_t>::min();
constexpr uint64_t kChannelWrite = kMetadataFlagAlways | kMetadataFlagChannel;

TEST(PyxMetadataPacketsTest, EveryPacketRoundTripsAndRejectsPrefixes) {
  PyxMetadataSubscribeRequestPacket sub;
  sub.target = "*s*stream";
  sub.requestId = 5;
  sub.flags = kChannelWrite;
  checkCodec(sub, 41);

  PyxMetadataUnsubscribeRequestPacket unsub;
  unsub.target = "user-1";
  unsub.requestId = 6;
  unsub.flags = kMetadataFlagAlways;
  checkCodec(unsub, 42);

  PyxMetadataEventPacket event;
  event.target = "room";
  event.text = "x";
  event.json = R"({"_rev":3,"k":"v"})";
  event.flags = kMetadataEventFlagDeleted | 1;
  checkCodec(event, 43);

  PyxMetadataSubscribeResponsePacket subResp;
  subResp.target = "room";
  subResp.text = "t";
  subResp.requestId = 5;
  subResp.flags = 1;
  subResp.code = kMetadataCodeInvalidArgument;
  checkCodec(subResp, 44);

  PyxMetadataModifyRequestPacket modify;
  modify.target = "room";
  modify.author = "me";
  modify.json = R"({"a":"1"})";
  modify.lockName = "lock";
  // The part before the underscore repeats requestId, here 9; the clear packet below pairs 10 with
  // 10 in the same way.
  modify.requestKey = "9_4294967296";
  modify.requestId = 9;
  modify.flags = kChannelWrite | kMetadataFlagRecordTime;
  modify.majorRevision = -1;
  modify.lockRevision = 12;
  checkCodec(modify, 45);

  PyxMetadataClearRequestPacket clear;
  clear.target = "room";
  clear.json = "{}";
  clear.requestKey = "10_4294967296";
  clear.requestId = 10;
  clear.majorRevision = 4;
  checkCodec(clear, 46);

  PyxMetadataModifyResponsePacket modifyResp;
  modifyResp.text = "t";
  modifyResp.requestId = 9;
  modifyResp.code = kMetadataCodeOutdated;
  checkCodec(modifyResp, 47);

  PyxMetadataGetRequestPacket get;
  get.target = "room";
  get.requestId = 11;
  get.flags = kChannelWrite;
  checkCodec(get, 48);

  PyxMetadataGetResponsePacket getResp;
  getResp.target = "room";
  getResp.text = "t";
  getResp.json = R"({"_rev":1})";
  getResp.requestId = 11;
  getResp.unused = 77;
  getResp.code = kMetadataCodeTimeout;
  checkCodec(getResp, 49);
}

TEST(PyxMetadataPacketsTest, WriteRequestHasTheExactLayout) {
  PyxMetadataModifyRequestPacket p;
  p.target = "c1";
  p.author = "";
  p.json = R"({"a":"1"})";
  p.lockName = "l1";
  p.requestKey = "7_4294967296";
  p.requestId = 7;
  p.flags = kChannelWrite | kMetadataFlagMajorRevision;
  p.majorRevision = -1;
  p.lockRevision = 3;
  ByteBuilder body;
  // Wire order is target, author, json, lockName, requestKey, then requestId, flags, majorRevision
  // and lockRevision as 64-bit values. An empty author still takes its place. The flags word
  // 0x120001 includes 0x100000 for kMetadataFlagAlways, as the get request below shows, and the
  // rest comes from the other two flags. The revision -1 appears as its two's complement, all
  // ones.
  body.str("c1")
      .str("")
      .str(R"({"a":"1"})")
      .str("l1")
      .str("7_4294967296")
      .u64(7)
      .u64(0x120001)
      .u64(0xffff'ffff'ffff'ffffull)
      .u64(3);
  EXPECT_EQ(ByteBuilder::framed(410, 606, body), packed(p));

  // Clear shares the layout under its own uri; the revision travels signed.
  PyxMetadataClearRequestPacket c;
  c.majorRevision = -5;
  EXPECT_EQ(-5, roundTrip(c).majorRevision);
  EXPECT_EQ(605, c.uri());

  PyxMetadataGetRequestPacket g;
  g.target = "u";
  g.requestId = 2;
  g.flags = kMetadataFlagAlways;
  ByteBuilder getBody;
  // Only target, requestId and flags were set. The two empty strings and the closing zero are
  // still written, so a reader can rely on fixed positions.
  getBody.str("u").str("").str("").u64(2).u64(0x100000).u64(0);
  EXPECT_EQ(ByteBuilder::framed(410, 608, getBody), packed(g));
}

TEST(PyxMetadataPacketsTest, ResponseWithoutItsCodeIsNotHandled) {
  ByteBuilder body;
  body.str("t").u64(9);  // code missing
  ::commons::unpacker up(body.bytes().data(), body.bytes().size());
  PyxMetadataModifyResponsePacket p;
  p.unmarshallBody(up);
  // unmarshallBody reports nothing itself: text and requestId are there, the code runs past the
  // end, and the failure shows in ok(). A caller has to check ok() before using the fields.
  EXPECT_FALSE(up.ok());

  // A json text longer than the body.
  ByteBuilder event;
  // The length prefix claims 0x7fffff bytes (8388607) while two follow. The read has to fail on
  // the claim and leave json empty rather than keep the two bytes.
  event.str("room").str("").length(0x7fffff).raw("{}", 2);
  ::commons::unpacker up2(event.bytes().data(), event.bytes().size());
  PyxMetadataEventPacket e;
  e.unmarshallBody(up2);
  EXPECT_FALSE(up2.ok());
  EXPECT_TRUE(e.json.empty());
}

// ---- the metadata document ----

struct Item {
  // Plain pointers rather than std::string, so that a case can pass null for the key or the value.
  const char* key;
  const char* value;
  int64_t revision;
};

// Turns a case's items into the JSON text. The raw items and the metadata only point at the
// caller's strings and at `raw`, all of which outlive the call.
std::string build(const std::vector<Item>& items, int64_t major, int32_t operation) {
  std::vector<PyxMetadataItem> raw;
  // Initialised by position: the third and fifth members stay null and 0 in these tests, so
  // reordering PyxMetadataItem would require a change here.
  for (const Item& i : items) raw.push_back({i.key, i.value, nullptr, i.revision, 0});
  const PyxMetadata metadata{major, raw.empty() ? nullptr : raw.data(), raw.size()};
  return buildMetadataJson(metadata, operation);
}

TEST(PyxMetadataJsonTest, WritesMembersInTheServiceOrder) {
  // Item a has revision -1, b has 5. A set leaves out `_rev_a`, while an update writes it as -2;
  // b's 5 is written unchanged by both.
  const std::vector<Item> ab = {{"a", "1", -1}, {"b", "2", 5}};
  struct Case {
    const char* name;
    std::vector<Item> items;
    int64_t major;
    int32_t operation;
    const char* expected;
  };
  // Members come out sorted by name, not in item order: z before y in the items gives `_rev_y`,
  // `_rev_z`, `y`, `z`. Only -1 counts as "no revision", so a major of 0 is still written as
  // `"_rev":0`. A remove writes null whatever value the item has, and a repeated key keeps both
  // the value and the revision of its first item.
  const Case cases[] = {
      {"set", ab, -1, kMetadataOpSet, R"({"_rev_b":5,"a":"1","b":"2"})"},
      {"update", ab, 7, kMetadataOpUpdate, R"({"_rev":7,"_rev_a":-2,"_rev_b":5,"a":"1","b":"2"})"},
      {"remove", {{"a", "x", 3}}, -1, kMetadataOpRemove, R"({"_rev_a":3,"a":null})"},
      {"clear", {}, -1, kMetadataOpClear, "{}"},
      {"clear at 4", {}, 4, kMetadataOpClear, R"({"_rev":4})"},
      {"update keeps 0 and -5",
       {{"z", "", 0}, {"y", "q", -5}},
       -1,
       kMetadataOpUpdate,
       R"({"_rev_y":-5,"_rev_z":0,"y":"q","z":""})"},
      {"first of a repeated key wins",
       {{"k", "first", 1}, {"k", "second", 2}},
       0,
       kMetadataOpSet,
       R"({"_rev":0,"_rev_k":1,"k":"first"})"},
      {"escaping", {{"q\"", "line\nbreak", -1}}, -1, kMetadataOpSet, R"({"q\"":"line\nbreak"})"},
      {"null texts", {{nullptr, nullptr, -1}}, -1, kMetadataOpSet, R"({"":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, build(c.items, c.major, c.operation)) << c.name;
  }
  // An item count with no item array names nothing.
  const PyxMetadata dangling{-1, nullptr, 3};
  EXPECT_EQ("{}", buildMetadataJson(dangling, kMetadataOpSet));
}

TEST(PyxMetadataJsonTest, LogFormNamesKeysAndSizeButNoValue) {
  const std::string json =
      build({{"mood", "cheerful", 3}, {"city", "Oslo", -1}}, 2, kMetadataOpSet);
  const std::string logged = metadataJsonForLog(json);
  // The size is that of the whole document, but the key list leaves out `_rev` and `_rev_mood`,
  // which build() also wrote.
  EXPECT_EQ(std::to_string(json.size()) + " bytes, keys: city,mood", logged);
  EXPECT_EQ(std::string::npos, logged.find("cheerful"));
  EXPECT_EQ("2 bytes, keys: ", metadataJsonForLog("{}"));
  // Whatever arrives is never echoed, even when it is not an object.
  EXPECT_EQ("12 bytes, keys: (unreadable)", metadataJsonForLog(R"(["cheerful"])"));
}

TEST(PyxMetadataJsonTest, ReadsEntriesAndTheMajorRevision) {
  PyxMetadataRecord record;
  const int64_t major =
      parseMetadataJson(R"({"_rev":12,"k":"v","_rev_k":3,"_t_k":"170","_m_k":"u1"})", record);
  EXPECT_EQ(12, major);
  EXPECT_EQ(12, record.majorRevision);
  // Four members make one entry: `_rev_k`, `_t_k` and `_m_k` are matched to `k` by what follows
  // their prefix. `_rev` belongs to the record and adds no entry.
  ASSERT_EQ(1u, record.entries.size());
  const PyxMetadataEntry& e = record.entries[0];
  EXPECT_EQ("k", e.key);
  EXPECT_EQ("v", e.value);
  EXPECT_EQ(3, e.revision);
  // The time was sent as the string "170"; times and revisions are accepted as text or as numbers.
  EXPECT_EQ(170, e.updateTime);
  EXPECT_EQ("u1", e.author);
}

TEST(PyxMetadataJsonTest, ReadingFollowsTheMemberRules) {
  struct Case {
    const char* name;
    const char* json;
    int64_t major;
    // Expected entries list key, value, revision, updateTime, author, in order of first
    // appearance: `_t_j` ahead of `j` opens the entry that `j` then completes. The key is filled
    // in by the value member alone, so a lone `_rev_x` gives an entry with an empty key and
    // revision 4.
    std::vector<PyxMetadataEntry> entries;
  };
  // Numbers lose their fraction toward zero, so 2.9 reads as "2" and -2.9 as "-2". Object values
  // are kept as JSON text, while booleans, null and arrays become empty. Text integers stop at the
  // first character that doesn't fit: "  -42abc" gives -42 and "x9" gives 0. Values too large for
  // int64 are held at its maximum. A prefix with no key after it, such as `_t_`, adds nothing.
  const Case cases[] = {
      {"two _rev keep the first", R"({"_rev":1,"_rev":2})", 1, {}},
      {"string _rev is none", R"({"_rev":"5"})", kNoMajor, {}},
      {"a later number _rev counts", R"({"_rev":"5","_rev":6})", 6, {}},
      {"revision alone", R"({"_rev_x":4})", kNoMajor, {{"", "", 4, 0, ""}}},
      {"value texts",
       R"({"n":2.9,"neg":-2.9,"o":{"a":[1]},"t":true,"f":false,"z":null,"arr":[1]})",
       kNoMajor,
       {{"n", "2", 0, 0, ""},
        {"neg", "-2", 0, 0, ""},
        {"o", R"({"a":[1]})", 0, 0, ""},
        {"t", "", 0, 0, ""},
        {"f", "", 0, 0, ""},
        {"z", "", 0, 0, ""},
        {"arr", "", 0, 0, ""}}},
      {"short or unknown underscores are ignored",
       R"({"_t_":1,"_rev_":2,"_m_":"x","_x":"y","_":"z","_REV":3})",
       kNoMajor,
       {}},
      {"integer texts as atoll reads them",
       R"({"k":"","_t_k":"  -42abc","_rev_k":"x9","_t_j":"99999999999999999999","j":"w"})",
       kNoMajor,
       {{"k", "", 0, -42, ""}, {"j", "w", 0, std::numeric_limits<int64_t>::max(), ""}}},
      {"number revisions and times",
       R"({"_rev_k":7.8,"_t_k":1e3,"k":"v"})",
       kNoMajor,
       {{"k", "v", 7, 1000, ""}}},
      {"huge major saturates", R"({"_rev":1e300})", std::numeric_limits<int64_t>::max(), {}},
      {"not an object", "[1,2]", kNoMajor, {}},
      {"not json", "{", kNoMajor, {}},
      {"empty", "", kNoMajor, {}},
  };
  for (const Case& c : cases) {
    // A new record for each case, so entries read for one cannot count toward the next.
    PyxMetadataRecord record;
    EXPECT_EQ(c.major, parseMetadataJson(c.json, record)) << c.name;
    EXPECT_EQ(c.major, record.majorRevision) << c.name;
    // The sizes must agree before the loop indexes both lists by the same i. A mismatch ends the
    // whole test, so later cases do not run.
    ASSERT_EQ(c.entries.size(), record.entries.size()) << c.name;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const PyxMetadataEntry& want = c.entries[i];
      const PyxMetadataEntry& got = record.entries[i];
      EXPECT_EQ(want.key, got.key) << c.name << " #" << i;
      EXPECT_EQ(want.value, got.value) << c.name << " #" << i;
      EXPECT_EQ(want.revision, got.revision) << c.name << " #" << i;
      EXPECT_EQ(want.updateTime, got.updateTime) << c.name << " #" << i;
      EXPECT_EQ(want.author, got.author) << c.name << " #" << i;
    }
  }
}

TEST(PyxMetadataJsonTest, WhatIsWrittenReadsBack) {
  const std::string json = build({{"a", "1", 4}, {"b", "two", -1}}, 9, kMetadataOpSet);
  PyxMetadataRecord record;
  EXPECT_EQ(9, parseMetadataJson(json, record));
  ASSERT_EQ(2u, record.entries.size());
  EXPECT_EQ("a", record.entries[0].key);
  EXPECT_EQ("1", record.entries[0].value);
  EXPECT_EQ(4, record.entries[0].revision);
  EXPECT_EQ("b", record.entries[1].key);
  EXPECT_EQ("two", record.entries[1].value);
  // Not a full round trip: b went in with -1, so no `_rev_b` was written, and a missing revision
  // reads back as 0.
  EXPECT_EQ(0, record.entries[1].revision);
}

}  // namespace
}  // namespace zorva::pyx
