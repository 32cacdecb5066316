/*
 * Drives the trace ring and its recorder through the service's start and stop calls, then reads
 * back the JSON file that a stop writes. The fixture swaps the recorder's counter for one fed by a
 * virtual clock, so time stamps can be compared exactly. Most cases start a trace, add records,
 * and let one helper stop it and parse the file into plain event structs. Counter, allocator hook,
 * time origin and ring are process-wide, so each fixture test sets them up first and puts them
 * back afterwards. The threaded cases use slower counters to make a stop meet a writer in the
 * middle of a record.
 */
#include "commons/diag/trace_recorder.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/diag/diag_svr.h"
#include "commons/diag/trace_event.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::commons {
namespace {

// Counter of the tests: nanoseconds of the virtual clock, so that a record's
// time stamp is the virtual time at which it was written.
uint64_t virtualCounter() { return xpal_tick_ns(); }

// The same, slow to read: a writer then sits in the middle of its record
// long enough for a stop to meet it there. It spins rather than yields: on a
// busy host every yield may hand the core to another process for a whole time
// slice, and the writes the test waits for then take minutes.
uint64_t slowCounter() {
  for (int i = 0; i < 5000; ++i) __builtin_ia32_pause();
  return xpal_tick_ns();
}

// A counter that holds its reader until released: the writer is then caught
// between claiming its slot and filling it.
std::atomic<bool> g_writerInside{false};
// Both flags are globals that outlive a test, so the test that uses them clears them before it
// installs the counter.
std::atomic<bool> g_writerGo{false};
uint64_t holdingCounter() {
  // Raised before the wait: the test thread spins on this flag first and releases the writer only
  // later, so the opposite order would leave both waiting for each other.
  g_writerInside = true;
  while (!g_writerGo.load()) std::this_thread::yield();
  return xpal_tick_ns();
}

// A file that can't be opened yields an empty string, which then fails in parseTrace as invalid
// JSON rather than passing as a trace without records.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One parsed element of "traceEvents".
struct Event {
  // String fields stay empty when the key is absent or holds another type, so a comparison with
  // the expected text fails instead of crashing.
  std::string cat;
  std::string name;
  std::string ph;
  std::string pid;
  bool hasId = false;  // "id" rather than "tid"
  // Taken from "id" if present, else from "tid"; UINT64_MAX when the element has neither.
  uint64_t id = 0;
  double ts = 0;
  bool hasArgs = false;
  std::map<std::string, uint64_t> args;
  std::string metaName;  // args.name of a metadata line
};

// Parses a whole trace file; fails the test when it is not a trace-event
// JSON document ending in the empty object.
std::vector<Event> parseTrace(const std::string& text) {
  // The checks here are EXPECT, not ASSERT, because a function that returns a value can't use the
  // fatal form. Null results are therefore handled by hand after each check.
  std::vector<Event> events;
  cJSON* root = cJSON_Parse(text.c_str());
  EXPECT_NE(nullptr, root) << text.substr(0, 400);
  if (root == nullptr) return events;
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "traceEvents");
  EXPECT_TRUE(cJSON_IsArray(list));
  EXPECT_GE(cJSON_GetArraySize(list), 1);
  for (const cJSON* item = list ? list->child : nullptr; item != nullptr; item = item->next) {
    // The last element is the closing empty object: it is checked for having no members and isn't
    // returned. An array of three records and {} gives three events, and one holding just {} gives
    // an empty vector.
    if (item->next == nullptr) {
      EXPECT_EQ(nullptr, item->child) << "the document ends with {}";
      break;
    }
    Event e;
    auto str = [&](const char* key) {
      const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
      return cJSON_IsString(v) ? std::string(v->valuestring) : std::string();
    };
    e.cat = str("cat");
    e.name = str("name");
    e.ph = str("ph");
    e.pid = str("pid");
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(item, "id");
    const cJSON* tid = cJSON_GetObjectItemCaseSensitive(item, "tid");
    e.hasId = id != nullptr;
    // cJSON keeps numbers as doubles, which are exact for integers up to 2^53; the 32-bit ids and
    // small arguments used here stay well below that.
    const cJSON* idValue = id != nullptr ? id : tid;
    e.id = idValue != nullptr ? static_cast<uint64_t>(idValue->valuedouble) : UINT64_MAX;
    const cJSON* ts = cJSON_GetObjectItemCaseSensitive(item, "ts");
    e.ts = ts ? ts->valuedouble : -1;
    const cJSON* args = cJSON_GetObjectItemCaseSensitive(item, "args");
    e.hasArgs = args != nullptr;
    for (const cJSON* a = args ? args->child : nullptr; a != nullptr; a = a->next) {
      // A string argument occurs in the thread-name lines and goes to metaName; numeric ones go
      // into the map under their own key.
      if (cJSON_IsString(a)) {
        e.metaName = a->valuestring;
      } else {
        e.args[a->string] = static_cast<uint64_t>(a->valuedouble);
      }
    }
    events.push_back(std::move(e));
  }
  // Frees the whole tree. The events hold their own copies of the strings, so they stay valid
  // after this.
  cJSON_Delete(root);
  return events;
}

// Gives each test a stopped recorder, a virtual clock that moves only when the test advances it,
// and a directory of its own.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    TraceRecorder::setCounterForTest(&virtualCounter, 1e9);
    // The origin survives from one dump to the next, so without this the first record of a later
    // test in the same process would not be at time 0.
    TraceRecorder::resetTimeOriginForTest();
    // Process id and test name together keep test processes that run at the same time out of each
    // other's files.
    dir_ = (std::filesystem::temp_directory_path() /
            ("zptrace" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/trace.json";
  }
  void TearDown() override {
    // A test that leaves early on a failed ASSERT may still have a trace running. It is ended
    // first, before the counter and allocator hooks are put back, so that the next test starts
    // from nothing.
    TraceRecorder::stop(nullptr, nullptr);
    TraceRecorder::setCounterForTest(nullptr, 0);
    TraceRecorder::setAllocatorForTest(nullptr);
    std::filesystem::remove_all(dir_);
    xpal_vclock_disable();
  }

  // Stops through the service and parses the file.
  std::vector<Event> stopAndParse() {
    // A stop reports 1 even when no file comes of it, so the real proof is in the parsing that
    // follows.
    EXPECT_EQ(1, diag_.stopTrace(path_));
    raw_ = readFile(path_);
    return parseTrace(raw_);
  }

  DiagSvr diag_;
  std::string dir_;
  std::string path_;
  // Text of the file last parsed, for checks on exact spelling that the parsed events can't show.
  std::string raw_;
};

// Counts round up to the next power of two, with 1 as the floor and 0x200000 (2097152) as the
// ceiling. 1025 becomes 2048; 0x200001 would round up to 0x400000 and is held at the ceiling;
// UINT32_MAX would round to 2^32, which no longer fits in 32 bits.
TEST(TraceRecorderSizeTest, CapacityIsPowerOfTwoWithinBounds) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 1},
      {1, 1},
      {2, 2},
      {3, 4},
      {1000, 1024},
      {1024, 1024},
      {1025, 2048},
      {0x200000, 0x200000},
      {0x200001, 0x200000},
      {3000000, 0x200000},
      {UINT32_MAX, 0x200000},
  };
  for (const auto& [count, capacity] : cases) {
    EXPECT_EQ(capacity, TraceRecorder::capacityFor(count)) << count;
  }
}

// With several bits set the lowest one gives the name, so Network wins over API. A zero mask and
// bits without a name, below or above bit 32, give "UNKNOWN".
TEST(TraceCategoryTest, NamedByLowestSetBit) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "UNKNOWN"},
      {kTraceDefault, "Default"},
      {0x20, "Audio"},
      {kTraceNetwork | kTraceApi, "Network"},
      {kTraceAecBuffer, "Aec_buffer"},
      {kTraceApi, "API"},
      {kTraceRecvVideo, "Recv_video"},
      {0x400000, "UNKNOWN"},
      {uint64_t{1} << 40, "UNKNOWN"},
  };
  for (const auto& [category, name] : cases) {
    EXPECT_STREQ(name, traceCategoryName(category)) << category;
  }
}

// The last argument of addEvent tells how many of the two name/value pairs count. With 0 the
// record gets no "args" at all, with 1 the second pair is left out.
TEST_F(TraceTest, RecordsAreWrittenOldestFirstWithTheirFields) {
  ASSERT_EQ(1, diag_.startTrace(16, kTraceAudio | kTraceNetwork, 1, false));
  TraceEventRing::addEvent(kTraceAudio, "first", 'B', nullptr, 0, nullptr, 0, 0);
  xpal_vclock_advance(2);
  TraceEventRing::addEvent(kTraceNetwork, "second", 'X', "bytes", 1200, nullptr, 0, 1);
  xpal_vclock_advance(1);
  TraceEventRing::addEvent(kTraceAudio, "third", 'E', "a", 1, "b", 2, 2);
  const auto events = stopAndParse();
  ASSERT_EQ(3u, events.size());

  const uint64_t self = static_cast<uint64_t>(xpal_thread_self_id());
  EXPECT_EQ("Audio", events[0].cat);
  EXPECT_EQ("first", events[0].name);
  EXPECT_EQ("B", events[0].ph);
  EXPECT_EQ("0", events[0].pid);
  EXPECT_FALSE(events[0].hasId);
  EXPECT_EQ(self, events[0].id);
  EXPECT_DOUBLE_EQ(0, events[0].ts);
  EXPECT_FALSE(events[0].hasArgs);

  EXPECT_EQ("Network", events[1].cat);
  EXPECT_EQ("X", events[1].ph);
  // The clock moved 2 ms, which is 2,000,000 counter ticks at 1e9 per second, or 2000 microseconds
  // after the first record, which set the origin.
  EXPECT_DOUBLE_EQ(2000, events[1].ts);  // microseconds
  EXPECT_EQ((std::map<std::string, uint64_t>{{"bytes", 1200}}), events[1].args);

  EXPECT_DOUBLE_EQ(3000, events[2].ts);
  EXPECT_EQ((std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}}), events[2].args);

  // The exact text of the argument forms and of the time stamps; no
  // metadata for writers that used their own thread id.
  EXPECT_NE(std::string::npos, raw_.find("\"ts\":2000.000,\"args\":{\"bytes\":1200}},"));
  // Two arguments are written with a space after each colon and a single one without. A JSON
  // parser hides that difference, hence the search in the raw text.
  EXPECT_NE(std::string::npos, raw_.find("\"args\":{\"a\": 1,\"b\": 2}},"));
  EXPECT_EQ(0u, raw_.rfind("{\"traceEvents\":[", 0));
  EXPECT_EQ(std::string::npos, raw_.find("__metadata"));
  // Each record ends in a comma, so the empty object is what keeps the array valid JSON.
  EXPECT_EQ("{}]}", raw_.substr(raw_.size() - 4));
}

// A request for 1000 records gives 1024 slots. Writing 1030 overwrites the oldest six, so the file
// starts at n = 7 and ends at 7 + 1023 = 1030.
TEST_F(TraceTest, FullRingKeepsNewestRecords) {
  ASSERT_EQ(1, diag_.startTrace(1000, kTraceDefault, 1, false));
  for (uint64_t i = 1; i <= 1030; ++i) {
    TraceEventRing::addEvent(kTraceDefault, "e", 'i', "n", i, nullptr, 0, 1);
  }
  const auto events = stopAndParse();
  ASSERT_EQ(1024u, events.size());
  for (size_t k = 0; k < events.size(); ++k) {
    ASSERT_EQ(7 + k, events[k].args.at("n")) << k;
  }
}

// A count of 0 still gives one slot, which each new record overwrites: of 1, 2 and 3 only 3 is
// left.
TEST_F(TraceTest, OneSlotRingKeepsLastRecord) {
  ASSERT_EQ(1, diag_.startTrace(0, kTraceDefault, 1, false));
  for (uint64_t i = 1; i <= 3; ++i) {
    TraceEventRing::addEvent(kTraceDefault, "e", 'i', "n", i, nullptr, 0, 1);
  }
  const auto events = stopAndParse();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(3u, events[0].args.at("n"));
}

// Begin and end each test the category at their own moment, so a scope that spans a start or stop
// leaves half a pair. "before" has just its E and "after" just its B. The ends come in reverse
// order of declaration, as destructors run.
TEST_F(TraceTest, ScopesRecordOnlyWhileTheirCategoryIsEnabled) {
  {
    ScopedTraceEvent before(kTraceAudio, "before");  // begins while off
    ASSERT_EQ(1, diag_.startTrace(64, kTraceAudio | kTraceFramework, 1, false));
    ScopedTraceEvent disabled(kTraceVideo, "disabled");
    ScopedTraceEvent one(kTraceAudio, "one", "x", 5);
    ScopedTraceEvent two(kTraceFramework, "two", "x", 6, "y", 7);
  }
  ScopedTraceEvent after(kTraceAudio, "after");  // ends once tracing is off
  const auto events = stopAndParse();
  std::vector<std::string> seen;
  for (const Event& e : events) seen.push_back(e.name + ":" + e.ph);
  EXPECT_EQ((std::vector<std::string>{"one:B", "two:B", "two:E", "one:E", "before:E", "after:B"}),
            seen);
  EXPECT_EQ((std::map<std::string, uint64_t>{{"x", 6}, {"y", 7}}), events[1].args);
  // This is the end of "two": arguments go with the begin record alone.
  EXPECT_FALSE(events[2].hasArgs);
}

// Widened to 64 bits, the negative int becomes 0xffffffff80000000, which contains the enabled bit
// 40. 0x7fffffff is positive, gets zeros in its upper half and so doesn't match.
TEST_F(TraceTest, NegativeCategoryIsSignExtended) {
  ASSERT_EQ(1, diag_.startTrace(8, uint64_t{1} << 40, 1, false));
  EXPECT_TRUE(TraceEventRing::isEnabled(static_cast<int>(0x80000000u)));
  EXPECT_FALSE(TraceEventRing::isEnabled(0x7fffffff));
}

// Phases b, n and e write the number as "id", while X writes it as "tid". 0x900000009 is cut to 9
// and so shares a thread-name line with the third record: four records and two names make six
// events.
TEST_F(TraceTest, ExplicitIdsGetIdFieldsAndThreadNames) {
  ASSERT_EQ(1, diag_.startTrace(64, ~uint64_t{0}, 1, true));
  TraceEventRing::addEventWithId(kTraceAecBuffer, "buf", 'b', 0x900000009ull, nullptr, 0, nullptr,
                                 0, 0);
  TraceEventRing::addEventWithId(kTraceAudio, "async", 'n', 3, "k", 1, nullptr, 0, 1);
  TraceEventRing::addEventWithId(kTraceAecBuffer, "buf", 'e', 9, nullptr, 0, nullptr, 0, 0);
  TraceEventRing::addEventWithId(kTraceAudio, "plain", 'X', 3, nullptr, 0, nullptr, 0, 0);
  const auto events = stopAndParse();
  ASSERT_EQ(6u, events.size());
  EXPECT_TRUE(events[0].hasId);
  EXPECT_EQ(9u, events[0].id);  // cut to its low 32 bits
  EXPECT_TRUE(events[1].hasId);
  EXPECT_TRUE(events[2].hasId);
  EXPECT_FALSE(events[3].hasId);
  // One thread-name line per explicit id, ascending.
  EXPECT_EQ("M", events[4].ph);
  EXPECT_EQ("__metadata", events[4].cat);
  EXPECT_EQ("thread_name", events[4].name);
  EXPECT_EQ(3u, events[4].id);
  EXPECT_EQ("Unknown", events[4].metaName);
  EXPECT_EQ(9u, events[5].id);
  EXPECT_EQ("AecBuffer", events[5].metaName);
  EXPECT_NE(std::string::npos,
            raw_.find("{\"pid\":\"0\",\"tid\":3,\"ts\":0,\"ph\":\"M\",\"cat\":\"__metadata\","
                      "\"name\":\"thread_name\",\"args\":{\"name\":\"Unknown\"}},"));
}

// For the API and worker categories the return type, the outer namespaces and the parameter list
// are dropped; other categories keep the full text. The last name holds a quote, a backslash and a
// newline, which come back intact only if the writer escapes them.
TEST_F(TraceTest, WorkerAndApiNamesAreShortened) {
  ASSERT_EQ(1, diag_.startTrace(8, ~uint64_t{0}, 1, false));
  const char* signature = "int zorva::rtc::Engine::join(const char*)";
  TraceEventRing::addEvent(kTraceApi, signature, 'B', nullptr, 0, nullptr, 0, 0);
  TraceEventRing::addEvent(kTraceWorker, signature, 'B', nullptr, 0, nullptr, 0, 0);
  TraceEventRing::addEvent(kTraceAudio, signature, 'B', nullptr, 0, nullptr, 0, 0);
  TraceEventRing::addEvent(kTraceAudio, "say \"hi\"\\\n", 'B', nullptr, 0, nullptr, 0, 0);
  const auto events = stopAndParse();
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ("Engine::join", events[0].name);
  EXPECT_EQ("Engine::join", events[1].name);
  EXPECT_EQ(signature, events[2].name);
  EXPECT_EQ("say \"hi\"\\\n", events[3].name);
}

// The third argument of startTrace multiplies the times: 3 ms at scale 2 gives 6000. The second
// trace uses scale 1 and still counts from "a", so "c" lies at 3 + 10 ms, or 13000.
TEST_F(TraceTest, TimeScaleAndOriginKeptAcrossDumps) {
  ASSERT_EQ(1, diag_.startTrace(8, kTraceDefault, 2, false));
  TraceEventRing::addEvent(kTraceDefault, "a", 'i', nullptr, 0, nullptr, 0, 0);
  xpal_vclock_advance(3);
  TraceEventRing::addEvent(kTraceDefault, "b", 'i', nullptr, 0, nullptr, 0, 0);
  auto events = stopAndParse();
  ASSERT_EQ(2u, events.size());
  EXPECT_DOUBLE_EQ(0, events[0].ts);
  EXPECT_DOUBLE_EQ(6000, events[1].ts);

  // The next dump keeps the first dump's origin.
  xpal_vclock_advance(10);
  ASSERT_EQ(1, diag_.startTrace(8, kTraceDefault, 1, false));
  TraceEventRing::addEvent(kTraceDefault, "c", 'i', nullptr, 0, nullptr, 0, 0);
  events = stopAndParse();
  ASSERT_EQ(1u, events.size());
  EXPECT_DOUBLE_EQ(13000, events[0].ts);
}

// The second call also returns 1, so its result can't tell that it was ignored. The mask and the
// size do: a ring for 1000 would have kept all ten records, the first one keeps 4.
TEST_F(TraceTest, SecondStartChangesNothing) {
  ASSERT_EQ(1, diag_.startTrace(4, kTraceAudio, 1, false));
  EXPECT_EQ(1, diag_.startTrace(1000, kTraceVideo, 5, true));
  EXPECT_EQ(uint64_t{kTraceAudio}, TraceEventRing::enabledCategories());
  for (uint64_t i = 0; i < 10; ++i) {
    TraceEventRing::addEvent(kTraceAudio, "e", 'i', "n", i, nullptr, 0, 1);
  }
  EXPECT_EQ(4u, stopAndParse().size());
}

TEST_F(TraceTest, StopWithoutTraceWritesNothing) {
  EXPECT_EQ(1, diag_.stopTrace(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// After a failed start the mask must be 0, since it is what makes addEvent drop the record when
// there is no ring to put it in.
TEST_F(TraceTest, AllocationFailureLeavesTracingOff) {
  TraceRecorder::setAllocatorForTest([](size_t) -> void* { return nullptr; });
  EXPECT_EQ(-1, diag_.startTrace(1000, kTraceAudio, 1, false));
  EXPECT_FALSE(TraceRecorder::isStarted());
  EXPECT_EQ(0u, TraceEventRing::enabledCategories());
  TraceEventRing::addEvent(kTraceAudio, "dropped", 'i', nullptr, 0, nullptr, 0, 0);
  EXPECT_EQ(1, diag_.stopTrace(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// The parent directory doesn't exist, so the open fails. The stop still returns 1 and turns
// tracing off, and the record must not reappear in the next trace.
TEST_F(TraceTest, UnopenableFileLosesRecordsAndStopsTracing) {
  ASSERT_EQ(1, diag_.startTrace(8, kTraceAudio, 1, false));
  TraceEventRing::addEvent(kTraceAudio, "lost", 'i', nullptr, 0, nullptr, 0, 0);
  EXPECT_EQ(1, diag_.stopTrace(dir_ + "/missing/trace.json"));
  EXPECT_FALSE(TraceRecorder::isStarted());
  EXPECT_EQ(0u, TraceEventRing::enabledCategories());
  // A new trace starts empty.
  ASSERT_EQ(1, diag_.startTrace(8, kTraceAudio, 1, false));
  EXPECT_TRUE(stopAndParse().empty());
}

// The 40000 records fit without wrapping, as the capacity rounds up to 65536. A gap in the result
// therefore means a lost write, not an overwritten one.
TEST_F(TraceTest, WritesFromManyThreadsAreAllKept) {
  constexpr int kThreads = 8;
  constexpr uint64_t kPerThread = 5000;
  ASSERT_EQ(1, diag_.startTrace(kThreads * kPerThread, kTraceNetwork, 1, false));
  std::vector<std::thread> writers;
  std::vector<uint64_t> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &ids] {
      // Each thread writes its own element, and the vector is read only after the joins, so no
      // lock is needed.
      ids[t] = static_cast<uint64_t>(xpal_thread_self_id());
      for (uint64_t i = 0; i < kPerThread; ++i) {
        TraceEventRing::addEvent(kTraceNetwork, "w", 'i', "t", static_cast<uint64_t>(t), "i", i, 2);
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto events = stopAndParse();
  ASSERT_EQ(kThreads * kPerThread, events.size());
  // Every (thread, index) pair exactly once, each under its writer's id, and
  // each thread's records in the order it wrote them.
  std::vector<uint64_t> next(kThreads, 0);
  // next[t] is the index expected from thread t. A lost, repeated or reordered record breaks the
  // equality at once, while records of different threads may interleave freely.
  for (const Event& e : events) {
    const uint64_t t = e.args.at("t");
    ASSERT_LT(t, static_cast<uint64_t>(kThreads));
    ASSERT_EQ(next[t], e.args.at("i"));
    ASSERT_EQ(ids[t], e.id);
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kPerThread, next[t]);
}

TEST_F(TraceTest, StartAndStopWhileThreadsWrite) {
  TraceRecorder::setCounterForTest(&slowCounter, 1e9);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> writes{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!done.load()) {
        if (TraceEventRing::isEnabled(kTraceAudio)) {
          TraceEventRing::addEvent(kTraceAudio, "busy", 'i', "a", 1, "b", 2, 2);
          ++writes;
        }
        ScopedTraceEvent scope(kTraceAudio, "scope");
      }
    });
  }
  size_t recorded = 0;
  for (int round = 0; round < 50; ++round) {
    // Ring sizes cycle through 64, 128, 256 and 512, so stops meet rings that have wrapped to
    // differing degrees.
    ASSERT_EQ(1, diag_.startTrace(64 << (round % 4), kTraceAudio, 1, false));
    // Stop while the writers are busy writing into this ring.
    const uint64_t seen = writes.load();
    while (writes.load() < seen + 20) std::this_thread::yield();
    const auto events = stopAndParse();
    recorded += events.size();
    // A slot that was dumped half filled, or reused from an earlier round, would show up here as a
    // wrong category or name.
    for (const Event& e : events) {
      ASSERT_EQ("Audio", e.cat);
      ASSERT_TRUE(e.name == "busy" || e.name == "scope") << e.name;
    }
  }
  done = true;
  for (auto& w : writers) w.join();
  EXPECT_GE(recorded, 50u * 20u);
}

TEST_F(TraceTest, StopWaitsForWriterInsideItsRecord) {
  g_writerInside = false;
  g_writerGo = false;
  TraceRecorder::setCounterForTest(&holdingCounter, 1e9);
  ASSERT_EQ(1, diag_.startTrace(8, kTraceAudio, 1, false));
  std::thread writer(
      [] { TraceEventRing::addEvent(kTraceAudio, "held", 'i', "v", 42, nullptr, 0, 1); });
  while (!g_writerInside.load()) std::this_thread::yield();
  std::vector<Event> events;
  // The stop blocks until the writer has finished, so it needs its own thread; called here, it
  // would wait for a release that this thread could no longer give.
  std::thread stopper([&] { events = stopAndParse(); });
  // Once recording is off, let the writer finish its record.
  while (TraceEventRing::enabledCategories() != 0) std::this_thread::yield();
  // Released only after the mask has dropped to 0, which shows that the stop is under way.
  // Released earlier, the record could be complete before the stop began, and the wait would go
  // untested.
  g_writerGo = true;
  // The join also makes `events`, filled by the other thread, readable here.
  stopper.join();
  writer.join();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("held", events[0].name);
  EXPECT_EQ(42u, events[0].args.at("v"));
}

// Stays outside the fixture, which would turn the virtual clock on; the first check relies on
// earlier tests having turned it off again.
TEST(TraceRateTest, MeasuredAgainstTheRealClock) {
  ASSERT_FALSE(xpal_vclock_enabled());
  EXPECT_GT(TraceRecorder::measureCounterRate(), 0);
  // Under the virtual clock the process clock stands still during the sleep.
  xpal_vclock_enable(1000, 1700000000000);
  // No time passes between the two clock readings, so there is no interval to divide by and the
  // rate falls back to 1e9.
  EXPECT_DOUBLE_EQ(1e9, TraceRecorder::measureCounterRate());
  xpal_vclock_disable();
}

// A given path wins over the directory. Otherwise the default name is appended, with a slash added
// only where the directory lacks one; an empty directory gives the bare relative name.
TEST(TraceFilePathTest, DefaultsToLogDirectory) {
  const struct {
    const char* path;
    const char* dir;
    const char* expected;
  } cases[] = {
      {"/tmp/x.json", "/var/log/app", "/tmp/x.json"},
      {"", "/var/log/app/", "/var/log/app/zorvatrace.log"},
      {"", "/var/log/app", "/var/log/app/zorvatrace.log"},
      {"", "", "zorvatrace.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, traceFilePath(c.path, c.dir)) << c.dir;
}

}  // namespace
}  // namespace zorva::commons
