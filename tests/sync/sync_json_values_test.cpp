// Values written by one sync client and read by another through the fake
// sync service come back as they were written, or are refused with -9 and
// leave the document as it was: never stored changed.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <string>
#include <vector>

#include "crdt_client/crdt_client_api.h"
#include "sync_client_fixture.h"

namespace zorva::crdt_client::test {
namespace {

// JSON equality as a reader sees it: same members, same elements in order,
// integers apart from reals, numbers by value.
::testing::AssertionResult sameJson(const std::string& written, const std::string& read) {
  // Any JSON value may stand at the top here, not just an object or array. Text that does not
  // parse gives null, and the "" that valueAt returns for a missing document is such a text, so it
  // ends as a failed comparison. json_equal keeps integers and reals apart, so 2.0 read back as 2
  // counts as a difference.
  json_t* a = json_loads(written.c_str(), JSON_DECODE_ANY, nullptr);
  json_t* b = json_loads(read.c_str(), JSON_DECODE_ANY, nullptr);
  const bool same = a != nullptr && b != nullptr && json_equal(a, b) != 0;
  json_decref(a);
  json_decref(b);
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "written " << written << "\n   read " << read;
}

class SyncClientJsonValues : public SyncClientTest {
 protected:
  void SetUp() override {
    SyncClientTest::SetUp();
    useTransport();
    std::vector<int> logins;
    loginWith(&logins);
    settle();
    onMain([&] { client->connectDatabaseInternal("db", nullptr); });
    other = secondClient(transport2, "db");
    settleBoth();
    const char* readable[] = {"*"};
    onMain([&] {
      ASSERT_EQ(0, client->createCollectionInternal("db", "c", readable, 1, nullptr, 0, nullptr));
      ASSERT_EQ(0, other->createCollectionInternal("db", "c", readable, 1, nullptr, 0, nullptr));
    });
    settleBoth();
  }
  // The second client is destroyed on the main queue and before the base fixture goes down, while
  // the service and its transport still exist.
  void TearDown() override {
    onMain([&] { other.reset(); });
    SyncClientTest::TearDown();
  }
  // Declaring this name hides the base overload, so the base call has to be qualified.
  void settleBoth() { SyncClientTest::settleBoth(*other, transport2); }
  // The document's value as `reader` has it; "" when it has no such document.
  std::string valueAt(base::SyncClient& reader, const std::string& doc) {
    std::string text;
    onMain([&] {
      util::AString value;
      if (reader.getDocValueInternal("db", "c", doc.c_str(), &value) == 0) text = value->c_str();
    });
    return text;
  }
  // Writes `json` into a new document `doc` of the first client; the result.
  int write(const std::string& doc, const std::string& json) {
    int rc = 0;
    onMain([&] {
      // The document has to exist first, because a value put into a missing one is refused with
      // -12. Only the result of the value's own call is returned.
      ASSERT_EQ(0, client->putDocInternal("db", "c", doc.c_str()));
      rc = client->putDocValueInternal("db", "c", doc.c_str(), json.c_str());
    });
    settleBoth();
    return rc;
  }

  // Declared before the client that uses it, so it is destroyed after it.
  testing::FakeSyncTransport transport2{service, service.addClient()};
  std::unique_ptr<base::SyncClient> other;
};

struct JsonValueCase {
  const char* name;
  const char* json;
};

TEST_F(SyncClientJsonValues, PresenceStatesReadBackAsWritten) {
  const JsonValueCase cases[] = {
      {"array of objects", R"({"seats":[{"row":"a","n":1},{"row":"b","n":2}]})"},
      {"nested arrays of objects",
       R"({"l":[[{"a":[{"b":[[],{}]}]}],[1,"x",true,null,2.5],{"c":{"d":[{"e":"f"}]}}],"empty":[]})"},
      {"minus one", R"({"n":-1})"},
      {"two to the 40", R"({"n":1099511627776})"},
      {"signed 64-bit ends", R"({"max":9223372036854775807,"min":-9223372036854775808})"},
      {"a half", R"({"f":2.5})"},
      {"a whole float", R"({"f":2.0,"g":-0.5,"h":0.1})"},
      {"ten to the 300", R"({"f":1e300,"g":-1.7976931348623157e308,"h":5e-324})"},
      {"empty text", R"({"s":"","t":[""]})"},
      {"unicode", R"({"größe":"漢字 😀","esc":"\u00e9\ud83d\ude00 \"q\" \\ \n\t"})"},
      {"bools and null", R"({"t":true,"f":false,"z":null})"},
  };
  int i = 0;
  for (const JsonValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = "d" + std::to_string(i++);
    ASSERT_EQ(0, write(doc, c.json));
    EXPECT_TRUE(sameJson(c.json, valueAt(*client, doc)));
    EXPECT_TRUE(sameJson(c.json, valueAt(*other, doc)));
  }
}

TEST_F(SyncClientJsonValues, ValuesTheDocumentCannotHoldAreRefusedAndChangeNothing) {
  // Every case but the bare number carries keep with the value 2 while the stored document has 1,
  // so a write that applied some members before reaching the bad one would show.
  // 9223372036854775808 is one above the largest signed 64-bit integer.
  const JsonValueCase cases[] = {
      {"an integer beyond 64 bits", R"({"keep":"2","n":9223372036854775808})"},
      {"a negative integer beyond 64 bits", R"({"keep":"2","n":-9223372036854775809})"},
      {"a number beyond the float range", R"({"keep":"2","f":1e400})"},
      {"a NUL inside a text", R"({"keep":"2","s":"a\u0000b"})"},
      {"deep inside an array", R"({"keep":"2","l":[{"a":[1e999]}]})"},
      {"an array, not an object", R"([{"keep":"2"}])"},
      {"a bare number", "5"},
      {"an empty member name", R"({"keep":"2","":"x"})"},
      {"an empty member name deep inside", R"({"keep":"2","l":[{"":1}]})"},
      {"text that is not UTF-8", "{\"keep\":\"2\",\"s\":\"\xff\"}"},
      {"text that does not parse", R"({"keep":"2",)"},
  };
  ASSERT_EQ(0, write("d", R"({"keep":"1"})"));
  for (const JsonValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    // This does not go through write(), which would put the document again first; the point is
    // what happens to the one already there.
    onMain([&] { rc = client->putDocValueInternal("db", "c", "d", c.json); });
    settleBoth();
    EXPECT_EQ(-9, rc);
    EXPECT_EQ(R"({"keep":"1"})", valueAt(*client, "d"));
    EXPECT_EQ(R"({"keep":"1"})", valueAt(*other, "d"));
  }
}

}  // namespace
}  // namespace zorva::crdt_client::test
