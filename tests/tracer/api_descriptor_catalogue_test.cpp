// The built-in catalogue, as the table holds it and as the descriptor form of
// the logger renders, hides and reports it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tracer/api_descriptor.h"
#include "tracer/api_logger.h"
#include "tracer/tracer_records.h"
#include "tracer_test_host.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::tracer {
namespace {

constexpr const char* kCatalogueSignature = "virtual int zorva::rtc::RtcEngine::traced(int)";
constexpr const char* kCatalogueToken = "007eJxSecretTokenValue42";

// The flush before the capture sends earlier buffered output to the real stdout, and the one after
// fn brings its output into the capture before that is read.
template <typename Fn>
std::string capturedStdout(Fn fn) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

const ApiDescriptorTable& catalogue() { return ApiDescriptorTable::instance(); }

TEST(ApiDescriptorCatalogue, ClassesCountsGapsAndFirstIds) {
  // The count must equal the id range less the gaps: class 1 runs from 1 to 299 with 8 gaps, which
  // leaves 291, and class 2 from 1 to 57 with 4 gaps, which leaves 53. Classes 15 and 21 do not
  // start at 1, so first is checked as well.
  struct ClassCase {
    int32_t classId;
    size_t count;
    int32_t first;
    int32_t last;
    std::vector<int32_t> gaps;
  };
  const std::vector<ClassCase> cases = {
      {0, 1, 1, 1, {}},
      {1, 291, 1, 299, {243, 244, 276, 287, 288, 292, 295, 297}},
      {2, 53, 1, 57, {39, 40, 46, 56}},
      {4, 58, 1, 58, {}},
      {6, 28, 1, 28, {}},
      {7, 9, 1, 9, {}},
      {8, 8, 1, 8, {}},
      {9, 4, 1, 4, {}},
      {10, 16, 1, 16, {}},
      {11, 11, 1, 11, {}},
      {15, 5, 6, 10, {}},
      {19, 1, 1, 1, {}},
      {21, 6, 6, 11, {}},
      {22, 13, 1, 13, {}},
      {23, 8, 1, 8, {}},
      {24, 3, 1, 3, {}},
      {25, 3, 1, 3, {}},
  };
  const ApiDescriptorTable& table = catalogue();
  EXPECT_EQ(28u, table.classCount());
  // The counts in the cases add up to this total, so a descriptor added to the catalogue changes
  // both a row above and this number.
  EXPECT_EQ(518u, table.descriptorCount());
  std::set<int32_t> filled;
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.classId);
    filled.insert(c.classId);
    const auto& apis = table.classTable(c.classId);
    // This has to stop the test on a mismatch, because begin() and rbegin() are dereferenced next
    // and an empty map has no element to read.
    ASSERT_EQ(c.count, apis.size());
    EXPECT_EQ(c.first, apis.begin()->first);
    EXPECT_EQ(c.last, apis.rbegin()->first);
    std::vector<int32_t> gaps;
    for (int32_t id = c.first; id <= c.last; ++id) {
      if (apis.count(id) == 0) gaps.push_back(id);
    }
    EXPECT_EQ(c.gaps, gaps);
  }
  // The cases list 17 classes; the other 11 of the 28 exist in the table but hold no descriptor.
  for (int32_t id = 0; id < 28; ++id) {
    if (filled.count(id) == 0) {
      EXPECT_TRUE(table.classTable(id).empty()) << id;
    }
  }
}

TEST(ApiDescriptorCatalogue, PrioritiesHideListsAndCategories) {
  size_t low = 0, reportLists = 0, logLists = 0;
  std::map<std::string, size_t> engineCategories;
  const std::set<std::string> categories = {"GENERAL", "CHANNEL", "VIDEO",     "AUDIO",
                                            "PLAYER",  "DEVICE",  "EXTENSION", "INSIGHT"};
  const std::set<std::string> subCategories = {
      "", "AUDIO", "AUDIO_EFFECT", "AUDIO_MIXING", "SPATIAL_AUDIO", "VIDEO"};
  for (int32_t classId = 0; classId < 28; ++classId) {
    for (const auto& [apiId, d] : catalogue().classTable(classId)) {
      SCOPED_TRACE(std::to_string(classId) + ":" + std::to_string(apiId));
      // A comparison adds 0 or 1, so these sums count the descriptors for which it is true; the
      // totals are checked after the loops.
      low += d.lowPriority == 1;
      EXPECT_TRUE(d.lowPriority == 0 || d.lowPriority == 1);
      reportLists += !d.reportHideList.empty();
      logLists += !d.logHideList.empty();
      EXPECT_TRUE(categories.count(d.category.category));
      EXPECT_TRUE(subCategories.count(d.category.subCategory));
      // Descriptors of class 0 have no name, and those of the other classes must have one.
      EXPECT_EQ(classId == 0, d.name.empty());
      // Stops here when the template is empty, since front() and back() need at least one
      // character.
      ASSERT_FALSE(d.paramFormat.empty());
      EXPECT_EQ('{', d.paramFormat.front());
      EXPECT_EQ('}', d.paramFormat.back());
      if (classId == 1) {
        engineCategories[d.category.category + "/" + d.category.subCategory]++;
      }
      // Every key a list names (but the one with a trailing blank) stands in
      // the template or in a fragment it inserts.
      for (const std::string& list : {d.reportHideList, d.logHideList}) {
        // ALL stands for the whole parameter list and is not a key to look up.
        if (list.empty() || list == "ALL") continue;
        size_t start = 0;
        // Splits the list at the colons. For "a:b" the first key ends at 1 and the second starts
        // at 2 and runs to the size, 3; start then becomes 4 and the loop ends.
        while (start <= list.size()) {
          size_t end = list.find(':', start);
          if (end == std::string::npos) end = list.size();
          std::string key = list.substr(start, end - start);
          // The marker "[ignore]" is 8 characters long and is not part of the key.
          if (key.rfind("[ignore]", 0) == 0) key = key.substr(8);
          // A template with such a slot gets keys from the caller's text at run time, so a key may
          // rightly be absent from the template, and the check is skipped.
          const bool inFragment = d.paramFormat.find("{%s}") != std::string::npos;
          if (!key.empty() && key.back() != ' ' && !inFragment) {
            // The quotes and the colon make it a whole-key match: "uid" is not found inside
            // "localUid".
            EXPECT_NE(std::string::npos, d.paramFormat.find("\"" + key + "\":")) << key;
          }
          start = end + 1;
        }
      }
    }
  }
  EXPECT_EQ(67u, low);
  EXPECT_EQ(112u, reportLists);
  EXPECT_EQ(18u, logLists);
  // The six groups add up to 291, the number of descriptors in class 1, so none falls outside
  // them.
  EXPECT_EQ((std::map<std::string, size_t>{{"GENERAL/", 74},
                                           {"CHANNEL/", 29},
                                           {"VIDEO/", 90},
                                           {"AUDIO/", 61},
                                           {"AUDIO/AUDIO_EFFECT", 21},
                                           {"AUDIO/AUDIO_MIXING", 16}}),
            engineCategories);
  // Device managers: low priority except the setters of a device.
  for (int32_t classId : {6, 7, 8, 9}) {
    for (const auto& [apiId, d] : catalogue().classTable(classId)) {
      // The condition reads as (classId != 6 && name is setDevice) ? 0 : 1, so a setDevice in
      // class 6 is still expected to be low priority.
      EXPECT_EQ(classId != 6 && d.name == "setDevice" ? 0 : 1, d.lowPriority)
          << classId << ":" << apiId;
    }
  }
}

TEST(ApiDescriptorCatalogue, Lookups) {
  const ApiDescriptorTable& table = catalogue();
  // Id 243 is one of the gaps of class 1. The name in the message is the one passed in, as the
  // table has none for a missing pair.
  EXPECT_EQ("[TRACER2] ERROR: API joinChannel: 1 243 doesn't exist!!!\n",
            capturedStdout([&] { EXPECT_FALSE(table.find(1, 243, "joinChannel")); }));
  struct Missing {
    int32_t classId, apiId;
  };
  // The pairs cover an empty class, class ids on both sides of the valid range, ids past the last
  // one, gaps, and ids below the first of classes 15 and 21.
  const std::vector<Missing> missing = {{3, 1},  {28, 1}, {1, 300}, {2, 39}, {2, 40},
                                        {2, 46}, {2, 56}, {2, 58},  {15, 1}, {15, 5},
                                        {21, 1}, {21, 5}, {-1, 1},  {1, 0}};
  for (const Missing& m : missing) {
    // The name is null here, so only the two ids are looked for in the message.
    const std::string out =
        capturedStdout([&] { EXPECT_FALSE(table.find(m.classId, m.apiId, nullptr)); });
    EXPECT_NE(std::string::npos,
              out.find(std::to_string(m.classId) + " " + std::to_string(m.apiId)));
  }
  EXPECT_FALSE(table.isHighPriority(1, 4));
  EXPECT_EQ("getVersion", table.classTable(1).at(4).name);
  EXPECT_TRUE(table.isHighPriority(1, 2));
  // Stops on null because the next line dereferences the same lookup.
  ASSERT_NE(nullptr, table.categoryOf(1, 293));
  EXPECT_EQ((MetadataCategory{"AUDIO", "AUDIO_MIXING"}), *table.categoryOf(1, 293));
  EXPECT_EQ((MetadataCategory{"CHANNEL", ""}), *table.categoryOf(1, 283));
  EXPECT_EQ((MetadataCategory{"INSIGHT", ""}), *table.categoryOf(0, 1));
  EXPECT_EQ("", table.classTable(0).at(1).name);
  // A failed lookup prints its error, and the capture keeps that text out of the test's own
  // output.
  capturedStdout([&] { EXPECT_EQ(nullptr, table.categoryOf(12, 1)); });
  // Two overloads share one name, so the api id, not the name, selects the template.
  const ApiDescriptor& join7 = table.classTable(1).at(7);
  const ApiDescriptor& join8 = table.classTable(1).at(8);
  EXPECT_EQ("joinChannel", join7.name);
  EXPECT_EQ("joinChannel", join8.name);
  EXPECT_NE(join7.paramFormat, join8.paramFormat);
  // Guards against a lookup that inserts what it fails to find, as operator[] of a map would.
  EXPECT_EQ(518u, table.descriptorCount()) << "failed lookups add nothing";
}

// Records the logger hands to the API reporter.
class CatalogueRecorder : public ITracerReporter {
 public:
  // A record may come without a payload; such a record leaves no entry.
  void addRecord(const ApiTraceRecord& record) override {
    if (record.payload) params.push_back(record.payload->param);
  }
  void setEnabled(int32_t, int32_t) override {}
  void flush() override {}
  void updateContext(const MetadataContext&) override {}
  void reset() override {}
  void setLimit(int32_t, int32_t) override {}
  std::vector<std::string> params;
};

class CatalogueLines : public IApiLogLineSink {
 public:
  void writeApiLine(int, const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// The descriptor form on the built-in catalogue: an application call (level
// 1, from a thread that runs no queue), so it is logged and reported.
class ApiDescriptorCatalogueRendering : public ::testing::Test {
 protected:
  // The two texts are kept apart because a descriptor has one hide list for the line and another
  // for the report, so the same call can show different keys in each.
  struct Rendered {
    std::string log;     // the parameter part of the call line
    std::string report;  // the reported parameters
  };

  // The virtual clock is on before the main queue is taken, and TearDown turns it off only after
  // the queue is given back. The logger's state is reset before the recorders are attached, so
  // each test starts from the same point.
  void SetUp() override {
    xpal_vclock_enable(700000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    ApiLogger::resetForTest();
    host_.api = &recorder_;
    ApiLogger::setReporterSource(&host_);
    ApiLogger::setLineSinkForTest(&lines_);
  }
  void TearDown() override {
    // Drains the queue while the recorders are still attached, then detaches them: they are
    // members of the fixture and must not be reachable from the logger once it is gone.
    xpal_vclock_run_until_idle();
    ApiLogger::setLineSinkForTest(nullptr);
    ApiLogger::setReporterSource(nullptr);
    ApiLogger::resetForTest();
    xpal_main_put();
    xpal_vclock_disable();
  }

  template <typename... Args>
  Rendered render(int32_t classId, int32_t apiId, Args... args) {
    // Old lines and records are dropped first, so that back() below can only come from this call.
    lines_.lines.clear();
    recorder_.params.clear();
    { ApiLogger call(kCatalogueSignature, 1, 0, "sid", this, classId, apiId, args...); }
    // The braces above end the logger before the queue is run, so work queued by its constructor
    // or its destructor is done before the results are read.
    xpal_vclock_run_until_idle();
    Rendered r;
    if (!lines_.lines.empty()) {
      const std::string& line = lines_.lines.back();
      // Finds the first ", " after the this pointer and takes what follows, less the closing
      // parenthesis. For "f(this:0x1, {})" at is 10, and the substring from 12 of length 15 - 10 -
      // 3 = 2 is "{}". Without "(this:" the inner find gives npos, the outer one then does too,
      // and log stays empty.
      const size_t at = line.find(", ", line.find("(this:"));
      if (at != std::string::npos) r.log = line.substr(at + 2, line.size() - at - 3);
    }
    // Without a record the report stays empty, which differs from "{}", a report that was sent
    // with everything hidden.
    if (!recorder_.params.empty()) r.report = recorder_.params.back();
    return r;
  }

  testing::TracerTestHost host_;
  CatalogueRecorder recorder_;
  CatalogueLines lines_;
};

TEST_F(ApiDescriptorCatalogueRendering, JoinChannelReportsWithoutTheTokenAndFoldsItsOptions) {
  // The options go in as a bare fragment without braces, because the template supplies them. The
  // report keeps their content and the line folds it to {...}.
  const Rendered r = render(1, 8, kCatalogueToken, "room", 5u, "\"publishCameraTrack\":1");
  EXPECT_EQ("{\"channelId\":\"room\", \"uid\":5, \"options\":{\"publishCameraTrack\":1}}",
            r.report);
  EXPECT_NE(std::string::npos, r.log.find("\"options\":{...}")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("\"token\":")) << "the key stays in the line";
  EXPECT_EQ(std::string::npos, r.log.find(kCatalogueToken)) << "its value is masked";

  // The last argument, a pointer, has no key in the expected report.
  const Rendered ex = render(2, 1, "\"channelId\":\"room\", \"localUid\":5", kCatalogueToken,
                             "\"autoSubscribeAudio\":1", static_cast<void*>(this));
  EXPECT_EQ(
      "{\"connection\":{\"channelId\":\"room\", \"localUid\":5}, "
      "\"options\":{\"autoSubscribeAudio\":1}}",
      ex.report);
  EXPECT_NE(std::string::npos, ex.log.find("\"options\":{...}")) << ex.log;
  EXPECT_EQ(std::string::npos, ex.log.find(kCatalogueToken));
}

// A line with everything hidden shows "void", while a report with everything hidden shows "{}".
TEST_F(ApiDescriptorCatalogueRendering, AllHidesTheLineOrTheReport) {
  // Only its address is used, as a pointer argument to pass in.
  int build = 0;
  EXPECT_EQ("void", render(1, 4, static_cast<void*>(&build)).log);
  EXPECT_EQ("void", render(1, 5).log);
  EXPECT_EQ("void", render(1, 200).log);
  EXPECT_EQ("void", render(1, 201).log);
  EXPECT_EQ("void", render(1, 227).log);
  EXPECT_EQ("void", render(2, 31, "\"channelId\":\"c\"").log);
  // The opposite case: the report is empty but the line still shows the length.
  const Rendered send =
      render(1, 225, static_cast<void*>(&build), static_cast<void*>(&build), size_t{4});
  EXPECT_EQ("{}", send.report);
  EXPECT_NE(std::string::npos, send.log.find("\"length\":4"));
  EXPECT_EQ("{}", render(2, 30, "\"channelId\":\"c\"", static_cast<void*>(&build),
                         static_cast<void*>(&build), size_t{4})
                      .report);
}

TEST_F(ApiDescriptorCatalogueRendering, TheTranscoderDropsItsInputStreamsFromTheLine) {
  // The keys to hide sit at different depths: videoInputStreams directly under config, and the
  // other three inside videoOutputConfiguration.
  const char* config =
      "\"videoInputStreams\":{\"sourceType\":1, \"x\":0}, "
      "\"videoOutputConfiguration\":{\"minBitrate\":5, "
      "\"orientationMode\":0, \"degradationPreference\":1, \"frameRate\":15}";
  const Rendered r = render(1, 206, config);
  // The removed object takes its separator with it, so no comma is left in front of the next key.
  EXPECT_EQ(
      "{\"config\":{\"videoOutputConfiguration\":{\"minBitrate\":5, \"orientationMode\":0, "
      "\"degradationPreference\":1, \"frameRate\":15}}}",
      r.log);
  // The report hides other keys than the line does: the input streams stay, three keys of the
  // nested object go, and frameRate, the last one in it, is kept.
  EXPECT_NE(std::string::npos, r.report.find("\"videoInputStreams\":{")) << r.report;
  EXPECT_EQ(std::string::npos, r.report.find("minBitrate")) << r.report;
  EXPECT_EQ(std::string::npos, r.report.find("orientationMode"));
  EXPECT_EQ(std::string::npos, r.report.find("degradationPreference"));
  EXPECT_NE(std::string::npos, r.report.find("\"frameRate\":15"));
}

TEST_F(ApiDescriptorCatalogueRendering, ParameterTextsStayJson) {
  // Has dots in its keys and a comma inside an array, so a renderer that split or quoted the text
  // would not give it back unchanged.
  const char* json = "{\"rtc.audio.aec\":true, \"rtc.x\":[1,2]}";
  for (int32_t apiId : {268, 269}) {
    const Rendered r = render(1, apiId, json);
    // The text is inserted as an object, with no quotes around it and no escapes added.
    EXPECT_EQ(std::string("{\"parameters\":") + json + "}", r.report) << apiId;
  }
  EXPECT_EQ(std::string("{\"connection\":{\"channelId\":\"c\"}, \"parameters\":") + json + "}",
            render(2, 54, "\"channelId\":\"c\"", json).report);
  EXPECT_EQ(std::string("{\"params\":") + json + "}", render(22, 8, json).report);
}

TEST_F(ApiDescriptorCatalogueRendering, TemplatesGivenInFull) {
  EXPECT_EQ("{\"funcName\":\"A::b\", \"cost\":7}", render(0, 1, "A::b", 7).report);
  // The argument is a number, yet the value is in quotes, because the template puts them there.
  EXPECT_EQ("{\"scenarioType\":\"2\"}", render(1, 270, 2).report);
  EXPECT_EQ("{\"enabled\":\"1\", \"mode\":\"2\"}", render(1, 272, 1, 2).report);
  // The file path is passed as the second argument but is not in the report. The double 0.0 prints
  // as 0 and 1.5 keeps its fraction.
  EXPECT_EQ(
      "{\"sounndId\":3, \"loopCount\":1, \"pitch\":1.5, \"pan\":0, \"gain\":100, \"publish\":0, "
      "\"startPos\":0}",
      render(1, 87, 3, "/tmp/a.mp3", 1, 1.5, 0.0, 100, 0, 0).report);
  // Seven values go in and five come out: the pointer at the start and the number at the end are
  // not reported.
  EXPECT_EQ(
      "{\"canvas\":{\"renderMode\":1, \"uid\":9, \"mirrorMode\":0, \"sourceType\":0, "
      "\"setupMode\":0}}",
      render(1, 35, static_cast<void*>(this), 1, 9u, 0, 0, 0, 0xff00ffu).report);
  // This value and the next, which is 2 to the power of 40, do not fit in 32 bits, so a template
  // that read them as int would not print them right.
  EXPECT_EQ("{\"newPos\":123456789012}", render(4, 10, 123456789012LL).report);
  EXPECT_EQ("{\"cacheSize\":1099511627776}", render(11, 6, 1099511627776LL).report);
  EXPECT_EQ("{\"index\":3}", render(24, 2, 3u).report);
  EXPECT_EQ(
      "{\"config\":{\"containerFormat\":1, \"streamType\":2, \"maxDurationMs\":120000, "
      "\"recorderInfoUpdateInterval\":0}}",
      render(25, 2, "/data/rec.mp4", 1, 2, 120000, 0).report);
  // In the line the whole fragment is folded, so the value passed in does not show.
  const Rendered spatial = render(4, 56, "\"speaker_azimuth\":1.5");
  EXPECT_EQ("{\"param\":{...}}", spatial.log);
  EXPECT_EQ("{\"pan\":0.5, \"gain\":1}", render(4, 57, 0.5, 1.0).report);
  EXPECT_EQ("{\"playerId\":1, \"attenuation\":0.25, \"forceSet\":1}",
            render(22, 12, 1, 0.25, 1).report);
}

TEST_F(ApiDescriptorCatalogueRendering, UnknownDescriptorsAreNeitherLoggedNorReported) {
  // Both calls run inside the capture because each failed lookup prints its error to stdout.
  std::string out = capturedStdout([&] {
    EXPECT_TRUE(render(1, 243).log.empty());
    EXPECT_TRUE(render(3, 1).report.empty());
  });
  EXPECT_NE(std::string::npos, out.find("1 243 doesn't exist"));
  // Speaks for the second call only, since render clears the lines first; the first is checked
  // through its empty log.
  EXPECT_TRUE(lines_.lines.empty());
}

// For every template with a "token" key: neither the line nor the report
// carries the token.
TEST_F(ApiDescriptorCatalogueRendering, NoTokenLeavesTheLibrary) {
  void* p = this;
  const char* t = kCatalogueToken;
  // Each call has to follow the argument order of its template, and the token is not the first
  // argument everywhere: in 1:18 it comes fourth and in 2:1 second. The lambdas delay the calls
  // until the coverage check below has passed.
  const std::map<std::pair<int32_t, int32_t>, std::function<Rendered()>> calls = {
      {{1, 7}, [&] { return render(1, 7, t, "room", 5u); }},
      {{1, 8}, [&] { return render(1, 8, t, "room", 5u, "\"a\":1"); }},
      {{1, 12}, [&] { return render(1, 12, t); }},
      {{1, 18}, [&] { return render(1, 18, p, 1, 0, t, "room", 2); }},
      {{1, 238}, [&] { return render(1, 238, t); }},
      {{1, 239}, [&] { return render(1, 239, t, "\"a\":1"); }},
      {{1, 240}, [&] { return render(1, 240, t, p, "\"a\":1"); }},
      {{1, 283}, [&] { return render(1, 283, t); }},
      {{1, 284}, [&] { return render(1, 284, t); }},
      {{1, 285}, [&] { return render(1, 285, t); }},
      {{2, 1}, [&] { return render(2, 1, "\"channelId\":\"c\"", t, "\"a\":1", p); }},
      {{4, 50}, [&] { return render(4, 50, t, 5LL); }},
  };
  std::set<std::pair<int32_t, int32_t>> withToken;
  // The set is read from the catalogue itself, so a new template with a token key fails the
  // comparison below until a call for it is added to the map.
  for (int32_t classId = 0; classId < 28; ++classId) {
    for (const auto& [apiId, d] : catalogue().classTable(classId)) {
      if (d.paramFormat.find("\"token\":") != std::string::npos) withToken.insert({classId, apiId});
    }
  }
  std::set<std::pair<int32_t, int32_t>> covered;
  for (const auto& [key, call] : calls) covered.insert(key);
  ASSERT_EQ(withToken, covered) << "every template with a token is rendered below";
  for (const auto& [key, call] : calls) {
    SCOPED_TRACE(std::to_string(key.first) + ":" + std::to_string(key.second));
    const Rendered r = call();
    // An empty text would pass the searches below without showing anything, so both must have
    // content first.
    ASSERT_FALSE(r.log.empty());
    ASSERT_FALSE(r.report.empty());
    EXPECT_EQ(std::string::npos, r.log.find(kCatalogueToken)) << r.log;
    EXPECT_EQ(std::string::npos, r.report.find(kCatalogueToken)) << r.report;
    // The report must lose the key as well; the line may keep it with a masked value.
    EXPECT_EQ(std::string::npos, r.report.find("\"token\"")) << r.report;
  }
}

}  // namespace
}  // namespace zorva::tracer
