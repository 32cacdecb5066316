/*
 * Tests zlib compression in its two forms, functions that handle one buffer and objects that keep
 * their stream between messages, and then the adding of files to zip archives. The kept streams
 * are held to the functions: the same bytes out and the same inputs refused. A refusal is -1 with
 * the output string or archive left as it was, so most failure tests start from a known value and
 * look for it afterwards. Inputs come from generators that return the same bytes for the same
 * arguments, which lets a test make its expected value again.
 */
#include "commons/compression.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace zorva::commons {
namespace {

// Noise hardly compresses, so the packed form can be larger than the input; this reaches the
// output sizing that text does not.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Repeats a 45 byte sentence and cuts the surplus: for 100 bytes, three copies make 135 and the
// resize drops 35. For n of 0 the result is empty.
std::string textBytes(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog; ";
  s.resize(n);
  return s;
}

struct RoundTripCase {
  // Becomes the suffix of the test name, in which gtest accepts only letters, digits and
  // underscores.
  const char* name;
  size_t size;
  bool random;
};

class CompressionRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CompressionRoundTripTest, InflatesToTheInput) {
  const RoundTripCase& c = GetParam();
  const std::string input = c.random ? randomBytes(c.size, 5) : textBytes(c.size);
  std::string packed;
  ASSERT_EQ(compressBuffer(input, packed), 0);
  // zlib format: a deflate header byte and a valid header check.
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]) & 0x0F, 8);
  // The first two bytes read as a big-endian number must be a multiple of 31. The common header
  // 0x78 0x9c is 30876 = 31 * 996.
  EXPECT_EQ(
      ((static_cast<unsigned char>(packed[0]) << 8) | static_cast<unsigned char>(packed[1])) % 31,
      0);
  // Old content must be replaced, not appended to.
  std::string out = "previous";
  ASSERT_EQ(uncompressBuffer(packed, out), 0);
  EXPECT_EQ(out, input);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressionRoundTripTest,
    ::testing::Values(RoundTripCase{"one_byte", 1, true}, RoundTripCase{"text_1k", 1000, false},
                      RoundTripCase{"random_4k", 4096, true},
                      RoundTripCase{"text_at_limit", kMaxUncompressedSize, false},
                      RoundTripCase{"random_at_limit", kMaxUncompressedSize, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompressionTest, EmptyInputIsRefusedAndOutputKept) {
  std::string out = "keep";
  EXPECT_EQ(compressBuffer("", out), -1);
  EXPECT_EQ(uncompressBuffer("", out), -1);
  EXPECT_EQ(out, "keep");
}

// The limit applies to inflating only. Compressing one byte more than it works, which is what lets
// this test build its input.
TEST(CompressionTest, ResultsAboveTheLimitAreRefused) {
  std::string packed;
  ASSERT_EQ(compressBuffer(textBytes(kMaxUncompressedSize + 1), packed), 0);
  std::string out = "keep";
  EXPECT_EQ(uncompressBuffer(packed, out), -1);
  EXPECT_EQ(out, "keep");
}

// Noise and text together give a stream with both literals and long matches to cut through. The
// longest prefixes hold all of the data and lack only part of the checksum at the end, so reaching
// the last data byte is not enough for success.
TEST(CompressionTest, TruncatedStreamsAreRefused) {
  const std::string input = randomBytes(3000, 11) + textBytes(3000);
  std::string packed;
  ASSERT_EQ(compressBuffer(input, packed), 0);
  for (size_t len = 1; len < packed.size(); ++len) {
    std::string out = "keep";
    EXPECT_EQ(uncompressBuffer(packed.substr(0, len), out), -1) << "prefix of " << len;
    EXPECT_EQ(out, "keep");
  }
}

TEST(CompressionTest, CorruptStreamsAreRefused) {
  std::string packed;
  ASSERT_EQ(compressBuffer(textBytes(5000), packed), 0);
  std::string out;
  std::string badChecksum = packed;
  // The last byte belongs to the Adler-32 trailer, so the data itself inflates without error and
  // only the final comparison can fail.
  badChecksum.back() = static_cast<char>(badChecksum.back() ^ 0x01);
  EXPECT_EQ(uncompressBuffer(badChecksum, out), -1);
  std::string badHeader = packed;
  // Changes the two-byte header value by one, which cannot leave it a multiple of 31.
  badHeader[1] = static_cast<char>(badHeader[1] ^ 0x01);
  EXPECT_EQ(uncompressBuffer(badHeader, out), -1);
  // A raw deflate stream without the zlib header is not accepted either.
  EXPECT_EQ(uncompressBuffer(packed.substr(2), out), -1);
}

TEST(CompressionTest, SeededRandomBytesNeverCrash) {
  std::mt19937 rng(77);
  for (int i = 0; i < 500; ++i) {
    std::string bytes = randomBytes(1 + rng() % 300, rng());
    if (i % 2 == 0) {
      bytes[0] = 0x78;  // a valid header, so that inflate gets to the data
      bytes[1] = static_cast<char>(0x9c);
    }
    std::string out = "keep";
    // Some inputs may happen to inflate, so success is allowed and not looked at further. What is
    // fixed is that a failure leaves the output alone.
    if (uncompressBuffer(bytes, out) != 0) {
      EXPECT_EQ(out, "keep");
    }
  }
}

// ---- kept streams ------------------------------------------------------------------------

// Inputs of a message stream: sizes around the thresholds and the cap, text
// and noise, in an order that makes each reset follow a different stream.
std::vector<std::string> streamInputs() {
  return {textBytes(128),       randomBytes(1, 3),        textBytes(32768),
          randomBytes(1024, 4), textBytes(1),             randomBytes(32768, 6),
          textBytes(100000),    textBytes(kMaxUncompressedSize), textBytes(200)};
}

TEST(ZlibStreamTest, OutputMatchesTheOneShotFunctionsBothWays) {
  ZlibDeflater deflater;
  ZlibInflater inflater;
  for (const std::string& input : streamInputs()) {
    std::string kept;
    std::string oneShot;
    ASSERT_EQ(0, deflater.compress(input, kept)) << input.size();
    ASSERT_EQ(0, compressBuffer(input, oneShot));
    // Equal bytes, not merely data that inflates again: the kept stream has to use the same
    // settings, and its reset must leave no history from the message before. Each output is then
    // read by the other form's inflater.
    EXPECT_EQ(oneShot, kept) << "bytes differ for " << input.size();
    // Inputs over the cap can be compressed but not inflated, so for them only the packed bytes
    // are compared.
    if (input.size() > kMaxUncompressedSize) continue;
    std::string back;
    ASSERT_EQ(0, uncompressBuffer(kept, back));
    EXPECT_EQ(input, back);
    back = "previous";
    ASSERT_EQ(0, inflater.uncompress(oneShot, back));
    EXPECT_EQ(input, back);
  }
}

// The counts taken after one 300 byte message must still hold after 20 more rounds over all
// inputs. Both objects therefore have to reset their state and not build it again, and the blocks
// they hold must not grow with the message size.
TEST(ZlibStreamTest, StatesAreAllocatedOnlyForTheFirstMessage) {
  ZlibDeflater deflater;
  ZlibInflater inflater;
  EXPECT_EQ(0u, deflater.allocationsForTest()) << "nothing before the first use";
  std::string packed;
  std::string back;
  ASSERT_EQ(0, deflater.compress(textBytes(300), packed));
  ASSERT_EQ(0, inflater.uncompress(packed, back));
  const uint64_t deflateBlocks = deflater.allocationsForTest();
  const uint64_t inflateBlocks = inflater.allocationsForTest();
  EXPECT_GT(deflateBlocks, 0u);
  EXPECT_GT(inflateBlocks, 0u);
  for (int round = 0; round < 20; ++round) {
    for (const std::string& input : streamInputs()) {
      ASSERT_EQ(0, deflater.compress(input, packed));
      if (input.size() <= kMaxUncompressedSize) {
        ASSERT_EQ(0, inflater.uncompress(packed, back));
      }
    }
  }
  EXPECT_EQ(deflateBlocks, deflater.allocationsForTest());
  EXPECT_EQ(inflateBlocks, inflater.allocationsForTest());
}

TEST(ZlibStreamTest, InflaterRefusesWhatTheOneShotRefusesAndRecovers) {
  ZlibInflater inflater;
  std::string atCap;
  std::string overCap;
  std::string good;
  ASSERT_EQ(0, compressBuffer(textBytes(kMaxUncompressedSize), atCap));
  ASSERT_EQ(0, compressBuffer(textBytes(kMaxUncompressedSize + 1), overCap));
  ASSERT_EQ(0, compressBuffer(textBytes(5000), good));
  std::string badChecksum = good;
  badChecksum.back() = static_cast<char>(badChecksum.back() ^ 0x01);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case refused[] = {{"empty", ""},
                          {"over the cap", overCap},
                          {"truncated", good.substr(0, good.size() / 2)},
                          {"no trailer", good.substr(0, good.size() - 1)},
                          {"bad checksum", badChecksum},
                          {"raw deflate", good.substr(2)},
                          {"not zlib", "definitely not a zlib stream"}};
  for (const Case& c : refused) {
    std::string out = "keep";
    EXPECT_EQ(-1, inflater.uncompress(c.bytes, out)) << c.name;
    EXPECT_EQ("keep", out) << c.name;
    // A failed stream leaves nothing behind for the next message.
    ASSERT_EQ(0, inflater.uncompress(good, out)) << "after " << c.name;
    EXPECT_EQ(textBytes(5000), out);
  }
  std::string out;
  // A result of exactly the cap is accepted, and bytes after the end of the stream are ignored and
  // do not count as damage.
  ASSERT_EQ(0, inflater.uncompress(atCap + "trailing", out));
  EXPECT_EQ(kMaxUncompressedSize, out.size());
}

TEST(ZlibStreamTest, DeflaterRefusesEmptyInputAndKeepsOutput) {
  ZlibDeflater deflater;
  std::string out = "keep";
  EXPECT_EQ(-1, deflater.compress("", out));
  EXPECT_EQ("keep", out);
  ASSERT_EQ(0, deflater.compress("x", out));
  std::string back;
  ASSERT_EQ(0, uncompressBuffer(out, back));
  EXPECT_EQ("x", back);
}

// ---- zip archives ------------------------------------------------------------------------

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zip-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer, and the path is taken from it afterwards. The archive itself is not created here;
    // that is left to the code being tested.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    archive_ = (dir_ / "out.zip").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned. Returning the path lets a test create its source inside
    // the call that uses it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The entries of the archive with their contents; empty when it cannot be
  // opened.
  std::map<std::string, std::string> entries() const {
    std::map<std::string, std::string> out;
    int err = 0;
    zip_t* za = zip_open(archive_.c_str(), ZIP_RDONLY, &err);
    if (za == nullptr) return out;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
      // Also a check: entries have to be compressed with deflate, not just stored. It applies
      // wherever the contents are compared.
      EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
      zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      std::string data(st.size, '\0');
      // st.size is the uncompressed size, so the read returns the original bytes and must deliver
      // all of them.
      EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
      out[st.name] = data;
    }
    zip_close(za);
    return out;
  }

  std::filesystem::path dir_;
  std::string archive_;
};

TEST_F(ZipTest, AddsFilesCreatingTheArchiveAndReplacingSameNames) {
  const std::string log = textBytes(20000);
  ASSERT_EQ(addFileToZip(archive_, "logs/a.log", write("a.log", log)), 0);
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"logs/a.log", log}}));

  ASSERT_EQ(addFileToZip(archive_, "b.bin", write("b.bin", randomBytes(5000, 3))), 0);
  // The source is a2.log but the entry is logs/a.log: what is replaced is decided by the entry
  // name, not by the file read. The comparison of the whole map shows that b.bin came through the
  // rewrite.
  ASSERT_EQ(addFileToZip(archive_, "logs/a.log", write("a2.log", "second")), 0);
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"logs/a.log", "second"},
                                                           {"b.bin", randomBytes(5000, 3)}}));
}

TEST_F(ZipTest, RefusesEmptyArgumentsAndMissingOrEmptyFiles) {
  const std::string file = write("f.txt", "data");
  EXPECT_EQ(addFileToZip("", "e", file), -1);
  EXPECT_EQ(addFileToZip(archive_, "", file), -1);
  EXPECT_EQ(addFileToZip(archive_, "e", ""), -1);
  EXPECT_EQ(addFileToZip(archive_, "e", (dir_ / "missing").string()), -1);
  EXPECT_EQ(addFileToZip(archive_, "e", write("empty.txt", "")), -1);
  // None of the refused calls may leave an archive behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(archive_));

  ASSERT_EQ(addFileToZip(archive_, "f.txt", file), 0);
  const std::string before = readFile(archive_);
  EXPECT_EQ(addFileToZip(archive_, "e", write("empty2.txt", "")), -1);
  // Compares the raw archive, since a rewrite with the same entries could still change its bytes.
  EXPECT_EQ(readFile(archive_), before);
}

// An existing file that cannot be opened as a zip must not be replaced by a new archive, because
// its contents would be lost.
TEST_F(ZipTest, RefusesAnArchiveThatIsNotAZipAndLeavesItAlone) {
  const std::string junk = "this is not a zip archive at all";
  write("out.zip", junk);
  EXPECT_EQ(addFileToZip(archive_, "e", write("f.txt", "data")), -1);
  EXPECT_EQ(readFile(archive_), junk);
}

}  // namespace
}  // namespace zorva::commons
