#include "tracer/api_param_hiding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorva::tracer {
namespace {

struct Case {
  std::string params;
  std::string list;
  std::string expected;
};

TEST(ApiParamHiding, SplitKeepsEntriesAsWritten) {
  struct SplitCase {
    std::string list;
    std::vector<std::string> entries;
  };
  const SplitCase cases[] = {
      {"", {""}},
      {"token", {"token"}},
      {"token:eventHandler", {"token", "eventHandler"}},
      {"a::b", {"a", "", "b"}},
      {"a:", {"a", ""}},
      {":", {"", ""}},
      {"videoInputStreams :minBitrate", {"videoInputStreams ", "minBitrate"}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(c.entries, splitHideList(c.list)) << c.list;
}

TEST(ApiParamHiding, LogHideList) {
  const std::string join = "{\"token\":\"t\", \"options\":{\"a\":1, \"b\":{\"c\":2}}, \"uid\":5}";
  const Case cases[] = {
      {join, "ALL", "void"},
      {join, "options:ALL", "void"},
      {"{}", "ALL", "void"},
      // An object is collapsed, nested objects included.
      {join, "options", "{\"token\":\"t\", \"options\":{...}, \"uid\":5}"},
      // "[ignore]" removes the key, the object and the separator before them.
      {join, "[ignore]options", "{\"token\":\"t\", \"uid\":5}"},
      // Scalars, absent keys and empty lists change nothing.
      {join, "uid", join},
      {join, "token", join},
      {join, "missing", join},
      {join, "", join},
      {join, "options ", join},
      // An object that is never closed runs to the end of the text.
      {"{\"a\":1, \"cfg\":{\"x\":{\"y\":1", "cfg", "{\"a\":1, \"cfg\":{...}"},
      // Only the first occurrence of a key, once per entry.
      {"{\"o\":{\"a\":1}, \"p\":{\"o\":{\"b\":2}}}", "o", "{\"o\":{...}, \"p\":{\"o\":{\"b\":2}}}"},
      {"{\"o\":{\"a\":1}, \"p\":{\"o\":{\"b\":2}}}", "o:o",
       "{\"o\":{...}, \"p\":{\"o\":{\"b\":2}}}"},
      // The first member of an object takes the separator after it.
      {"{\"cfg\":{\"x\":1}, \"b\":2}", "[ignore]cfg", "{\"b\":2}"},
      {"{\"x\":1, \"o\":{\"cfg\":{\"y\":1}, \"b\":2}}", "[ignore]cfg",
       "{\"x\":1, \"o\":{\"b\":2}}"},
      {"{\"config\":{\"streamCount\":2, \"videoInputStreams\":{\"a\":{\"b\":1}}, "
       "\"minBitrate\":3}}",
       "[ignore]videoInputStreams", "{\"config\":{\"streamCount\":2, \"minBitrate\":3}}"},
      {"{\"options\":{\"a\":1}, \"config\":{\"b\":2}}", "options:[ignore]config",
       "{\"options\":{...}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, applyLogHideList(c.params, c.list)) << c.params << " / " << c.list;
  }
}

TEST(ApiParamHiding, ReportHideList) {
  const std::string join = "{\"token\":\"abc\", \"channelId\":\"c\", \"uid\":5}";
  const Case cases[] = {
      {join, "ALL", "{}"},
      // No empty-value pass after "ALL".
      {"{\"a\":empty}", "ALL", "{}"},
      // A scalar in the middle goes with the separator after it.
      {join, "channelId", "{\"token\":\"abc\", \"uid\":5}"},
      {join, "token", "{\"channelId\":\"c\", \"uid\":5}"},
      // The last scalar goes up to the brace, with the separator before it.
      {join, "uid", "{\"token\":\"abc\", \"channelId\":\"c\"}"},
      {join, "token:uid", "{\"channelId\":\"c\"}"},
      {join, "token::uid", "{\"channelId\":\"c\"}"},
      {join, "", join},
      {join, "missing", join},
      {"{\"a\":1, \"options\":{\"x\":{\"y\":2}}, \"b\":2}", "options", "{\"a\":1, \"b\":2}"},
      {"{\"options\":{\"x\":1}, \"b\":2}", "options", "{\"b\":2}"},
      {"{\"connection\":{\"channelId\":\"c\", \"localUid\":1}, \"token\":\"t\", "
       "\"options\":{\"p\":1}, \"eventHandler\":\"0x1\"}",
       "token:eventHandler",
       "{\"connection\":{\"channelId\":\"c\", \"localUid\":1}, \"options\":{\"p\":1}}"},
      // An item with a trailing space hides nothing; the others still apply.
      {"{\"config\":{\"videoInputStreams\":{\"n\":1}, \"minBitrate\":3, \"orientationMode\":0, "
       "\"degradationPreference\":1}}",
       "videoInputStreams :minBitrate:orientationMode:degradationPreference",
       "{\"config\":{\"videoInputStreams\":{\"n\":1}}}"},
      // A scalar that closes a nested object leaves the outer members intact.
      {"{\"cfg\":{\"a\":1, \"tok\":2}, \"b\":3}", "tok", "{\"cfg\":{\"a\":1}, \"b\":3}"},
      // A separator inside a quoted value is part of the value.
      {"{\"name\":\"x, y\", \"b\":1}", "name", "{\"b\":1}"},
      {"{\"a\":1, \"name\":\"x}y\"}", "name", "{\"a\":1}"},
      // First occurrence only.
      {"{\"id\":1, \"o\":{\"id\":2}}", "id", "{\"o\":{\"id\":2}}"},
      // Empty values go after the list, with no separator left over.
      {"{\"n\":5, \"a\":empty, \"b\":empty}", "", "{\"n\":5}"},
      {"{\"a\":empty, \"n\":5}", "", "{\"n\":5}"},
      {"{\"a\":empty}", "", "{}"},
      {"{\"x\":1, \"o\":{\"a\":empty}}", "", "{\"x\":1, \"o\":{}}"},
      {"{\"a\":\"empty\"}", "", "{\"a\":\"empty\"}"},
      {"{\"token\":\"t\", \"a\":empty, \"n\":5}", "token", "{\"n\":5}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, applyReportHideList(c.params, c.list)) << c.params << " / " << c.list;
  }
}

TEST(ApiParamHiding, EmptyValuePassStopsWithoutAnOpeningQuote) {
  EXPECT_EQ("\":empty", removeEmptyValues("\":empty"));
  EXPECT_EQ("x\":empty, ", removeEmptyValues("x\":empty, "));
  EXPECT_EQ("", removeEmptyValues(""));
}

TEST(ApiParamHiding, SecretNames) {
  for (const char* name :
       {"token", "srcToken", "TOKEN", "password", "userPassword", "passwd", "secret",
        "encryptionKey", "encryptionKdfSalt", "pyx.http_proxy.auth", "appKey", "credentials", "ticket",
        "loginTicket"}) {
    EXPECT_TRUE(isSecretParamName(name)) << name;
  }
  for (const char* name :
       {"key", "uid", "channelId", "tokenExpireTs", "keyFrame", "", "filePath", "value"}) {
    EXPECT_FALSE(isSecretParamName(name)) << name;
  }
}

TEST(ApiParamHiding, MaskSecrets) {
  struct MaskCase {
    std::string in;
    std::string out;
  };
  const MaskCase cases[] = {
      {"{\"token\":\"abcdef\", \"uid\":5}", "{\"token\":\"a****f\", \"uid\":5}"},
      {"{\"token\":\"ab\"}", "{\"token\":\"****\"}"},
      {"token:abcdef, uid:5", "token:a****f, uid:5"},
      {"token: abcdef uid:5", "token: a****f uid:5"},
      {"srcToken=abcdef)", "srcToken=a****f)"},
      {"{\"config\":{\"encryptionMode\":1, \"encryptionKey\":\"k123456789\", "
       "\"encryptionKdfSalt\":\"s9\"}}",
       "{\"config\":{\"encryptionMode\":1, \"encryptionKey\":\"k****9\", "
       "\"encryptionKdfSalt\":\"****\"}}"},
      {"{\"parameters\":{\"pyx.http_proxy.auth\":[\"user\",\"pass\"], \"x\":1}}",
       "{\"parameters\":{\"pyx.http_proxy.auth\":[****], \"x\":1}}"},
      {"{\"secret\":{\"a\":\"b\"}}", "{\"secret\":{****}}"},
      {"{\"url\":\"rtmp://h/app?token=secret123&x=1\"}",
       "{\"url\":\"rtmp://h/app?token=s****3&x=1\"}"},
      {"{\"token\":\"abc", "{\"token\":\"a****c"},
      // Nothing secret to hide.
      {"{\"token\":\"\", \"x\":1}", "{\"token\":\"\", \"x\":1}"},
      {"{\"token\":empty}", "{\"token\":empty}"},
      {"token:(null)", "token:(null)"},
      {"{\"key\":\"volume\", \"value\":3}", "{\"key\":\"volume\", \"value\":3}"},
      {"token:", "token:"},
      {"{\"channelId\":\"a:b\", \"t\":\"12:30\"}", "{\"channelId\":\"a:b\", \"t\":\"12:30\"}"},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(c.out, maskSecretParams(c.in)) << c.in;
}

TEST(ApiParamHiding, EscapedQuotesAndNamesHideTheWholeSecret) {
  struct MaskCase {
    const char* what;
    std::string in;
    std::string out;
  };
  const MaskCase cases[] = {
      {"escaped quote in the value", R"({"password":"se\"cret"})", R"({"password":"s****t"})"},
      {"escaped name", R"({"pass\u0077ord":"hunter2", "x":1})",
       R"({"pass\u0077ord":"h****2", "x":1})"},
      {"escaped quote, then more", R"({"token":"ab\"cd\"ef", "uid":"u1"})",
       R"({"token":"a****f", "uid":"u1"})"},
      {"nested, spaces around the colon", R"({"c": {"secret" : "x\\\"yz"}})",
       R"({"c": {"secret" : "x****z"}})"},
      // Not a JSON document (the bare word empty): the text scan still skips
      // escaped quotes and undoes escaped names.
      {"text scan, escaped quote", R"({"password":"se\"cret", "x":empty})",
       R"({"password":"s****t", "x":empty})"},
      {"text scan, escaped name", R"({"pass\u0077ord":"hunter2", "x":empty})",
       R"({"pass\u0077ord":"h****2", "x":empty})"},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(c.out, maskSecretParams(c.in)) << c.what;
}

// Only texts whose first value character (after a byte-order mark and the
// spaces and control characters a JSON parser skips) opens a value are read
// as JSON: a JSON document keeps its JSON masking however it starts, and
// plain text is masked as text.
TEST(ApiParamHiding, DocumentsAreFoundAfterWhatTheParserSkips) {
  const std::string doc = "{\"parameters\":{\"pyx.http_proxy.auth\":[\"user\",\"pass\"], \"x\":1}}";
  const std::string masked = "{\"parameters\":{\"pyx.http_proxy.auth\":[****], \"x\":1}}";
  struct MaskCase {
    const char* what;
    std::string in;
    std::string out;
  };
  const MaskCase cases[] = {
      {"document", doc, masked},
      {"spaces, tab and newline first", " \t\n" + doc, " \t\n" + masked},
      {"control character first", "\x01" + doc, "\x01" + masked},
      {"byte-order mark first", "\xEF\xBB\xBF" + doc, "\xEF\xBB\xBF" + masked},
      {"array", "[\"token\", {\"token\":\"abcdef\"}]", "[\"token\", {\"token\":\"a****f\"}]"},
      {"plain text", "channel:room, token:abcdef", "channel:room, token:a****f"},
      {"plain text after spaces", "  uid:5, token:abcdef", "  uid:5, token:a****f"},
      {"only spaces", "   ", "   "},
      {"empty", "", ""},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(c.out, maskSecretParams(c.in)) << c.what;
}

TEST(ApiParamHiding, MaskingTwiceChangesNothingMore) {
  const std::string once = maskSecretParams("{\"token\":\"abcdef\", \"password\":\"hunter2\"}");
  EXPECT_EQ(once, maskSecretParams(once));
  EXPECT_EQ(std::string::npos, once.find("bcde"));
  EXPECT_EQ(std::string::npos, once.find("unter"));
}

}  // namespace
}  // namespace zorva::tracer
