/*
 * Checks the helpers for identity, CPU, memory, paths, base64 and network in two ways: fixed input
 * with worked-out answers goes through the parsing functions, while the live machine is held
 * mostly to loose bounds. Tests that depend on time run on the xpal virtual clock, which their
 * fixtures switch off again in TearDown. For the route tests, NetlinkBuilder lays out kernel-style
 * messages and choose() feeds them to a fresh DefaultRouteChooser. Random input comes from fixed
 * seeds, so a failure repeats on the next run.
 */
#include "commons/system_info.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/address.h"
#include "commons/base64.h"
#include "commons/network_info.h"
#include "xpal/xpal_clock.h"

namespace zorva::commons {
namespace {

// An empty string passes, so callers also check the length. Lower-case letters fail, which is how
// missing upper-casing would show.
bool isUpperHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// ---- identity and platform ----

TEST(SystemIdentityTest, UuidTextIsNormalised) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Leading white space and dashes are dropped, letters become upper case, and text after the
  // space that follows the digits is ignored.
  const Case cases[] = {
      {"3f2b9c1e-07aa-4d5e-9b1f-a0c4d2e6f801\n", "3F2B9C1E07AA4D5E9B1FA0C4D2E6F801"},
      {"  \n3F2B9C1E07AA4D5E9B1FA0C4D2E6F801 trailing", "3F2B9C1E07AA4D5E9B1FA0C4D2E6F801"},
      {"-3f2b9c1e07aa4d5e9b1fa0c4d2e6f801-", "3F2B9C1E07AA4D5E9B1FA0C4D2E6F801"},
  };
  for (const Case& c : cases) EXPECT_EQ(uuidFromText(c.text), c.expected) << c.text;
}

class UuidFallbackTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a test that stops early does not leave its frozen clock
  // to the tests after it.
  void TearDown() override { xpal_vclock_disable(); }
};

TEST_F(UuidFallbackTest, UnusableTextGivesTimeBasedIdPaddedWithF) {
  // Tick 5 and wall time 7 are short enough to leave room for padding, and they give the prefix
  // 5F7F checked below.
  xpal_vclock_enable(5, 7);
  // Each text has one defect: it is empty, one digit short, one digit long, or holds a `g`. The
  // 33-digit one shows that surplus digits make the text unusable instead of being cut off.
  const char* unusable[] = {
      "",                                     // file unreadable
      "3f2b9c1e-07aa-4d5e-9b1f-a0c4d2e6f80",  // 31 digits
      "3f2b9c1e-07aa-4d5e-9b1f-a0c4d2e6f8011",
      "3g2b9c1e-07aa-4d5e-9b1f-a0c4d2e6f801",  // not hex
  };
  for (const char* text : unusable) {
    const std::string id = uuidFromText(text);
    EXPECT_EQ(id.size(), 32u) << text;
    EXPECT_TRUE(isUpperHex(id)) << id;
    // rfind with position 0 can match only at the start, so a result of 0 means that the id begins
    // with this text.
    EXPECT_EQ(id.rfind("5F7F", 0), 0u) << id;  // tick, F, wall time, F
    EXPECT_EQ(id.back(), 'F') << id;           // short: padded
  }

  // Long clock values: cut to 32.
  xpal_vclock_disable();
  xpal_vclock_enable(123456789012, 1700000000000);
  const std::string id = uuidFromText("");
  EXPECT_EQ(id.size(), 32u);
  // Twelve tick digits, F, thirteen wall-time digits and F make 27 characters; the remaining five
  // of the 32 are left unchecked.
  EXPECT_EQ(id.rfind("123456789012F1700000000000F", 0), 0u) << id;
}

TEST(SystemIdentityTest, GeneratedUuidsAreFreshHex) {
  const std::string a = generateUuid();
  const std::string b = generateUuid();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(isUpperHex(a)) << a;
  EXPECT_NE(a, b);
}

TEST(SystemIdentityTest, PlatformTexts) {
  EXPECT_FALSE(getOsVersionText().empty());
  EXPECT_LE(getOsVersionText().size(), 256u);
  EXPECT_EQ(getMachineName(), "x86_64");
  EXPECT_THAT(getOsReleaseText(), ::testing::StartsWith("Linux/"));
  // "Linux/" alone is six characters, so something must follow the slash.
  EXPECT_GT(getOsReleaseText().size(), 6u);
  EXPECT_EQ(getCpuName(), "CPU_NA");
  EXPECT_EQ(getOsType(), 6);
  EXPECT_EQ(unavailableDeviceMetric(), 255);
  EXPECT_GE(getConfiguredProcessorCount(), getOnlineProcessorCount());
  EXPECT_GE(getOnlineProcessorCount(), 1);
  EXPECT_EQ(getAllocatedBytes(), 0u);
  // errno is set directly before it is read, because a library call in between could change it.
  errno = ENOENT;
  EXPECT_EQ(getErrno(), ENOENT);
  EXPECT_EQ(errorText(ENOENT), strerror(ENOENT));
}

// ---- CPU ----

TEST(CpuFiguresTest, ProcStatFirstLine) {
  CpuTimes t;
  // A marker value: /proc/stat has no figure for this process, so the parser must leave the field
  // alone.
  t.processTicks = 77;
  ASSERT_TRUE(parseProcStat("cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n", t));
  // User ticks are the first two figures, 1 + 2. Idle is the fourth, and the other seven add up to
  // 48 busy ticks, so no figure is counted twice. The cpu0 line must not be mixed in.
  EXPECT_EQ(t.userTicks, 3u);
  EXPECT_EQ(t.busyTicks, 3u + 5 + 6 + 7 + 8 + 9 + 10);
  EXPECT_EQ(t.idleTicks, 4u);
  EXPECT_EQ(t.processTicks, 77u);  // untouched

  // The second text has only nine figures in its first line; the complete cpu0 line below must not
  // be taken in its place.
  const char* bad[] = {"", "cpu  1 2 3 4 5 6 7 8 9\ncpu0 1 2 3 4 5 6 7 8 9 10\n", "intr 1 2 3",
                       "cpu a b c d e f g h i j"};
  for (const char* text : bad) {
    CpuTimes u;
    EXPECT_FALSE(parseProcStat(text, u)) << text;
  }
}

TEST(CpuFiguresTest, ProcSelfStatSumsProcessTicks) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t ticks;
  };
  // The result is the sum of the 14th to 17th fields, the user and system ticks of the process and
  // its waited-for children: 11 + 22 + 3 + 4 = 40. In "(a) b (c))" counting has to start after the
  // last closing parenthesis. The text ending in "11 22 3" lacks the fourth figure and is refused.
  const Case cases[] = {
      {"1234 (test_commons) S 1 1234 1234 0 -1 4194304 100 0 0 0 11 22 3 4 20 0 1 0 99\n", true,
       40},
      // Command names may hold spaces and parentheses.
      {"1234 (my prog) S 1 1234 1234 0 -1 4194304 100 0 0 0 11 22 3 4 20 0 1 0 99", true, 40},
      {"1234 (a) b (c)) R 1 1 1 0 -1 0 0 0 0 0 1 2 3 4 20 0 1 0 99", true, 10},
      {"1234 (test_commons) S 1 1234 1234 0 -1 4194304 100 0 0 0 11 22 3", false, 0},
      {"1234 test_commons S 1 1234", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t ticks = 0;
    EXPECT_EQ(parseProcSelfStat(c.text, ticks), c.ok) << c.text;
    // After a refusal the value of `ticks` is left open, so it is compared only on success.
    if (c.ok) {
      EXPECT_EQ(ticks, c.ticks) << c.text;
    }
  }
}

TEST(CpuFiguresTest, SampleOfThisProcess) {
  CpuTimes t;
  // A leftover value in a reserved slot shows that sampling resets the slot as well as filling in
  // the figures.
  t.reserved[1] = 9;
  ASSERT_TRUE(sampleCpuTimes(&t));
  EXPECT_GT(t.userTicks + t.busyTicks + t.idleTicks, 0u);
  EXPECT_EQ(t.reserved[1], 0u);
  EXPECT_FALSE(sampleCpuTimes(nullptr));

  clearSample(&t);
  EXPECT_EQ(t.userTicks + t.busyTicks + t.idleTicks + t.processTicks, 0u);
  clearSample(nullptr);

  const auto usage = getCpuUsage();
  // The pair holds whole percent and hundredths: 12.5 % is {12, 50}. The sum may reach 10000,
  // which is 100 %.
  EXPECT_LE(usage.first * 100 + usage.second, 10000u);
  EXPECT_LT(usage.second, 100u);
}

TEST(CpuFiguresTest, UsageBetweenSuccessiveSamples) {
  // The two `have` flags choose between passing a figure and passing null. Usages are in
  // hundredths of a percent, so 1250 means 12.5 %.
  struct Step {
    bool haveSystem;
    uint64_t user, busy, idle;
    bool haveProcess;
    uint64_t process;
    bool ok;
    uint32_t systemUsage, processUsage;
  };
  // One sampler through the steps: each step's usage is against the last
  // stored sample.
  const Step steps[] = {
      {true, 300, 100, 600, true, 50, true, 4000, 500},     // since boot
      {true, 400, 200, 800, true, 100, true, 5000, 1250},   // 200 of 400 busy
      {false, 0, 0, 0, true, 0, true, 0, 0},                // no /proc/stat: nothing stored
      {true, 500, 300, 1000, false, 0, false, 5000, 0},     // no process figure: not stored
      {true, 500, 300, 1000, true, 200, true, 5000, 2500},  // still against step two
      {true, 500, 300, 900, true, 300, true, 0, 0},         // idle went back; total shrank
      {true, 600, 300, 900, true, 250, true, 10000, 0},     // process ticks went back
      {true, 600, 300, 900, true, 260, true, 0, 0},         // no time passed
  };
  // The sampler stays outside the loop because it carries the stored sample from one step to the
  // next.
  CpuUsageSampler sampler;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    CpuTimes system;
    system.userTicks = s.user;
    system.busyTicks = s.busy;
    system.idleTicks = s.idle;
    uint64_t process = s.process;
    // A value that no step expects, so an output left unwritten is noticed, even in the failing
    // steps, which must set 0.
    uint32_t systemUsage = 12345;
    uint32_t processUsage = 12345;
    EXPECT_EQ(sampler.sampleFrom(s.haveSystem ? &system : nullptr,
                                 s.haveProcess ? &process : nullptr, systemUsage, processUsage),
              s.ok);
    EXPECT_EQ(systemUsage, s.systemUsage);
    EXPECT_EQ(processUsage, s.processUsage);
  }
}

// ---- memory ----

constexpr char kStatus[] =
    "Name:\ttest_commons\n"
    "Umask:\t0022\n"
    "Groups:\t\n"
    "VmPeak:\t   20000 kB\n"
    "VmSize:\t   12345 kB\n"
    "VmRSS:\t    678 kB\n"
    "VmRSSX:\t    1 kB\n"
    "NoColonLine\n"
    "Threads:\t3";

TEST(StatusFieldTest, FirstLineWhoseNameBeginsWithTheField) {
  struct Case {
    const char* name;
    uint64_t bytes;
  };
  // "Vm" finds VmPeak because matching is by prefix and the first line wins; VmRSS is found only
  // because it stands before VmRSSX. Numbers are scaled by 1024 whatever their unit, as Threads
  // shows, and Umask 0022 is read as decimal 22, not as octal.
  const Case cases[] = {
      {"VmSize", 12345u * 1024},
      {"VmRSS", 678u * 1024},
      {"Vm", 20000u * 1024},
      {"Threads", 3u * 1024},
      {"Umask", 22u * 1024},
      {"Groups", 0},
      {"VmSwap", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStatusField(kStatus, c.name), c.bytes) << c.name;

  EXPECT_EQ(parseStatusField("VmSize: -5 kB\n", "VmSize"), 0u);
  // A number too large for 64 bits gives the maximum, and scaling by 1024 does not wrap it around.
  EXPECT_EQ(parseStatusField("VmSize: 99999999999999999999 kB\n", "VmSize"), UINT64_MAX);
  EXPECT_EQ(parseStatusField("", "VmSize"), 0u);
}

class StatusCacheTest : public ::testing::Test {
 protected:
  // Time stands still until a test advances it, so the one-second limit can be tested to the
  // millisecond.
  void SetUp() override { xpal_vclock_enable(50000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }

  // The lambda reads kb_ and fail_ when it is called, so a test can change what the next load
  // returns. loads_ tells a cached answer from a fresh one.
  StatusFieldCache::Loader loader() {
    return [this]() -> std::optional<std::string> {
      ++loads_;
      if (fail_) return std::nullopt;
      return "VmSize:\t" + std::to_string(kb_) + " kB\nVmRSS:\t7 kB\nThreads:\t1\n";
    };
  }

  int loads_ = 0;
  bool fail_ = false;
  uint64_t kb_ = 100;
};

TEST_F(StatusCacheTest, FiguresAreReusedForLessThanASecond) {
  StatusFieldCache cache;
  EXPECT_EQ(cache.read("VmSize", loader()), 100u * 1024);
  kb_ = 200;
  // At an age of 999 ms the old figure of 100 still comes back although the source says 200; one
  // more millisecond makes it expire.
  xpal_vclock_advance(999);
  EXPECT_EQ(cache.read("VmSize", loader()), 100u * 1024);
  EXPECT_EQ(loads_, 1);
  xpal_vclock_advance(1);
  EXPECT_EQ(cache.read("VmSize", loader()), 200u * 1024);
  EXPECT_EQ(loads_, 2);

  // Each field has its own entry; other names are never cached.
  EXPECT_EQ(cache.read("VmRSS", loader()), 7u * 1024);
  EXPECT_EQ(loads_, 3);
  EXPECT_EQ(cache.read("Threads", loader()), 1024u);
  EXPECT_EQ(cache.read("Threads", loader()), 1024u);
  // VmRSS brought the count to 3, and the two Threads reads at the same instant each loaded again.
  EXPECT_EQ(loads_, 5);
}

TEST_F(StatusCacheTest, FailedReadGivesZeroAndIsNotRemembered) {
  StatusFieldCache cache;
  fail_ = true;
  EXPECT_EQ(cache.read("VmSize", loader()), 0u);
  fail_ = false;
  // The clock has not moved since the failure, so a remembered zero would still be valid and would
  // show up here.
  EXPECT_EQ(cache.read("VmSize", loader()), 100u * 1024);
  EXPECT_EQ(loads_, 2);
}

TEST(MemoryFiguresTest, ThisProcessHasMemory) {
  EXPECT_GT(getVirtualMemoryBytes(), 1024u * 1024);
  EXPECT_GT(getResidentMemoryBytes(), 1024u * 1024);
  // The figure comes in kB and is scaled by 1024, so it has no remainder.
  EXPECT_EQ(getVirtualMemoryBytes() % 1024, 0u);
}

// ---- files and paths ----

TEST(SystemFilesTest, ReadabilityAndNulTruncation) {
  EXPECT_FALSE(isFileReadable(""));
  EXPECT_TRUE(isFileReadable("/proc/self/status"));
  EXPECT_FALSE(isFileReadable("/nonexistent.invalid/file"));

  std::string out = "old";
  // Copying stops at the first zero byte or at the given length, whichever comes first: "ab" out
  // of five bytes, then "abc" out of a length of 3. Old contents are replaced, even by a null
  // source.
  assignTruncatedAtNul(out, "ab\0cd", 5);
  EXPECT_EQ(out, "ab");
  assignTruncatedAtNul(out, "abcd", 3);
  EXPECT_EQ(out, "abc");
  assignTruncatedAtNul(out, nullptr, 3);
  EXPECT_EQ(out, "");
}

// Each test runs inside its own fresh directory. The current directory belongs to the whole
// process, so it is saved first and restored afterwards.
class WritableDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = getCurrentDirectory();
    ASSERT_FALSE(saved_.empty());
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array and not a literal.
    char pattern[] = "/tmp/zp_sysinfo_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // Also runs when a test has already removed the directory, so the results of chmod and rmdir are
  // ignored. Only the return to the saved directory is checked, since later tests start from
  // there.
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    EXPECT_EQ(chdir(saved_.c_str()), 0);
    rmdir(dir_.c_str());
  }
  // Returns -1 for a directory that cannot be opened, which keeps that case apart from an empty
  // one. The "." and ".." entries are not counted.
  static int entries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(d);
    return n;
  }
  std::string saved_;
  std::string dir_;
};

TEST_F(WritableDirectoryTest, CurrentDirectoryWhenWritable) {
  EXPECT_EQ(getCurrentDirectory(), dir_);
  EXPECT_EQ(selectWritableDirectory(), dir_);
  EXPECT_EQ(entries(dir_), 0);  // the probe is gone
}

TEST_F(WritableDirectoryTest, TmpWhenTheCurrentDirectoryIsGone) {
  // Linux lets a process remove its own empty current directory; after that the directory has no
  // path to report.
  ASSERT_EQ(rmdir(dir_.c_str()), 0);
  EXPECT_EQ(getCurrentDirectory(), "");
  EXPECT_EQ(selectWritableDirectory(), "/tmp");
}

TEST_F(WritableDirectoryTest, TmpWhenTheCurrentDirectoryIsReadOnly) {
  // Permission bits do not bind root (CI runs as root), so a directory of
  // a file system that refuses new files to everyone stands in there.
  if (geteuid() != 0) {
    // Mode 0500 still allows entering and listing the directory but not creating files in it.
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    EXPECT_EQ(selectWritableDirectory(), "/tmp");
  }
  ASSERT_EQ(chdir("/proc"), 0);
  // The current directory is known here, so the fallback to /tmp comes from the refused write and
  // not from a missing path.
  EXPECT_EQ(getCurrentDirectory(), "/proc");
  EXPECT_EQ(selectWritableDirectory(), "/tmp");
}

TEST(PathTextTest, StripTrailingSeparators) {
  // Exactly two separators on their own stay as they are, while three or more shrink to one. After
  // a name all trailing separators go, however many there are.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},    {"/", "/"},   {"a", "a"},        {"//", "//"},  {"///", "/"},
      {"a/", "a"}, {"a//", "a"}, {"/a/b/", "/a/b"}, {"////", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stripTrailingSeparators(in), out) << in;
}

TEST(PathTextTest, ParentAndFileName) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  };
  // Trailing separators do not make an empty last component: "/usr/lib/" splits like "/usr/lib". A
  // path without a directory has the parent ".", and a path of separators alone is both its own
  // parent and its own name.
  const Case cases[] = {
      {"file", ".", "file"},
      {"/file", "/", "file"},
      {"/usr/lib/", "/usr", "lib"},
      {"/usr/lib", "/usr", "lib"},
      {"//usr", "//", "usr"},
      {"a/b", "a", "b"},
      {"a//b", "a", "b"},
      {"/", "/", "/"},
      {"//", "//", "//"},
      {"", ".", ""},
      {"./x", ".", "x"},
      {"a/b/c//", "a/b", "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathParent(c.path), c.parent) << c.path;
    EXPECT_EQ(pathFileName(c.path), c.name) << c.path;
  }
}

TEST(PathTextTest, Append) {
  // Directory and name are std::string because two of the cases need a zero byte inside the name,
  // which a C string could not carry.
  struct Case {
    std::string directory;
    std::string name;
    const char* expected;
  };
  // A directory of "." disappears once a name follows, so "." and "x" give "x", but it stays when
  // the name is empty. An empty name adds no separator either.
  const Case cases[] = {
      {"", "x", "x"},
      {"/", "x", "/x"},
      {"a//", "x", "a/x"},
      {".", "x", "x"},
      {"a", "x", "a/x"},
      {"a", "", "a"},
      {".", "", "."},
      {"", "", ""},
      {"/a/b/", "c", "/a/b/c"},
      {"a", std::string("x\0y", 3), "a/x"},  // the name ends at its zero byte
      {"a", std::string("\0y", 2), "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathAppend(c.directory, c.name), c.expected) << c.directory << " + " << c.name;
  }
}

TEST(PathTextTest, Extensions) {
  struct Case {
    const char* path;
    const char* extension;
    const char* without;
  };
  // Only the last component is searched, so the dot in "a.b/c" does not count. A leading dot does:
  // ".bashrc" is all extension and leaves nothing. "." and ".." have no extension.
  const Case cases[] = {
      {"a/b.tar.gz", ".gz", "a/b.tar"}, {"..", "", ".."},       {".", "", "."},
      {"a.b/c", "", "a.b/c"},           {"x.log", ".log", "x"}, {"dir/x.log/", ".log", "dir/x"},
      {".bashrc", ".bashrc", ""},       {"a.", ".", "a"},       {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(pathWithoutExtension(c.path), c.without) << c.path;
  }
  // The dot found is the last one, at index 3, and not the first one at index 1.
  EXPECT_EQ(findExtensionDot("a.b.c"), 3u);
  EXPECT_EQ(findExtensionDot(".."), std::string_view::npos);
  EXPECT_EQ(findExtensionDot("abc"), std::string_view::npos);
}

// ---- base64 ----

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, KnownVectorsAndPadding) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // The prefixes of "foobar" go through all three remainders: one byte left over gives two padding
  // characters, two bytes give one, and full groups give none.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    const auto bytes = bytesOf(c.plain);
    EXPECT_EQ(base64EncodeToString(bytes.data(), bytes.size()), c.encoded);
    // These texts are far shorter than a 76-character line, so the line-breaking form must equal
    // the flat one.
    EXPECT_EQ(base64Encode(bytes.data(), bytes.size()), c.encoded);
    EXPECT_EQ(base64DecodeToString(c.encoded), c.plain);
  }
  // Split into groups of six bits, these bytes give 62, 63, 62, 63, the two alphabet characters
  // that the texts above do not reach.
  const uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64EncodeToString(high, 3), "+/+/");
}

TEST(Base64Test, LineBreaksAfterEveryFullLine) {
  struct Case {
    size_t bytes;
    size_t breaks;
    bool endsWithBreak;
  };
  // 54 bytes encode to 72 characters, short of a full line; 55 to 57 bytes give exactly 76 and so
  // one break at the end. With 58 bytes the last four characters start a second line, which stays
  // open, and 114 bytes fill two lines.
  const Case cases[] = {{54, 0, false}, {55, 1, true},   {56, 1, true},  {57, 1, true},
                        {58, 1, false}, {111, 1, false}, {114, 2, true}, {0, 0, false}};
  // A padded final group that completes a line ends it too (55 and 56 bytes).
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.bytes, 0x5a);
    const std::string text = base64Encode(data.data(), data.size());
    size_t breaks = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
      // Taking off two characters for each earlier break gives the position in the flat text. The
      // second break of the 114-byte case is at 154, and 154 - 2 = 152 is two full lines.
      EXPECT_EQ((at - breaks * 2) % 76, 0u) << "break inside a line";
      ++breaks;
    }
    EXPECT_EQ(breaks, c.breaks) << c.bytes;
    EXPECT_EQ(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0, c.endsWithBreak);
    EXPECT_EQ(text.size() - breaks * 2, (c.bytes + 2) / 3 * 4);
  }
  std::vector<uint8_t> data(57, 1);
  EXPECT_EQ(base64Encode(data.data(), data.size()).size(), 78u);
}

TEST(Base64Test, DecodeSkipsForeignCharactersAndStopsAtPadding) {
  struct Case {
    std::string encoded;
    std::string plain;
  };
  // Skipped characters do not disturb the grouping: the five characters with a zero byte in the
  // middle decode like "Zm9v". A single leftover character carries six bits, too few for a byte,
  // so it is discarded.
  const Case cases[] = {
      {"Zm9v YmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zm\t9v*Ym$Fy", "foobar"},
      {"Zm8=Zm9v", "fo"},    // stops at the first "="
      {"Zm9vY", "foo"},      // a lone final character gives nothing
      {"Zm9vYm", "foob"},    // 2 characters: 1 byte
      {"Zm9vYmE", "fooba"},  // 3 characters: 2 bytes
      {"====", ""},
      {std::string("Zm\0"
                   "9v",
                   5),
       "foo"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64DecodeToString(c.encoded), c.plain) << c.encoded;
  // A null pointer gives an empty result even with a length other than zero.
  EXPECT_TRUE(base64Decode(nullptr, 4).empty());
}

TEST(Base64Test, RoundTripOfSeededRandomBytes) {
  std::mt19937 rng(1234);
  // Lengths 0 to 299 cover the three remainders many times over, and up to five line breaks (299
  // bytes make 400 characters).
  for (size_t length = 0; length < 300; ++length) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string flat = base64EncodeToString(data.data(), data.size());
    ASSERT_EQ(flat.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(base64Decode(flat.data(), flat.size()), data);
    const std::string lines = base64Encode(data.data(), data.size());
    // Both encodings must decode to the same data, so the decoder has to pass over the line
    // breaks.
    EXPECT_EQ(base64Decode(lines.data(), lines.size()), data);
  }
  // Random text never crashes the decoder and never yields more than 3/4 of it.
  for (int i = 0; i < 200; ++i) {
    std::string text(rng() % 64, '\0');
    for (auto& c : text) c = static_cast<char>(rng());
    EXPECT_LE(base64DecodeToString(text).size(), text.size() * 3 / 4);
  }
}

// ---- network ----

TEST(LocalAddressTest, FilterKeepsNonLoopbackIpAddressesInOrder) {
  const std::vector<InterfaceAddress> all = {
      {"lo", "127.0.0.1"},      {"eth0", "192.0.2.10"},   {"eth0", "fe80::1"},
      {"lo0", "10.9.9.9"},      {"eth1", "198.51.100.7"}, {"docker0", "127.0.0.5"},
      {"eth10", "2001:db8::5"}, {"wlan0", "::1"},         {"eth2", "not-an-address"},
      {"eth3", "0.0.0.0"},
  };
  EXPECT_THAT(filterLocalAddresses(all, ""),
              ::testing::ElementsAre("192.0.2.10", "fe80::1", "198.51.100.7", "2001:db8::5"));
  // The filter is a prefix of the interface name, so "eth1" also lets eth10 through.
  EXPECT_THAT(filterLocalAddresses(all, "eth1"),
              ::testing::ElementsAre("198.51.100.7", "2001:db8::5"));
  EXPECT_THAT(filterLocalAddresses(all, "wlan"), ::testing::IsEmpty());
  EXPECT_THAT(getLocalIpAddresses("lo"), ::testing::IsEmpty());
  // A machine without other addresses runs this loop zero times and still passes.
  for (const std::string& a : getLocalIpAddresses("")) {
    EXPECT_TRUE(ip::isIpAddress(a)) << a;
    EXPECT_FALSE(ip::isLoopbackIp(a)) << a;
  }
}

TEST(RouteTest, TunnelInterfaceNames) {
  // A name has to contain the complete prefix; "tu" is merely the start of one.
  const std::pair<const char*, bool> cases[] = {
      {"tun0", true},  {"ppp0", true},   {"ipsec1", true}, {"tap3", true}, {"utun2", true},
      {"eth0", false}, {"wlan0", false}, {"", false},      {"tu", false},
  };
  for (const auto& [name, tunnel] : cases) EXPECT_EQ(isTunnelInterfaceName(name), tunnel) << name;
}

// Builds netlink route messages the way the kernel lays them out.
class NetlinkBuilder {
 public:
  // Starts a new message, so the attr() calls that follow belong to this route. A `dstLen` of 0
  // marks a default route, because a prefix of no bits matches any destination.
  NetlinkBuilder& route(uint16_t type, uint8_t family, uint8_t routeType, uint8_t dstLen) {
    start_ = bytes_.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    append(&h, sizeof(h));
    rtmsg r{};
    r.rtm_family = family;
    r.rtm_type = routeType;
    r.rtm_dst_len = dstLen;
    append(&r, sizeof(r));
    // The length is renewed after each step, so bytes() returns a complete message wherever the
    // chain stops.
    finish();
    return *this;
  }
  NetlinkBuilder& attr(uint16_t type, const void* data, size_t size) {
    rtattr a{};
    // The attribute's length covers its 4-byte header and the data but not the padding. A 17-byte
    // gateway records 21 and takes up 24 bytes, while the message length does include the padding.
    a.rta_len = static_cast<uint16_t>(sizeof(a) + size);
    a.rta_type = type;
    append(&a, sizeof(a));
    append(data, size);
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    finish();
    return *this;
  }
  NetlinkBuilder& u32(uint16_t type, uint32_t v) { return attr(type, &v, sizeof(v)); }
  NetlinkBuilder& ipv4(uint16_t type, const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return attr(type, &a, sizeof(a));
  }
  NetlinkBuilder& ipv6(uint16_t type, const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return attr(type, &a, sizeof(a));
  }
  NetlinkBuilder& done() {
    // Moving the start first keeps finish() from changing the length of the route before it.
    start_ = bytes_.size();
    nlmsghdr h{};
    h.nlmsg_type = NLMSG_DONE;
    append(&h, sizeof(h));
    int zero = 0;
    append(&zero, sizeof(zero));
    finish();
    return *this;
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  void append(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  void finish() {
    const uint32_t len = static_cast<uint32_t>(bytes_.size() - start_);
    // The length is the first field of nlmsghdr, so it can be written at the message's first byte.
    // memcpy avoids treating the byte vector as a header object.
    memcpy(bytes_.data() + start_, &len, sizeof(len));
  }
  std::vector<uint8_t> bytes_;
  // An offset and not a pointer, because appending can move the vector's storage.
  size_t start_ = 0;
};

// Feeds all datagrams to one new chooser, even after the dump has ended, and `over` receives the
// answer of the last feed. The result is 1 with `gw` set, 0 when no route qualifies and -1 when
// the address cannot be turned into text.
int choose(const std::vector<std::vector<uint8_t>>& datagrams, int family, std::string& gw,
           bool* over = nullptr) {
  DefaultRouteChooser chooser;
  bool ended = false;
  for (const auto& d : datagrams) ended = chooser.feed(d);
  if (over != nullptr) *over = ended;
  return chooser.result(family, gw);
}

TEST(DefaultGatewayTest, LowestPriorityDefaultRouteWins) {
  NetlinkBuilder b;
  b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
      .u32(RTA_OIF, 2)
      .ipv4(RTA_GATEWAY, "192.0.2.1")
      .u32(RTA_PRIORITY, 100);
  // The lowest priority stands in the middle, so a chooser that simply kept the first or the last
  // route would fail.
  b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
      .u32(RTA_OIF, 3)
      .ipv4(RTA_GATEWAY, "192.0.2.50")
      .u32(RTA_PRIORITY, 50);
  b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
      .u32(RTA_OIF, 4)
      .ipv4(RTA_GATEWAY, "192.0.2.70")
      .u32(RTA_PRIORITY, 70);
  b.done();
  std::string gw;
  bool over = false;
  EXPECT_EQ(choose({b.bytes()}, AF_INET, gw, &over), 1);
  EXPECT_EQ(gw, "192.0.2.50");
  EXPECT_TRUE(over);
}

TEST(DefaultGatewayTest, WhichRoutesQualify) {
  struct Case {
    const char* what;
    std::vector<uint8_t> dump;
    int rc;
    const char* gateway;
  };
  // Each case gets its own builder. The dumps carry no end message, so the chooser must be able to
  // answer from the routes it has seen so far.
  auto one = [](auto build) {
    NetlinkBuilder b;
    build(b);
    return b.bytes();
  };
  const Case cases[] = {
      {"no priority: taken", one([](NetlinkBuilder& b) {
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.1");
       }),
       1, "192.0.2.1"},
      {"no priority after a taken one: ignored", one([](NetlinkBuilder& b) {
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.1")
             .u32(RTA_PRIORITY, 500);
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.2");
       }),
       1, "192.0.2.1"},
      {"priority replaces a route without one", one([](NetlinkBuilder& b) {
         // Together with the case before it, this shows that a route with a priority beats one
         // without, whichever comes first and even if its value is high.
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.1");
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.2")
             .u32(RTA_PRIORITY, 500);
       }),
       1, "192.0.2.2"},
      {"not a default route", one([](NetlinkBuilder& b) {
         // A prefix of 24 bits makes this a route to one network, even though it has a gateway.
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 24)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.1");
       }),
       0, ""},
      {"not unicast", one([](NetlinkBuilder& b) {
         b.route(RTM_NEWROUTE, AF_INET, RTN_LOCAL, 0)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.1");
       }),
       0, ""},
      {"no gateway", one([](NetlinkBuilder& b) {
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0).u32(RTA_OIF, 2);
       }),
       0, ""},
      {"no output interface", one([](NetlinkBuilder& b) {
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0).ipv4(RTA_GATEWAY, "192.0.2.1");
       }),
       0, ""},
      {"gateway of 17 bytes", one([](NetlinkBuilder& b) {
         // One byte more than an IPv6 address, the longest address the tests use.
         const uint8_t big[17] = {192, 0, 2, 1};
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .attr(RTA_GATEWAY, big, sizeof(big));
       }),
       0, ""},
      {"empty gateway", one([](NetlinkBuilder& b) {
         // The attribute is present but consists of its header alone, which must count as having
         // no gateway.
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .attr(RTA_GATEWAY, nullptr, 0);
       }),
       0, ""},
      {"other family", one([](NetlinkBuilder& b) {
         b.route(RTM_NEWROUTE, AF_BRIDGE, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.1");
       }),
       0, ""},
      {"other message type", one([](NetlinkBuilder& b) {
         b.route(RTM_DELROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.1");
       }),
       0, ""},
      {"first gateway attribute wins", one([](NetlinkBuilder& b) {
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.1")
             .ipv4(RTA_GATEWAY, "192.0.2.9");
       }),
       1, "192.0.2.1"},
      {"unknown attribute types are skipped", one([](NetlinkBuilder& b) {
         // The unknown attribute comes first, so the parser has to step over it by its length to
         // find the others.
         b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
             .u32(40, 7)
             .u32(RTA_OIF, 2)
             .ipv4(RTA_GATEWAY, "192.0.2.1");
       }),
       1, "192.0.2.1"},
  };
  for (const Case& c : cases) {
    std::string gw;
    EXPECT_EQ(choose({c.dump}, AF_INET, gw), c.rc) << c.what;
    EXPECT_EQ(gw, c.gateway) << c.what;
  }
}

TEST(DefaultGatewayTest, Ipv6GatewayAndDumpOverSeveralDatagrams) {
  // This datagram has no end message, so the chooser must carry the route with priority 1024 over
  // to the next feed, where priority 100 replaces it.
  NetlinkBuilder first;
  first.route(RTM_NEWROUTE, AF_INET6, RTN_UNICAST, 0)
      .u32(RTA_OIF, 2)
      .ipv6(RTA_GATEWAY, "fe80::1")
      .u32(RTA_PRIORITY, 1024);
  NetlinkBuilder second;
  second.route(RTM_NEWROUTE, AF_INET6, RTN_UNICAST, 0)
      .u32(RTA_OIF, 3)
      .ipv6(RTA_GATEWAY, "2001:db8::1")
      .u32(RTA_PRIORITY, 100);
  second.done();
  std::string gw;
  bool over = false;
  EXPECT_EQ(choose({first.bytes(), second.bytes()}, AF_INET6, gw, &over), 1);
  EXPECT_EQ(gw, "2001:db8::1");
  EXPECT_TRUE(over);

  // An error message ends the dump too; routes after it are not read.
  NetlinkBuilder error;
  error.route(NLMSG_ERROR, 0, 0, 0);
  // This route would qualify by itself, so the 0 below shows that reading stopped at the error.
  error.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0).u32(RTA_OIF, 2).ipv4(RTA_GATEWAY, "192.0.2.1");
  // Cleared so that the IPv6 gateway found above does not linger in the string.
  gw.clear();
  EXPECT_EQ(choose({error.bytes()}, AF_INET, gw, &over), 0);
  EXPECT_TRUE(over);

  // An unknown family cannot be turned into text.
  EXPECT_EQ(choose({first.bytes()}, 99, gw), -1);
}

// Makes 52 bytes: a 16-byte message header, a 12-byte route header and three attributes of 8
// bytes. The damage tests below depend on this order.
std::vector<uint8_t> oneDefaultRoute() {
  NetlinkBuilder b;
  b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 0)
      .u32(RTA_OIF, 2)
      .ipv4(RTA_GATEWAY, "192.0.2.1")
      .u32(RTA_PRIORITY, 10);
  return b.bytes();
}

TEST(DefaultGatewayTest, TruncatedOversizedAndRandomDumpsAreRefused) {
  const std::vector<uint8_t> full = oneDefaultRoute();
  std::string gw;
  ASSERT_EQ(choose({full}, AF_INET, gw), 1);
  // The header announces all 52 bytes, so each shorter prefix is an incomplete message, even where
  // the cut falls neatly between two attributes.
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(choose({prefix}, AF_INET, gw), 0) << n;
  }

  // A message length beyond the datagram.
  std::vector<uint8_t> longMessage = full;
  // Claims 56 bytes in a datagram of 52; the message must be refused as a whole, although its
  // route is intact.
  const uint32_t tooLong = static_cast<uint32_t>(full.size() + 4);
  memcpy(longMessage.data(), &tooLong, 4);
  EXPECT_EQ(choose({longMessage}, AF_INET, gw), 0);

  // An attribute length beyond its message: the attributes before it count,
  // the gateway after it is lost.
  std::vector<uint8_t> longAttr = full;
  const uint16_t bigAttr = 0xfff0;
  // The two headers take 28 bytes and the interface attribute 8, so the gateway attribute starts
  // at byte 36 with its two-byte length.
  memcpy(longAttr.data() + 28 + 8, &bigAttr, 2);  // the gateway attribute
  EXPECT_EQ(choose({longAttr}, AF_INET, gw), 0);

  std::mt19937 rng(99);
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> junk = full;
    // The new size lies between 0 and 103 bytes: the dump is either cut short or extended with
    // zeros before some bytes are overwritten.
    junk.resize(rng() % (full.size() * 2));
    for (int k = 0; k < 6 && !junk.empty(); ++k)
      junk[rng() % junk.size()] = static_cast<uint8_t>(rng());
    std::string text;
    const int rc = choose({junk}, AF_INET, text);
    EXPECT_GE(rc, 0);
    // Damage may leave a usable route or touch only the address, so finding a gateway is allowed,
    // but its text must be an IPv4 address. The all-zero one is accepted by a comparison of its
    // own.
    if (rc == 1) {
      EXPECT_TRUE(ip::isIpv4Address(text) || text == "0.0.0.0") << text;
    }
  }
}

TEST(RouteReplyTest, OutputInterfaceOfTheReply) {
  NetlinkBuilder b;
  // A reply about a single host has a 32-bit prefix, so this parser must not insist on a default
  // route as the chooser does.
  b.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 32)
      .ipv4(RTA_DST, "192.0.2.9")
      .u32(RTA_OIF, 7)
      .ipv4(RTA_PREFSRC, "192.0.2.2");
  const std::vector<uint8_t> reply = b.bytes();
  int index = 0;
  ASSERT_TRUE(parseRouteReplyInterface(reply, index));
  EXPECT_EQ(index, 7);

  // No cut reply may yield an index, even when the interface attribute itself is still complete.
  for (size_t n = 0; n < reply.size(); ++n) {
    EXPECT_FALSE(parseRouteReplyInterface(std::span(reply.data(), n), index)) << n;
  }

  NetlinkBuilder noOif;
  noOif.route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 32).ipv4(RTA_DST, "192.0.2.9");
  EXPECT_FALSE(parseRouteReplyInterface(noOif.bytes(), index));

  NetlinkBuilder error;
  // The interface attribute is there, so the refusal can come only from the message type.
  error.route(NLMSG_ERROR, 0, 0, 0).u32(RTA_OIF, 7);
  EXPECT_FALSE(parseRouteReplyInterface(error.bytes(), index));

  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> junk = reply;
    for (int k = 0; k < 4; ++k) junk[rng() % junk.size()] = static_cast<uint8_t>(rng());
    // The result is ignored because changed bytes can still form a valid reply; what counts is
    // that parsing returns at all.
    parseRouteReplyInterface(junk, index);
  }
}

TEST(RouteTest, LoopbackDestinationLeavesThroughAPlainInterface) {
  ip::sockaddr_t local = ip::initSocketAddress(0);
  EXPECT_FALSE(queryRouteToAddress(ip::parseAddress("127.0.0.1", 80), &local));
  // The loopback interface offers no usable local address: nothing written.
  EXPECT_EQ(local.sa.sa_family, 0);
  // The local address is optional, so null must be accepted with the same answer.
  EXPECT_FALSE(queryRouteToAddress(ip::parseAddress("127.0.0.1", 80), nullptr));
}

TEST(DefaultGatewayTest, ThisMachineAnswers) {
  for (int family : {AF_INET, AF_INET6}) {
    std::string gw;
    const int rc = getDefaultGateway(family, gw);
    EXPECT_GE(rc, 0) << family;
    // Having no gateway is a valid answer here. Either way the result code and the text must
    // agree: an address comes with 1 and only with 1.
    EXPECT_EQ(rc == 1, ip::isIpAddress(gw)) << gw;
  }
}

TEST(NetworkInfoTest, FilledFromInterfacesAndGateways) {
  // The link-local address stands before the global one, so picking the first IPv6 address would
  // give the wrong result below.
  const std::vector<InterfaceAddress> interfaces = {
      {"lo", "127.0.0.1"},     {"eth0", "fe80::1"},    {"eth0", "192.0.2.10"},
      {"eth0", "2001:db8::5"}, {"eth1", "192.0.2.20"}, {"lo", "::1"},
  };
  struct Case {
    int rc4;
    int rc6;
    bool ok;
    const char* gw4;
    const char* gw6;
  };
  const Case cases[] = {
      {1, 1, true, "192.0.2.1", "fe80::a"}, {0, 0, true, "", ""},
      {1, 0, true, "192.0.2.1", ""},        {-1, 1, false, "", ""},  // the IPv6 query is not made
      {1, -1, false, "192.0.2.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rc4 << " " << c.rc6);
    NetworkInfo info;
    // Old values are planted to see which fields are reset: gateway and other addresses must be
    // replaced, while the ssid must survive.
    info.ipv4Gateway = "stale";
    info.otherAddresses = {"stale"};
    info.ssid = "kept";
    std::vector<int> asked;
    // Stands in for the gateway query. It records which families are asked for and writes text
    // only when it reports a gateway.
    const bool ok = fillNetworkInfo(info, &interfaces, [&](int family, std::string& gw) {
      asked.push_back(family);
      const bool v4 = family == AF_INET;
      if ((v4 ? c.rc4 : c.rc6) == 1) gw = v4 ? "192.0.2.1" : "fe80::a";
      return v4 ? c.rc4 : c.rc6;
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(info.ipv4Address, "192.0.2.10");
    EXPECT_THAT(info.ipv6Addresses, ::testing::ElementsAre("fe80::1", "2001:db8::5"));
    // The global address wins over the earlier link-local one, though the list keeps both in their
    // original order.
    EXPECT_EQ(info.ipv6Address, "2001:db8::5");
    EXPECT_TRUE(info.otherAddresses.empty());
    EXPECT_EQ(info.ipv4Gateway, c.gw4);
    EXPECT_EQ(info.ipv6Gateway, c.gw6);
    EXPECT_EQ(info.networkType, 1);
    EXPECT_EQ(info.rssi, -1);
    EXPECT_EQ(info.asu, -1);
    EXPECT_EQ(info.ssid, "kept");
    // A failed IPv4 query ends the work after one call; an answer of "none" does not.
    EXPECT_EQ(asked.size(), c.rc4 < 0 ? 1u : 2u);
  }

  NetworkInfo info;
  // Without an interface list the call fails even though the gateway query would succeed, but the
  // network type is still set.
  EXPECT_FALSE(fillNetworkInfo(info, nullptr, [](int, std::string&) { return 1; }));
  EXPECT_EQ(info.networkType, 1);

  // Without a global IPv6 address the first one is taken.
  const std::vector<InterfaceAddress> linkLocalOnly = {{"eth0", "fe80::2"}, {"eth0", "fe80::3"}};
  EXPECT_TRUE(fillNetworkInfo(info, &linkLocalOnly, [](int, std::string&) { return 0; }));
  EXPECT_EQ(info.ipv6Address, "fe80::2");
  EXPECT_EQ(info.ipv4Address, "");
}

TEST(NetworkInfoTest, ThisMachine) {
  NetworkInfo info;
  EXPECT_TRUE(getNetworkInfo(info));
  EXPECT_EQ(info.networkType, 1);
  // A machine with no IPv4 address is acceptable, so the form is checked only when there is one.
  if (!info.ipv4Address.empty()) {
    EXPECT_TRUE(ip::isIpv4Address(info.ipv4Address));
  }
}

}  // namespace
}  // namespace zorva::commons
