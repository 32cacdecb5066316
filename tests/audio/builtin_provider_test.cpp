// The built-in extension provider (its table, its creations, the composites
// that fill themselves from it), the I420 file dumper and the AI extension
// factories.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>

#include "audio/builtin/ai_extension_factories.h"
#include "audio/builtin/audio_filter_formant.h"
#include "audio/builtin/builtin_audio_filters.h"
#include "audio/builtin/builtin_extension_provider.h"
#include "audio/builtin/i420_file_dumper.h"
#include "audio/builtin/local_voice_reverb.h"
#include "audio/nodes/audio_filter_composite.h"
#include "commons/helpers.h"
#include "fakes/passthrough_extension_provider.h"
#include "fakes/scratch_dir.h"
#include "fakes/service_log_capture.h"
#include "service/extension_provider_registry.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace {

struct Row {
  int type;
  const char* name;
};
// Row i is compared with entry i, so the order matters as much as the content. Types repeat, and
// the composites pick their filters by these types.
const Row kTable[] = {
    {10000, "noise_suppression_local_playback"},
    {10000, "formant_local_playback"},
    {10000, "local_voice_reverb_local_playback"},
    {10001, "formant_post"},
    {10001, "local_voice_reverb_post"},
    {10002, "sound_position_remote_playback"},
    {10003, "sound_position_pcm"},
    {10003, "formant_pcm"},
    {10006, "headphone_equalizer_remote_mixed_playback"},
    {1, "beauty.builtin"},
    {4, "file.builtin"},
};

// Holds the main loop on the virtual clock: composites delete themselves on
// the main queue.
class BuiltinExtensionProvider : public ::testing::Test {
 protected:
  BuiltinExtensionProvider() {
    // The virtual clock is switched on before the main loop is taken, so the loop runs on it from
    // the start.
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~BuiltinExtensionProvider() override {
    // The first drain runs the deletions that composites have queued, while the main loop is still
    // held. The second runs whatever giving up the loop has left, and must come before the virtual
    // clock is switched off.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
};

TEST_F(BuiltinExtensionProvider, ListsItsElevenExtensionsInOrder) {
  auto provider = audio::BuiltinExtensionProvider::create();
  // The array has more room than the table has rows, so the 11 that comes back is the provider's
  // own count and not the limit passed in.
  rtc::ExtensionMetaInfo entries[20];
  int count = 20;
  provider->listExtensions(entries, count);
  ASSERT_EQ(11, count);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(kTable[i].type, entries[i].type) << i;
    EXPECT_STREQ(kTable[i].name, entries[i].extensionName) << i;
  }
  count = 42;
  provider->listExtensions(nullptr, count);
  EXPECT_EQ(42, count) << "a null array leaves the count";
  // With too little room the list is cut to its first rows, so few[2] is the third row of the
  // table.
  rtc::ExtensionMetaInfo few[3];
  count = 3;
  provider->listExtensions(few, count);
  EXPECT_EQ(3, count) << "never more than the room given";
  EXPECT_STREQ("local_voice_reverb_local_playback", few[2].extensionName);
  // A negative count is taken as no room at all and comes back as 0.
  count = -1;
  provider->listExtensions(few, count);
  EXPECT_EQ(0, count);
}

TEST_F(BuiltinExtensionProvider, CreatesEachAudioFilterByItsExactName) {
  auto provider = audio::BuiltinExtensionProvider::create();
  struct Case {
    const char* name;
    bool (*is)(rtc::IAudioFilter*);
  };
  // The T* argument only carries the type and is never dereferenced, so a null pointer will do.
  // The inner lambda captures nothing, which lets the unary plus turn it into the plain function
  // pointer that Case::is holds.
  auto isA = []<typename T>(T*) { return +[](rtc::IAudioFilter* f) { return dynamic_cast<T*>(f) != nullptr; }; };
  const Case cases[] = {
      {"noise_suppression_local_playback", isA(static_cast<NoiseSuppressionPlaybackFilter*>(nullptr))},
      {"formant_local_playback", isA(static_cast<AudioFilterFormant*>(nullptr))},
      {"local_voice_reverb_local_playback", isA(static_cast<LocalVoiceReverbFilter*>(nullptr))},
      {"formant_post", isA(static_cast<AudioFilterFormant*>(nullptr))},
      {"local_voice_reverb_post", isA(static_cast<LocalVoiceReverbFilter*>(nullptr))},
      {"sound_position_remote_playback", isA(static_cast<SoundPositionFilter*>(nullptr))},
      {"sound_position_pcm", isA(static_cast<SoundPositionFilter*>(nullptr))},
      {"formant_pcm", isA(static_cast<AudioFilterFormant*>(nullptr))},
      {"headphone_equalizer_remote_mixed_playback", isA(static_cast<HeadphoneEqualizerFilter*>(nullptr))},
  };
  for (const Case& c : cases) {
    auto f = provider->createAudioFilter(c.name);
    ASSERT_TRUE(f) << c.name;
    EXPECT_STREQ(c.name, f->getName());
    EXPECT_TRUE(c.is(f.get())) << c.name;
    // createAudioFilter hands over a smart pointer, so a second reference here would mean a filter
    // that outlives its user.
    EXPECT_TRUE(f->HasOneRef()) << "the caller holds the only reference";
  }
  // Matching is exact: a change of case, a trailing space, an empty or null name and names outside
  // the table give nothing. The two video names are in the table but are no audio filters.
  for (const char* name : {static_cast<const char*>(nullptr), "pitch_post", "virtual_soundcard_pcm",
                           "FORMANT_PCM", "formant_pcm ", "", "beauty.builtin", "file.builtin"}) {
    EXPECT_FALSE(provider->createAudioFilter(name)) << (name ? name : "null");
  }
}

TEST_F(BuiltinExtensionProvider, CreatesItsVideoObjectsByKind) {
  auto provider = audio::BuiltinExtensionProvider::create();
  // The names are valid but asked for through the wrong method, so the kind of object has to match
  // as well as the name.
  EXPECT_EQ(nullptr, provider->createVideoFilter("file.builtin"));
  EXPECT_EQ(nullptr, provider->createVideoSink("beauty.builtin"));
  EXPECT_EQ(nullptr, provider->createVideoFilter(nullptr));
  EXPECT_EQ(nullptr, provider->createVideoSink(nullptr));
  // The video methods return a raw pointer that already carries one reference, which the caller
  // must release. Release returns false when that last reference goes.
  RefCountInterface* sink = provider->createVideoSink("file.builtin");
  ASSERT_NE(nullptr, sink);
  EXPECT_TRUE(sink->HasOneRef());
  EXPECT_NE(nullptr, dynamic_cast<I420FileDumper*>(sink));
  EXPECT_FALSE(sink->Release());

  RefCountInterface* made = provider->createVideoFilter("beauty.builtin");
  auto* beauty = dynamic_cast<BuiltinBeautyVideoFilter*>(made);
  ASSERT_NE(nullptr, beauty);
  // A null callback is refused with -1; removing a callback is the job of clearCallback.
  EXPECT_EQ(-1, beauty->setCallback(nullptr));
  // The filter takes its frame as a plain RefCountInterface, so a provider can stand in for one.
  // The temporary lives to the end of the statement, by which time frame holds its own reference.
  zorva_refptr<RefCountInterface> frame(audio::BuiltinExtensionProvider::create().get());
  zorva_refptr<RefCountInterface> out;
  EXPECT_EQ(0, beauty->adaptVideoFrame(frame, out));
  EXPECT_EQ(frame.get(), out.get()) << "the input frame passes unchanged";
  // The callback is held with a reference until replaced or cleared.
  zorva_refptr<RefCountInterface> callback(audio::BuiltinExtensionProvider::create().get());
  EXPECT_EQ(0, beauty->setCallback(callback.get()));
  EXPECT_FALSE(callback->HasOneRef());
  EXPECT_EQ(0, beauty->clearCallback());
  EXPECT_TRUE(callback->HasOneRef());
  // The callback is set again so that the filter still holds it when it is released below; that
  // release must then give the reference back.
  EXPECT_EQ(0, beauty->setCallback(callback.get()));
  // Starting from 9, a value that no expectation below uses, shows that the getters really write
  // their outputs.
  int mode = 9, format = 9, planes = 9;
  beauty->getProcessMode(mode);
  beauty->getVideoFormatWanted(format, planes);
  EXPECT_EQ(0, mode);
  EXPECT_EQ(0, format);
  EXPECT_EQ(1, planes);
  EXPECT_EQ(-4, beauty->setProperty("k", "v", 1));
  EXPECT_EQ(1, beauty->getPreferredMemoryType());
  EXPECT_FALSE(made->Release());
  EXPECT_TRUE(callback->HasOneRef()) << "released with the filter";
}

TEST_F(BuiltinExtensionProvider, ItsFiltersFillTheCompositesOfTheirTypes) {
  rtc::ExtensionProviderRegistry registry;
  // Composites fill themselves from the installed registry in their constructor, so it must be
  // installed and have its providers before the first one is built.
  rtc::ExtensionProviderRegistry::install(&registry);
  auto provider = audio::BuiltinExtensionProvider::create();
  // The result works out to -3 for each of the eight names. It does not stop the names that the
  // provider does make from reaching the composites below.
  EXPECT_EQ(-24, registry.registerBuiltinProviders(provider.get())) << "eight names it does not make";
  struct Case {
    const char* composite;
    std::set<int> types;
    std::vector<std::string> filters;
  };
  // The filters are listed in table order within their type, and the loop checks them by index.
  const Case cases[] = {
      {"remote_mixed_playback", {10006}, {"headphone_equalizer_remote_mixed_playback"}},
      {"remote_track_playback", {10002}, {"sound_position_remote_playback"}},
      {"local_playback", {10000},
       {"noise_suppression_local_playback", "formant_local_playback", "local_voice_reverb_local_playback"}},
      {"post", {10001}, {"formant_post", "local_voice_reverb_post"}},
  };
  for (const Case& c : cases) {
    zorva_refptr<AudioFilterCompositeWithExtension> composite(
        new AudioFilterCompositeWithExtension(c.composite, c.types, "track-1"));
    ASSERT_EQ(static_cast<int>(c.filters.size()), composite->getAudioFilterCount()) << c.composite;
    for (size_t i = 0; i < c.filters.size(); ++i) {
      auto f = composite->getAudioFilterAt(static_cast<int>(i));
      ASSERT_TRUE(f);
      EXPECT_EQ(c.filters[i], f->getName()) << c.composite;
      EXPECT_FALSE(f->isEnabled()) << "built-in filters wait for the application";
    }
  }
  // Enabled through the composite, the headphone equalizer shapes the mix.
  zorva_refptr<AudioFilterCompositeWithExtension> mixed(
      new AudioFilterCompositeWithExtension("remote_mixed_playback", {10006}, nullptr));
  auto eq = mixed->getAudioFilter("headphone_equalizer_remote_mixed_playback");
  ASSERT_TRUE(eq);
  // Both switches are needed for this check: the filter inside starts disabled, and the composite
  // is enabled as well.
  eq->setEnabled(true);
  mixed->setEnabled(true);
  auto in = std::make_unique<rtc::AudioPcmFrame>();
  in->sample_rate_hz_ = 48000;
  in->num_channels_ = 2;
  in->samples_per_channel_ = 480;
  // The ramp repeats every seven values, from -9000 to 9000 in steps of 3000. As 7 is odd, the
  // left and right samples of a frame differ.
  for (size_t i = 0; i < 960; ++i) in->data_[i] = static_cast<int16_t>((i % 7) * 3000 - 9000);
  auto out = std::make_unique<rtc::AudioPcmFrame>();
  // out starts as a copy of in, so a composite that did nothing would leave them equal and fail
  // the last check.
  out->CopyFrom(*in);
  EXPECT_TRUE(mixed->processFrame(*in, *out));
  EXPECT_FALSE(std::equal(in->data_, in->data_ + 960, out->data_));
  // The composite is let go before the registry is emptied. The registry is a local object, so it
  // must also be uninstalled before the test returns, or the process would keep a pointer to a
  // dead one.
  mixed = nullptr;
  registry.clear();
  rtc::ExtensionProviderRegistry::install(nullptr);
}

// ---- the I420 dumper --------------------------------------------------------------------

struct TestPicture {
  int width, height, y_stride, c_stride;
  std::vector<uint8_t> y, u, v;

  TestPicture(int w, int h, int ys, int cs) : width(w), height(h), y_stride(ys), c_stride(cs) {
    // Chroma rows round up, so a height of 361 has 181 of them and a height of 1 still has one.
    const int ch = (h + 1) / 2;
    y.resize(static_cast<size_t>(ys) * h);
    u.resize(static_cast<size_t>(cs) * ch);
    v.resize(static_cast<size_t>(cs) * ch);
    // The three planes use separate value ranges, 0 to 250, 100 to 112 and 200 to 216, so swapped
    // planes show at once. The periods are prime, so a wrong row offset shows too.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i % 251);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i % 13 + 100);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i % 17 + 200);
  }
  // The frame borrows pointers into this picture's vectors, so the picture must outlive every use
  // of it.
  rtc::ExtensionVideoFrame frame() const {
    rtc::ExtensionVideoFrame f;
    f.width = width;
    f.height = height;
    f.yStride = y_stride;
    f.uStride = c_stride;
    f.vStride = c_stride;
    f.yBuffer = y.data();
    f.uBuffer = u.data();
    f.vBuffer = v.data();
    return f;
  }
  // What one frame adds to the file: the row widths only.
  std::vector<uint8_t> expected() const {
    std::vector<uint8_t> out;
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    // Padding is skipped: with a stride of 80 and a width of 64, the last 16 bytes of each row are
    // left out.
    for (int r = 0; r < height; ++r) out.insert(out.end(), &y[r * y_stride], &y[r * y_stride] + width);
    for (int r = 0; r < ch; ++r) out.insert(out.end(), &u[r * c_stride], &u[r * c_stride] + cw);
    for (int r = 0; r < ch; ++r) out.insert(out.end(), &v[r * c_stride], &v[r * c_stride] + cw);
    return out;
  }
};

// A file that cannot be opened also reads as an empty vector, so an empty result alone does not
// show that the file exists.
std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

zorva_refptr<I420FileDumper> makeDumper(const std::string& dir) {
  auto provider = audio::BuiltinExtensionProvider::create();
  RefCountInterface* made = provider->createVideoSink("file.builtin");
  // The smart pointer adds a second reference to the one that createVideoSink handed over; the
  // Release below drops that first one and leaves dumper as the sole owner.
  zorva_refptr<I420FileDumper> dumper(dynamic_cast<I420FileDumper*>(made));
  made->Release();
  // The directory must be set before the first frame, because that frame opens the file.
  dumper->setDirectoryForTest(dir);
  return dumper;
}

TEST(I420FileDumper, FirstFrameOpensTheFileAndLaterFramesAreWritten) {
  zorva::testing::ScratchDir dir;
  struct Case {
    int w, h, ys, cs;
  };
  // The sizes cover an even picture, odd sides whose chroma rounds up, strides wider than the
  // rows, and the smallest picture, where each plane is one byte.
  for (const Case& c : {Case{640, 360, 640, 320}, Case{641, 361, 641, 321}, Case{64, 30, 80, 48},
                        Case{1, 1, 1, 1}}) {
    auto dumper = makeDumper(dir.path());
    const TestPicture a(c.w, c.h, c.ys, c.cs);
    EXPECT_EQ(0, dumper->onFrame(a.frame()));
    const std::string path = dumper->pathForTest();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(readAll(path).empty()) << "the first frame is not written";
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(std::regex_match(
        name, std::regex("_dumper_W" + std::to_string(c.w) + "_H" + std::to_string(c.h) +
                         "_TIME[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]+\\.yuv")))
        << name;
    EXPECT_EQ(0, dumper->onFrame(a.frame()));
    EXPECT_EQ(0, dumper->onFrame(a.frame()));
    // The dumper is still alive here, so the frames must have reached the file by the time onFrame
    // returns.
    const auto bytes = readAll(dumper->pathForTest());
    // For 641x361 this is 231401 luma bytes plus 2 * 321 * 181 = 116202 chroma bytes, 347603 in
    // all.
    const size_t per_frame = static_cast<size_t>(c.w) * c.h + 2 * ((c.w + 1) / 2) * ((c.h + 1) / 2);
    ASSERT_EQ(2 * per_frame, bytes.size()) << c.w << "x" << c.h;
    const auto expected = a.expected();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
    // The count includes the first frame, which opened the file but was not written: three
    // counted, two in the file.
    EXPECT_EQ(3u, dumper->frameCountForTest());
  }
}

TEST(I420FileDumper, NameNumberComesFromTheProcessRandomSource) {
  zorva::testing::ScratchDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    // Seeding again on each turn puts the random source in the same state before each dumper picks
    // its number.
    commons::seedRandomEngineForTest(1234);
    // Each run has its own directory, since equal numbers could otherwise lead to the same file
    // name. Creating it after the dumper is fine, as nothing is opened before the first frame.
    auto dumper = makeDumper(dir.path() + "/" + std::to_string(i));
    ASSERT_EQ(0, mkdir((dir.path() + "/" + std::to_string(i)).c_str(), 0700));
    const TestPicture p(16, 16, 16, 8);
    dumper->onFrame(p.frame());
    const std::string path = dumper->pathForTest();
    // Just the part after the last underscore is compared; the time fields before it may differ
    // between the two runs.
    names.push_back(path.substr(path.rfind('_') + 1));
  }
  EXPECT_EQ(names[0], names[1]) << "a seeded source gives the same number";
}

TEST(I420FileDumper, UnusableFramesAreSkippedAndOpenFailuresRetried) {
  zorva::testing::ScratchDir dir;
  auto dumper = makeDumper(dir.path());
  const TestPicture p(32, 16, 32, 16);
  // Each call changes one field in a fresh copy of a good frame, so a skipped frame can be put
  // down to that field alone.
  auto bad = [&](auto change) {
    rtc::ExtensionVideoFrame f = p.frame();
    change(f);
    return f;
  };
  // The stride cases are one byte short: 31 for a width of 32, and 15 for a chroma width of 16.
  const rtc::ExtensionVideoFrame frames[] = {
      bad([](auto& f) { f.width = 0; }),       bad([](auto& f) { f.height = -4; }),
      bad([](auto& f) { f.yBuffer = nullptr; }), bad([](auto& f) { f.vBuffer = nullptr; }),
      bad([](auto& f) { f.yStride = 31; }),    bad([](auto& f) { f.uStride = 15; }),
  };
  // A skipped frame still returns 0, so the return value does not tell whether it was used; the
  // frame count and the empty path do.
  for (const auto& f : frames) EXPECT_EQ(0, dumper->onFrame(f));
  EXPECT_EQ(0u, dumper->frameCountForTest());
  EXPECT_TRUE(dumper->pathForTest().empty()) << "nothing opened";

  zorva::testing::ServiceLogCapture log;
  auto lost = makeDumper(dir.path() + "/missing");
  EXPECT_EQ(0, lost->onFrame(p.frame()));
  // A failed open is not remembered as final: the second frame tries again, so both messages are
  // counted twice.
  EXPECT_EQ(0, lost->onFrame(p.frame()));
  EXPECT_EQ(2, log.count("Failed to open binary i420 dump data file."));
  EXPECT_EQ(2, log.count("has been created."));
}

// ---- AI extension factories -------------------------------------------------------------

TEST(AiExtensionFactories, WrappersForwardToTheProviderFilter) {
  zorva_refptr<zorva::testing::PassThroughExtensionProvider> provider(
      new zorva::testing::PassThroughExtensionProvider());
  const auto record = provider->record();
  zorva::testing::ServiceLogCapture log;
  // The casts give both pointers the common base type, which the braced list needs to deduce its
  // element type.
  for (AiExtensionFactory* factory : {static_cast<AiExtensionFactory*>(new AiNsExtensionFactory(provider.get())),
                                      static_cast<AiExtensionFactory*>(new AiAecExtensionFactory(provider.get()))}) {
    AiExtensionWrapper* wrapper = factory->create();
    const int16_t in[4] = {1, -2, 3, -4};
    int16_t out[4] = {};
    // The result is the number of samples per channel, not the total: two channels of two samples
    // return 2 although four values are copied.
    EXPECT_EQ(2, wrapper->processCapture(in, out, 2, 2, 48000));
    EXPECT_TRUE(std::equal(in, in + 4, out));
    EXPECT_EQ(1, wrapper->analyzeRender(in, out, 1, 1, 16000));
    EXPECT_EQ(16000, record->last_rate);
    EXPECT_STREQ("passthrough 1.0", wrapper->version());
    wrapper->destroy();
    factory->destroy();
  }
  EXPECT_EQ(2, record->created.load());
  // The record is held separately from the filters, so its counters can still be read after the
  // wrappers have deleted them.
  EXPECT_EQ(2, record->deleted.load()) << "each wrapper released its filter exactly once";
  EXPECT_EQ(2, record->captures.load());
  EXPECT_EQ(2, record->renders.load());
  // Both factories made a wrapper, yet the version line appears once: it comes from the AEC side
  // alone.
  EXPECT_EQ(1, log.count("AEC_Extension, AIAEC version: passthrough 1.0"));
}

TEST(AiExtensionFactories, ProvidersWithoutFiltersLeaveWorkingWrappers) {
  zorva_refptr<zorva::testing::PassThroughExtensionProvider> empty(
      new zorva::testing::PassThroughExtensionProvider(false));
  zorva::testing::ServiceLogCapture log;
  // A provider that makes no filters and a null provider must behave alike: create still returns a
  // wrapper, and its calls report -1.
  for (rtc::IExtensionProvider* provider : {static_cast<rtc::IExtensionProvider*>(empty.get()),
                                            static_cast<rtc::IExtensionProvider*>(nullptr)}) {
    AiExtensionFactory* ns = new AiNsExtensionFactory(provider);
    AiExtensionFactory* aec = new AiAecExtensionFactory(provider);
    AiExtensionWrapper* a = ns->create();
    AiExtensionWrapper* b = ns->create();
    AiExtensionWrapper* c = aec->create();
    int16_t buffer[2] = {};
    for (AiExtensionWrapper* w : {a, c}) {
      EXPECT_EQ(-1, w->processCapture(buffer, buffer, 1, 1, 48000));
      EXPECT_EQ(-1, w->analyzeRender(buffer, buffer, 1, 1, 48000));
    }
    EXPECT_STREQ("extension uninit", a->version());
    // These are C strings, so EXPECT_EQ compares addresses: both wrappers must return the very
    // same text, not equal copies.
    EXPECT_EQ(a->version(), b->version()) << "one process-wide text";
    EXPECT_EQ(a->version(), a->version());
    // Without a filter the AEC wrapper returns null where the NS wrapper returns a text, so a
    // caller has to allow for both.
    EXPECT_EQ(nullptr, c->version());
    for (AiExtensionWrapper* w : {a, b, c}) w->destroy();
    ns->destroy();
    aec->destroy();
  }
  EXPECT_EQ(0, log.count("AEC_Extension"));
}

// The processing module finds the providers in the registry as custom
// providers, as the stream manager looks them up.
TEST(AiExtensionFactories, CustomProvidersFromTheRegistryFeedTheFactories) {
  rtc::ExtensionProviderRegistry registry;
  const rtc::ProviderVersion custom{999, 0, 0};
  for (const char* name : {"zorva_custom_ains", "zorva_custom_aiaec"}) {
    // The version is declared under the provider's name before addProvider is called with that
    // name.
    rtc::declareProviderVersionOf(name, &custom);
    zorva_refptr<zorva::testing::PassThroughExtensionProvider> p(
        new zorva::testing::PassThroughExtensionProvider());
    // The local reference p ends with this loop turn, so the lookups below rely on the reference
    // that the registry holds.
    ASSERT_EQ(0, registry.addProvider(name, p.get()));
  }
  rtc::IExtensionProvider* ains = registry.getCustomProvider("zorva_custom_ains");
  rtc::IExtensionProvider* aiaec = registry.getCustomProvider("zorva_custom_aiaec");
  ASSERT_NE(nullptr, ains);
  ASSERT_NE(nullptr, aiaec);
  AiExtensionFactory* ns = new AiNsExtensionFactory(ains);
  AiExtensionWrapper* w = ns->create();
  int16_t samples[480] = {7};
  int16_t out[480] = {};
  EXPECT_EQ(480, w->processCapture(samples, out, 480, 1, 48000));
  EXPECT_EQ(7, out[0]);
  w->destroy();
  ns->destroy();
  registry.clear();
  // Declarations live outside the registry object, so clearing the registry does not remove them;
  // they are cleared here to keep them from later tests.
  rtc::clearProviderDeclarationsForTest();
}

// The registry may drop a custom provider (cleared, replaced) while a
// processing module still holds a factory over it: the factory keeps the
// provider alive and goes on making working filters.
TEST(AiExtensionFactories, AFactoryKeepsItsProviderAfterTheRegistryDropsIt) {
  rtc::ExtensionProviderRegistry registry;
  const rtc::ProviderVersion custom{999, 0, 0};
  rtc::declareProviderVersionOf("zorva_custom_ains", &custom);
  rtc::declareProviderVersionOf("zorva_custom_aiaec", &custom);
  std::shared_ptr<zorva::testing::PassThroughRecord> records[2];
  AiExtensionFactory* factories[2] = {};
  {
    // The registry holds the only references.
    auto* ains = new zorva::testing::PassThroughExtensionProvider();
    auto* aiaec = new zorva::testing::PassThroughExtensionProvider();
    // The records are fetched while the providers are surely alive; as shared pointers they stay
    // readable after the providers have gone.
    records[0] = ains->record();
    records[1] = aiaec->record();
    ASSERT_EQ(0, registry.addProvider("zorva_custom_ains", ains));
    ASSERT_EQ(0, registry.addProvider("zorva_custom_aiaec", aiaec));
  }
  // The factories must be built before the registry is cleared, since it holds the only references
  // until they take their own.
  factories[0] = new AiNsExtensionFactory(registry.getCustomProvider("zorva_custom_ains"));
  factories[1] = new AiAecExtensionFactory(registry.getCustomProvider("zorva_custom_aiaec"));
  registry.clear();
  for (int i = 0; i < 2; ++i) {
    AiExtensionWrapper* w = factories[i]->create();
    int16_t samples[160] = {9};
    // The output starts at zero, so the 9 found below must have come through the filter.
    int16_t out[160] = {};
    EXPECT_EQ(160, w->processCapture(samples, out, 160, 1, 16000)) << i;
    EXPECT_EQ(9, out[0]) << i;
    EXPECT_STREQ("passthrough 1.0", w->version()) << i;
    w->destroy();
    factories[i]->destroy();
    EXPECT_EQ(1, records[i]->created.load()) << i;
    // A count of exactly one shows that the filter was made after the clear and deleted once, with
    // neither a leak nor a double release.
    EXPECT_EQ(1, records[i]->deleted.load()) << i;
  }
  rtc::clearProviderDeclarationsForTest();
}

}  // namespace
}  // namespace zorva::audio
