/*
 * Builds access tokens of the versions "003" to "007" byte by byte and checks that the parsers
 * read each field and refuse damaged input. The builders at the top write the content, which is
 * then encoded as base64 and, for "007", compressed with zlib first. Each version gets a valid
 * token, and most also get cuts at every length. The later tests cover extractAppId() and
 * isTokenForAppId(), which have to agree on the id of a token, and end with random input from a
 * fixed seed.
 */
#include "commons/access_token.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/packer.h"

namespace zorva::commons {
namespace {

// Both ids have exactly 32 characters, the length at which a text counts as an application id.
// This one mixes upper and lower case, so a parser that changed case would be noticed.
const std::string kAppId = "0123456789abcdef0123456789ABCDEF";
const std::string kOtherAppId = "fedcba9876543210fedcba9876543210";

// ---- builders of token content ---------------------------------------------------------

class Bytes {
 public:
  // Numbers go low byte first, so 0xFFFF gives FF FF and 77 gives 4D 00.
  Bytes& u16(uint16_t v) {
    s_ += static_cast<char>(v & 0xFF);
    s_ += static_cast<char>(v >> 8);
    return *this;
  }
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) s_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Bytes& text(const std::string& t) {
    // The length prefix has 16 bits, so a text must stay below 65536 bytes; the longest one used
    // here has 9000.
    u16(static_cast<uint16_t>(t.size()));
    s_ += t;
    return *this;
  }
  Bytes& map(const std::vector<std::pair<uint16_t, uint32_t>>& pairs) {
    // The count is the number of pairs written, repeated keys included. This lets a test give one
    // key twice and see which value wins.
    u16(static_cast<uint16_t>(pairs.size()));
    for (const auto& [k, v] : pairs) u16(k).u32(v);
    return *this;
  }
  // Writes bytes without a length, for content whose declared length does not match what follows.
  Bytes& raw(const std::string& b) {
    s_ += b;
    return *this;
  }
  // The reference points into the builder. With a temporary Bytes it lives only until the end of
  // the full expression, so callers copy the result into a std::string.
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

std::string base64(const std::string& in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the neighbouring
    // bits.
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over gives two characters and "==": 0xFF becomes 0xFF0000, whose top two groups
  // are 63 and 48, so "/w==". Two bytes left over give three characters and "=". Empty input
  // matches neither branch and stays empty.
  if (i + 1 == in.size()) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

std::string zlibOf(const std::string& in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()), 6),
            Z_OK);
  // compressBound() is only an upper limit, and compress2() stores the real length in size.
  // Without the cut, zero bytes would trail the stream.
  out.resize(size);
  return out;
}

std::string fixedToken(const std::string& version, const std::string& appId,
                       const std::string& d1 = "1600000000", const std::string& hex = "89aBcDeF",
                       const std::string& d2 = "0000000042", const std::string& d3 = "4294967295") {
  // The lengths add up to 3 + 40 + 32 + 10 + 8 + 10 = 103 characters, and the last decimal of
  // "003" brings that version to 113. The refused cases below rely on these two totals.
  std::string t = version + std::string(40, 'L') + appId + d1 + hex + d2;
  if (version == "003") t += d3;
  return t;
}

std::string v5Content(const std::string& appId) {
  return Bytes().u16(77).text("lead").text(appId).u32(1).u32(2).u32(0xFFFFFFFF).str();
}

std::string v6Embedded() {
  // Key 1 comes twice, so the count is 3 although only two keys remain after parsing.
  return Bytes().u32(10).u32(20).map({{1, 100}, {2, 200}, {1, 111}}).str();
}

// The embedded block is a length-prefixed text with its own fields inside. The application id is
// not part of this content, as "006" carries it in plain characters before the base64.
std::string v6Content() { return Bytes().text("sig").u32(3).u32(4).text(v6Embedded()).str(); }

std::string v7Head(const std::string& appId) {
  return Bytes().text("signature").text(appId).u32(5).u32(6).u32(7).str();
}

// Services of every known type; type 1 appears twice, the second wins.
std::string v7Services() {
  // Each entry is a type, a map and then as many texts as that type has: two for 1 and 3, one for
  // 2 and 5, none for 4. Nothing in the bytes gives the number of texts, so a reader that does not
  // know the type cannot find the next entry.
  return Bytes()
      .u16(6)
      .u16(1)
      .map({{1, 9}})
      .text("early")
      .text("replaced")
      .u16(2)
      .map({})
      .text("two")
      .u16(3)
      .map({{5, 50}, {6, 60}})
      .text("three-a")
      .text("three-b")
      .u16(4)
      .map({{7, 70}})
      .u16(5)
      .map({})
      .text("five")
      .u16(1)
      .map({{2, 22}})
      .text("one-a")
      .text("one-b")
      .str();
}

std::string v7Token(const std::string& content) { return "007" + base64(zlibOf(content)); }

// ---- "003" and "004" --------------------------------------------------------------------

TEST(AccessTokenFixedTest, ReadsEveryFieldOfBothVersions) {
  FixedToken t;
  ASSERT_TRUE(parseFixedToken(fixedToken("003", kAppId), t));
  EXPECT_EQ(t.version, "003");
  EXPECT_EQ(t.leading, std::string(40, 'L'));
  EXPECT_EQ(t.appId, kAppId);
  // The values cover the edges of the fields: a mixed-case hex number, a decimal with leading
  // zeros that must read as 42, and 4294967295, the largest 32-bit value.
  EXPECT_EQ(t.decimal1, 1600000000u);
  EXPECT_EQ(t.hex, 0x89ABCDEFu);
  EXPECT_EQ(t.decimal2, 42u);
  EXPECT_EQ(t.decimal3, 4294967295u);

  FixedToken t4;
  ASSERT_TRUE(parseFixedToken(fixedToken("004", kAppId), t4));
  EXPECT_EQ(t4.version, "004");
  EXPECT_EQ(t4.appId, kAppId);
  // Only "003" has a third decimal. A fresh token object is used, so the empty value cannot be
  // hidden by the earlier parse.
  EXPECT_FALSE(t4.decimal3.has_value());
}

struct FixedCase {
  const char* name;
  std::string token;
};

class AccessTokenFixedRejectTest : public ::testing::TestWithParam<FixedCase> {};

TEST_P(AccessTokenFixedRejectTest, IsRefused) {
  FixedToken t;
  EXPECT_FALSE(parseFixedToken(GetParam().token, t));
  // None of the refused texts is 32 characters long; at that length the text itself would be
  // returned as an application id.
  EXPECT_EQ(extractAppId(GetParam().token), "");
  EXPECT_FALSE(isTokenForAppId(kAppId, GetParam().token));
}

// Most cases keep the right total length so that only the named defect can cause the refusal.
// "002" with ten more digits has 113 characters like a real "003", and 4294967296 is one above the
// 32-bit range. The space and the sign are there because C number functions such as strtoul would
// accept them.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessTokenFixedRejectTest,
    ::testing::Values(FixedCase{"v3_112_chars", fixedToken("003", kAppId).substr(0, 112)},
                      FixedCase{"v3_114_chars", fixedToken("003", kAppId) + "0"},
                      FixedCase{"v4_102_chars", fixedToken("004", kAppId).substr(0, 102)},
                      FixedCase{"v4_body_as_v3", "003" + fixedToken("004", kAppId).substr(3)},
                      FixedCase{"hex_not_hex", fixedToken("003", kAppId, "1600000000", "89aBcDeG")},
                      FixedCase{"decimal_with_letter", fixedToken("003", kAppId, "16000000a0")},
                      FixedCase{"decimal_with_space", fixedToken("004", kAppId, " 600000000")},
                      FixedCase{"decimal_sign", fixedToken("004", kAppId, "-600000000")},
                      FixedCase{"decimal_too_big",
                                fixedToken("003", kAppId, "1600000000", "00000000", "0000000001",
                                           "4294967296")},
                      FixedCase{"decimal_way_too_big", fixedToken("004", kAppId, "9999999999")},
                      FixedCase{"wrong_version", fixedToken("002", kAppId) + "0123456789"},
                      FixedCase{"version_only", "003"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- "005" ---------------------------------------------------------------------------------

TEST(AccessTokenV5Test, ReadsEveryField) {
  TokenV5 t;
  ASSERT_TRUE(parseTokenV5("005" + base64(v5Content(kAppId)), t));
  EXPECT_EQ(t.value, 77);
  EXPECT_EQ(t.text, "lead");
  EXPECT_EQ(t.appId, kAppId);
  EXPECT_EQ(t.numbers, (std::array<uint32_t, 3>{1, 2, 0xFFFFFFFF}));
  // Bytes after the last field are ignored.
  EXPECT_TRUE(parseTokenV5("005" + base64(v5Content(kAppId) + "tail"), t));
  // Base64 is read leniently: characters outside the alphabet are skipped.
  std::string spaced = base64(v5Content(kAppId));
  spaced.insert(8, " \r\n");
  EXPECT_TRUE(parseTokenV5("005" + spaced, t));
  EXPECT_EQ(t.appId, kAppId);
}

TEST(AccessTokenV5Test, EveryTruncationAndEmptyContentIsRefused) {
  const std::string content = v5Content(kAppId);
  TokenV5 t;
  // The full content has 54 bytes, and each shorter prefix, from 0 to 53, cuts off at least part
  // of a required field.
  for (size_t len = 0; len < content.size(); ++len) {
    EXPECT_FALSE(parseTokenV5("005" + base64(content.substr(0, len)), t)) << len;
  }
  EXPECT_FALSE(parseTokenV5("005", t));
  EXPECT_FALSE(parseTokenV5("005====", t));
  // A text length beyond the bytes.
  EXPECT_FALSE(parseTokenV5("005" + base64(Bytes().u16(1).u16(0xFFFF).raw("ab").str()), t));
}

// ---- "006" ---------------------------------------------------------------------------------

TEST(AccessTokenV6Test, ReadsEveryFieldAndLaterKeysOverwrite) {
  TokenV6 t;
  ASSERT_TRUE(parseTokenV6("006" + kAppId + base64(v6Content()), t));
  EXPECT_EQ(t.appId, kAppId);
  EXPECT_EQ(t.text, "sig");
  EXPECT_EQ(t.numbers, (std::array<uint32_t, 2>{3, 4}));
  EXPECT_EQ(t.embedded, v6Embedded());
  EXPECT_EQ(t.embeddedNumbers, (std::array<uint32_t, 2>{10, 20}));
  // For the repeated key 1 the later value 111 replaces 100.
  EXPECT_EQ(t.values, (TokenValueMap{{1, 111}, {2, 200}}));
}

TEST(AccessTokenV6Test, TruncationsOutsideAndInsideAreRefused) {
  TokenV6 t;
  EXPECT_FALSE(parseTokenV6("006" + kAppId, t));
  EXPECT_FALSE(parseTokenV6("006" + kAppId.substr(0, 20), t));
  const std::string content = v6Content();
  for (size_t len = 0; len < content.size(); ++len) {
    EXPECT_FALSE(parseTokenV6("006" + kAppId + base64(content.substr(0, len)), t)) << len;
  }
  const std::string inner = v6Embedded();
  // Here the outer length always fits the shortened block, so the refusal has to come from reading
  // the embedded fields and not from the outer ones.
  for (size_t len = 0; len < inner.size(); ++len) {
    const std::string c = Bytes().text("sig").u32(3).u32(4).text(inner.substr(0, len)).str();
    EXPECT_FALSE(parseTokenV6("006" + kAppId + base64(c), t)) << len;
  }
  // A map count that the bytes cannot hold.
  const std::string huge = Bytes().u32(1).u32(2).u16(0xFFFF).u16(1).u32(1).str();
  EXPECT_FALSE(
      parseTokenV6("006" + kAppId + base64(Bytes().text("").u32(0).u32(0).text(huge).str()), t));
}

// ---- "007" ---------------------------------------------------------------------------------

TEST(AccessTokenV7Test, ReadsHeadAndEveryServiceType) {
  TokenV7 t;
  ASSERT_TRUE(parseTokenV7(v7Token(v7Head(kAppId) + v7Services()), t));
  EXPECT_EQ(t.text, "signature");
  EXPECT_EQ(t.appId, kAppId);
  EXPECT_EQ(t.numbers, (std::array<uint32_t, 3>{5, 6, 7}));
  // Six entries were written but five remain, since services are stored by type. The second entry
  // of type 1 replaces the first as a whole: its map has only key 2, and nothing of key 1 is left
  // over.
  ASSERT_EQ(t.services.size(), 5u);
  EXPECT_EQ(t.services.at(1), (TokenService{1, {{2, 22}}, {"one-a", "one-b"}}));
  EXPECT_EQ(t.services.at(2), (TokenService{2, {}, {"two"}}));
  EXPECT_EQ(t.services.at(3), (TokenService{3, {{5, 50}, {6, 60}}, {"three-a", "three-b"}}));
  EXPECT_EQ(t.services.at(4), (TokenService{4, {{7, 70}}, {}}));
  EXPECT_EQ(t.services.at(5), (TokenService{5, {}, {"five"}}));
}

TEST(AccessTokenV7Test, UnknownServiceFailsFullParseButNotTheHead) {
  const std::string content = v7Head(kAppId) + Bytes().u16(1).u16(9).map({}).text("x").str();
  TokenV7 t;
  EXPECT_FALSE(parseTokenV7(v7Token(content), t));
  // With false as the last argument the service list is not read, so an unknown type 9 does no
  // harm. extractAppId() likewise needs only the head.
  EXPECT_TRUE(parseTokenV7(v7Token(content), t, false));
  EXPECT_EQ(extractAppId(v7Token(content)), kAppId);
  // A service count that the bytes cannot hold.
  EXPECT_FALSE(parseTokenV7(v7Token(v7Head(kAppId) + Bytes().u16(0xFFFF).str()), t));
  // No service list at all.
  EXPECT_FALSE(parseTokenV7(v7Token(v7Head(kAppId)), t));
}

TEST(AccessTokenV7Test, EveryTruncatedContentIsRefused) {
  const std::string content = v7Head(kAppId) + v7Services();
  TokenV7 t;
  for (size_t len = 0; len < content.size(); ++len) {
    // The shortened content is compressed afresh each time. The zlib stream is therefore intact,
    // and the refusal must come from the field reader.
    EXPECT_FALSE(parseTokenV7(v7Token(content.substr(0, len)), t)) << len;
  }
}

TEST(AccessTokenV7Test, BrokenZlibStreamsAreRefused) {
  const std::string stream = zlibOf(v7Head(kAppId) + v7Services());
  TokenV7 t;
  for (size_t len = 0; len < stream.size(); ++len) {
    // Only the head is asked for, yet a stream that lacks just its last byte is still refused: the
    // stream has to be complete, not merely long enough to yield the head.
    EXPECT_FALSE(parseTokenV7("007" + base64(stream.substr(0, len)), t, false)) << len;
  }
  std::string corrupt = stream;
  // A zlib stream ends with a checksum of the content. Flipping one bit there leaves the inflated
  // bytes right, so this case passes only if the checksum is verified.
  corrupt[corrupt.size() - 1] = static_cast<char>(corrupt.back() ^ 0x10);
  EXPECT_FALSE(parseTokenV7("007" + base64(corrupt), t, false));
  EXPECT_FALSE(parseTokenV7("007" + base64(v7Head(kAppId)), t, false));  // not zlib at all
  EXPECT_EQ(extractAppId("007" + base64(stream.substr(0, stream.size() - 3))), "");
}

// A few hundred bytes of token must not inflate into megabytes: a valid
// token followed by a long run of padding is refused, not followed.
TEST(AccessTokenV7Test, StreamInflatingBeyondAnyTokenSizeIsRefused) {
  const std::string valid = v7Head(kAppId) + v7Services();
  TokenV7 t;
  // Shows first that the content is valid without padding, so the later refusal is due to the
  // 1048576 zero bytes added to it.
  ASSERT_TRUE(parseTokenV7(v7Token(valid), t));
  const std::string bomb = valid + std::string(1 << 20, '\0');
  const std::string token = v7Token(bomb);
  EXPECT_LT(token.size(), 8192u);
  EXPECT_FALSE(parseTokenV7(token, t));
}

// Content larger than one inflate step is gathered across steps.
TEST(AccessTokenV7Test, LongContentInflatesAcrossSteps) {
  const std::string longText(9000, 's');
  const std::string content =
      Bytes().text(longText).text(kAppId).u32(1).u32(2).u32(3).str() + v7Services();
  TokenV7 t;
  ASSERT_TRUE(parseTokenV7(v7Token(content), t));
  EXPECT_EQ(t.text, longText);
  EXPECT_EQ(t.appId, kAppId);
}

TEST(AccessTokenServiceTest, FactoryKnowsTypesOneToFive) {
  // Indexed by type; the entry at 0 is a filler, as type 0 does not exist.
  const size_t texts[] = {0, 2, 1, 2, 0, 1};
  for (uint16_t type = 1; type <= 5; ++type) {
    auto s = createTokenService(type);
    ASSERT_TRUE(s.has_value()) << type;
    EXPECT_EQ(s->type, type);
    EXPECT_EQ(s->texts.size(), texts[type]);
  }
  EXPECT_FALSE(createTokenService(0).has_value());
  EXPECT_FALSE(createTokenService(6).has_value());
}

// Written back, a service has the bytes it was read from (small sizes, where
// the length form is a plain u16).
TEST(AccessTokenServiceTest, MarshallWritesTheTokenEncoding) {
  // The second value has four different bytes, which makes a wrong byte order visible, and the
  // empty text has to appear as a bare length of 0.
  const TokenService s{3, {{5, 50}, {6, 0xA0B0C0D0}}, {"three-a", ""}};
  ::commons::packer p;
  s.marshall(p);
  ASSERT_TRUE(p.pack());
  // The packed message has two bytes in front of the service, and they are skipped before
  // comparing. pack() has to come before message() and length() are read.
  const std::string body(reinterpret_cast<const char*>(p.message()) + 2, p.length() - 2);
  EXPECT_EQ(body, Bytes().u16(3).map({{5, 50}, {6, 0xA0B0C0D0}}).text("three-a").text("").str());
  const TokenService copy = s;
  EXPECT_EQ(copy, s);
}

// ---- application ids -------------------------------------------------------------------------

TEST(AccessTokenAppIdTest, ExtractsFromEveryVersion) {
  EXPECT_EQ(extractAppId(fixedToken("003", kAppId)), kAppId);
  EXPECT_EQ(extractAppId(fixedToken("004", kAppId)), kAppId);
  EXPECT_EQ(extractAppId("005" + base64(v5Content(kAppId))), kAppId);
  EXPECT_EQ(extractAppId("006" + kAppId + base64(v6Content())), kAppId);
  EXPECT_EQ(extractAppId(v7Token(v7Head(kAppId) + v7Services())), kAppId);
  // A 32-character text that is no token is an application id itself.
  EXPECT_EQ(extractAppId(kOtherAppId), kOtherAppId);
  EXPECT_EQ(extractAppId(kOtherAppId.substr(0, 31)), "");
  EXPECT_EQ(extractAppId(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(extractAppId(""), "");
}

// A text of an app id's length that also reads as a short token: both
// functions take it as an application id, whatever it begins with.
TEST(AccessTokenAppIdTest, ThirtyTwoCharactersAreOneAppIdForBoth) {
  // Characters outside the base64 alphabet are skipped by the decoder, so
  // dots bring a short token to exactly 32 characters without changing it.
  auto padded = [](std::string token) {
    // resize() would also cut a longer token, so each input must have at most 32 characters. The
    // "005" one has 21 bytes of content, thus 28 base64 characters plus 3 for the version, and
    // gets one dot.
    token.resize(32, '.');
    return token;
  };
  const std::string shortV5 =
      padded("005" + base64(Bytes().u16(1).text("").text("abc").u32(0).u32(0).u32(0).str()));
  const std::string shortV7 = padded(v7Token(Bytes().text("").text("abc").u32(0).u32(0).u32(0).str()));
  TokenV5 v5;
  // Both texts must really parse as tokens holding "abc"; otherwise the checks below would not
  // show that the length of 32 takes precedence over the token form.
  ASSERT_TRUE(parseTokenV5(shortV5, v5));
  ASSERT_EQ(v5.appId, "abc");
  TokenV7 v7;
  ASSERT_TRUE(parseTokenV7(shortV7, v7, false));
  ASSERT_EQ(v7.appId, "abc");

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {{"005 form", shortV5},
                        {"007 form", shortV7},
                        {"app id starting 005", "005" + kAppId.substr(3)},
                        {"app id starting 007", "007" + kAppId.substr(3)},
                        {"plain app id", kAppId}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(32u, c.text.size());
    EXPECT_EQ(extractAppId(c.text), c.text);
    EXPECT_EQ(extractAppId(c.text.c_str()), c.text);
    EXPECT_TRUE(isTokenForAppId(c.text, c.text));
    EXPECT_TRUE(isTokenForAppId(extractAppId(c.text), c.text));
    // The id inside the short tokens does not count here: only the whole text matches.
    EXPECT_FALSE(isTokenForAppId("abc", c.text));
    EXPECT_FALSE(isTokenForAppId(kOtherAppId, c.text));
  }
}

TEST(AccessTokenAppIdTest, ValidLengthNeedsThirtyTwoCharacters) {
  EXPECT_FALSE(isValidAppIdLength(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(isValidAppIdLength(std::string(31, 'a')));
  EXPECT_FALSE(isValidAppIdLength(std::string(31, 'a').c_str()));
  // The check is for at least 32 characters, as 33 also pass. It therefore does not prove that a
  // text is exactly an application id.
  EXPECT_TRUE(isValidAppIdLength(std::string(32, 'a')));
  EXPECT_TRUE(isValidAppIdLength(std::string(33, 'a').c_str()));
}

struct OwnershipCase {
  const char* name;
  std::string appId;
  std::string token;
  bool expected;
};

class AccessTokenOwnershipTest : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(AccessTokenOwnershipTest, Decides) {
  EXPECT_EQ(isTokenForAppId(GetParam().appId, GetParam().token), GetParam().expected);
}

// A text of 32 characters is compared as an id before its first character matters, so
// "plain_id_other" is refused although "abc" passes. Texts of a known version must be readable and
// hold the same id. In the last case extractAppId() yields an empty text that equals the empty id,
// so comparing the two alone would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessTokenOwnershipTest,
    ::testing::Values(
        OwnershipCase{"v3_own", kAppId, fixedToken("003", kAppId), true},
        OwnershipCase{"v3_other", kOtherAppId, fixedToken("003", kAppId), false},
        OwnershipCase{"v4_own", kAppId, fixedToken("004", kAppId), true},
        OwnershipCase{"v5_own", kAppId, "005" + base64(v5Content(kAppId)), true},
        OwnershipCase{"v5_other", kOtherAppId, "005" + base64(v5Content(kAppId)), false},
        OwnershipCase{"v6_own", kAppId, "006" + kAppId + base64(v6Content()), true},
        OwnershipCase{"v6_other", kOtherAppId, "006" + kAppId + base64(v6Content()), false},
        OwnershipCase{"v7_own", kAppId, v7Token(v7Head(kAppId) + v7Services()), true},
        OwnershipCase{"v7_other", kOtherAppId, v7Token(v7Head(kAppId) + v7Services()), false},
        // Tampered: the application id inside no longer matches.
        OwnershipCase{"v7_tampered", kAppId, v7Token(v7Head(kOtherAppId) + v7Services()), false},
        OwnershipCase{"plain_id_equal", kAppId, kAppId, true},
        OwnershipCase{"plain_id_other", kOtherAppId, kAppId, false},
        // Later versions are let through unchecked.
        OwnershipCase{"v8", kAppId, "008whatever", true},
        OwnershipCase{"letter", kAppId, "abc", true},
        OwnershipCase{"single_letter", kAppId, "z", true},
        OwnershipCase{"unreadable", kAppId, "007notbase64zlib", false},
        OwnershipCase{"short_digits", kAppId, "00", false},
        OwnershipCase{"empty_token", kAppId, "", false},
        // An unreadable token is refused even when the id is empty too.
        OwnershipCase{"unreadable_empty_id", "", "005", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccessTokenFuzzTest, SeededRandomTokensNeverCrash) {
  // The seed is fixed and the standard defines the output of mt19937, so a failing token comes up
  // again on each run.
  std::mt19937 rng(31337);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (int i = 0; i < 3000; ++i) {
    // Picks a version digit from '3' to '7', so the random rest reaches each of the parsers.
    std::string token = "00" + std::string(1, static_cast<char>('3' + rng() % 5));
    const size_t n = rng() % 160;
    for (size_t k = 0; k < n; ++k) token += alphabet[rng() % alphabet.size()];
    // Whatever id comes out, the token then belongs to that id.
    const std::string id = extractAppId(token);
    if (!id.empty()) {
      EXPECT_TRUE(isTokenForAppId(id, token)) << token;
    }
    TokenV7 t;
    if (parseTokenV7(token, t)) {
      EXPECT_EQ(id, t.appId);
    }
  }
  // Random content behind a valid zlib stream.
  for (int i = 0; i < 500; ++i) {
    std::string content(rng() % 200, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    TokenV7 t;
    if (parseTokenV7(v7Token(content), t)) {
      // Texts are taken out of the content, so none can be longer than it. A larger size would
      // mean that a length prefix was followed past the end.
      EXPECT_LE(t.appId.size(), content.size());
    }
    TokenV5 t5;
    if (parseTokenV5("005" + base64(content), t5)) {
      EXPECT_LE(t5.text.size(), content.size());
    }
    TokenV6 t6;
    if (parseTokenV6("006" + kAppId + base64(content), t6)) {
      // The id stands in front of the base64, so random content can make the parse fail but cannot
      // change the id.
      EXPECT_EQ(t6.appId, kAppId);
    }
  }
}

}  // namespace
}  // namespace zorva::commons
