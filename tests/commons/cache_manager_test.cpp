/*
 * Tests the on-disk caches from the bottom up: framed cache files, the DNS and report documents
 * inside them, the manager that ties the two together, and the id and certificate caches that sit
 * on a key-value store. Bytes built by hand are compared with what the code writes, then damaged
 * and loaded again. Persistence is checked by destroying one object and building a second on the
 * same directory or database, so the inner scopes in the tests matter: the end of a scope is the
 * end of a run. DNS writes go through a file queue, which a test drains before it looks for the
 * file.
 */
#include "commons/cache_manager.h"

#include <gtest/gtest.h>

#include "fakes/scratch_dir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/packer.h"
#include "commons/kv_store.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::commons {
namespace {

namespace fs = std::filesystem;

constexpr const char kReportFile[] = "zorvapyxreport.dat";
constexpr const char kDnsFile[] = "zorvapyxdns.dat";

using zorva::testing::ScratchDir;

// Reads width bytes from offset, lowest byte first, whatever the byte order of the host. The cast
// through uint8_t is needed where char is signed: a byte of 0xff would otherwise widen to all ones
// and overwrite the higher bytes of the result. The caller must keep offset + width within the
// string, as there is no check here.
uint64_t le(const std::string& bytes, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return v;
}

// The inverse of le: byte i gets bits 8*i and up, and the cast to char drops the rest. It
// overwrites bytes in place and does not grow the string, so the field must already exist.
void putLe(std::string& bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// Packs a message the way it appears as one element of a report document. The copy is made by
// pointer and length, because the packed bytes contain zeros that would end a C string early.
std::string framed(const ::commons::packet& message) {
  ::commons::packer pk;
  message.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

// The protobuf form of a ReportCacheDocument: field 1 (bytes) per element.
std::string reportDocument(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& e : elements) {
    // 0x0a is the protobuf tag for field number 1 with wire type 2 (length-delimited): 1 << 3 | 2.
    out.push_back('\x0a');
    size_t n = e.size();
    // Writes the length as a varint: seven bits at a time, lowest first, with 0x80 set while more
    // follow. A length of 300 gives 0xac 0x02. The loop runs at least once, so an empty element
    // still gets its length byte of 0.
    do {
      uint8_t b = n & 0x7f;
      n >>= 7;
      if (n != 0) b |= 0x80;
      out.push_back(static_cast<char>(b));
    } while (n != 0);
    out += e;
  }
  return out;
}

// The result depends on i alone, so a test can call this again with the same number to get the
// expected value. The payload ends in i zero bytes, which shows up code that stops at a
// terminator: makeEntry(2) has "report body 2" plus two zeros, 15 bytes. i must not be negative,
// since it is cast to size_t for that count.
ReportCacheEntry makeEntry(int i) {
  ReportCacheEntry e;
  e.payloadHash = 0x1122334455667788ull + static_cast<uint64_t>(i);
  e.createdSeconds = 1'700'000'000ull + static_cast<uint64_t>(i);
  e.payload = "report body " + std::to_string(i) + std::string(static_cast<size_t>(i), '\0');
  e.reportType = 100u + static_cast<uint32_t>(i);
  e.extra0 = 7;
  e.extra1 = 0xffffffffu;
  e.cacheType = static_cast<uint32_t>(i % 4);
  return e;
}

// Uses EXPECT and not ASSERT, so one failing run lists each field that differs. Service and uri
// are compared too, as the decoder has to produce entries that still identify themselves as
// reports.
void expectSameEntry(const ReportCacheEntry& a, const ReportCacheEntry& b) {
  EXPECT_EQ(a.service(), b.service());
  EXPECT_EQ(a.uri(), b.uri());
  EXPECT_EQ(a.payloadHash, b.payloadHash);
  EXPECT_EQ(a.createdSeconds, b.createdSeconds);
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ(a.reportType, b.reportType);
  EXPECT_EQ(a.extra0, b.extra0);
  EXPECT_EQ(a.extra1, b.extra1);
  EXPECT_EQ(a.cacheType, b.cacheType);
}

// ---- cache files ------------------------------------------------------------------

TEST(CacheFileTest, ChecksumSumsLittleEndianWordsSkippingItsOwnField) {
  // Each image is summed as 16-bit little-endian words into 64 bits. In 24 bytes of 0xff there are
  // 12 words, of which the 4 at offsets 16 to 23 are skipped, leaving 8 * 0xffff. In 1000 bytes, 8
  // words precede the skipped field and (1000 - 24) / 2 = 488 follow it.
  struct Case {
    std::vector<uint8_t> image;
    uint64_t sum;
  } cases[] = {
      {{}, 0},
      {{0x01}, 0x01},
      {{0x01, 0x02}, 0x0201},
      {{0x01, 0x02, 0x03}, 0x0201 + 0x03},
      // Offsets 16..23 never count; a last odd byte counts once, as it is.
      {std::vector<uint8_t>(24, 0xff), 8 * 0xffffull},
      {[] {
         // 27 bytes exercise the three parts at once: a word before the checksum field, marks of
         // 0x99 on the first and last byte of that field, which must not count, then one word and
         // a single odd byte after it.
         std::vector<uint8_t> v(27, 0);
         v[0] = 0x34;
         v[1] = 0x12;
         v[16] = 0x99;
         v[23] = 0x99;
         v[24] = 0x01;
         v[25] = 0x02;
         v[26] = 0x80;
         return v;
       }(),
       0x1234 + 0x0201 + 0x80},
      {std::vector<uint8_t>(1000, 0xff), (8 + (1000 - 24) / 2) * 0xffffull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.size());
    EXPECT_EQ(cacheFileChecksum(c.image), c.sum);
  }
}

// Compares raw bytes and not a round trip, because a change made to both writer and reader would
// pass a round trip and yet make files already on disk unreadable. The header is 24 bytes: magic
// at 0, version at 4, length at 8 and checksum at 16, with the payload from 24 on.
TEST(CacheFileTest, FileLayoutIsPinned) {
  ScratchDir dir;
  CacheFileManager files(dir.path());
  ASSERT_TRUE(files.flushToFile(kCacheTypeReport, std::string("\x01\x02\x03", 3)));
  ASSERT_TRUE(files.flushToFile(kCacheTypeDns, ""));
  const std::string report = dir.readFile(kReportFile);
  ASSERT_EQ(report.size(), 27u);
  EXPECT_EQ(report.substr(0, 4), "XWBT");
  EXPECT_EQ(le(report, 4, 4), 1u);
  // The stored length is that of the whole file, header included: 24 + 3 = 27.
  EXPECT_EQ(le(report, 8, 8), 27u);
  // 'X'|'W'<<8, 'B'|'T'<<8, version 1, length 27, then 0x0201 and 0x03.
  EXPECT_EQ(le(report, 16, 8), 0x5758u + 0x5442u + 1u + 27u + 0x0201u + 0x03u);
  EXPECT_EQ(report.substr(24), std::string("\x01\x02\x03", 3));
  const std::string dns = dir.readFile(kDnsFile);
  ASSERT_EQ(dns.size(), 24u);
  EXPECT_EQ(dns.substr(0, 4), "XJBT");
  // The two file types carry different version numbers as well as different magics, so a change to
  // one format does not have to touch the other.
  EXPECT_EQ(le(dns, 4, 4), 2u);
  EXPECT_EQ(le(dns, 8, 8), 24u);
}

TEST(CacheFileTest, RoundTripAndMissingFile) {
  ScratchDir dir;
  // A directory given with its trailing separator names the same files.
  CacheFileManager files(dir.path() + "/");
  // A missing file and a file with an empty payload both load as "", so a caller cannot tell them
  // apart from the result.
  EXPECT_EQ(files.loadFromFile(kCacheTypeReport), "");  // first run: no file
  // 13 bytes with a zero at index 11: the odd length leaves a last byte without a partner in the
  // checksum, and the zero would cut the payload short if it were handled as a C string. The
  // explicit 12 is what keeps that zero in the literal.
  const std::string payload = std::string("odd payload\0", 12) + "x";
  ASSERT_TRUE(files.flushToFile(kCacheTypeReport, payload));
  ASSERT_TRUE(files.flushToFile(kCacheTypeDns, "dns"));
  EXPECT_EQ(files.loadFromFile(kCacheTypeReport), payload);
  EXPECT_EQ(CacheFileManager(dir.path()).loadFromFile(kCacheTypeDns), "dns");
  // A header alone is sound and gives an empty payload.
  ASSERT_TRUE(files.flushToFile(kCacheTypeReport, ""));
  EXPECT_EQ(files.loadFromFile(kCacheTypeReport), "");
}

// Types without a file name of their own are refused in both directions, and the directory must
// stay empty, so a refused flush leaves no stray file behind. A directory that does not exist is
// not created either: the flush reports false.
TEST(CacheFileTest, UnknownTypesAndUnwritableDirectory) {
  ScratchDir dir;
  CacheFileManager files(dir.path());
  for (int type : {0, 3, 4, -1}) {
    EXPECT_FALSE(files.flushToFile(type, "x"));
    EXPECT_EQ(files.loadFromFile(type), "");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  CacheFileManager nowhere(dir.file("missing/dir"));
  EXPECT_FALSE(nowhere.flushToFile(kCacheTypeDns, "x"));
}

// Every damaged file loads as empty: wrong fields, every truncation, an
// extra byte, the other type's file.
TEST(CacheFileTest, DamagedFilesLoadEmpty) {
  ScratchDir dir;
  CacheFileManager files(dir.path());
  const std::string payload = "a payload of odd length";
  ASSERT_TRUE(files.flushToFile(kCacheTypeReport, payload));
  const std::string good = dir.readFile(kReportFile);
  ASSERT_EQ(files.loadFromFile(kCacheTypeReport), payload);

  std::vector<std::pair<std::string, std::string>> damaged;
  // Applies one edit to a fresh copy of the good file, so that each case differs from a loadable
  // file in a single way. The 23 byte payload makes that file 47 bytes long, with the odd byte at
  // offset 46.
  auto variant = [&](const std::string& why, auto edit) {
    std::string bytes = good;
    edit(bytes);
    damaged.emplace_back(why, bytes);
  };
  variant("length + 1", [](std::string& b) { putLe(b, 8, le(b, 8, 8) + 1, 8); });
  variant("length - 1", [](std::string& b) { putLe(b, 8, le(b, 8, 8) - 1, 8); });
  variant("checksum word", [](std::string& b) { b[18] ^= 0x01; });
  variant("payload byte", [](std::string& b) { b[30] ^= 0x40; });
  variant("last odd byte", [](std::string& b) { b.back() ^= 0x01; });
  // Turns "XWBT" into "XJBT", the magic of the DNS file; the version case below likewise writes
  // the number that the DNS file uses.
  variant("magic", [](std::string& b) { b[1] = 'J'; });
  variant("version", [](std::string& b) { b[4] = 2; });
  // The checksum cannot catch this one: the added zero pairs with the odd last byte as its high
  // half, so the sum stays the same. Only the stored length, 47 against 48 bytes present, shows
  // the damage.
  variant("extra byte", [](std::string& b) { b.push_back('\0'); });
  variant("empty", [](std::string& b) { b.clear(); });
  // Covers cuts inside the header as well as in the payload. For lengths below 24 the reader has
  // to give up before it reads the header fields that are not there.
  for (size_t n = 1; n < good.size(); ++n) {
    damaged.emplace_back("prefix " + std::to_string(n), good.substr(0, n));
  }
  for (const auto& [why, bytes] : damaged) {
    SCOPED_TRACE(why);
    dir.writeFile(kReportFile, bytes);
    EXPECT_EQ(files.loadFromFile(kCacheTypeReport), "");
  }
  // A sound file of the other type, under this type's name.
  ASSERT_TRUE(files.flushToFile(kCacheTypeDns, payload));
  dir.writeFile(kReportFile, dir.readFile(kDnsFile));
  EXPECT_EQ(files.loadFromFile(kCacheTypeReport), "");
}

// ---- documents -----------------------------------------------------------------------

TEST(DnsCacheDocumentTest, RoundTrip) {
  DnsCacheDocument doc;
  doc.hosts["b.example.test"] = {"192.0.2.1", "2001:db8::1"};
  doc.hosts["a.example.test"] = {"198.51.100.7"};
  doc.hosts["empty.example.test"] = {};
  const std::string payload = doc.Pack();
  DnsCacheDocument loaded;
  loaded.hosts["stale"] = {"1.1.1.1"};
  loaded.Unpack(payload);
  EXPECT_EQ(loaded.hosts, doc.hosts);
  loaded.Unpack("");
  EXPECT_TRUE(loaded.hosts.empty());
}

// The leading 0x0d is the total of 13 and counts itself: 2 for the prefix, 2 for the host count, 2
// + 1 for "h", 2 for the list count and 2 + 2 for "ip".
TEST(DnsCacheDocumentTest, PayloadLayoutIsPinned) {
  DnsCacheDocument doc;
  doc.hosts["h"] = {"ip"};
  // prefix 2 bytes, count 1, "h", count 1, "ip"
  const std::string expected("\x0d\x00\x01\x00\x01\x00h\x01\x00\x02\x00ip", 13);
  EXPECT_EQ(doc.Pack(), expected);
}

TEST(DnsCacheDocumentTest, DamagedPayloadsKeepOnlyWholeHosts) {
  DnsCacheDocument doc;
  for (int i = 0; i < 5; ++i) {
    doc.hosts["host" + std::to_string(i)] = {"10.0.0." + std::to_string(i),
                                             "::" + std::to_string(i)};
  }
  const std::string payload = doc.Pack();
  // Each prefix lacks at least the last byte, so the last host can never be complete and the count
  // must fall below five. The length prefix still claims the full size, which alone must not make
  // the decoder reject the hosts that are whole.
  for (size_t n = 0; n < payload.size(); ++n) {
    SCOPED_TRACE(n);
    DnsCacheDocument loaded;
    loaded.Unpack(payload.substr(0, n));
    EXPECT_LT(loaded.hosts.size(), doc.hosts.size());
    // A host that was cut in the middle of its list has to be dropped entirely. Kept with a
    // shorter list, it would fail this comparison.
    for (const auto& [host, list] : loaded.hosts) EXPECT_EQ(list, doc.hosts.at(host));
  }
  // Oversized counts end at the bytes that are there.
  for (const std::string& bad :
       {std::string("\x00\x00\xff\x7f", 4), std::string("\x00\x00\x01\x00\x01\x00h\xff\x7f", 9),
        std::string("\x00\x00\xff\xff\xff", 5)}) {
    // The first payload claims 0x7fff hosts and then ends. The second has one host, "h", whose
    // list claims 0x7fff addresses and has none. The third claims 0xffff hosts with a single byte
    // left, too few even for a length.
    DnsCacheDocument loaded;
    loaded.Unpack(bad);
    EXPECT_TRUE(loaded.hosts.empty());
  }
}

// Report keys are not written to the payload. Entries go out in ascending key order, here -5, 7,
// 40, and loading numbers them afresh, so code must not rely on a report key surviving a restart.
TEST(ReportCacheDocumentTest, RoundTripKeysFromZero) {
  ReportCacheDocument doc;
  doc.entries[-5] = makeEntry(1);
  doc.entries[40] = makeEntry(2);
  doc.entries[7] = makeEntry(3);
  ReportCacheDocument loaded;
  loaded.Unpack(doc.Pack());
  ASSERT_EQ(loaded.entries.size(), 3u);
  // Keys 0, 1, 2 in the order of the old keys.
  expectSameEntry(loaded.entries.at(0), makeEntry(1));
  expectSameEntry(loaded.entries.at(1), makeEntry(3));
  expectSameEntry(loaded.entries.at(2), makeEntry(2));
  EXPECT_EQ(ReportCacheDocument{}.Pack(), "");
}

TEST(ReportCacheDocumentTest, OnlyReportEntriesAreTaken) {
  ReportCacheEntry full = makeEntry(4);
  std::string truncated = framed(makeEntry(5));
  // Cut the last two u32 fields off; the prefix still claims the old length.
  truncated.resize(truncated.size() - 8);
  const std::vector<std::string> elements = {
      framed(::commons::packet(1, 8)),  // another uri
      "",                               // empty element
      framed(full),
      std::string("\x03\x00\x01", 3),  // too short for a uri
      truncated,
      framed(::commons::packet(2, 7)),  // uri 7 of another service still counts
  };
  // Three of the six elements are kept, and keys are given to kept elements only: the full entry
  // is 0, the truncated one 1 and the bare packet 2. Skipping an element leaves no gap in the
  // numbering.
  ReportCacheDocument doc;
  doc.Unpack(reportDocument(elements));
  ASSERT_EQ(doc.entries.size(), 3u);
  expectSameEntry(doc.entries.at(0), full);
  const ReportCacheEntry& partial = doc.entries.at(1);
  EXPECT_EQ(partial.payload, makeEntry(5).payload);
  // The cut removed exactly extra1 and cacheType, so extra0 is the last field that is still there.
  // makeEntry(5) had set the two to 0xffffffff and 1, which makes the zeros below evidence of a
  // missing field and not of a copied one.
  EXPECT_EQ(partial.extra0, 7u);
  EXPECT_EQ(partial.extra1, 0u);  // missing fields read as 0
  EXPECT_EQ(partial.cacheType, 0u);
  EXPECT_EQ(doc.entries.at(2).payload, "");
}

// Unlike the DNS document, which ends up empty on such input, this one keeps what it held when the
// protobuf layer cannot be parsed. The three inputs are a field claiming 5 bytes with 1 present, a
// tag varint that does not end, and a length of 2^64 - 1 that would wrap any addition to an
// offset.
TEST(ReportCacheDocumentTest, UnparsablePayloadKeepsEntries) {
  ReportCacheDocument doc;
  doc.entries[0] = makeEntry(1);
  for (const std::string& bad : {std::string("\x0a\x05\x01", 3), std::string("\xff\xff", 2),
                                 std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)}) {
    doc.Unpack(bad);
    ASSERT_EQ(doc.entries.size(), 1u);
  }
}

// Seeded random bytes under the sanitizers: no decoder reads out of bounds.
TEST(CacheDocumentFuzzTest, RandomPayloads) {
  // The fixed seed makes a failing round repeatable; SCOPED_TRACE is not needed to find the input
  // again.
  std::mt19937 rng(20240601);
  ReportCacheDocument reportSeed;
  for (int i = 0; i < 4; ++i) reportSeed.entries[i] = makeEntry(i);
  DnsCacheDocument dnsSeed;
  dnsSeed.hosts["a"] = {"1.2.3.4", "5.6.7.8"};
  dnsSeed.hosts["b"] = {"::1"};
  const std::string seeds[] = {reportSeed.Pack(), dnsSeed.Pack()};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    // Even rounds use pure noise of up to 199 bytes. Odd rounds overwrite one to four bytes of a
    // real payload, reports when round % 4 is 1 and DNS when it is 3, which gets the decoders past
    // their first checks. Both decoders are given each input, so they also meet the other's
    // format.
    if (round % 2 == 0) {
      bytes.resize(rng() % 200);
      for (char& c : bytes) c = static_cast<char>(rng());
    } else {
      bytes = seeds[round % 4 == 1 ? 0 : 1];
      for (int flips = 1 + rng() % 4; flips > 0; --flips) {
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
      }
    }
    ReportCacheDocument report;
    report.Unpack(bytes);
    // A payload larger than the whole input would mean that a claimed length had been believed
    // without the bytes to back it.
    for (const auto& [key, entry] : report.entries) EXPECT_LE(entry.payload.size(), bytes.size());
    DnsCacheDocument dns;
    dns.Unpack(bytes);
    // Each host takes at least four bytes, two for the name length and two for the list count, so
    // the number of hosts cannot pass the number of bytes.
    EXPECT_LE(dns.hosts.size(), bytes.size());
  }
}

// ---- CacheManager ----------------------------------------------------------------------

class CacheManagerTest : public ::testing::Test {
 protected:
  // Created anew for each test, and destroyed after the test body. The managers are locals of the
  // body, so the directory still exists when their destructors write to it.
  ScratchDir dir_;
};

// Addresses are stored as the strings they are, without a check of their form, and in the order
// given. A failed lookup empties the output list, so a caller does not go on with addresses from
// an earlier call.
TEST_F(CacheManagerTest, DnsAnswersPersistAcrossRuns) {
  {
    CacheManager cm(dir_.path());
    cm.cacheDnsIpList("ap.example.test", {"192.0.2.10", "2001:db8::2", "not-an-ip"});
    cm.waitForFileQueueForTest();
    EXPECT_TRUE(dir_.exists(kDnsFile));  // written at once, on the file queue
  }
  CacheManager next(dir_.path());
  std::vector<std::string> out = {"stale"};
  EXPECT_TRUE(next._getCachedDnsIpList("ap.example.test", out));
  EXPECT_EQ(out, (std::vector<std::string>{"192.0.2.10", "2001:db8::2", "not-an-ip"}));
  EXPECT_FALSE(next._getCachedDnsIpList("other.example.test", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(next._getCachedDnsIpList("", out));
}

TEST_F(CacheManagerTest, DnsListIsCutAndUnchangedListsAreNotRewritten) {
  CacheManager cm(dir_.path());
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("10.0.0." + std::to_string(i));
  cm.cacheDnsIpList("h", many);
  std::vector<std::string> out;
  ASSERT_TRUE(cm._getCachedDnsIpList("h", out));
  EXPECT_EQ(out, std::vector<std::string>(many.begin(), many.begin() + 20));
  cm.waitForFileQueueForTest();
  // The file is deleted so that its return, or absence, tells whether a write took place. The
  // queue must be drained before each such check: a write still pending would make the absence
  // meaningless.
  dir_.removeFile(kDnsFile);
  cm.cacheDnsIpList("h", many);  // same first 20: no change, no write
  cm.waitForFileQueueForTest();
  EXPECT_FALSE(dir_.exists(kDnsFile));
  cm.cacheDnsIpList("h", {"10.0.0.1"});
  cm.waitForFileQueueForTest();
  EXPECT_TRUE(dir_.exists(kDnsFile));
  dir_.removeFile(kDnsFile);
  // An empty list does not erase what is known about a host, as the last lookup in this test
  // confirms.
  cm.cacheDnsIpList("h", {});  // ignored
  cm.cacheDnsIpList("", {"10.0.0.2"});
  cm.waitForFileQueueForTest();
  EXPECT_FALSE(dir_.exists(kDnsFile));
  ASSERT_TRUE(cm._getCachedDnsIpList("h", out));
  EXPECT_EQ(out, std::vector<std::string>{"10.0.0.1"});
}

TEST_F(CacheManagerTest, HostCountIsBounded) {
  CacheManager cm(dir_.path());
  // Zero padding makes the order of the strings equal to the order of the numbers. Without it
  // "host10" would sort before "host2", and the host dropped first would not be the one the test
  // expects.
  auto name = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "host%03d", i);
    return std::string(buf);
  };
  for (int i = 0; i < 65; ++i) cm.cacheDnsIpList(name(i), {"10.0.0.1"});
  std::vector<std::string> out;
  EXPECT_TRUE(cm._getCachedDnsIpList(name(0), out));  // 65 fit
  cm.cacheDnsIpList(name(100), {"10.0.0.2"});
  EXPECT_FALSE(cm._getCachedDnsIpList(name(0), out));  // the lowest went first
  EXPECT_TRUE(cm._getCachedDnsIpList(name(1), out));
  EXPECT_TRUE(cm._getCachedDnsIpList(name(100), out));
  cm.waitForFileQueueForTest();
  CacheManager next(dir_.path());
  int cached = 0;
  // Only 66 of the 101 names asked for were ever added. The limit has to hold in the file too, not
  // just in the memory of the first manager.
  for (int i = 0; i <= 100; ++i) cached += next._getCachedDnsIpList(name(i), out) ? 1 : 0;
  EXPECT_EQ(cached, 65);
}

TEST_F(CacheManagerTest, ReportEntriesExchangeAndPersist) {
  {
    CacheManager cm(dir_.path());
    ReportCacheEntries mine = {{10, makeEntry(1)}, {20, makeEntry(2)}};
    // The exchange is a swap: the document takes over the caller's map, and the caller is left
    // with what the document held. It marks the document as changed but writes no file; that is
    // left to a flush, the timer or the destructor.
    cm.exchangeReportEntries(mine);
    EXPECT_TRUE(mine.empty());  // nothing was loaded
    EXPECT_FALSE(dir_.exists(kReportFile));
    cm.flush(4);  // unknown type: nothing written
    EXPECT_FALSE(dir_.exists(kReportFile));
    cm.flush(kCacheTypeDns);
    EXPECT_FALSE(dir_.exists(kReportFile));
    cm.flush(kCacheTypeReport);
    ASSERT_TRUE(dir_.exists(kReportFile));
    dir_.removeFile(kReportFile);
    cm.flush(kCacheTypeAll);  // unchanged since: not rewritten
    EXPECT_FALSE(dir_.exists(kReportFile));
    ReportCacheEntries again = {{0, makeEntry(3)}};
    cm.exchangeReportEntries(again);
    // The old keys 10 and 20 are still here because this map never left memory; flushing packs the
    // document without renumbering it. The swap also replaces the document as a whole, which is
    // why the next run below finds one entry and not three.
    ASSERT_EQ(again.size(), 2u);  // what the document held
    expectSameEntry(again.at(10), makeEntry(1));
  }  // the destructor writes the changed document
  CacheManager next(dir_.path());
  ReportCacheEntries loaded;
  next.exchangeReportEntries(loaded);
  ASSERT_EQ(loaded.size(), 1u);
  expectSameEntry(loaded.at(0), makeEntry(3));
}

TEST_F(CacheManagerTest, DamagedFilesGiveEmptyDocuments) {
  {
    CacheManager cm(dir_.path());
    ReportCacheEntries mine = {{1, makeEntry(1)}};
    cm.exchangeReportEntries(mine);
    cm.cacheDnsIpList("h", {"10.0.0.1"});
  }
  std::string report = dir_.readFile(kReportFile);
  report[report.size() / 2] ^= 0x10;
  dir_.writeFile(kReportFile, report);
  const std::string dns = dir_.readFile(kDnsFile);
  dir_.writeFile(kDnsFile, dns.substr(0, dns.size() - 1));
  CacheManager cm(dir_.path());
  ReportCacheEntries loaded;
  cm.exchangeReportEntries(loaded);
  EXPECT_TRUE(loaded.empty());
  std::vector<std::string> out;
  EXPECT_FALSE(cm._getCachedDnsIpList("h", out));
}

TEST_F(CacheManagerTest, SoundFileWithForeignElementsLoadsTheReportEntries) {
  // Writes the file through the lower layer, so its header and checksum are right and only the
  // elements differ from what a manager would write. The foreign element comes first, yet the
  // first report still gets key 0.
  CacheFileManager files(dir_.path());
  ASSERT_TRUE(files.flushToFile(
      kCacheTypeReport, reportDocument({framed(::commons::packet(1, 3)), framed(makeEntry(9)),
                                        framed(makeEntry(8))})));
  CacheManager cm(dir_.path());
  ReportCacheEntries loaded;
  cm.exchangeReportEntries(loaded);
  ASSERT_EQ(loaded.size(), 2u);
  expectSameEntry(loaded.at(0), makeEntry(9));
  expectSameEntry(loaded.at(1), makeEntry(8));
}

// Name resolution on one thread and the report service on another: the file
// written last holds everything, and a reload reads it whole.
TEST_F(CacheManagerTest, TwoThreadsUpdateAndFlush) {
  // Stays below the limit of 65 hosts, so no host is dropped and each can be looked up at the end.
  constexpr int kHosts = 60;
  {
    CacheManager cm(dir_.path());
    // One thread takes the even numbers and the other the odd ones, so no host has two writers,
    // and the id in the address shows which thread stored it. The flush argument runs through 1, 2
    // and 3, so both threads flush each type.
    auto resolver = [&cm](int id) {
      for (int i = id; i < kHosts; i += 2) {
        const std::string host = "host" + std::to_string(i);
        cm.cacheDnsIpList(host, {"10.0." + std::to_string(id) + "." + std::to_string(i)});
        std::vector<std::string> out;
        EXPECT_TRUE(cm._getCachedDnsIpList(host, out));
        ReportCacheEntries entries = {{i, makeEntry(i)}};
        cm.exchangeReportEntries(entries);
        cm.flush(i % 3 + 1);
      }
    };
    std::thread a(resolver, 0);
    std::thread b(resolver, 1);
    a.join();
    b.join();
  }
  CacheManager next(dir_.path());
  for (int i = 0; i < kHosts; ++i) {
    std::vector<std::string> out;
    ASSERT_TRUE(next._getCachedDnsIpList("host" + std::to_string(i), out)) << i;
    EXPECT_EQ(out,
              std::vector<std::string>{"10.0." + std::to_string(i % 2) + "." + std::to_string(i)});
  }
  ReportCacheEntries loaded;
  next.exchangeReportEntries(loaded);
  // Each exchange replaces the whole report document, so one entry remains. Which one depends on
  // how the threads were scheduled, hence a check of the count alone.
  EXPECT_EQ(loaded.size(), 1u);
}

// Runs the main queue on a virtual clock, so that minutes pass without waiting. The clock is
// switched on before the queue is taken and off after it is given back. A manager made in a test
// body is destroyed before TearDown, while both are still there.
class CacheManagerTimerTest : public CacheManagerTest {
 protected:
  void SetUp() override {
    xpal_vclock_enable(50'000, 1'700'000'000'000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    xpal_main_put();
    xpal_vclock_disable();
  }
};

TEST_F(CacheManagerTimerTest, FlushTimerWritesEveryTenMinutes) {
  CacheManager cm(dir_.path());
  ASSERT_TRUE(cm.startFlushTimer());
  ASSERT_TRUE(cm.startFlushTimer());  // one timer only
  ReportCacheEntries mine = {{0, makeEntry(1)}};
  cm.exchangeReportEntries(mine);
  xpal_vclock_advance(CacheManager::kFlushIntervalMs - 1);
  EXPECT_FALSE(dir_.exists(kReportFile));
  xpal_vclock_advance(1);
  ASSERT_TRUE(dir_.exists(kReportFile));
  dir_.removeFile(kReportFile);
  // A new change is needed for the second period, because an unchanged document is not written
  // again. The second period shows that the timer repeats and is not a single shot.
  mine = {{0, makeEntry(2)}};
  cm.exchangeReportEntries(mine);
  xpal_vclock_advance(CacheManager::kFlushIntervalMs - 1);
  EXPECT_FALSE(dir_.exists(kReportFile));
  xpal_vclock_advance(1);
  EXPECT_TRUE(dir_.exists(kReportFile));
  CacheFileManager files(dir_.path());
  ReportCacheDocument doc;
  doc.Unpack(files.loadFromFile(kCacheTypeReport));
  ASSERT_EQ(doc.entries.size(), 1u);
  expectSameEntry(doc.entries.at(0), makeEntry(2));
}

// Uses the plain fixture on purpose: no one has taken the main queue here, and starting the timer
// must report that and not succeed without effect.
TEST_F(CacheManagerTest, FlushTimerNeedsTheMainQueue) {
  CacheManager cm(dir_.path());
  EXPECT_FALSE(cm.startFlushTimer());
}

// ---- IdCache ----------------------------------------------------------------------------

class IdCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_->open(path_)); }

  // Imitates a new process by closing the store and opening a new object on the same path. Caches
  // on the old store must be gone by then, because they write in their destructors; the tests see
  // to that with an inner scope.
  void restart() {
    store_->close();
    store_ = std::make_shared<KeyValueStore>();
    ASSERT_TRUE(store_->open(path_));
  }

  // The counter belongs to the fixture, so sources handed to different caches share it. The number
  // in an id therefore says how many ids were made in the whole test, and a repeated UUID1 proves
  // that it was read back.
  IdCache::UuidSource uuids() {
    return [this] { return "UUID" + std::to_string(++uuidCount_); };
  }

  // The order of these members matters: path_ is initialised from dir_, and on destruction store_
  // goes before the directory that holds its file.
  ScratchDir dir_;
  std::string path_ = dir_.file("zorva_pyx_cache.db");
  std::shared_ptr<KeyValueStore> store_ = std::make_shared<KeyValueStore>();
  int uuidCount_ = 0;
};

TEST_F(IdCacheTest, InstallIdIsMadeOnceAndStable) {
  {
    // An empty section name stands for "global": the id made here is found under that name below,
    // both in the store and by the second cache.
    IdCache ids(store_, "", uuids());
    EXPECT_EQ(ids.installId(), "UUID1");
    // Written at once, not only at the end.
    std::string stored;
    ASSERT_TRUE(readString(*store_, "global/zorva_id", "install_id", stored));
    EXPECT_EQ(stored, "UUID1");
  }
  restart();
  IdCache again(store_, "global", uuids());
  EXPECT_EQ(again.installId(), "UUID1");
  EXPECT_EQ(uuidCount_, 1);
  // Another section has its own ids.
  IdCache other(store_, "tenant", uuids());
  EXPECT_EQ(other.installId(), "UUID2");
}

// Two clients on one database, the second having read the id table before
// the first made its id: both end with the first id.
TEST_F(IdCacheTest, SecondConnectionTakesTheIdAlreadyStored) {
  auto other = std::make_shared<KeyValueStore>();
  ASSERT_TRUE(other->open(path_));
  std::string none;
  ASSERT_FALSE(readString(*other, "global/zorva_id", "install_id", none));  // mirror loaded
  IdCache first(store_, "global", uuids());
  // The lookup above left this store with a mirror that says there is no id. Trusting it would
  // give "LATE", so the id has to be settled in the database itself.
  IdCache second(other, "global", [] { return std::string("LATE"); });
  EXPECT_EQ(first.installId(), "UUID1");
  EXPECT_EQ(second.installId(), "UUID1");
}

// Two processes starting at once on a fresh database report one id.
TEST_F(IdCacheTest, TwoProcessesRacingAgreeOnOneId) {
  constexpr int kIdRaceProcesses = 2;
  int go[2];
  int results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kIdRaceProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to close its own copy of the write end, as the read below sees end of file
    // only when no process holds that end open. It leaves through _exit on each path, so it does
    // not go on with the test or flush output buffers copied from the parent. Codes 2, 3 and 4
    // name the step that failed.
    if (pid == 0) {
      ::close(go[1]);
      char start;
      // Both wait here until the parent lets them go together.
      if (::read(go[0], &start, 1) != 0) ::_exit(2);
      // Each child opens a store of its own and leaves alone the one inherited through the fork.
      auto store = std::make_shared<KeyValueStore>();
      if (!store->open(path_)) ::_exit(3);
      IdCache ids(store, "global", [i] { return "PROC" + std::to_string(i); });
      const std::string line = ids.installId() + "\n";
      // One line is 6 bytes, "PROC0" and a newline. Pipe writes this small are atomic, so the two
      // lines cannot mix and the parent can split the 12 bytes in the middle.
      const bool ok = ::write(results[1], line.data(), line.size()) ==
                      static_cast<ssize_t>(line.size());
      ::_exit(ok ? 0 : 4);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  ::close(go[1]);  // end of file: both start
  std::string out;
  char chunk[128];
  ssize_t n;
  while ((n = ::read(results[0], chunk, sizeof(chunk))) > 0) out.append(chunk, n);
  ::close(results[0]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_EQ(out.size(), 12u) << out;
  EXPECT_EQ(out.substr(0, 6), out.substr(6, 6));
  EXPECT_EQ(out.substr(0, 4), "PROC");
  std::string stored;
  ASSERT_TRUE(readString(*store_, "global/zorva_id", "install_id", stored));
  EXPECT_EQ(stored + "\n", out.substr(0, 6));
}

TEST_F(IdCacheTest, SessionIdsAndVid) {
  {
    IdCache ids(store_, "global", uuids());
    std::string sid = "x";
    // A failed read also clears the output, so the "x" does not survive. For the vid there is no
    // such signal: 0 is what an unset one reads as.
    EXPECT_FALSE(ids.getLastSid(sid));
    EXPECT_EQ(sid, "");
    EXPECT_EQ(ids.getVid(), 0);
    EXPECT_TRUE(ids.setLastSid("sid-1"));
    EXPECT_TRUE(ids.setFailedSid("sid-0"));
    ids.setVid(-42);
    EXPECT_TRUE(ids.getLastSid(sid));
    EXPECT_EQ(sid, "sid-1");
    EXPECT_EQ(ids.getVid(), -42);
  }  // the destructor writes them
  restart();
  {
    IdCache ids(store_, "global", uuids());
    std::string sid;
    EXPECT_TRUE(ids.getLastSid(sid));
    EXPECT_EQ(sid, "sid-1");
    EXPECT_TRUE(ids.getFailedSid(sid));
    EXPECT_EQ(sid, "sid-0");
    EXPECT_EQ(ids.getVid(), -42);
    ids.removeLastSid();
    EXPECT_FALSE(ids.getLastSid(sid));
    ids.flush();
    // Reads the store and not the cache, because the removal is visible in memory at once but
    // reaches the row only with the flush.
    EXPECT_FALSE(readString(*store_, "global/zorva_id", "last_sid", sid));
    ids.setLastSid("sid-2");
    ids.flush();
    EXPECT_TRUE(readString(*store_, "global/zorva_id", "last_sid", sid));
    EXPECT_EQ(sid, "sid-2");
    // No flush follows; the destructor has to carry out the removal as it does the writes.
    ids.removeFailedSid();
  }
  restart();
  IdCache ids(store_, "global", uuids());
  std::string sid;
  EXPECT_FALSE(ids.getFailedSid(sid));
  EXPECT_TRUE(ids.getLastSid(sid));
}

TEST_F(IdCacheTest, RemovalIsRepeatedWhileRemoved) {
  IdCache ids(store_, "global", uuids());
  ids.setLastSid("a");
  ids.flush();
  ids.removeLastSid();
  ids.flush();
  // Something else writes the row again; the next flush removes it again.
  ASSERT_TRUE(writeString(*store_, "global/zorva_id", "last_sid", "b", 0));
  ids.flush();
  std::string sid;
  EXPECT_FALSE(readString(*store_, "global/zorva_id", "last_sid", sid));
}

// Separates two cases. A store that keeps nothing still lets ids live in memory for as long as the
// cache object does. Without any store the cache is inert: the install id is empty, setters have
// no effect and the vid stays 0.
TEST_F(IdCacheTest, NullStoreKeepsValuesInMemoryOnly) {
  auto null = std::make_shared<NullKeyValueStore>();
  {
    IdCache ids(null, "global", uuids());
    EXPECT_EQ(ids.installId(), "UUID1");
    EXPECT_EQ(ids.getVid(), 0);
    EXPECT_TRUE(ids.setLastSid("s"));
    std::string sid;
    EXPECT_TRUE(ids.getLastSid(sid));
  }
  IdCache again(null, "global", uuids());
  EXPECT_EQ(again.installId(), "UUID2");  // a new one every start

  IdCache none(nullptr, "global", uuids());
  EXPECT_EQ(none.installId(), "");
  EXPECT_FALSE(none.setLastSid("s"));
  std::string sid;
  EXPECT_FALSE(none.getLastSid(sid));
  none.setVid(3);
  EXPECT_EQ(none.getVid(), 0);
}

// ---- ServerCertCache ------------------------------------------------------------------------

TEST_F(IdCacheTest, ServerCertsPersistWithinTheSizeLimit) {
  const std::string certs("cert\0bytes", 10);
  {
    ServerCertCache cache(store_);
    EXPECT_EQ(cache.getCerts(), "");
    cache.setCerts(certs);
  }
  restart();
  struct Case {
    size_t size;
    bool stored;
  } cases[] = {
      {ServerCertCache::kMaxCertsSize + 1, false},  // too large to try
      {ServerCertCache::kMaxCertsSize, false},      // refused by the store
      {kMaxStoreValueSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ServerCertCache cache(store_);
    // The letter is derived from the size so that a value can be told from other content by
    // comparison. A refused value must leave the row as it was, so the older certificates stay
    // available.
    const std::string big(c.size, static_cast<char>('a' + c.size % 26));
    cache.setCerts(big);
    cache.flush();
    std::string stored;
    ASSERT_TRUE(readString(*store_, "/zorva_certs", "nyt_server_certs", stored));
    EXPECT_EQ(stored == big, c.stored);
    if (c.stored) {
      // Puts the row back so that the final load finds the original value. The cache is destroyed
      // after this write, and that load also shows that it does not store the big value a second
      // time.
      ASSERT_TRUE(writeString(*store_, "/zorva_certs", "nyt_server_certs", certs, 0));
    } else {
      EXPECT_EQ(stored, certs);
    }
  }
  ServerCertCache loaded(store_);
  EXPECT_EQ(loaded.getCerts(), certs);
  ServerCertCache detached(nullptr);
  detached.setCerts("x");
  detached.flush();
  EXPECT_EQ(detached.getCerts(), "x");
}

}  // namespace
}  // namespace zorva::commons
