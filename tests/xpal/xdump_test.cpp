/*
 * Drives the crash dump layer from attach to detach and checks what the callback receives, what
 * the dump file holds and what becomes of the signal actions. Callbacks run on a separate dump
 * thread, so they copy each event into a mutex-guarded list that a test body reads once its raise
 * has returned. Simulated events happen in the test process itself. Real fatal signals happen in
 * death-test children, which leave a dump and a marker file in a scratch directory for the parent
 * to parse and compare.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fakes/scratch_dir.h"
#include "xpal/xpal_dump.h"

namespace {

constexpr char kModuleName[] = "xdump_test_module";
// Expected back in both the event and the dump's module_build line; being nonzero, it differs from
// the 0 a SeenEvent starts with.
constexpr uint64_t kModuleBuild = 4711;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The "name value" lines of a dump file.
std::map<std::string, std::string> dumpFields(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::string text = readAll(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t space = line.find(' ');
    // Splits at the first space only, so "a b c" is stored as a -> "b c". Lines without a space
    // are dropped, and a repeated name keeps its last value.
    if (space != std::string::npos) fields[line.substr(0, space)] = line.substr(space + 1);
    start = end + 1;
  }
  return fields;
}

// A missing field reads as 0, the same as a field that holds zero. Base 16 accepts digits with or
// without a 0x prefix.
uint64_t hexField(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return 0;
  return std::stoull(it->second, nullptr, 16);
}

// Looks at one directory level only, in no fixed order. Because of the error code, a directory
// that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> dumpFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".dmp") out.push_back(entry.path().string());
  }
  return out;
}

// A copy of one event, taken on the dump thread.
struct SeenEvent {
  // The -1 defaults lie outside what a real event carries in these tests, so a field left unset
  // cannot pass for type 0 or signal 0.
  int type = -1;
  int signo = -1;
  // Owned copies outlive the callback, and the optional keeps a null pointer apart from an empty
  // string.
  std::optional<std::string> dump_path;
  std::optional<std::string> module_name;
  uint64_t module_build = 0;
  uint64_t crash_address = 0;
  uint64_t load_begin = 0;
  uint64_t load_end = 0;
  uint32_t flags = 0;
  // Set from the thread that runs the callback, not from the event.
  int64_t tid = 0;
};

// Guards g_seen, which the dump thread fills and the test thread reads and clears.
std::mutex g_seen_mu;
std::vector<SeenEvent> g_seen;
// Becomes "B" only in recordEventTagB, which tells a test which of two callbacks ran.
const char* g_tag = "A";

void recordEvent(const xpal_xdump_event_t* ev) {
  SeenEvent seen;
  seen.type = ev->type;
  seen.signo = ev->signo;
  if (ev->dump_path != nullptr) seen.dump_path = ev->dump_path;
  if (ev->module_name != nullptr) seen.module_name = ev->module_name;
  seen.module_build = ev->module_build;
  seen.crash_address = ev->crash_address;
  seen.load_begin = ev->load_begin;
  seen.load_end = ev->load_end;
  seen.flags = ev->flags;
  seen.tid = static_cast<int64_t>(syscall(SYS_gettid));
  std::lock_guard<std::mutex> lock(g_seen_mu);
  g_seen.push_back(seen);
}

// The crash lookup names the first registered module whose range holds the
// address; a library linked into this program may register its own module
// for this same executable at load time, so this one registers before any
// of theirs.
__attribute__((constructor(101))) void xdumpTestRegistersFirst() {
  // Priority 101 runs ahead of constructors with default priority. The name and build are
  // compile-time constants, so they are ready even this early.
  xpal_so_register(kModuleName, reinterpret_cast<const void*>(&recordEvent), kModuleBuild);
}

void recordEventTagB(const xpal_xdump_event_t* ev) {
  g_tag = "B";
  recordEvent(ev);
}

// Starts at 1, which a successful detach does not return, so a callback that never ran cannot look
// like one whose detach gave 0.
int g_detach_result = 1;
void detachingCallback(const xpal_xdump_event_t* ev) {
  recordEvent(ev);
  // Called on the very thread the detach has to end, so a detach that simply joined that thread
  // would wait for itself.
  g_detach_result = xpal_xdump_detach();
}

// The death tests' children write what their callback saw here.
std::string g_marker_path;
void markerCallback(const xpal_xdump_event_t* ev) {
  // Truncating leaves only the last event. The stream is flushed and closed on return, which
  // matters because a child ending by a signal or _exit would not flush it later.
  std::ofstream out(g_marker_path, std::ios::trunc);
  out << "type " << ev->type << "\nsignal " << ev->signo << "\npath "
      << (ev->dump_path ? ev->dump_path : "-") << "\n";
}

// Read through a volatile so that the compiler cannot prove the store faults.
volatile uintptr_t g_unmapped_address = 8;
// The store goes to address 8, so the SIGSEGV is raised on the thread running the callback rather
// than on the one that raised the event.
void faultingCallback(const xpal_xdump_event_t*) {
  *reinterpret_cast<volatile int*>(g_unmapped_address) = 1;
}

class XdumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The constructor has already registered this module; registering it again must also return 0.
    ASSERT_EQ(0, xpal_so_register(kModuleName, reinterpret_cast<const void*>(&recordEvent),
                                  kModuleBuild));
    std::lock_guard<std::mutex> lock(g_seen_mu);
    g_seen.clear();
  }
  // The result is ignored because a test that never attached, or detached itself, gets -ENOENT
  // here.
  void TearDown() override { xpal_xdump_detach(); }

  // Returns a copy, so the caller can inspect the events without holding the lock.
  std::vector<SeenEvent> seen() {
    std::lock_guard<std::mutex> lock(g_seen_mu);
    return g_seen;
  }

  // A "threadsafe" death-test child builds this fixture anew and must still write where its parent
  // will look.
  zorva::testing::SharedScratchDir dir_{"ZP_XDUMP_TEST_DIR", "zp_xdump"};
};

TEST_F(XdumpTest, RegistryRefusesBadNamesAndForeignAddresses) {
  const std::string too_long(64, 'n');
  struct Case {
    const char* name;
    const void* address;
    int expected;
  } cases[] = {
      {nullptr, reinterpret_cast<const void*>(&recordEvent), -EINVAL},
      {"", reinterpret_cast<const void*>(&recordEvent), -EINVAL},
      {too_long.c_str(), reinterpret_cast<const void*>(&recordEvent), -EINVAL},
      {"null_address", nullptr, -EINVAL},
      {"unmapped", reinterpret_cast<const void*>(uintptr_t{16}), -ENOENT},
  };
  // The last case passes the argument checks, as 16 is not null, but no loaded module holds that
  // address, hence -ENOENT instead of -EINVAL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(c.expected, xpal_so_register(c.name, c.address, 0));
    // A refusal is reported twice: the negated code is returned and the positive one is left in
    // errno.
    EXPECT_EQ(-c.expected, errno);
  }
}

TEST_F(XdumpTest, CallsThatNeedAnAttachRefuseWithout) {
  EXPECT_EQ(-EINVAL, xpal_xdump_attach(nullptr, recordEvent));
  EXPECT_EQ(-EINVAL, xpal_xdump_attach("", recordEvent));
  EXPECT_EQ(-EINVAL, xpal_xdump_attach(dir_.path().c_str(), nullptr));
  // PATH_MAX counts the terminating null, so a path of PATH_MAX characters is one too long.
  EXPECT_EQ(-EINVAL, xpal_xdump_attach(std::string(PATH_MAX, 'd').c_str(), recordEvent));
  EXPECT_EQ(0, xpal_xdump_attached());
  EXPECT_EQ(-ENOENT, xpal_xdump_detach());
  EXPECT_EQ(-ENOENT, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
  ASSERT_EQ(0, xpal_xdump_attach(dir_.path().c_str(), recordEvent));
  // The known types are 0 for a crash and 1 for a hang; 2 is refused even while attached, and the
  // callback is not reached.
  EXPECT_EQ(-EINVAL, xpal_xdump_raiseForTest(2));
  EXPECT_TRUE(seen().empty());
}

TEST_F(XdumpTest, RaisedEventWritesPrivateDumpAndCallsBackOnTheDumpThread) {
  ASSERT_EQ(0, xpal_xdump_attach(dir_.path().c_str(), recordEvent));
  EXPECT_EQ(1, xpal_xdump_attached());
  // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b.
  const std::regex name_form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.dmp");
  // The dump's tid must name this raising thread, while the callback must have run on another one.
  const int64_t test_tid = static_cast<int64_t>(syscall(SYS_gettid));
  ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
  ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_HANG));
  // No waiting is needed: a raise returns after its callback has run.
  const std::vector<SeenEvent> events = seen();
  ASSERT_EQ(2u, events.size());
  EXPECT_NE(*events[0].dump_path, *events[1].dump_path);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const SeenEvent& ev = events[i];
    // The crash is raised first and the hang second, so the index is also the expected type.
    EXPECT_EQ(static_cast<int>(i), ev.type);
    EXPECT_EQ(0, ev.signo);
    EXPECT_EQ(0u, ev.flags);
    EXPECT_NE(test_tid, ev.tid);
    ASSERT_TRUE(ev.module_name.has_value());
    EXPECT_EQ(kModuleName, *ev.module_name);
    EXPECT_EQ(kModuleBuild, ev.module_build);
    // The module range is half-open: load_begin belongs to it, load_end does not.
    EXPECT_LE(ev.load_begin, ev.crash_address);
    EXPECT_LT(ev.crash_address, ev.load_end);

    ASSERT_TRUE(ev.dump_path.has_value());
    const std::filesystem::path path(*ev.dump_path);
    EXPECT_EQ(dir_.path(), path.parent_path().string());
    EXPECT_TRUE(std::regex_match(path.filename().string(), name_form)) << path;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the dump would fail the
    // regular-file check.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    const auto fields = dumpFields(path);
    EXPECT_EQ("1", fields.at("XPALDUMP"));
    EXPECT_EQ(std::to_string(i), fields.at("type"));
    EXPECT_EQ("0", fields.at("signal"));
    EXPECT_EQ(std::to_string(::getpid()), fields.at("pid"));
    EXPECT_EQ(std::to_string(test_tid), fields.at("tid"));
    EXPECT_EQ(kModuleName, fields.at("module"));
    EXPECT_EQ(std::to_string(kModuleBuild), fields.at("module_build"));
    EXPECT_EQ(ev.crash_address, hexField(fields, "pc"));
    EXPECT_EQ(ev.load_begin, hexField(fields, "module_begin"));
    EXPECT_EQ(ev.load_end, hexField(fields, "module_end"));
  }
  EXPECT_EQ(0, xpal_xdump_detach());
  EXPECT_EQ(0, xpal_xdump_attached());
  EXPECT_EQ(-ENOENT, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
}

TEST_F(XdumpTest, UnwritableDirectoryStillRaisesTheEventWithoutAPath) {
  // Never created, so no dump file can be opened there; the raise must still succeed and deliver
  // the event with a null path.
  const std::string missing = dir_.path() + "/missing";
  ASSERT_EQ(0, xpal_xdump_attach(missing.c_str(), recordEvent));
  ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_HANG));
  const std::vector<SeenEvent> events = seen();
  ASSERT_EQ(1u, events.size());
  EXPECT_FALSE(events[0].dump_path.has_value());
  EXPECT_EQ(XPAL_XDUMP_HANG, events[0].type);
}

TEST_F(XdumpTest, SecondAttachReplacesDirectoryAndCallback) {
  const std::string second = dir_.path() + "/second";
  ASSERT_TRUE(std::filesystem::create_directory(second));
  ASSERT_EQ(0, xpal_xdump_attach(dir_.path().c_str(), recordEvent));
  g_tag = "A";
  ASSERT_EQ(0, xpal_xdump_attach(second.c_str(), recordEventTagB));
  ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
  EXPECT_STREQ("B", g_tag);
  const std::vector<SeenEvent> events = seen();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(second, std::filesystem::path(*events[0].dump_path).parent_path().string());
  EXPECT_EQ(1u, dumpFilesIn(second).size());
  // The second directory lies inside this one, but dumpFilesIn does not descend, so its dump is
  // not counted here.
  EXPECT_TRUE(dumpFilesIn(dir_.path()).empty());
}

TEST_F(XdumpTest, DetachRestoresTheActionsFoundAtAttach) {
  struct sigaction mine {};
  mine.sa_handler = [](int) {};
  struct sigaction before[2];
  // Saves the actions found here so that the end of the test can put them back.
  ASSERT_EQ(0, ::sigaction(SIGSEGV, &mine, &before[0]));
  ASSERT_EQ(0, ::sigaction(SIGABRT, &mine, &before[1]));

  ASSERT_EQ(0, xpal_xdump_attach(dir_.path().c_str(), recordEvent));
  struct sigaction now {};
  ASSERT_EQ(0, ::sigaction(SIGSEGV, nullptr, &now));
  EXPECT_NE(reinterpret_cast<void*>(mine.sa_handler), reinterpret_cast<void*>(now.sa_handler));
  // SA_ONSTACK lets the handler run on an alternate stack, which a SIGSEGV caused by stack
  // overflow needs.
  EXPECT_NE(0, now.sa_flags & SA_ONSTACK);
  ASSERT_EQ(0, xpal_xdump_detach());
  for (int sig : {SIGSEGV, SIGABRT}) {
    ASSERT_EQ(0, ::sigaction(sig, nullptr, &now));
    EXPECT_EQ(reinterpret_cast<void*>(mine.sa_handler), reinterpret_cast<void*>(now.sa_handler));
  }
  ::sigaction(SIGSEGV, &before[0], nullptr);
  ::sigaction(SIGABRT, &before[1], nullptr);
}

TEST_F(XdumpTest, DetachFromInsideTheCallbackEndsTheDumpThreadAfterIt) {
  ASSERT_EQ(0, xpal_xdump_attach(dir_.path().c_str(), detachingCallback));
  g_detach_result = 1;
  ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
  EXPECT_EQ(0, g_detach_result);
  EXPECT_EQ(0, xpal_xdump_attached());
  EXPECT_EQ(-ENOENT, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
  // A new attach gets a new dump thread.
  ASSERT_EQ(0, xpal_xdump_attach(dir_.path().c_str(), recordEvent));
  ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_HANG));
  // One event from each raise: the detaching callback records its event before it detaches.
  EXPECT_EQ(2u, seen().size());
}

// ---- real fatal signals, in a child process ---------------------------------------

enum class Fault { kBadWrite, kAbort, kTrap };

void causeFault(Fault fault) {
  switch (fault) {
    case Fault::kBadWrite:
      *reinterpret_cast<volatile int*>(g_unmapped_address) = 1;
      break;
    case Fault::kAbort:
      ::abort();
    case Fault::kTrap:
      // On x86 this is an illegal instruction, which arrives as the SIGILL listed in the
      // parameters below.
      __builtin_trap();
  }
}

void attachAndFault(const std::string& dir, Fault fault) {
  g_marker_path = dir + "/marker";
  // EXPECT_DEATH also accepts a nonzero exit, so after a failed attach it is the missing dump that
  // fails the parent.
  if (xpal_xdump_attach(dir.c_str(), markerCallback) != 0) ::_exit(3);
  causeFault(fault);
}

struct FaultCase {
  Fault fault;
  int signo;
};

class XdumpFaultTest : public XdumpTest, public ::testing::WithParamInterface<FaultCase> {};

// One death test per test body: the child runs the body again up to it.
TEST_P(XdumpFaultTest, FatalSignalLeavesADumpFileAndReachesTheCallback) {
  // This style starts the program afresh for the child instead of only forking, which would copy
  // just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FaultCase c = GetParam();
  EXPECT_DEATH(attachAndFault(dir_.path(), c.fault), "");

  const std::vector<std::string> dumps = dumpFilesIn(dir_.path());
  ASSERT_EQ(1u, dumps.size());
  const auto fields = dumpFields(dumps[0]);
  EXPECT_EQ("0", fields.at("type"));
  EXPECT_EQ(std::to_string(c.signo), fields.at("signal"));
  EXPECT_EQ(kModuleName, fields.at("module"));
  // Only the bad write has a known fault address: the 8 held in g_unmapped_address.
  if (c.fault == Fault::kBadWrite) {
    EXPECT_EQ(8u, hexField(fields, "fault_addr"));
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat(dumps[0].c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ("type 0\nsignal " + std::to_string(c.signo) + "\npath " + dumps[0] + "\n",
            readAll(dir_.path() + "/marker"));
}

INSTANTIATE_TEST_SUITE_P(Signals, XdumpFaultTest,
                         ::testing::Values(FaultCase{Fault::kBadWrite, SIGSEGV},
                                           FaultCase{Fault::kAbort, SIGABRT},
                                           FaultCase{Fault::kTrap, SIGILL}));

// _exit may be called from a signal handler, whereas exit may not. 42 differs from the 3 of a
// failed attach.
void exitWith42(int) { ::_exit(42); }

void installOwnHandlerThenAttachAndFault(const std::string& dir) {
  struct sigaction own {};
  own.sa_handler = exitWith42;
  ::sigaction(SIGSEGV, &own, nullptr);
  // The attach must come after the sigaction call, so that it finds exitWith42 as the earlier
  // action to hand the signal on to.
  attachAndFault(dir, Fault::kBadWrite);
}

TEST_F(XdumpTest, FatalSignalIsHandedOnToTheActionInstalledBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(installOwnHandlerThenAttachAndFault(dir_.path()), ::testing::ExitedWithCode(42), "");
  EXPECT_EQ(1u, dumpFilesIn(dir_.path()).size());
  // Signal 11 is SIGSEGV on Linux. The marker shows that the callback ran before the earlier
  // action ended the child.
  EXPECT_NE(std::string::npos, readAll(dir_.path() + "/marker").find("signal 11"));
}

void faultInsideTheCallback(const std::string& dir) {
  if (xpal_xdump_attach(dir.c_str(), faultingCallback) != 0) ::_exit(3);
  xpal_xdump_raiseForTest(XPAL_XDUMP_HANG);
}

TEST_F(XdumpTest, FaultOfTheCallbackItselfIsDumpedWithItsFlag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(faultInsideTheCallback(dir_.path()), "");
  const std::vector<std::string> dumps = dumpFilesIn(dir_.path());
  // One dump is for the raised hang, written before its callback runs, the other for the SIGSEGV
  // inside that callback.
  ASSERT_EQ(2u, dumps.size());
  int hang = 0;
  int callback_fault = 0;
  for (const std::string& path : dumps) {
    const auto fields = dumpFields(path);
    if (fields.at("type") == "1") ++hang;
    if (fields.at("signal") == "11" &&
        hexField(fields, "flags") == XPAL_XDUMP_FLAG_CALLBACK_THREAD) {
      ++callback_fault;
    }
  }
  // Counting each kind separately rules out two dumps of the same event.
  EXPECT_EQ(1, hang);
  EXPECT_EQ(1, callback_fault);
}

}  // namespace
