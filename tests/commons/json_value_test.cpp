/*
 * Checks JsonValue, a handle on a cJSON node that either owns its tree or is a view into a tree
 * owned elsewhere. Most tests parse a text, act on the value through getters, setters or
 * assignments, and compare the printed form, so the parser and printer support nearly all the
 * other checks. Tables drive the parse, unsigned conversion, number printing and replacement
 * cases. The ownership tests also compare node pointers and the owns flag, and pass raw cJSON
 * nodes in and out, where each node must be freed by exactly one side. File loading runs in a
 * temporary directory made for each test.
 */
#include "commons/json_value.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zorva::commons {
namespace {

// ---- parsing -----------------------------------------------------------------------

struct ParseCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // May be null, which parses to no node, like any text that fails.
  const char* text;
  int type;  // kJsonNone: no node expected
};

class JsonParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseTest, GivesNodeOfType) {
  const ParseCase& c = GetParam();
  JsonValue v(c.text);
  EXPECT_EQ(v.isValid(), c.type != kJsonNone);
  EXPECT_EQ(v.type(), c.type);
  // The owns flag is set even when parsing gave no node. It tells what the handle would free, not
  // whether there is a value, so test isValid for that.
  EXPECT_TRUE(v.owns());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParseTest,
    ::testing::Values(
        ParseCase{"null_text", nullptr, kJsonNone}, ParseCase{"empty", "", kJsonNone},
        ParseCase{"blank", " \t\r\n", kJsonNone}, ParseCase{"false", "false", kJsonFalse},
        ParseCase{"true", "true", kJsonTrue}, ParseCase{"null", "null", kJsonNull},
        ParseCase{"number", "-3.5", kJsonNumber}, ParseCase{"string", "\"s\"", kJsonString},
        ParseCase{"array", "[1,2]", kJsonArray}, ParseCase{"object", "{\"a\":1}", kJsonObject},
        // Every byte up to 32 counts as white space before the value.
        ParseCase{"control_bytes_lead", "\x01\x1f [1]", kJsonArray},
        // Whatever follows the first value is ignored.
        ParseCase{"trailing_words", "{\"a\":1} and more words", kJsonObject},
        ParseCase{"bad_literal", "nul", kJsonNone}, ParseCase{"open_array", "[1,", kJsonNone},
        ParseCase{"bare_word", "hello", kJsonNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonValueTest, ParseReplacesEarlierTreeAndFailureLeavesEmpty) {
  JsonValue v("{\"a\":1}");
  ASSERT_TRUE(v.isValid());
  // The old tree is dropped even though the new text is bad; the handle does not fall back to
  // {"a":1}.
  EXPECT_FALSE(v.parseText("{broken"));
  EXPECT_FALSE(v.isValid());
  EXPECT_TRUE(v.parseText("[true]"));
  EXPECT_EQ(v.toString(), "[true]");
}

// The text is already in printed form, with 0.500000 in place of 0.5, so printing must give back
// the very same bytes. An object is complete only at its last brace, which is why each shorter
// prefix must fail; a number would not do, since "12" cut to "1" still parses.
TEST(JsonValueTest, RoundTripAndEveryStrictPrefixOfAnObjectFails) {
  const std::string doc =
      "{\"name\":\"a\\\"b\",\"n\":[1,-2,0.500000,3000000000],\"o\":{\"t\":true,\"f\":false,"
      "\"z\":null},\"e\":[],\"eo\":{}}";
  JsonValue v(doc);
  ASSERT_TRUE(v.isValid());
  EXPECT_EQ(v.toString(), doc);
  for (size_t len = 0; len < doc.size(); ++len) {
    JsonValue prefix(doc.substr(0, len));
    EXPECT_FALSE(prefix.isValid()) << "prefix of " << len << " bytes parsed";
  }
}

TEST(JsonValueTest, SeededRandomBytesNeverCrash) {
  // The fixed seed makes each run use the same texts, so a failure can be repeated.
  std::mt19937 rng(1234);
  // Mostly JSON punctuation, digits and the letters of the literals, so that many texts get some
  // way into the parser before they break.
  const std::string alphabet = "{}[]\":,.-+eE0123456789tfnrulsa\\ \x01\xff";
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 64, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    JsonValue v(text);
    // Whatever parsed prints and parses back to the same text.
    if (v.isValid() && !v.isString()) {
      // A lone string is left out by the condition above because it prints without quotes, and its
      // output need not parse back.
      const std::string printed = v.toString();
      JsonValue again(printed);
      EXPECT_EQ(again.toString(), printed) << text;
    }
  }
}

// ---- lookup and typed getters -----------------------------------------------------------

TEST(JsonValueTest, LookupIsCaseInsensitiveFirstMatchAndTypeStrict) {
  // The name matches whatever its case, but the type must fit: the string "3" is not converted to
  // a number, so the second lookup gives the default 7.
  JsonValue num("{\"a\":3}");
  EXPECT_EQ(num.getInt("A", 7), 3);
  JsonValue str("{\"a\":\"3\"}");
  EXPECT_EQ(str.getInt("A", 7), 7);
  EXPECT_FALSE(str.hasNumber("a"));
  EXPECT_TRUE(str.has("a"));

  // Both names match "key"; the earlier member wins, so the second value cannot be reached by
  // name.
  JsonValue dup("{\"Key\":1,\"kEY\":2}");
  EXPECT_EQ(dup.getInt("key", 0), 1);

  JsonValue emptyName("{\"\":5}");
  EXPECT_EQ(emptyName.findItem(""), nullptr);
  EXPECT_EQ(emptyName.findItem(nullptr), nullptr);
  EXPECT_EQ(emptyName.getInt("", 9), 9);
}

TEST(JsonValueTest, TypedGettersGiveDefaultsForMissingOrMistypedMembers) {
  JsonValue v(
      "{\"i\":-12,\"d\":2.75,\"s\":\"text\",\"t\":true,\"f\":false,\"z\":null,\"o\":{\"k\":1},"
      "\"a\":[1]}");
  EXPECT_EQ(v.getInt("i", 0), -12);
  // The integer reader cuts the fraction off: 2.75 reads as 2.
  EXPECT_EQ(v.getInt("d", 0), 2);
  EXPECT_DOUBLE_EQ(v.getDouble("d", 0), 2.75);
  EXPECT_STREQ(v.getString("s", nullptr), "text");
  EXPECT_EQ(v.getString("i", nullptr), nullptr);
  EXPECT_TRUE(v.getBool("t", false));
  EXPECT_FALSE(v.getBool("f", true));
  // A null member is neither true nor false, so the default comes back although the member exists.
  EXPECT_TRUE(v.getBool("z", true));
  EXPECT_EQ(v.getObject("o").getInt("k", 0), 1);
  // A member of the wrong type gives an empty value that owns nothing, so calls can be chained
  // without a check and end in the default.
  EXPECT_FALSE(v.getObject("a").isValid());
  EXPECT_FALSE(v.getObject("a").owns());
  EXPECT_TRUE(v.getArray("a").isArray());
  EXPECT_FALSE(v.getArray("o").isValid());
  // The optional type argument is a filter: the same node when the type fits, nullptr when it does
  // not.
  EXPECT_EQ(v.findItem("z", kJsonNull), v.findItem("z"));
  EXPECT_EQ(v.findItem("z", kJsonNumber), nullptr);

  // The tryGet readers write their output only on success. The starting values differ from the
  // stored ones, so a stray write would show.
  int i = 42;
  EXPECT_FALSE(v.tryGetInt("s", i));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(v.tryGetInt("i", i));
  EXPECT_EQ(i, -12);
  std::string s = "keep";
  EXPECT_FALSE(v.tryGetString("i", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(v.tryGetString("S", s));
  EXPECT_EQ(s, "text");
  bool b = true;
  EXPECT_FALSE(v.tryGetBool("z", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(v.tryGetBool("f", b));
  EXPECT_FALSE(b);
  uint32_t u = 5;
  EXPECT_FALSE(v.tryGetUint("t", u));
  EXPECT_EQ(u, 5u);
  EXPECT_TRUE(v.tryGetUint("i", u));
  // -12 wraps modulo 2^32: 4294967296 - 12 = 4294967284.
  EXPECT_EQ(u, 4294967284u);
}

struct UintCase {
  const char* text;
  uint32_t expected;
};

class JsonUintTest : public ::testing::TestWithParam<UintCase> {};

// The double goes through a 64-bit truncation and keeps its low 32 bits.
TEST_P(JsonUintTest, TruncatesThroughSixtyFourBits) {
  const std::string doc = std::string("{\"v\":") + GetParam().text + "}";
  JsonValue v(doc);
  // The default 1 differs from each expected result in the table, so a returned default cannot
  // pass for a converted number.
  EXPECT_EQ(v.getUint("v", 1), GetParam().expected);
  // A missing object gives an empty value, and reading that gives the default.
  EXPECT_EQ(v.getObject("nothing").asUint(1), 1u);
  // The same conversion applies when the number is the root instead of a member.
  EXPECT_EQ(JsonValue(GetParam().text).asUint(1), GetParam().expected);
}

// 4294967301 is 2^32 + 5 and keeps 5; -2.5 is cut to -2 and wraps to 2^32 - 2. The last two lie
// outside the 64-bit range, 1e999 even reads as infinity, and both must give 0.
INSTANTIATE_TEST_SUITE_P(Cases, JsonUintTest,
                         ::testing::Values(UintCase{"-1", 4294967295u}, UintCase{"3.9", 3u},
                                           UintCase{"-2.5", 4294967294u},
                                           UintCase{"4294967301", 5u},
                                           UintCase{"3000000000", 3000000000u},
                                           UintCase{"1e30", 0u}, UintCase{"1e999", 0u}));

// ---- the node itself -----------------------------------------------------------------------

TEST(JsonValueTest, NodeReadersAndTypeTests) {
  JsonValue arr("[5,\"x\",true,{\"k\":1},null]");
  EXPECT_EQ(arr.arraySize(), 5);
  EXPECT_EQ(arr.arrayItem(0).asInt(0), 5);
  // A negative index reads the first item, while an index equal to the size gives an empty value.
  EXPECT_EQ(arr.arrayItem(-3).asInt(0), 5);
  EXPECT_FALSE(arr.arrayItem(5).isValid());
  EXPECT_STREQ(arr.arrayItem(1).asString(nullptr), "x");
  EXPECT_EQ(arr.arrayItem(0).asString(nullptr), nullptr);
  EXPECT_TRUE(arr.arrayItem(2).asBool(false));
  EXPECT_TRUE(arr.arrayItem(2).isBool());
  EXPECT_TRUE(arr.arrayItem(3).isObject());
  EXPECT_EQ(arr.arrayItem(4).type(), kJsonNull);
  // Null is not a number, so the default is returned and not zero.
  EXPECT_EQ(arr.arrayItem(4).asDouble(1.5), 1.5);
  EXPECT_EQ(arr.getIntAt(0, 9), 5);
  // The indexed getters treat a wrong type like an index out of range: both give the default.
  EXPECT_EQ(arr.getIntAt(1, 9), 9);
  EXPECT_STREQ(arr.getStringAt(1, nullptr), "x");
  EXPECT_STREQ(arr.getStringAt(7, "d"), "d");
  EXPECT_TRUE(arr.isStringAt(1));
  EXPECT_FALSE(arr.isStringAt(0));
  EXPECT_TRUE(arr.isObjectAt(3));
  EXPECT_FALSE(arr.isObjectAt(9));

  JsonValue empty;
  EXPECT_FALSE(empty.isNumber() || empty.isString() || empty.isBool() || empty.isObject() ||
               empty.isArray());
  EXPECT_EQ(empty.arraySize(), 0);
  EXPECT_EQ(empty.type(), kJsonNone);
  EXPECT_EQ(empty.rawString(), nullptr);
  EXPECT_EQ(empty.toString(), "");
}

TEST(JsonValueTest, WalkingChildrenGivesNamesAndTypeCodesInOrder) {
  JsonValue v("{\"a\":1,\"B\":[1,2],\"c\":\"s\",\"d\":false}");
  // For an object the size is the number of members, and arrayItem picks members by position in
  // the same way.
  EXPECT_EQ(v.arraySize(), 4);
  std::vector<std::string> names;
  std::vector<int> types;
  // The loop variable is a view that moves from sibling to sibling. It owns nothing, so assigning
  // the next view frees no node, and the walk ends when next gives an empty value.
  for (JsonValue c = v.children(); c.isValid(); c = c.next()) {
    names.emplace_back(c.rawString());
    types.push_back(c.type());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "c", "d"}));
  EXPECT_EQ(types, (std::vector<int>{kJsonNumber, kJsonArray, kJsonString, kJsonFalse}));
  EXPECT_TRUE(v.isValid()) << "walking must not touch the owner";
  // rawString is the member name, not the string value.
  EXPECT_STREQ(v.arrayItem(2).rawString(), "c");
  EXPECT_STREQ(v.arrayItem(2).asString(nullptr), "s");
  EXPECT_FALSE(v.children().owns());
}

// ---- printing ------------------------------------------------------------------------------

struct NumberCase {
  double value;
  const char* expected;
};

class JsonNumberPrintTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumberPrintTest, PrintsAsSpecified) {
  // Each value is printed twice: as a root made by the setter on an empty handle, and as an array
  // item changed in place through a view. Both ways must give the same text.
  JsonValue v;
  v.setDouble(GetParam().value);
  EXPECT_EQ(v.toString(), GetParam().expected);
  JsonValue arr("[]");
  // On success the array takes over the node, so the test must not delete it.
  ASSERT_TRUE(arr.append(cJSON_CreateNumber(0)));
  arr.arrayItem(0).setDouble(GetParam().value);
  EXPECT_EQ(arr.toString(), std::string("[") + GetParam().expected + "]");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonNumberPrintTest,
    ::testing::Values(
        NumberCase{7, "7"}, NumberCase{0, "0"}, NumberCase{-0.0, "0"}, NumberCase{-42, "-42"},
        NumberCase{0.5, "0.500000"}, NumberCase{-123.456, "-123.456000"},
        // Six digits that would read back as another number: the fewest
        // that read back exactly.
        NumberCase{0.1234567, "0.1234567"}, NumberCase{2147483647, "2147483647"},
        NumberCase{-2147483648.0, "-2147483648"}, NumberCase{2147483648.0, "2147483648"},
        NumberCase{3000000000.0, "3000000000"}, NumberCase{-3000000000.0, "-3000000000"},
        NumberCase{1.5e10, "15000000000"}, NumberCase{12500000000.5, "1.25000000005e+10"},
        NumberCase{12500000000.25, "1.250000000025e+10"}, NumberCase{1.5e10 + 0.5, "1.50000000005e+10"},
        NumberCase{3.25e-7, "3.250000e-07"}, NumberCase{1.0 / 3, "0.3333333333333333"},
        NumberCase{1e-7, "1.000000e-07"}, NumberCase{-2.5e-9, "-2.500000e-09"},
        NumberCase{1e22, "10000000000000000000000"}, NumberCase{1e60, "1.000000e+60"},
        NumberCase{999999999.5, "999999999.500000"},
        // JSON has no spelling for these; they print as null.
        NumberCase{std::numeric_limits<double>::infinity(), "null"},
        NumberCase{std::numeric_limits<double>::quiet_NaN(), "null"}));

TEST(JsonValueTest, PrintedNumbersReadBackAsTheSameDouble) {
  // The values need different numbers of digits. The largest double is the sharpest case: cut to
  // 15 digits it is 1.79769313486232e+308, which is out of range and would read back as infinity.
  for (double d : {700666666666.666666666600, -700666666666.6, 0.1, 1e-7 / 3, 2.5e-300 / 7, 1e-17,
                   1.7976931348623157e308, 123456.7890123, -1e9 - 0.001}) {
    JsonValue v("[]");
    ASSERT_TRUE(v.append(cJSON_CreateNumber(d)));
    const std::string text = v.toString();
    JsonValue again(text);
    ASSERT_EQ(again.arraySize(), 1) << text;
    // Exact comparison on purpose; a difference in the last bit counts as a failure.
    EXPECT_EQ(again.arrayItem(0).asDouble(0), d) << text;
    EXPECT_EQ(again.toString(), text);
  }
}

TEST(JsonValueTest, ParsedNumbersPrintWithTheSameRules) {
  JsonValue v("[0.1, 1E3, -0, 4294967296, 1e400]");
  // The source spelling is not kept: 1E3 comes out as 1000 and -0 as 0. 1e400 overflows to
  // infinity while parsing and therefore prints as null, so this text changes type when read
  // again.
  EXPECT_EQ(v.toString(), "[0.100000,1000,0,4294967296,null]");
}

TEST(JsonValueTest, StringsPrintRawAloneAndEscapedInsideJson) {
  JsonValue s;
  s.setString("a\"b");
  // A string at the root prints its bare text, without quotes or escapes, so this output is not
  // JSON.
  EXPECT_EQ(s.toString(), "a\"b");

  JsonValue arr("[]");
  ASSERT_TRUE(arr.appendString("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9"));
  // Quotes, backslashes and bytes below 32 are escaped, with the short form where one exists. The
  // slash, byte 0x7f and the UTF-8 bytes of the last character pass through unchanged.
  EXPECT_EQ(arr.toString(), "[\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"]");
  JsonValue back(arr.toString());
  EXPECT_STREQ(back.getStringAt(0, nullptr), "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9");

  JsonValue names;
  names.setObject();
  names.setInt("k\"ey\n", 1);
  // Member names go through the same escaping as string values.
  EXPECT_EQ(names.toString(), "{\"k\\\"ey\\n\":1}");
}

TEST(JsonValueTest, CompactFormHasNoWhiteSpaceAndFormattedFormParsesBack) {
  JsonValue v(" { \"a\" : [ 1 , 2 ] , \"b\" : { \"c\" : null } , \"d\" : [ ] , \"e\" : { } } ");
  const std::string compact = "{\"a\":[1,2],\"b\":{\"c\":null},\"d\":[],\"e\":{}}";
  EXPECT_EQ(v.toString(), compact);
  EXPECT_EQ(v.toString(false), compact);
  const std::string formatted = v.toString(true);
  EXPECT_NE(formatted, compact);
  // Of the formatted layout the test fixes just this much: it has tabs, differs from the compact
  // form and parses to the same tree.
  EXPECT_NE(formatted.find('\t'), std::string::npos);
  EXPECT_EQ(JsonValue(formatted).toString(), compact);
}

// ---- whole-node setters ------------------------------------------------------------------

TEST(JsonValueTest, WholeNodeSettersKeepIntegerAndDoubleInStep) {
  JsonValue v;
  v.setInt(-5);
  EXPECT_EQ(v.type(), kJsonNumber);
  EXPECT_EQ(v.asInt(0), -5);
  EXPECT_EQ(v.asDouble(0), -5.0);
  v.setDouble(2.9);
  // Setting the double also refreshes the integer, cut toward zero: 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(v.asInt(0), 2);
  v.setDouble(-2.9);
  EXPECT_EQ(v.asInt(0), -2);
  v.setUint(4294967295u);
  EXPECT_EQ(v.asUint(0), 4294967295u);
  EXPECT_EQ(v.asDouble(0), 4294967295.0);
  // 4294967295 does not fit an int, so the integer reading stops at INT_MAX, while asUint and
  // asDouble still see the full value.
  EXPECT_EQ(v.asInt(0), INT_MAX);
  EXPECT_EQ(v.toString(), "4294967295");

  v.setBool(true);
  EXPECT_EQ(v.type(), kJsonTrue);
  v.setBool(false);
  EXPECT_EQ(v.type(), kJsonFalse);
  EXPECT_EQ(v.toString(), "false");
  v.setNull();
  EXPECT_EQ(v.type(), kJsonNull);
  v.setArray();
  EXPECT_EQ(v.toString(), "[]");
  v.setObject();
  EXPECT_EQ(v.toString(), "{}");
  v.setString(nullptr);
  // Null text leaves the handle without a node; it does not make a JSON null.
  EXPECT_FALSE(v.isValid());
}

TEST(JsonValueTest, SetterOnViewChangesTreeOnlyWhenTypeMatches) {
  JsonValue owner("{\"n\":1,\"s\":\"x\",\"b\":false}");
  JsonValue n = owner.getObject("n");  // not an object: empty view
  EXPECT_FALSE(n.isValid());

  JsonValue num = owner.arrayItem(0);
  // The node is a number already, so it is written in place, and the change shows in the owner's
  // tree.
  num.setInt(9);
  EXPECT_FALSE(num.owns());
  JsonValue flag = owner.arrayItem(2);
  // True and false have separate type codes but count as one type here, so the view can flip the
  // node inside the tree.
  flag.setBool(true);
  EXPECT_EQ(owner.toString(), "{\"n\":9,\"s\":\"x\",\"b\":true}");

  JsonValue str = owner.arrayItem(1);
  str.setInt(3);  // other type: becomes the owner of a detached node
  EXPECT_TRUE(str.owns());
  EXPECT_EQ(str.toString(), "3");
  // The detached node stands outside any object and so has no member name.
  EXPECT_EQ(str.rawString(), nullptr);
  JsonValue str2 = owner.arrayItem(1);
  str2.setString("y");  // always a new node
  // The viewed node was a string too, yet "x" stays: a string cannot be changed through a view,
  // unlike a number or a bool. Use the named setter on the parent for that.
  EXPECT_EQ(owner.toString(), "{\"n\":9,\"s\":\"x\",\"b\":true}");
}

// ---- named setters -----------------------------------------------------------------------

TEST(JsonValueTest, NamedNumberSetterUpdatesInPlace) {
  JsonValue v("{\"a\":0,\"x\":3,\"z\":0}");
  // Comparing the node pointer before and after proves an update in place, which the printed text
  // alone could not show.
  cJSON* before = v.findItem("x");
  // The name matches in any case and, since the node stays, keeps its stored spelling "x". A
  // replacement would take the caller's spelling instead.
  v.setInt("X", 5);
  EXPECT_EQ(v.findItem("x"), before);
  EXPECT_EQ(v.toString(), "{\"a\":0,\"x\":5,\"z\":0}");
  EXPECT_EQ(v.getDouble("x", 0), 5.0);
  v.setDouble("x", 1.5);
  EXPECT_EQ(v.getInt("x", 0), 1);
  v.setUint("x", 4000000000u);
  EXPECT_EQ(v.getUint("x", 0), 4000000000u);
  // A name that matches nothing is appended at the end.
  v.setInt(std::string("new"), -1);
  EXPECT_EQ(v.toString(), "{\"a\":0,\"x\":4000000000,\"z\":0,\"new\":-1}");
}

struct ReplaceCase {
  const char* name;
  const char* member;  // as the caller spells it
  const char* expected;
};

class JsonReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

// A member of another type is replaced in its own position, under the name as
// the caller spelled it; the others stay as they were.
TEST_P(JsonReplaceTest, BoolReplacesNumberInPlace) {
  // The value is a number in each member, so setting a bool cannot reuse the node and has to swap
  // in a new one.
  JsonValue v("{\"a\":1,\"b\":1,\"c\":1}");
  v.setBool(GetParam().member, true);
  EXPECT_EQ(v.toString(), GetParam().expected);
  // The list stays consistent for appending after a replacement, and the
  // walk from the first member reaches the new last one.
  const int before = v.arraySize();
  v.setInt("d", 4);
  EXPECT_EQ(v.arraySize(), before + 1);
  // The old size is the index of the appended member: 3 after a replacement, 4 when the setter
  // itself added "e".
  EXPECT_EQ(v.arrayItem(before).asInt(0), 4);
  EXPECT_STREQ(v.arrayItem(before).rawString(), "d");
}

// First, middle and last need different links in the sibling list to be mended. "B" shows that the
// new node takes the caller's spelling, and "missing" that an unknown name is appended.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReplaceTest,
    ::testing::Values(ReplaceCase{"first", "a", "{\"a\":true,\"b\":1,\"c\":1}"},
                      ReplaceCase{"middle", "B", "{\"a\":1,\"B\":true,\"c\":1}"},
                      ReplaceCase{"last", "c", "{\"a\":1,\"b\":1,\"c\":true}"},
                      ReplaceCase{"missing", "e", "{\"a\":1,\"b\":1,\"c\":1,\"e\":true}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonValueTest, NamedBoolSetterLeavesSameBoolAlone) {
  JsonValue v("{\"f\":true,\"g\":false}");
  cJSON* before = v.findItem("f");
  v.setBool("F", true);
  EXPECT_EQ(v.findItem("f"), before);
  // Had the node been replaced, the name would now be "F", as the caller wrote it.
  EXPECT_STREQ(v.findItem("f")->string, "f");
  v.setBool("g", true);
  EXPECT_EQ(v.toString(), "{\"f\":true,\"g\":true}");
}

TEST(JsonValueTest, NamedStringSetterReplacesAnyTypeAndNullTextRemoves) {
  JsonValue v("{\"a\":1,\"b\":{\"deep\":[1]},\"c\":3}");
  v.setString("b", "text");
  EXPECT_EQ(v.toString(), "{\"a\":1,\"b\":\"text\",\"c\":3}");
  // Null text removes the member, and for a name that is not there it does nothing, so no member
  // is created by it.
  v.setString("b", nullptr);
  EXPECT_EQ(v.toString(), "{\"a\":1,\"c\":3}");
  v.setString("missing", nullptr);
  EXPECT_EQ(v.toString(), "{\"a\":1,\"c\":3}");
  v.setString("a", "");
  EXPECT_EQ(v.toString(), "{\"a\":\"\",\"c\":3}");
}

TEST(JsonValueTest, NamedSettersDoNothingOnEmptyValueOrNullName) {
  JsonValue empty;
  // The named setters need an object to work on and do not create one, unlike the setters without
  // a name, which give an empty handle a node.
  empty.setInt("a", 1);
  empty.setBool("a", true);
  empty.setString("a", "x");
  empty.setValue("a", JsonValue("1"));
  EXPECT_FALSE(empty.isValid());

  JsonValue v("{}");
  v.setInt(static_cast<const char*>(nullptr), 1);
  v.setUint(nullptr, 1);
  v.setDouble(nullptr, 1);
  v.setBool(nullptr, true);
  v.setString(nullptr, "x");
  v.setValue(nullptr, JsonValue("1"));
  // Storing an empty value adds no member, not even a null one.
  v.setValue("a", JsonValue());
  EXPECT_EQ(v.toString(), "{}");
}

TEST(JsonValueTest, SetValueStoresAnIndependentCopy) {
  JsonValue source("{\"k\":[1,2]}");
  JsonValue target("{\"x\":1,\"sub\":0,\"y\":2}");
  target.setValue("SUB", source);
  EXPECT_EQ(target.toString(), "{\"x\":1,\"SUB\":{\"k\":[1,2]},\"y\":2}");
  // getArray returns a view, so the append changes source; target holds its own copy and must not
  // see it.
  source.getArray("k").appendInt(3);
  EXPECT_EQ(target.getObject("sub").toString(), "{\"k\":[1,2]}");
  // A view can be stored as well. It is copied as it is now, with the 3 just added.
  target.setValue("added", source.getArray("k"));
  EXPECT_EQ(target.getArray("added").toString(), "[1,2,3]");
}

TEST(JsonValueTest, AddItemAppendsWithoutLookingAndGetReadsTheFirst) {
  JsonValue v("{}");
  // No search for an existing name takes place, so repeated calls build duplicate members. On
  // success the node belongs to the tree.
  EXPECT_TRUE(v.addItem("n", cJSON_CreateNumber(1)));
  EXPECT_TRUE(v.addItem("n", cJSON_CreateNumber(2)));
  EXPECT_EQ(v.toString(), "{\"n\":1,\"n\":2}");
  EXPECT_EQ(v.getInt("n", 0), 1);

  JsonValue empty;
  cJSON* node = cJSON_CreateNull();
  EXPECT_FALSE(empty.addItem("n", node));
  // The same node can be offered again because a refusal leaves it untouched and in the caller's
  // hands.
  EXPECT_FALSE(empty.append(node));
  cJSON_Delete(node);  // still ours after the refusals
}

TEST(JsonValueTest, AppendersAndDetachRemove) {
  JsonValue arr;
  // An empty handle is not turned into an array by appending; setArray has to come first.
  EXPECT_FALSE(arr.appendInt(1));
  arr.setArray();
  EXPECT_TRUE(arr.appendInt(-1));
  EXPECT_TRUE(arr.appendUint(4000000000u));
  EXPECT_TRUE(arr.appendString("s"));
  EXPECT_FALSE(arr.appendString(nullptr));
  EXPECT_TRUE(arr.append(cJSON_CreateTrue()));
  EXPECT_EQ(arr.toString(), "[-1,4000000000,\"s\",true]");

  JsonValue obj("{\"a\":1,\"b\":2,\"c\":3}");
  cJSON* b = obj.detachItem("B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->valueint, 2);
  // A detached node belongs to the caller, who has to delete it.
  cJSON_Delete(b);
  EXPECT_EQ(obj.detachItem("b"), nullptr);
  EXPECT_TRUE(obj.removeItem("a"));
  // The result tells whether a member was there, so the second removal reports false.
  EXPECT_FALSE(obj.removeItem("a"));
  EXPECT_EQ(obj.toString(), "{\"c\":3}");
  EXPECT_TRUE(obj.removeItem("c"));
  EXPECT_EQ(obj.toString(), "{}");
}

// ---- ownership ------------------------------------------------------------------------------

TEST(JsonValueTest, CopiesAreDeepAndMovesLeaveSourceEmptyNotOwning) {
  JsonValue a("{\"k\":1}");
  JsonValue copy(a);
  copy.setInt("k", 2);
  EXPECT_EQ(a.getInt("k", 0), 1);
  EXPECT_TRUE(copy.owns());

  // A view on the number inside a. Copying it duplicates just that node, and the copy owns what it
  // holds.
  const JsonValue child = a.children();
  JsonValue viewCopy(child);
  EXPECT_TRUE(viewCopy.owns());
  EXPECT_EQ(viewCopy.asInt(0), 1);

  JsonValue moved(std::move(a));
  EXPECT_FALSE(a.isValid());  // NOLINT(bugprone-use-after-move)
  // A moved-from handle is empty and does not own, whereas a handle emptied by reset or by a
  // failed parse still has the flag set.
  EXPECT_FALSE(a.owns());
  EXPECT_EQ(moved.getInt("k", 0), 1);
}

TEST(JsonValueTest, CopyAssignIntoViewLeavesViewedTreeAlone) {
  JsonValue owner("{\"a\":{\"x\":1},\"b\":2}");
  JsonValue view = owner.getObject("a");
  ASSERT_FALSE(view.owns());
  const JsonValue other("{\"y\":2}");
  // The view lets go of the node it looked at without freeing it and becomes the owner of a copy
  // of other.
  view = other;
  EXPECT_TRUE(view.owns());
  EXPECT_EQ(view.toString(), "{\"y\":2}");
  EXPECT_EQ(owner.toString(), "{\"a\":{\"x\":1},\"b\":2}");
}

TEST(JsonValueTest, CopyAssignSelfAndOwnNodeAreNoOps) {
  JsonValue v("[1]");
  cJSON* node = v.node();
  const JsonValue& same = v;
  v = same;
  EXPECT_EQ(v.node(), node);
  // A second handle on the same root, so comparing handle addresses would not notice it. Freeing
  // the old tree before copying would destroy the source, which is why the nodes have to be
  // compared.
  JsonValue viewOfRoot = JsonValue::wrap(node, false);
  v = viewOfRoot;
  EXPECT_EQ(v.node(), node);
  EXPECT_EQ(v.toString(), "[1]");
}

// The assigned value may view a node inside the tree being replaced.
TEST(JsonValueTest, AssigningAViewOfOwnSubtreeKeepsThatSubtree) {
  JsonValue v("{\"a\":{\"x\":1},\"b\":2}");
  // A view into the tree that the next assignment replaces. The copy must be complete before the
  // old tree is freed, and sub must not be read afterwards.
  const JsonValue sub = v.getObject("a");
  v = sub;
  EXPECT_TRUE(v.owns());
  EXPECT_EQ(v.toString(), "{\"x\":1}");

  JsonValue w("{\"a\":{\"x\":[1,{\"deep\":true}]},\"b\":2}");
  // The right side is a temporary, so this is a move assignment. Elsewhere that makes the target a
  // view, but a view into w's own tree would be left dangling, so w must end up owning the
  // subtree.
  w = w.getObject("a").getArray("x").arrayItem(1);
  EXPECT_TRUE(w.owns());
  EXPECT_EQ(w.toString(), "{\"deep\":true}");
  w.setBool("deep", false);
  EXPECT_EQ(w.toString(), "{\"deep\":false}");
}

TEST(JsonValueTest, MoveAssignTakesNodeAndOwnsFlag) {
  JsonValue owner("{\"a\":[1]}");
  JsonValue target("{\"old\":1}");
  // The old tree of target is dropped, and from here target is usable only while owner keeps its
  // tree.
  target = owner.getArray("a");  // a view of another tree: target becomes that view
  EXPECT_FALSE(target.owns());
  EXPECT_EQ(target.toString(), "[1]");
  JsonValue other("[2]");
  target = std::move(other);
  EXPECT_TRUE(target.owns());
  EXPECT_FALSE(other.isValid());  // NOLINT(bugprone-use-after-move)
  // Moving a new tree into a handle that was a view must free nothing of the tree it viewed.
  EXPECT_EQ(owner.toString(), "{\"a\":[1]}");
}

TEST(JsonValueTest, ReleaseHandsOverOwnedTreeOnly) {
  JsonValue owner("{\"a\":[1]}");
  JsonValue view = owner.getArray("a");
  // A view has nothing to hand over: the caller gets nullptr and the view stays usable.
  EXPECT_EQ(view.release(), nullptr);
  EXPECT_TRUE(view.isValid());

  cJSON* tree = owner.release();
  ASSERT_NE(tree, nullptr);
  EXPECT_FALSE(owner.isValid());
  EXPECT_FALSE(owner.owns());
  // The handle no longer frees it: the sanitizer would report a double free.
  JsonValue adopted = JsonValue::wrap(tree, true);
  // The adopted handle now frees the tree. It is declared last and so destroyed first; view still
  // points into the tree then, but as a view it frees nothing.
  EXPECT_EQ(adopted.toString(), "{\"a\":[1]}");
}

TEST(JsonValueTest, ResetAndWrap) {
  JsonValue v("[1]");
  // The handle takes over the given node and replaces its earlier tree.
  v.reset(cJSON_CreateString("s"));
  EXPECT_TRUE(v.owns());
  EXPECT_EQ(v.toString(), "s");
  v.reset();
  EXPECT_FALSE(v.isValid());
  // After reset without a node the flag still says owning, unlike after a move or a release.
  EXPECT_TRUE(v.owns());

  cJSON* tree = cJSON_Parse("{\"k\":1}");
  {
    // The inner scope makes the handle's destructor run before the tree is read again below.
    JsonValue view = JsonValue::wrap(tree, false);
    EXPECT_EQ(view.getInt("k", 0), 1);
    view.parse("[2]");  // frees nothing of the viewed tree
    EXPECT_TRUE(view.owns());
  }
  // Reads the tree after both the new parse and the destructor, either of which would have broken
  // it had the view freed its node.
  EXPECT_EQ(cJSON_GetObjectItem(tree, "k")->valueint, 1);
  cJSON_Delete(tree);
}

TEST(JsonValueTest, DuplicateJsonNodeIsDeep) {
  EXPECT_EQ(duplicateJsonNode(nullptr), nullptr);
  JsonValue v("{\"a\":[1,2]}");
  // The duplicate is a bare node with no owner, so it is wrapped as owning to be freed at the end
  // of the test.
  JsonValue copy = JsonValue::wrap(duplicateJsonNode(v.node()), true);
  v.getArray("a").appendInt(3);
  EXPECT_EQ(copy.toString(), "{\"a\":[1,2]}");
  EXPECT_EQ(jsonTypeOf(nullptr), kJsonNone);
}

// ---- files -----------------------------------------------------------------------------------

class JsonFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "json-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so the buffer must be writable and
    // the path may be stored only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // Binary mode keeps the byte count exact for the size tests. The stream is a temporary, so it
    // is flushed and closed at the end of this statement, before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(JsonFileTest, LoadsSmallFilesAndRefusesEmptyMissingAndOversized) {
  JsonValue v;
  EXPECT_TRUE(v.loadFromFile(write("ok.json", "{\"k\":[1]}\n")));
  EXPECT_EQ(v.toString(), "{\"k\":[1]}");

  EXPECT_FALSE(v.loadFromFile(write("empty.json", "")));
  EXPECT_FALSE(v.loadFromFile((dir_ / "missing.json").string()));

  // One object of 70000 bytes: only the first 65535 are read, so it fails.
  const std::string big = "{\"k\":\"" + std::string(70000 - 8, 'x') + "\"}";
  // The 8 bytes taken off are the six before the text, {"k":", and the two after it, "}.
  ASSERT_EQ(big.size(), 70000u);
  // Cut at 65535 bytes, the text ends inside the string value, and the parse fails for lack of a
  // closing quote.
  EXPECT_FALSE(v.loadFromFile(write("big.json", big)));
  EXPECT_FALSE(v.isValid());

  // Exactly 65535 bytes still fit.
  const std::string fits = "{\"k\":\"" + std::string(65535 - 8, 'y') + "\"}";
  ASSERT_EQ(fits.size(), 65535u);
  EXPECT_TRUE(v.loadFromFile(write("fits.json", fits)));
}

}  // namespace
}  // namespace zorva::commons
