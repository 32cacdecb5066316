/*
 * Checks the helpers that validate names, hand out request ids, build channel keys and write small
 * JSON objects. Most tests are tables of input and expected output, with the edges of each rule as
 * rows. Request ids come from one counter for the whole process, so their starting value is tested
 * in a process of its own, and their uniqueness across several threads.
 */
#include "pyx/core/names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/json_value.h"

namespace zorva::pyx {
namespace {

// These are the printable ASCII characters without six: double quote, apostrophe, asterisk, full
// stop, slash and backslash. It begins with a letter, so the string is itself a valid name.
const std::string kAllowed =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !#$%&()+,-:;<=>?@[]^_`{|}~";

struct NameCase {
  const char* label;
  std::string text;
  uint32_t limit;
  bool valid;
};

// The limit is inclusive: 64 bytes pass at 64 and 65 do not. An underscore is refused only in
// first place, and bytes from 128 up are refused, so no UTF-8 letter outside ASCII passes.
TEST(PyxNamesTest, IsValidNameTable) {
  const NameCase cases[] = {
      {"empty", "", 64, false},
      {"one letter", "a", 64, true},
      {"64 at limit 64", std::string(64, 'x'), 64, true},
      {"65 at limit 64", std::string(65, 'x'), 64, false},
      {"16 at topic limit", std::string(16, 't'), 16, true},
      {"17 at topic limit", std::string(17, 't'), 16, false},
      {"leading underscore", "_abc", 64, false},
      {"underscore alone", "_", 64, false},
      {"later underscore", "a_b", 64, true},
      {"full stop", "a.b", 64, false},
      {"asterisk", "a*b", 64, false},
      {"stream prefix", "*s*chan", 64, false},
      {"space", "a b", 64, true},
      {"only a space", " ", 64, true},
      {"double quote", "a\"b", 64, false},
      {"apostrophe", "a'b", 64, false},
      {"slash", "a/b", 64, false},
      {"backslash", "a\\b", 64, false},
      {"tab", "a\tb", 64, false},
      {"DEL", "a\x7f", 64, false},
      {"byte 128", "a\x80", 64, false},
      {"byte 255", "\xff", 64, false},
      {"utf-8 letter", "caf\xc3\xa9", 64, false},
      {"zero limit", "a", 0, false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.valid, isValidName(c.text.c_str(), c.limit));
  }
  EXPECT_FALSE(isValidName(nullptr, 64));
}

TEST(PyxNamesTest, ExactlyTheAllowedBytesPass) {
  // Every byte value alone (after a leading letter, so "_" counts too): the
  // 89 allowed characters pass and nothing else does.
  std::set<unsigned char> allowed(kAllowed.begin(), kAllowed.end());
  // Guards the table itself: a character listed twice would make the set smaller than 89.
  ASSERT_EQ(89u, allowed.size());
  int passed = 0;
  // Starts at 1 because the name is passed as a C string: a zero byte would end it after the "a",
  // which is valid.
  for (int b = 1; b < 256; ++b) {
    const std::string name = std::string("a") + static_cast<char>(b);
    const bool ok = isValidName(name.c_str(), 64);
    EXPECT_EQ(allowed.count(static_cast<unsigned char>(b)) == 1, ok) << "byte " << b;
    passed += ok ? 1 : 0;
  }
  EXPECT_EQ(89, passed);
  EXPECT_TRUE(isValidName(kAllowed.c_str(), 89));
}

// Custom types have a limit of 32 bytes and may be empty. Their content may hold bytes that a name
// may not, a zero byte included, hence the explicit length of 4.
TEST(PyxNamesTest, CustomTypesAndDigits) {
  EXPECT_TRUE(isValidCustomTypeLength(""));
  EXPECT_TRUE(isValidCustomTypeLength(std::string(32, 'c')));
  EXPECT_FALSE(isValidCustomTypeLength(std::string(33, 'c')));
  EXPECT_TRUE(isValidCustomTypeContent(std::string("\0*./", 4)));

  // Empty text counts as all digits, so a caller that needs a number has to check for emptiness
  // itself.
  EXPECT_TRUE(isAllDigits(""));
  EXPECT_TRUE(isAllDigits("0123456789"));
  EXPECT_FALSE(isAllDigits("12a"));
  EXPECT_FALSE(isAllDigits("-1"));
  EXPECT_FALSE(isAllDigits(" 1"));
  // The literal is split so that the "2" does not become part of the octal escape. With length 3
  // the zero byte lies inside the text; a check that stopped there would see only "1" and pass.
  EXPECT_FALSE(
      isAllDigits(std::string("1\0"
                              "2",
                              3)));
}

// Runs in a fresh copy of the process (the threadsafe death-test style
// re-executes the binary), so no other test has drawn an id before.
TEST(PyxRequestIdDeathTest, FirstIdsOfAProcessAreTwoThenThree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const uint64_t first = nextRequestId();
        const uint64_t second = nextRequestId();
        std::exit(first == 2 && second == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PyxNamesTest, RequestIdsAreUniqueAndGrowAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed. The lists are read after the joins.
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(nextRequestId());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& list : ids) {
    // Ids must grow within one thread. Between threads only uniqueness is checked: 8 times 2000
    // ids must leave 16000 in the set.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), all.size());
  EXPECT_GE(*all.begin(), 2u);
  EXPECT_GT(nextRequestId(), *all.rbegin());
}

// Only type 1 keeps the bare name; types 0, 2 and 3 all get the prefix. The way back therefore
// yields 2 for any prefixed key, and the original 0 or 3 is lost.
TEST(PyxNamesTest, ChannelKeys) {
  struct KeyCase {
    std::string name;
    int32_t type;
    std::string key;
  };
  const KeyCase cases[] = {
      {"room", 1, "room"}, {"room", 2, "*s*room"}, {"room", 3, "*s*room"}, {"room", 0, "*s*room"},
      {"", 1, ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name + "/" + std::to_string(c.type));
    EXPECT_EQ(c.key, makeChannelKey(c.name, c.type));
  }

  struct TypeCase {
    std::string key;
    int32_t type;
    std::string rest;
  };
  const TypeCase back[] = {
      {"*s*room", 2, "room"},
      {"room", 1, "room"},
      {"*s*", 1, "*s*"},  // the prefix alone is no stream key
      {"*s", 1, "*s"},
      {"*s**s*x", 2, "*s*x"},  // only one prefix comes off
      {"", 1, ""},
  };
  for (const TypeCase& c : back) {
    SCOPED_TRACE(c.key);
    // `channelTypeFromKey` strips the prefix from its argument in place, so it works on a copy.
    std::string key = c.key;
    EXPECT_EQ(c.type, channelTypeFromKey(key));
    EXPECT_EQ(c.rest, key);
  }

  // A stream channel and a message channel of the same name never collide.
  EXPECT_NE(makeChannelKey("room", 1), makeChannelKey("room", 2));
}

TEST(PyxNamesTest, JoinNumbers) {
  EXPECT_EQ("-5_7", joinNumbers(-5, 7));
  EXPECT_EQ("0_0", joinNumbers(0, 0));
  EXPECT_EQ("12_340", joinNumbers(12, 340));
  // The first number is signed and the second unsigned, and both keep their full 64-bit range.
  EXPECT_EQ("-9223372036854775808_18446744073709551615", joinNumbers(INT64_MIN, UINT64_MAX));
}

// Numbers are written before strings, each group in key order: "n" precedes "gone" below although
// it sorts after it.
TEST(PyxNamesTest, JsonObjects) {
  using Numbers = std::map<std::string, int64_t>;
  using Strings = std::map<std::string, std::string>;
  EXPECT_EQ("{}", jsonObjectFromMaps({}, {}));
  EXPECT_EQ("{}", jsonObjectWithNullMembers({}, {}));
  EXPECT_EQ("{}", jsonObjectFromStrings({}));

  EXPECT_EQ(R"({"a":1,"b":-2,"c":"x","d":"y"})",
            jsonObjectFromMaps(Numbers{{"b", -2}, {"a", 1}}, Strings{{"d", "y"}, {"c", "x"}}));
  // A key in both maps is written once, as the string, where the number was.
  EXPECT_EQ(R"({"k":"s","z":3})",
            jsonObjectFromMaps(Numbers{{"k", 1}, {"z", 3}}, Strings{{"k", "s"}}));
  // Here the strings only name the members to be written as null; their values are ignored.
  // Numbers keep their values.
  EXPECT_EQ(R"({"n":5,"gone":null,"x":null})",
            jsonObjectWithNullMembers(Numbers{{"n", 5}}, Strings{{"x", "ignored"}, {"gone", "v"}}));
  // A key in both maps ends up null, since the string side wins here too.
  EXPECT_EQ(R"({"n":null})", jsonObjectWithNullMembers(Numbers{{"n", 5}}, Strings{{"n", ""}}));

  // Keys differing only in case are different keys.
  EXPECT_EQ(R"({"K":"1","k":"2"})", jsonObjectFromStrings(Strings{{"k", "2"}, {"K", "1"}}));
  // Strings are escaped.
  EXPECT_EQ(R"({"q":"a\"b\\c\n"})", jsonObjectFromStrings(Strings{{"q", "a\"b\\c\n"}}));
}

// Passing through a double would turn 9007199254740993 into 9007199254740992, so the numbers have
// to be written as integers.
TEST(PyxNamesTest, JsonNumbersKeepAllSixtyFourBits) {
  const int64_t big = 9007199254740993;  // 2^53 + 1: a double cannot hold it
  const std::string text =
      jsonObjectFromMaps({{"max", INT64_MAX}, {"min", INT64_MIN}, {"big", big}}, {});
  EXPECT_EQ(R"({"big":9007199254740993,"max":9223372036854775807,"min":-9223372036854775808})",
            text);
  commons::JsonValue parsed;
  ASSERT_TRUE(parsed.parseText(text));
  EXPECT_TRUE(parsed.isObject());
  // For an object this counts the members. The parse shows that the text is well formed; the
  // digits were compared above.
  EXPECT_EQ(3, parsed.arraySize());
}

}  // namespace
}  // namespace zorva::pyx
