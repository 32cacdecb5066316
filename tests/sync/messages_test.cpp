// The protocol messages: every message through the generated code, checked
// against an independent encoder and decoder (protoc).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "crdt_client/proxy_client/crsync.pb-c.h"
#include "crdt_client/proxy_client/message_holder.h"
#include "crdt_client/proxy_client/quorvel.pb-c.h"
#include "sync_test_support.h"

namespace zorva::crdt_client::test {
namespace {

// Runs protoc over the sync schemas with `mode` (--encode=T / --decode=T) on
// `input`; the output bytes, or nothing when protoc failed.
class Protoc {
 public:
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not a
  // pointer to a literal. When it fails, dir_ stays empty, and run and the destructor both read
  // that as having no directory.
  Protoc() {
    char tmpl[] = "/tmp/zp_sync_protoc_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d != nullptr) dir_ = d;
  }
  // rmdir takes away an empty directory and nothing else, so the two files go first. If run was
  // not called they don't exist, and the failed removes are ignored.
  ~Protoc() {
    if (!dir_.empty()) {
      std::remove((dir_ + "/in").c_str());
      std::remove((dir_ + "/out").c_str());
      rmdir(dir_.c_str());
    }
  }

  // Looks at the path compiled in as ZP_PROTOC and starts nothing; a path that does not work shows
  // up later as an empty optional from run.
  static bool available() { return std::string(ZP_PROTOC).size() > 0; }

  std::optional<std::string> run(const std::string& mode, const std::string& input) {
    if (dir_.empty()) return std::nullopt;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it. A named stream could still hold the bytes in its buffer when
    // protoc starts.
    std::ofstream(dir_ + "/in", std::ios::binary) << input;
    // A shell splits this line, so the paths and `mode` must hold no spaces or shell characters.
    // Both schemas are named on each run, so a type from either package is found.
    const std::string cmd = std::string(ZP_PROTOC) + " --proto_path=" + ZP_SYNC_PROTO_DIR + " " + mode +
                            " crsync.proto quorvel.proto < " + dir_ + "/in > " + dir_ + "/out";
    // A failure gives nothing, while an empty output is still a value: quorvel.RenewKeyResponse
    // has no fields and encodes to zero bytes. Callers therefore test the optional and not the
    // length.
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::ifstream out(dir_ + "/out", std::ios::binary);
    std::stringstream ss;
    ss << out.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_;
};

// Packing writes exactly as many bytes as the size call reported and has no bound of its own, so
// the message must not change between the two calls.
std::string packMessage(const ProtobufCMessage* m) {
  std::string out(protobuf_c_message_get_packed_size(m), '\0');
  protobuf_c_message_pack(m, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// One row of the schema table. `type` names the message to protoc and `descriptor` names it to the
// generated code, so the two must mean the same message.
struct MessageCase {
  const char* type;  // package.Message
  const ProtobufCMessageDescriptor* descriptor;
  const char* text;  // every field set, in protoc's text format
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.type; }

class MessageWireTest : public ::testing::TestWithParam<MessageCase> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so a machine without protoc
    // gets a failed test and not a skipped one.
    if (!Protoc::available()) GTEST_FAIL() << "protoc not found; scripts/setup installs protobuf-compiler";
  }
  // gtest builds a new fixture for each test, so each has its own temporary directory and no
  // output left from another case.
  Protoc protoc;
};

// Takes one message through text, protoc's bytes, the generated struct and our bytes, then
// compares at the byte level and again at the text level.
TEST_P(MessageWireTest, IndependentBytesDecodeAndReencodeIdentically) {
  const MessageCase& c = GetParam();
  auto theirs = protoc.run(std::string("--encode=") + c.type, c.text);
  ASSERT_TRUE(theirs) << "protoc could not encode " << c.type;
  // Text that sets fields must give bytes. A row that sets its fields to zero values alone would
  // encode to nothing and test nothing, and this line catches it.
  ASSERT_EQ(theirs->empty(), std::string(c.text).empty());

  MessageHolder holder;
  ASSERT_TRUE(holder.decode(*c.descriptor, bytesView(*theirs)));
  const auto* decoded = holder.as<ProtobufCMessage>(*c.descriptor);
  ASSERT_NE(decoded, nullptr);
  // protobuf-c keeps fields whose number the descriptor lacks and packs them again, so the byte
  // comparison below would pass even with a field missing from the generated code. The count
  // covers the outer message, not the nested ones.
  EXPECT_EQ(decoded->n_unknown_fields, 0u) << "every field is known by number and type";
  const std::string ours = packMessage(decoded);
  // Comparing bytes works because both encoders write fields in the order of their numbers.
  EXPECT_EQ(ours, *theirs) << "a round trip through the generated code keeps every field";

  // Our bytes read back by the independent decoder give the same text.
  auto text_ours = protoc.run(std::string("--decode=") + c.type, ours);
  // The reference is protoc's own reading of its own bytes, not the text in the table: protoc
  // prints one field per line, while the table puts several on one.
  auto text_theirs = protoc.run(std::string("--decode=") + c.type, *theirs);
  ASSERT_TRUE(text_ours && text_theirs);
  EXPECT_EQ(*text_ours, *text_theirs);
}

TEST_P(MessageWireTest, FieldsAtZeroAreNotEmitted) {
  const MessageCase& c = GetParam();
  // A freshly initialised message: every field at its zero value.
  std::vector<std::byte> storage(c.descriptor->sizeof_message);
  // The struct type is known only through the descriptor, so its size comes from there too.
  // message_init has to run before the packing call, which finds the fields through the descriptor
  // pointer that it stores.
  auto* m = reinterpret_cast<ProtobufCMessage*>(storage.data());
  c.descriptor->message_init(m);
  EXPECT_EQ(protobuf_c_message_get_packed_size(m), 0u);

  // An empty body decodes as the all-zero message.
  MessageHolder holder;
  // Zero bytes are a valid message here, so decode must report success and leave a message to
  // pack, unlike a failed decode, which leaves the holder empty.
  ASSERT_TRUE(holder.decode(*c.descriptor, {}));
  EXPECT_EQ(packMessage(holder.as<ProtobufCMessage>(*c.descriptor)), "");
}

// The values are picked to show losses: negative numbers, times that don't fit in 32 bits,
// repeated and nested messages, and bytes such as 0 and 255. Backslashes are doubled so that the
// escape reaches protoc's text parser: "\\000opt" in the source is \000opt in the text, a zero
// byte followed by three letters.
const MessageCase kMessageCases[] = {
    {"crsync.Item", &crsync__item__descriptor,
     "Collection: \"_folder\" Index: 3 DigestOnly: true Diff: \"\\001\\377\" Mode: 2 ConnIndex: 4 "
     "Database: \"db1\" Version: -5"},
    {"crsync.SyncMessage", &crsync__sync_message__descriptor,
     "Items { Collection: \"c1\" Diff: \"d1\" Version: 7 } Items { Collection: \"c2\" Index: 9 }"},
    {"crsync.EstablishRequest", &crsync__establish_request__descriptor,
     "Ts: 1700000000123 Version: 5 Mode: 14 Local: \"l\" ID: \"dev\" Items { Collection: \"c\" } "
     "Tickets: \"a\" Tickets: \"b\" Timeout: 10 ClientType: -2"},
    {"crsync.EstablishResponse", &crsync__establish_response__descriptor,
     "Ts: 1 Version: 5 Mode: 14 Remote: \"r:1\" Perms { Database: \"db\" Forbids { Operation: Write "
     "Collection: \"c\" Document: \"d\" } Grants { Collection: \"g\" } } Local: \"l:2\" PermJson: \"{}\""},
    {"crsync.TicketEvent", &crsync__ticket_event__descriptor, "Tickets: \"x\" Tickets: \"y\" Version: 3"},
    {"crsync.PermissionEvent", &crsync__permission_event__descriptor,
     "Perms { Database: \"db\" Grants { Operation: Write } } PermJson: \"{\\\"a\\\":1}\""},
    {"crsync.Permission", &crsync__permission__descriptor,
     "Database: \"db\" Forbids { Collection: \"f\" } Grants { Document: \"g\" }"},
    {"crsync.Privilege", &crsync__privilege__descriptor,
     "Operation: Write Collection: \"c\" Document: \"d\""},
    {"crsync.DatabaseRequest", &crsync__database_request__descriptor,
     "Ts: 9 Database: \"db\" Options: \"\\000opt\""},
    {"crsync.KeepaliveItem", &crsync__keepalive_item__descriptor,
     "Database: \"d\" Collection: \"c\" Document: \"doc\" TTL: -30"},
    {"crsync.KeepaliveEvent", &crsync__keepalive_event__descriptor,
     "Items { Database: \"d\" Collection: \"c\" Document: \"doc\" TTL: 30 } Items { TTL: 1 }"},
    {"crsync.Shakehand", &crsync__shakehand__descriptor, "Ts: 1700000000000"},
    {"crsync.QueryDocRequest", &crsync__query_doc_request__descriptor,
     "Database: \"d\" Collection: \"c\" Start: \"a\" End: \"z\" KeysOnly: true CountOnly: true Limit: 100"},
    {"crsync.Document", &crsync__document__descriptor, "Name: \"n\" Value: \"\\377\""},
    {"crsync.QueryDocResponse", &crsync__query_doc_response__descriptor,
     "Docs { Name: \"n1\" Value: \"v1\" } Docs { Name: \"n2\" } More: true Count: 2"},
    {"crsync.RangeDocsResponse", &crsync__range_docs_response__descriptor,
     "Database: \"d\" Collection: \"c\" Documents: \"x\" Documents: \"y\""},
    {"crsync.GetDocResponse", &crsync__get_doc_response__descriptor, "Value: \"\\001\""},
    {"crsync.N1QLQueryResponse", &crsync__n1_qlquery_response__descriptor,
     "Success: true Results: \"[]\" Reason: \"ok\""},
    {"quorvel.InterestDiff", &quorvel__interest_diff__descriptor,
     "Coll: \"c\" Key: \"k\" Diff: \"d\" Op: true DigestOnly: true Removed: true"},
    {"quorvel.PeerInfo", &quorvel__peer_info__descriptor,
     "Available: true StreamCount: 2 UptimeInSecond: 3 ConnectionCount: 4 Load: 5 Leader: true"},
    {"quorvel.QuorumLoad", &quorvel__quorum_load__descriptor,
     "Endpoint: \"e\" Load: 8 IDC: \"i\" AZ: \"z1\" AZ: \"z2\" Score: -1"},
    {"quorvel.ShakeHandRequest", &quorvel__shake_hand_request__descriptor,
     "Ts: 5 diffs { Coll: \"c\" Key: \"k\" Diff: \"d\" Op: true DigestOnly: true Removed: true } "
     "DiffSeq: 6 Instant: true"},
    {"quorvel.ShakeHandResponse", &quorvel__shake_hand_response__descriptor,
     "Ts: 1 Info { Available: true StreamCount: 2 UptimeInSecond: 3 ConnectionCount: 4 Load: 5 "
     "Leader: true } Clients: \"a\" TotalLoad: 7 Loads { Endpoint: \"e\" Load: 8 IDC: \"i\" AZ: \"z1\" "
     "AZ: \"z2\" Score: -1 } Clusters: \"k\" diffs { Coll: \"c\" } DiffSeq: 9"},
    {"quorvel.RenewKeyResponse", &quorvel__renew_key_response__descriptor, ""},
};

// Each row runs through both MessageWireTest tests, so a new message needs a new row and no new
// test.
INSTANTIATE_TEST_SUITE_P(Schema, MessageWireTest, ::testing::ValuesIn(kMessageCases),
                         [](const ::testing::TestParamInfo<MessageCase>& info) {
                           std::string name = info.param.type;
                           for (char& ch : name) {
                             // gtest accepts letters, digits and underscores in these names, so
                             // crsync.Item becomes crsync_Item. Names must also be unique, so a
                             // type can have one row.
                             if (ch == '.') ch = '_';
                           }
                           return name;
                         });

// A round trip can't notice two fields with swapped names, since the bytes come out the same. Here
// field 4 must land in `remote` and field 6 in `local`, which ties the numbers to the struct
// members.
TEST(MessageFieldsTest, DecodedFieldsCarryTheirValues) {
  // The same bytes the independent encoder makes for an EstablishResponse,
  // read field by field through the generated struct.
  const std::string body = testing::PbWriter()
                               .varint(1, 42)
                               .bytes(4, "10.0.0.1:1")
                               .bytes(5, testing::PbWriter().bytes(1, "db").data())
                               .bytes(6, "10.0.0.2:2")
                               .bytes(7, "{\"p\":1}")
                               .data();
  MessageHolder holder;
  ASSERT_TRUE(holder.decode(crsync__establish_response__descriptor, bytesView(body)));
  const auto* m = holder.as<Crsync__EstablishResponse>(crsync__establish_response__descriptor);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ts, 42);
  EXPECT_STREQ(m->remote, "10.0.0.1:1");
  EXPECT_STREQ(m->local, "10.0.0.2:2");
  // Stops the test here if the nested message was lost, because the next line indexes the array.
  ASSERT_EQ(m->n_perms, 1u);
  EXPECT_STREQ(m->perms[0]->database, "db");
  // PermJson is a bytes field, a pointer with a length, so the string is built from both and no
  // terminator is assumed.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->permjson.data), m->permjson.len), "{\"p\":1}");
  // A holder answers only for the type it holds.
  EXPECT_EQ(holder.as<Crsync__DatabaseRequest>(crsync__database_request__descriptor), nullptr);
}

TEST(MessageFieldsTest, UndecodableBodiesLeaveTheHolderEmpty) {
  // The lengths are spelled out beside the literals. In the last entry 2a is field 5 with length
  // 3, which fits; inside it 0a 05 announces five bytes where one is left, so the fault shows only
  // when the nested message is parsed.
  const std::string bad[] = {
      std::string("\x0a\x05\x01", 3),  // a length past the end
      std::string("\x08", 1),          // a varint with no value
      std::string("\x0f", 1),          // wire type 7
      std::string("\x2a\x03\x0a\x05\x01", 5),  // a nested message cut inside
  };
  for (const std::string& b : bad) {
    // A new holder for each body, so that being empty is the result of this decode and not of the
    // one before.
    MessageHolder holder;
    EXPECT_FALSE(holder.decode(crsync__establish_response__descriptor, bytesView(b)));
    EXPECT_TRUE(holder.empty());
  }
}

TEST(MessageFieldsTest, TheDecodeBudgetHoldsTheDensestMessage) {
  // Empty Items cost the most memory per wire byte: two bytes each, and a
  // whole struct and a pointer once decoded. The budget, a fixed multiple of
  // the body, still holds them.
  std::string body;
  // The length 2 is needed because the pair ends in a zero byte, where a plain C string would
  // stop. The pair is field 1 with length 0, so the body grows to 200000 bytes.
  for (int i = 0; i < 100000; ++i) body += std::string("\x0a\x00", 2);
  MessageHolder holder;
  ASSERT_TRUE(holder.decode(crsync__sync_message__descriptor, bytesView(body)));
  const auto* m = holder.as<Crsync__SyncMessage>(crsync__sync_message__descriptor);
  ASSERT_EQ(m->n_items, 100000u);
  // The last item is read to show that the end of the array was filled in too; an unset string
  // reads as "" and not as null.
  EXPECT_STREQ(m->items[99999]->collection, "");
}

class WireFromTheSessionTest : public VirtualClockTest {
 protected:
  Protoc protoc;
};

// The other tests feed the generated code with prepared messages; here protoc reads what a live
// session sends. The virtual clock makes the Ts values predictable.
TEST_F(WireFromTheSessionTest, EstablishAndShakeHandBytesDecodeWithTheIndependentDecoder) {
  if (!Protoc::available()) GTEST_FAIL() << "protoc not found";
  SyncHarness h;
  // Tickets are set before connecting so that the first establish request already carries them.
  h.session().setTickets({"ticket-a", "ticket-b"});
  h.connect();
  ASSERT_EQ(h.service.establishes().size(), 1u);
  const auto frames = h.service.receivedOf(kUriEstablish);
  ASSERT_EQ(frames.size(), 1u);
  auto text = protoc.run("--decode=crsync.EstablishRequest", frames[0].body);
  ASSERT_TRUE(text);
  // protoc prints the fields in number order, each ticket on its own line.
  EXPECT_EQ(*text, "Ts: " + std::to_string(kStartWallMs) +
                       "\nVersion: 5\nMode: 14\nID: \"device-1\"\nTickets: \"ticket-a\"\n"
                       "Tickets: \"ticket-b\"\nTimeout: 10\n");
  // Only the fields that are set reach the wire.
  EXPECT_EQ(h.service.establishes()[0].fields, (std::vector<uint32_t>{1, 2, 3, 5, 7, 7, 8}));

  h.service.injectShakeHandAsk(77);
  h.pipe.deliver();
  const auto replies = h.service.receivedOf(kUriEstablishResponse);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].short_form);
  auto reply_text = protoc.run("--decode=quorvel.ShakeHandRequest", replies[0].body);
  ASSERT_TRUE(reply_text);
  // The reply carries the client's own clock, and the 77 put into the ask appears nowhere in it.
  EXPECT_EQ(*reply_text, "Ts: " + std::to_string(kStartWallMs) + "\n");
}

}  // namespace
}  // namespace zorva::crdt_client::test
