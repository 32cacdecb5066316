// The audio engine in both variants, the media engine manager over it, the
// peripheral APM policy, the AI modules' metering and reports, the bitrate
// allocator and the latency accumulators.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_processing_module.h"
#include "audio/audio_state.h"
#include "audio/bitrate_allocator.h"
#include "audio/device/apm_warning_observer.h"
#include "audio/device/audio_device_event_manager.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/engine_codec_factories.h"
#include "audio/latency_accumulator.h"
#include "audio/media_peripheral_policy.h"
#include "audio/nodes/audio_filter_composite.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/audio_node_mixer.h"
#include "audio/options/audio_options_manager.h"
#include "base/log/log.h"
#include "base/log/log_service.h"
#include "device_side_doubles.h"
#include "fakes/scratch_dir.h"
#include "fakes/service_log_capture.h"
#include "rtc/media_engine_manager.h"
#include "service/service_seams.h"
#include "tracer/feature_usage_collector.h"
#include "webrtc/api/audio_codecs/audio_decoder.h"
#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/audio/audio_send_stream.h"
#include "webrtc/call/bitrate_allocator.h"
#include "webrtc/call/call.h"
#include "webrtc/call_rig.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace harness_media_engine {

using FullEngine = zorva::audio::AudioEngine;
using zorva::audio::AudioEngineLite;
using zorva::audio::MediaEngineConfig;
using zorva::audio::device_doubles::WarningRecorder;

// Members are built in order and destroyed in reverse, so the log capture lives entirely within
// virtual time.
class EngineFixture : public ::testing::Test {
 protected:
  call_rig::VirtualTime time_;
  zorva::testing::ServiceLogCapture log_;
};

// The log file of a log service started for the test, debug lines included
// (the service's line recorders leave debug lines out).
class DebugLogFile {
 public:
  DebugLogFile() : path_(dir_.path() + "/zorvapyxsdk.log") {
    // The reference is taken before the configuration, and the destructor gives it back; the two
    // have to stay paired because the service is shared by the process.
    EXPECT_EQ(0, zorva::base::acquireLogServiceRef());
    zorva::base::configureLogService(path_, 0x200000, 0x0F | zorva::base::kLogDebug, false, "", 0);
  }
  ~DebugLogFile() { zorva::base::releaseLogServiceRef(); }
  DebugLogFile(const DebugLogFile&) = delete;
  DebugLogFile& operator=(const DebugLogFile&) = delete;

  // Counts matching lines, not matches: a line holding `part` twice adds one. Queued lines must be
  // in the file before it is read, hence the drain, flush and drain ahead of the clock run.
  int count(const std::string& part) {
    zorva::base::withLogService([](zorva::base::LogService& s) { s.drainForTest(); });
    zorva::base::flushLogWriters();
    zorva::base::withLogService([](zorva::base::LogService& s) { s.drainForTest(); });
    // The flush itself runs on the writer pool's own queue.
    xpal_vclock_run_until_idle();
    std::ifstream in(path_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    // The file is not truncated by clear(), so earlier matches are subtracted: 3 matching lines in
    // the file with 2 of them in `cleared_` give 1.
    return n - base_count(part);
  }
  // Lines before this point no longer count.
  void clear() { cleared_ = lines(); }

 private:
  // Repeats the draining steps of count(), so the snapshot clear() takes also holds lines that
  // were still queued. A line missed here would wrongly count as new later.
  std::vector<std::string> lines() {
    zorva::base::withLogService([](zorva::base::LogService& s) { s.drainForTest(); });
    zorva::base::flushLogWriters();
    zorva::base::withLogService([](zorva::base::LogService& s) { s.drainForTest(); });
    xpal_vclock_run_until_idle();
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int base_count(const std::string& part) const {
    int n = 0;
    for (const std::string& line : cleared_) n += line.find(part) != std::string::npos;
    return n;
  }
  // Has to stay ahead of `path_`, whose initializer calls dir_.path(). It is also destroyed after
  // the destructor body has released the log service.
  zorva::testing::ScratchDir dir_;
  std::string path_;
  std::vector<std::string> cleared_;
};

// Like EngineFixture, but with the log read back from a file so that debug lines can be counted.
// The virtual time must come first, since reading the log runs the virtual clock.
class DebugFixture : public ::testing::Test {
 protected:
  call_rig::VirtualTime time_;
  DebugLogFile log_;
};

// ---- AudioEngine -------------------------------------------------------------

class AudioEngine : public EngineFixture {};

TEST_F(AudioEngine, DeviceOnFailsWithoutStateAndLogsTheLayer) {
  // The fixture hides the engine's own class name in this namespace, so the engine is reached
  // through the FullEngine alias.
  FullEngine engine;
  MediaEngineConfig config;
  config.enableAudioDevice = true;
  config.layer50.adm_audio_layer = 3;
  EXPECT_EQ(-3, engine.Init(config));
  EXPECT_EQ(nullptr, engine.GetAudioState());
  EXPECT_EQ(nullptr, engine.GetAudioDeviceModule());
  EXPECT_EQ(1, log_.count("[AuEng]: Audio layer get from audio options: 3"));
  EXPECT_EQ(1, log_.count("rtc_include_internal_audio_device is closed."));
  // The layers were stored before the device failed.
  ASSERT_NE(nullptr, engine.GetAudioOptionsManager());
  // value_or(0) turns a missing option into a plain mismatch with 3 instead of reading an empty
  // optional.
  EXPECT_EQ(3, engine.GetAudioOptionsManager()->getAudioOptions().adm_audio_layer.value_or(0));
}

// Checks a device-less Init part by part: which module slots are filled, that the state works on
// module 0, and that a second Init builds a new state.
TEST_F(AudioEngine, DeviceOffBuildsTheStateWithModulesAtZeroOneAndThree) {
  FullEngine engine;
  EXPECT_EQ(nullptr, engine.GetAudioMixer()) << "nothing before Init";
  EXPECT_FALSE(engine.GetRemoteMixedPlaybackFilter());
  MediaEngineConfig config;
  config.layer90.adm_audio_layer = 4;  // not stored without a device
  ASSERT_EQ(0, engine.Init(config));
  EXPECT_EQ(0, log_.count("Audio layer get from audio options")) << "the line belongs to a device";
  EXPECT_EQ(0, engine.audioLayer());
  ASSERT_NE(nullptr, engine.GetAudioState());
  for (int index : {0, 1, 3}) EXPECT_NE(nullptr, engine.processingModule(index)) << index;
  // Index 2 lies between filled slots and is empty, while -1 and 4 lie outside them; all three
  // have to answer null.
  for (int index : {-1, 2, 4}) EXPECT_EQ(nullptr, engine.processingModule(index)) << index;
  EXPECT_EQ(engine.processingModule(0).get(), engine.GetAudioState()->audioProcessing());
  // Each installed module has a dump hook of its own.
  std::set<const void*> hooks;
  for (int index : {0, 1, 3}) {
    auto* module = dynamic_cast<zorva::audio::NoopAudioProcessing*>(engine.processingModule(index).get());
    ASSERT_NE(nullptr, module) << index;
    EXPECT_NE(nullptr, module->dumpHook()) << index;
    hooks.insert(module->dumpHook());
  }
  // The set drops duplicates, so a size of 3 proves that no two modules share a hook.
  EXPECT_EQ(3u, hooks.size());
  EXPECT_NE(nullptr, engine.GetAudioDeviceModule());
  EXPECT_NE(nullptr, engine.GetUplinkProcessor());
  EXPECT_NE(nullptr, engine.GetAudioMixer());
  EXPECT_TRUE(engine.GetRemoteMixedPlaybackFilter());
  EXPECT_NE(nullptr, engine.GetAudioDecoderFactory());
  EXPECT_NE(nullptr, engine.GetAudioEncoderFactory());

  // Init again replaces every part.
  const auto firstState = engine.GetAudioState();
  ASSERT_EQ(0, engine.Init(config));
  // `firstState` still owns the first state, so the new one cannot reuse its address and the
  // comparison is meaningful.
  EXPECT_NE(firstState, engine.GetAudioState());
  EXPECT_EQ(0, engine.PrepareUnInit());
  // One line after two Inits and one PrepareUnInit: the second Init did not go through
  // PrepareUnInit by itself.
  EXPECT_EQ(1, log_.count("PrepareUnInit enter..."));
  EXPECT_EQ(1, log_.count("PrepareUnInit exit..."));
}

// The processing module's warnings reach the engine's own device, modules
// and options; a new Init and the engine's end detach the observer.
TEST_F(AudioEngine, ProcessingWarningsReachTheEnginesDeviceModulesAndOptions) {
  auto engine = std::make_unique<FullEngine>();
  ASSERT_EQ(0, engine->Init(MediaEngineConfig{}));
  // This cast is unchecked and relies on the engine installing a NoopAudioProcessing at index 0;
  // the null check below covers only an empty slot.
  auto module = std::static_pointer_cast<zorva::audio::NoopAudioProcessing>(engine->processingModule(0));
  ASSERT_NE(nullptr, module);
  auto wrapper = std::dynamic_pointer_cast<zorva::audio::AudioDeviceModuleWrapper>(engine->GetAudioDeviceModule());
  ASSERT_NE(nullptr, wrapper);
  ASSERT_NE(nullptr, wrapper->eventManager());
  auto recorder = std::make_shared<WarningRecorder>();
  wrapper->eventManager()->registerEventHandler(recorder);

  // Held weakly, so that the test does not keep the observer alive; expired() can then prove that
  // the engine let go of it.
  std::weak_ptr<zorva::audio::ApmWarningObserver> observer = module->warningObserver();
  ASSERT_FALSE(observer.expired()) << "the engine hands its observer to module 0";
  observer.lock()->onWarning(1071);
  // The clock runs until idle before the effects are read, so work the warning posted to a queue
  // has been done by then.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, module->captureResetsForTest());
  EXPECT_EQ(std::vector<int>{1071}, recorder->warnings);

  observer.lock()->onWarning(0);
  xpal_vclock_run_until_idle();
  // Warning 0 goes to the options. It does not reach the recorder, as the later list of exactly
  // 1071 and 1080 shows.
  EXPECT_EQ(std::optional<bool>(true), engine->GetAudioOptionsManager()->getAudioOptions().apm_aec_saturated);

  // Init again: the new state's module gets a new observer, the old one is
  // detached and gone.
  ASSERT_EQ(0, engine->Init(MediaEngineConfig{}));
  // `module` still refers to the first state's module here, so this shows the old module being
  // cleared rather than the new one being empty.
  EXPECT_EQ(nullptr, module->warningObserver());
  EXPECT_TRUE(observer.expired());
  module = std::static_pointer_cast<zorva::audio::NoopAudioProcessing>(engine->processingModule(0));
  observer = module->warningObserver();
  wrapper = std::dynamic_pointer_cast<zorva::audio::AudioDeviceModuleWrapper>(engine->GetAudioDeviceModule());
  // The new Init made a new device wrapper with its own event manager, so the recorder has to be
  // registered again to hear from it.
  wrapper->eventManager()->registerEventHandler(recorder);

  observer.lock()->onWarning(1080);
  xpal_vclock_run_until_idle();
  EXPECT_EQ((std::vector<int>{1071, 1080}), recorder->warnings) << "the new observer reaches the new device";

  // The engine going detaches its observer, which is then gone.
  engine.reset();
  xpal_vclock_run_until_idle();
  // The test's own reference keeps the module alive past the engine, so a module that outlives its
  // engine must be left without an observer.
  EXPECT_EQ(nullptr, module->warningObserver());
  EXPECT_TRUE(observer.expired());
}

// The lite engine returns 0 with the device switched on, where the full engine returns -3. Parts
// it does not have are reported as null or empty, while device module, uplink processor and mixer
// exist.
TEST_F(AudioEngine, LiteEngineHasNoStateDecoderOrDownlinkFilter) {
  AudioEngineLite engine;
  MediaEngineConfig config;
  config.enableAudioDevice = true;  // ignored
  ASSERT_EQ(0, engine.Init(config));
  EXPECT_EQ(nullptr, engine.GetAudioState());
  EXPECT_EQ(nullptr, engine.GetAudioDecoderFactory());
  EXPECT_FALSE(engine.GetRemoteMixedPlaybackFilter());
  EXPECT_EQ(nullptr, engine.GetAudioOptionsManager());
  EXPECT_EQ(0, engine.PrepareUnInit());
  EXPECT_NE(nullptr, engine.GetAudioDeviceModule());
  EXPECT_NE(nullptr, engine.GetUplinkProcessor());
  EXPECT_NE(nullptr, engine.GetAudioMixer());
}

// Asks each format four ways, so that a factory cannot announce a format it then fails to make, or
// make one it denies.
TEST_F(AudioEngine, CodecFactoriesMakeG711L16AndOpus) {
  zorva::audio::EngineAudioEncoderFactory encoders;
  zorva::audio::EngineAudioDecoderFactory decoders;
  struct Case {
    webrtc::SdpAudioFormat format;
    bool supported;
  };
  // Names match in any letter case, as "pcma" shows. G.711 needs 8000 Hz and passes with one or
  // two channels but not three; OPUSFB passes at 48000 Hz and fails at 44100.
  const Case cases[] = {{{"PCMU", 8000, 1}, true},  {{"pcma", 8000, 2}, true}, {{"L16", 16000, 1}, true},
                        {{"PCMU", 16000, 1}, false}, {{"PCMA", 8000, 3}, false}, {{"opus", 48000, 2}, true},
                        {{"OPUS", 16000, 1}, true},  {{"OPUSSWB", 32000, 1}, true}, {{"OPUSFB", 48000, 2}, true},
                        {{"OPUSFB", 44100, 1}, false}, {{"VIXO", 32000, 1}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.name + "/" + std::to_string(c.format.clockrate_hz));
    EXPECT_EQ(c.supported, decoders.IsSupportedDecoder(c.format));
    EXPECT_EQ(c.supported, encoders.QueryAudioEncoder(c.format).has_value());
    EXPECT_EQ(c.supported, encoders.MakeAudioEncoder(0, c.format, std::nullopt) != nullptr);
    EXPECT_EQ(c.supported, decoders.MakeAudioDecoder(c.format, std::nullopt) != nullptr);
  }
  // PCMU, PCMA, L16, then the Opus formats of payload types 120, 121 and
  // 122 (mono and stereo).
  EXPECT_EQ(7u, encoders.GetSupportedEncoders().size());
}

// A scenario's packet length reaches the engine's encoders as "ptime"; G.711
// kept 20 ms whatever it said, so a 10 ms scenario still sent 20 ms packets.
TEST_F(AudioEngine, G711EncodersTakeTheirPacketLengthFromPtime) {
  zorva::audio::EngineAudioEncoderFactory encoders;
  struct Case {
    const char* ptime;  // null: no parameter
    size_t frames;      // 10 ms frames a packet holds
  };
  // The length is rounded down to whole 10 ms frames and stops at 6: "15" gives 1 and "90" gives
  // 6. A missing, zero or unreadable value falls back to 2 frames.
  const Case cases[] = {{nullptr, 2}, {"10", 1}, {"20", 2}, {"40", 4}, {"60", 6},
                        {"90", 6},    {"15", 1}, {"0", 2},  {"ten", 2}};
  for (const char* name : {"PCMU", "PCMA"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " ptime " + (c.ptime != nullptr ? c.ptime : "none"));
      webrtc::SdpAudioFormat format(name, 8000, 1);
      // The parameter is left out altogether for the null row, which is a different input from an
      // empty text.
      if (c.ptime != nullptr) format.parameters["ptime"] = c.ptime;
      auto encoder = encoders.MakeAudioEncoder(0, format, std::nullopt);
      ASSERT_NE(nullptr, encoder);
      EXPECT_EQ(c.frames, encoder->Num10MsFramesInNextPacket());
      // One packet comes out after exactly that many 10 ms blocks.
      std::vector<int16_t> block(80, 1000);
      rtc::Buffer out;
      size_t blocks = 0;
      webrtc::AudioEncoder::EncodedInfo info;
      // An encoder that puts out nothing would loop forever without the limit of 10 blocks; the
      // longest packet expected here takes 6.
      while (info.encoded_bytes == 0 && blocks < 10) {
        // The timestamp counts samples, and 10 ms at 8000 Hz are 80 of them, so block 3 starts at
        // 240.
        info = encoder->Encode(static_cast<uint32_t>(blocks * 80), block, &out);
        ++blocks;
      }
      EXPECT_EQ(c.frames, blocks);
      // G.711 makes one byte of each sample, so a packet of 4 frames holds 4 x 80 = 320 bytes.
      EXPECT_EQ(c.frames * 80, info.encoded_bytes);
    }
  }
}

// ---- MediaEngineManager ------------------------------------------------------

// Counts what the manager registers with the metering collector.
class RecordingMetering final : public zorva::rtc::MeteringModules {
 public:
  bool registerModule(int32_t id, zorva::rtc::IMeteringModule* module) override {
    // Incremented even when the pair is already known. The count therefore reveals a replacement
    // that leaves the size of `registered` the same.
    ++registrations;
    return registered.insert({id, module}).second;
  }
  // The pair has to match in both id and module, so unregistering with the wrong module leaves the
  // entry in place.
  void unregisterModule(int32_t id, zorva::rtc::IMeteringModule* module) override { registered.erase({id, module}); }
  std::set<std::pair<int32_t, zorva::rtc::IMeteringModule*>> registered;
  int registrations = 0;
};

// The fixture shares its name with the class under test, which is why the class is spelled with
// its full namespace throughout.
class MediaEngineManager : public EngineFixture {
 protected:
  MediaEngineManager() {
    zorva::rtc::MediaEngineManager::Services services;
    // The lambda captures the fixture, so the manager must not outlive `metering_`; the destructor
    // therefore resets it first.
    services.metering = [this] { return &metering_; };
    manager_ = std::make_unique<zorva::rtc::MediaEngineManager>(services);
  }
  ~MediaEngineManager() override {
    manager_.reset();
    // The clock hook belongs to the process, not to the manager, so it is cleared here to keep one
    // test from leaking it into the next.
    zorva::service::setEngineRealTimeClock({});
  }
  static zorva::rtc::MediaEngineInitRecord record(bool device, bool processing, uint32_t selector = 0) {
    zorva::rtc::MediaEngineInitRecord r;
    r.engineSelector = selector;
    r.config.enableAudioDevice = device;
    r.config.enableAudioProcessing = processing;
    return r;
  }
  RecordingMetering metering_;
  std::unique_ptr<zorva::rtc::MediaEngineManager> manager_;
};

// Covers how the device flag, the processing flag and the selector together pick the engine,
// including the failing combination.
TEST_F(MediaEngineManager, ChoosesTheEngineFromSelectorAndSwitches) {
  struct Case {
    bool device;
    bool processing;
    uint32_t selector;
    int result;
    bool full;  // AudioEngine with a playback state
    int mode;
  };
  // With processing on and selector 0 the full engine is chosen. Processing off, or selector 2,
  // gives a lite engine with mode 1 or 2.
  const Case cases[] = {
      {false, true, 0, 0, true, 0},
      {true, false, 0, 0, false, 1},  // the device is forced off: no -3
      {false, true, 2, 0, false, 2},
      {true, true, 0, -3, false, 1},  // no internal device: the constructor's lite engine stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.device << c.processing << c.selector);
    // A fresh manager for each row, made without services, so no engine of an earlier row remains
    // and metering is shown to be optional.
    manager_ = std::make_unique<zorva::rtc::MediaEngineManager>();
    EXPECT_EQ(c.result, manager_->initialize(record(c.device, c.processing, c.selector)));
    EXPECT_EQ(c.result == 0, manager_->initialized());
    // The type of the engine and the presence of a state are checked separately, yet both must
    // agree with `full`.
    EXPECT_EQ(c.full, dynamic_cast<FullEngine*>(manager_->engine()) != nullptr);
    EXPECT_EQ(c.full, manager_->audioState() != nullptr);
    // The mode is compared only after a successful start; the failing row gives no result to hold
    // it against.
    if (c.result == 0) {
      EXPECT_EQ(c.mode, manager_->modeValue());
    }
    // Holds for the rows that asked for a device too: the stored configuration does not keep the
    // request.
    EXPECT_FALSE(manager_->config().enableAudioDevice);
  }
}

TEST_F(MediaEngineManager, SecondInitializePreparesTheFirstEngineAndClockFollows) {
  // The hook must be empty at the start, otherwise a clock left by another test would make the
  // next check pass for nothing.
  EXPECT_FALSE(zorva::service::engineRealTimeClock());
  ASSERT_EQ(0, manager_->initialize(record(false, true)));
  ASSERT_TRUE(zorva::service::engineRealTimeClock());
  // The first call fetches the function and the second runs it. Virtual time stands still between
  // the two reads, so exact equality is expected.
  EXPECT_EQ(static_cast<int64_t>(xpal_tick_now()), zorva::service::engineRealTimeClock()());
  EXPECT_EQ(2u, metering_.registered.size()) << "ids 1 and 3";
  EXPECT_EQ(0, log_.count("PrepareUnInit enter..."));
  ASSERT_EQ(0, manager_->initialize(record(false, true)));
  EXPECT_EQ(1, log_.count("PrepareUnInit enter..."));
  // A new engine registers faces of its own; its address says nothing, as
  // an allocator may hand it the first engine's memory.
  EXPECT_EQ(4, metering_.registrations);
  EXPECT_EQ(2u, metering_.registered.size()) << "the old face went, the new one came";

  // Called twice on purpose: the count of 2 below comes from the second initialize and the first
  // uninitialize, so the repeated call added none.
  manager_->uninitialize();
  manager_->uninitialize();
  EXPECT_EQ(2, log_.count("PrepareUnInit enter...")) << "once per running engine";
  EXPECT_TRUE(metering_.registered.empty());
  EXPECT_FALSE(zorva::service::engineRealTimeClock());
  EXPECT_EQ(nullptr, manager_->audioState());
}

TEST_F(MediaEngineManager, AudioStatePerConnection) {
  ASSERT_EQ(0, manager_->initialize(record(false, true)));
  // Device on with processing off is the refused combination: it yields null and the log line, not
  // a reduced state.
  EXPECT_EQ(nullptr, manager_->createAudioState(true, false));
  EXPECT_EQ(1, log_.count("[MEM]: invalid config enableAudioDevice 1, enableAudioProcessor 0"));
  // With both flags on, the connection shares the engine's state; with both off, as below, it gets
  // a state of its own that still has a processing module.
  EXPECT_EQ(manager_->engine()->GetAudioState(), manager_->createAudioState(true, true));
  std::shared_ptr<zorva::audio::AudioState> own = manager_->createAudioState(false, false);
  ASSERT_NE(nullptr, own);
  EXPECT_NE(manager_->engine()->GetAudioState(), own);
  EXPECT_NE(nullptr, own->audioProcessing());

  // The options manager follows the state passed in: the engine's state leads to the engine's
  // manager, and a separate state to a different one.
  EXPECT_EQ(manager_->engine()->GetAudioOptionsManager(),
            manager_->getAudioOptionsManager(manager_->engine()->GetAudioState()));
  auto other = manager_->getAudioOptionsManager(own);
  ASSERT_NE(nullptr, other);
  EXPECT_NE(manager_->engine()->GetAudioOptionsManager(), other);
}

// The holder is created on first request and kept. Code that asked for it before the start
// therefore sees the policy once a start record has filled it in.
TEST_F(MediaEngineManager, PeripheralConfigIsMadeOnceAndLoggedOnce) {
  auto holder = manager_->GetMediaPeripheralConfig();
  ASSERT_NE(nullptr, holder);
  EXPECT_EQ(holder, manager_->GetMediaPeripheralConfig());
  // One line after two requests: the second request found the existing holder.
  EXPECT_EQ(1, log_.count("GetMediaPeripheralConfig: not inited"));
  // A start record's text is then fed to the held policy.
  zorva::service::MediaEngineStartRecord start;
  start.audio.enableAudioDevice = false;
  start.peripheralPolicy = R"({"value":[{"VID":"aa","PID":"bb"}]})";
  ASSERT_EQ(0, manager_->start(start));
  EXPECT_EQ(holder, manager_->GetMediaPeripheralConfig());
  ASSERT_NE(nullptr, holder->policy);
  // Entries are keyed by VID and PID joined with an underscore, so "aa" and "bb" are found as
  // "aa_bb".
  EXPECT_EQ(1u, holder->policy->entries().count("aa_bb"));
}

TEST_F(MediaEngineManager, StartRecordValuesBecomeLayerNinety) {
  zorva::service::MediaEngineStartRecord start;
  start.audio.enableAudioDevice = false;
  // Names have to match in full, so "adm_audio_layer_x" is unknown despite its known beginning.
  // Numbers become booleans for switches, and neteq_dump_path stays unset when given a number.
  start.audio.values = {{"apm_enable_aec", 1},        {"adm_audio_layer", 4},
                        {"no_such_option", 7},        {"apm_enable_ns", 0},
                        {"adm_audio_layer_x", 1},     {"neteq_dump_path", 3}};
  const MediaEngineConfig config = zorva::rtc::MediaEngineManager::engineConfigOf(start);
  EXPECT_EQ(std::optional<bool>(true), config.layer90.apm_enable_aec);
  EXPECT_EQ(std::optional<bool>(false), config.layer90.apm_enable_ns);
  EXPECT_EQ(std::optional<int32_t>(4), config.layer90.adm_audio_layer);
  EXPECT_FALSE(config.layer90.neteq_dump_path.has_value());
  EXPECT_EQ(1, log_.count("unknown audio option no_such_option"));
  EXPECT_EQ(1, log_.count("unknown audio option adm_audio_layer_x"));
  EXPECT_FALSE(config.enableAudioDevice);

  // 2 to the power of 40 does not fit 32 bits, and cutting it down would give 0, a believable
  // layer. The option has to stay unset instead. The 64-bit literal is needed because shifting a
  // plain int that far is undefined.
  start.audio.values = {{"adm_audio_layer", int64_t{1} << 40}};
  EXPECT_FALSE(zorva::rtc::MediaEngineManager::engineConfigOf(start).layer90.adm_audio_layer.has_value());
  EXPECT_EQ(1, log_.count("out of range"));
}

TEST_F(MediaEngineManager, CongestionControlSenderVersionsAndClampedBitrates) {
  call_rig::LogLines engineLog;
  zorva::rtc::CcSenderConfig none;
  // With neither audio processing nor video there is nothing to control, so no sender is made and
  // no version line is written.
  none.audioProcessing = false;
  none.videoEnabled = false;
  EXPECT_EQ(nullptr, manager_->createCongestionControlSender(none));
  EXPECT_EQ(0u, engineLog.Count("create zorva cc"));

  struct Case {
    int32_t type;
    int32_t version;
    int32_t floor;
    int32_t start;
    int32_t ceiling;
    const char* line;
  };
  // Types 0 and 1 each log their version, and type 1 does so with version number 5 as well. Type 3
  // logs none, which the null line stands for.
  const Case cases[] = {
      {0, 0, 30000, 300000, 2000000, "create zorva cc 1.0!"},
      {1, 5, 30000, 300000, 2000000, "create zorva cc 2.0!"},
      {3, 0, 30000, 300000, 2000000, nullptr},
      // Floors above the ceiling, negative and extreme values reach the
      // voice engine ordered.
      {3, 0, 5000000, 300000, 2000000, nullptr},
      {3, 0, -5, -7, 0, nullptr},
      {3, 0, INT_MAX, INT_MAX, INT_MAX, nullptr},
      {3, 0, 0, INT_MAX, 64000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.floor << " " << c.start << " " << c.ceiling);
    // Cleared for every row; the counts below are exact and would otherwise include the rows
    // before.
    engineLog.Clear();
    zorva::rtc::CcSenderConfig config;
    config.audioProcessing = true;
    config.ccType = c.type;
    config.newCongestionControl = c.version;
    config.minBitrate = c.floor;
    config.startBitrate = c.start;
    config.maxBitrate = c.ceiling;
    std::shared_ptr<zorva::rtc::ICongestionControlSender> sender = manager_->createCongestionControlSender(config);
    ASSERT_NE(nullptr, sender);
    // The common beginning is counted as well as the whole line, so a second line with another
    // version would be noticed.
    EXPECT_EQ(c.line ? 1u : 0u, engineLog.Count("create zorva cc"));
    if (c.line) {
      EXPECT_EQ(1u, engineLog.Count(c.line));
    }
    sender->setNetworkState(1, 0);
    // Lets the sender work with the row's bitrates for 200 ms of virtual time, so the odd limits
    // are put to use and not merely accepted.
    xpal_vclock_advance(200);
  }
}

// ---- PeripheralApmPolicy -------------------------------------------------------

class PeripheralApmPolicy : public EngineFixture {};

using zorva::audio::MediaPeripheralPolicy;
using zorva::audio::MediaPeripheralPolicyHolder;

// Feeds whole texts to the loader and compares the resulting table. Unreadable texts are not
// errors: load still returns 0 and the policy stays enabled with no entries.
TEST_F(PeripheralApmPolicy, ParsesTexts) {
  struct Case {
    const char* text;
    bool enabled;
    std::vector<std::pair<std::string, MediaPeripheralPolicy::Entry>> entries;
  };
  // An entry starts with How, followed by the three switches, which default to 1; "AEC":0 alone
  // gives {0, 0, 1, 1}. A VID that is 0, missing or empty drops the device, while a missing PID
  // becomes 0, as in "v_0". When a key repeats, the later device wins.
  const Case cases[] = {
      {R"({"enable":1,"value":[{"VID":1234,"PID":"abcd","APMPolicy":{"AEC":0}}]})",
       true,
       {{"1234_abcd", {0, 0, 1, 1}}}},
      {R"({"value":[{"VID":0,"PID":"x"},{"PID":"y"},{"VID":"","PID":"z"}]})", true, {}},
      {R"({"value":[{"VID":"v","How":1,"APMPolicy":{"AEC":0,"AGC":0,"ANS":0}}]})", true, {{"v_0", {1, 0, 0, 0}}}},
      {R"({"value":[{"VID":"v","PID":7,"How":2},{"VID":"v","PID":7,"How":3}]})", true, {{"v_7", {3, 1, 1, 1}}}},
      {R"({"enable":0})", false, {}},
      {R"({"enable":"1"})", true, {}},
      {"not json", true, {}},
      {"[1,2]", true, {}},
      {"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MediaPeripheralPolicyHolder holder;
    ASSERT_EQ(0, MediaPeripheralPolicy::load(&holder, c.text, false));
    ASSERT_NE(nullptr, holder.policy);
    EXPECT_EQ(c.enabled, holder.policy->enabled());
    EXPECT_EQ(1u, holder.policy->texts().size()) << "every text is kept";
    // Copied into a vector of pairs so that one comparison covers keys, values and the number of
    // entries.
    std::vector<std::pair<std::string, MediaPeripheralPolicy::Entry>> got(holder.policy->entries().begin(),
                                                                           holder.policy->entries().end());
    EXPECT_EQ(c.entries, got);
  }
  MediaPeripheralPolicyHolder skipped;
  // With the last argument true the text is neither parsed nor kept, yet a policy object is still
  // created for the holder.
  EXPECT_EQ(0, MediaPeripheralPolicy::load(&skipped, R"({"value":[{"VID":"a"}]})", true));
  ASSERT_NE(nullptr, skipped.policy);
  EXPECT_TRUE(skipped.policy->entries().empty());
  EXPECT_TRUE(skipped.policy->texts().empty());
  EXPECT_EQ(-1, MediaPeripheralPolicy::load(nullptr, "{}", false));
}

// A table of ten thousand devices loads whole. (Kept here rather than as a
// fuzz seed: a 300 KB seed made the fuzzer mutate 300 KB texts, at under 200
// inputs a second.)
TEST_F(PeripheralApmPolicy, TenThousandDevicesLoadWhole) {
  std::string text = R"({"value": [)";
  for (int i = 0; i < 10000; ++i) {
    // The separator goes before every device but the first, as a trailing comma would make the
    // text invalid.
    if (i > 0) text += ", ";
    text += R"({"VID": "v)" + std::to_string(i) + R"(", "PID": )" + std::to_string(i) + "}";
  }
  text += "]}";
  MediaPeripheralPolicyHolder holder;
  ASSERT_EQ(0, MediaPeripheralPolicy::load(&holder, text, false));
  ASSERT_NE(nullptr, holder.policy);
  // PID equals the running number, so the 10000 keys are all different and none can hide a lost
  // device by overwriting another.
  EXPECT_EQ(10000u, holder.policy->entries().size());
  EXPECT_EQ(1u, holder.policy->entries().count("v9999_9999"));
  EXPECT_EQ(1u, holder.policy->entries().count("v0_0"));
}

// Walks one policy object through applying, applying again, restoring, the How 1 condition and
// disabling. The steps build on each other, so the order and the running log counts matter.
TEST_F(PeripheralApmPolicy, AppliesAndRestores) {
  FullEngine engine;
  ASSERT_EQ(0, engine.Init(MediaEngineConfig{}));
  auto options = engine.GetAudioOptionsManager();
  zorva::audio::AudioOptions before;
  before.apm_enable_aec = true;
  before.apm_enable_agc = true;
  before.apm_enable_ns = false;
  // The starting point that has to come back later: echo cancellation and gain control on, noise
  // suppression off, stored in layer 90.
  ASSERT_TRUE(options->setAudioOptions(before, 90));

  MediaPeripheralPolicyHolder holder;
  MediaPeripheralPolicy::load(&holder,
                              R"({"value":[{"VID":"h","PID":"1","APMPolicy":{"AEC":0,"AGC":0,"ANS":1}},
                                           {"VID":"p","PID":"2","How":1,"APMPolicy":{"AEC":0}}]})",
                              false);
  MediaPeripheralPolicy& policy = *holder.policy;
  const zorva::audio::DeviceVendorInfo headset{"h", "1"}, paired{"p", "2"}, other{"x", "9"};
  auto current = [&] { return options->getAudioOptions(); };

  EXPECT_EQ(-1, policy.reset(nullptr, headset, headset));
  // The first device matches "h_1", whose How is 0, so the different playout device does not stand
  // in the way.
  EXPECT_EQ(0, policy.reset(&engine, headset, other));
  EXPECT_TRUE(policy.applied());
  EXPECT_EQ(std::optional<bool>(false), current().apm_enable_aec);
  EXPECT_EQ(std::optional<bool>(true), current().apm_enable_ns);
  EXPECT_EQ(1, log_.count("[USB] search-Key = h_1, result = success"));
  // A second apply keeps the values saved before the first.
  EXPECT_EQ(0, policy.reset(&engine, headset, other));
  // The second line repeats aec=1, agc=1, ans=0. Had the second apply saved anew, it would show
  // the policy's own 0, 0, 1, and a later restore would bring those back.
  EXPECT_EQ(2, log_.count("[USB] Saved Old plolicy: aec=1, agc=1, ans=0"));

  // Someone changes gain control meanwhile: only the others go back.
  zorva::audio::AudioOptions changed = current();
  changed.apm_enable_agc = true;
  ASSERT_TRUE(options->setAudioOptions(changed, 90));
  // A device without an entry withdraws the applied policy. Echo cancellation and noise
  // suppression still hold the policy's values and return to on and off.
  EXPECT_EQ(0, policy.reset(&engine, other, other));
  EXPECT_FALSE(policy.applied());
  EXPECT_EQ(std::optional<bool>(true), current().apm_enable_aec);
  EXPECT_EQ(std::optional<bool>(true), current().apm_enable_agc);
  EXPECT_EQ(std::optional<bool>(false), current().apm_enable_ns);
  EXPECT_EQ(1, log_.count("[USB] search-Key = x_9, result = failed"));
  EXPECT_EQ(0, policy.reset(&engine, other, other)) << "withdrawing twice does nothing";
  // Still one line, so the second withdrawal did not run the restore again.
  EXPECT_EQ(1, log_.count("[USB] Reset apm plolicy"));

  // How 1: only with the same device on playout.
  EXPECT_EQ(0, policy.reset(&engine, paired, other));
  EXPECT_FALSE(policy.applied());
  EXPECT_EQ(0, policy.reset(&engine, paired, paired));
  EXPECT_TRUE(policy.applied());

  // Loading into the same holder feeds the existing policy, so the `policy` reference stays valid
  // and the texts grow to 2. Once disabled, reset answers -1 even for a device that has an entry.
  MediaPeripheralPolicy::load(&holder, R"({"enable":0})", false);
  EXPECT_EQ(-1, policy.reset(&engine, headset, headset));
  EXPECT_EQ(2u, policy.texts().size());

  AudioEngineLite lite;
  ASSERT_EQ(0, lite.Init(MediaEngineConfig{}));
  MediaPeripheralPolicyHolder fresh;
  MediaPeripheralPolicy::load(&fresh, "{}", false);
  // The lite engine hands out no options manager, and reset has to accept that and return 0
  // without changing anything.
  EXPECT_EQ(0, fresh.policy->reset(&lite, headset, headset)) << "no options manager: nothing to do";
}

// ---- MeteringReports -------------------------------------------------------------

class MeteringReports : public DebugFixture {};

using zorva::audio::ApmMeteringFields;

TEST_F(MeteringReports, Activation) {
  struct Case {
    int32_t id;
    std::optional<int32_t> mode;
    std::optional<bool> nlp;
    bool activated;
    int32_t count;
    const char* line;
  };
  // For id 1, modes 11 and 12 count as active, 10 and -1 as inactive, and others as not set, with
  // a missing mode printed as -2. For id 3, a missing flag reads the same as false.
  const Case cases[] = {
      {1, 12, {}, true, 1, "ains is activated, mode = 12"},
      {1, 11, {}, true, 1, "ains is activated, mode = 11"},
      {1, 10, {}, false, 0, "ains is not activated, mode = 10"},
      {1, -1, {}, false, 0, "ains is not activated, mode = -1"},
      {1, 5, {}, false, 0, "apm ains mode is not set, mode = 5"},
      {1, {}, {}, false, 0, "apm ains mode is not set, mode = -2"},
      {3, {}, true, true, 1, "aiaec is activated"},
      {3, {}, false, false, 0, "aiaec is not activated"},
      {3, {}, {}, false, 0, "aiaec is not activated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_.clear();
    ApmMeteringFields fields;
    fields.nsMode = c.mode;
    fields.aiNlpEnable = c.nlp;
    // Starts as the opposite of the expected answer, so a call that leaves it untouched fails the
    // row.
    bool activated = !c.activated;
    int32_t count = 0;
    FullEngine::activateMetering(&fields, c.id, activated, count);
    EXPECT_EQ(c.activated, activated);
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(1, log_.count(std::string("onActivateMeteringModule: ") + c.line));
  }
  bool activated = true;
  int32_t count = 7;
  ApmMeteringFields fields;
  fields.nsMode = 12;
  // Id 2 is neither of the two handled ids, so both outputs must keep the values they came in
  // with.
  FullEngine::activateMetering(&fields, 2, activated, count);
  EXPECT_TRUE(activated) << "another id changes nothing";
  EXPECT_EQ(7, count);
  log_.clear();
  // Null fields differ from an unknown id: here the flag is actively set to false, and the reason
  // is logged.
  FullEngine::activateMetering(nullptr, 1, activated, count);
  EXPECT_FALSE(activated);
  EXPECT_EQ(1, log_.count("onActivateMeteringModule: invalid audio processing"));

  // The engine reads its own processing module: no AI suppressor installed.
  FullEngine engine;
  ASSERT_EQ(0, engine.Init(MediaEngineConfig{}));
  activated = true;
  engine.onActivateMeteringModule(1, activated, count);
  EXPECT_FALSE(activated);
  FullEngine bare;
  activated = true;
  log_.clear();
  // An engine without Init has no processing module, so it ends in the same branch as the null
  // fields above.
  bare.onActivateMeteringModule(3, activated, count);
  EXPECT_FALSE(activated);
  EXPECT_EQ(1, log_.count("invalid audio processing"));
}

TEST_F(MeteringReports, ModuleRecords) {
  ApmMeteringFields fields;
  fields.nsRoute = 3;
  fields.aiNlpEnable = false;
  fields.howlingState = 2;
  struct Case {
    int32_t type;
    const char* name;
    bool activated;
    const char* parameters;
  };
  // Unset fields are printed as the word empty, and false as 0. Type 2 is not activated although a
  // route is set, because its mode is missing.
  const Case cases[] = {
      {2, "ains", false, R"("ns_mode":empty, "ns_route":3)"},
      {3, "aiaec", false, R"("aec_ainlp_enable":0, "aec_configuration":empty)"},
      {4, "howlingSuppression", true, R"("howling_state":2)"},
  };
  for (const Case& c : cases) {
    const zorva::audio::AudioModuleReport r = FullEngine::moduleReportOf(&fields, c.type, 1234);
    EXPECT_EQ(c.name, r.name);
    EXPECT_EQ(c.type, r.type);
    EXPECT_EQ(1234, r.time);
    EXPECT_EQ(c.activated, r.activated);
    EXPECT_EQ(c.parameters, r.parameters);
  }
  fields.nsMode = 11;
  // The mode decides: 11 activates type 2 with the other fields unchanged.
  EXPECT_TRUE(FullEngine::moduleReportOf(&fields, 2, 0).activated);
  const zorva::audio::AudioModuleReport empty = FullEngine::moduleReportOf(nullptr, 2, 99);
  // Without fields the record keeps its defaults; not even the time of 99 that was passed in is
  // taken over.
  EXPECT_EQ(0, empty.time);
  EXPECT_TRUE(empty.name.empty());

  // The feature collector's view of a running engine.
  FullEngine engine;
  ASSERT_EQ(0, engine.Init(MediaEngineConfig{}));
  const zorva::tracer::ExtensionStateInfo info = engine.sampleFeatureUsage(2);
  EXPECT_EQ(2, info.featureId);
  EXPECT_EQ("ains", info.name);
  // An unsupported id yields an empty record with id 0 instead of echoing the 7.
  EXPECT_EQ(0, engine.sampleFeatureUsage(7).featureId);
}

// ---- AudioBitrateAllocation -------------------------------------------------------

class AudioBitrateAllocation : public DebugFixture {};

using zorva::audio::BitrateAllocationConfig;
using zorva::audio::BitrateAllocator;
using zorva::audio::BitrateConstraints;

TEST_F(AudioBitrateAllocation, Priority) {
  BitrateAllocationConfig config;
  config.use_priority = true;
  config.audio_share = 0.25;
  BitrateAllocator allocator(config);
  // 250 < 1000 < 2100: kind 1 gets trunc(0.25 / 1.25 x 1000) = 200 capped at
  // 100, kind 2 the rest.
  auto r = allocator.Allocate(1000, {{1, {50, 100}}, {2, {200, 2000}}}, false);
  EXPECT_EQ(100u, r[1]);
  EXPECT_EQ(900u, r[2]);
  // The minima add up to 250, more than the 100 available, and are handed out all the same, so the
  // sum can exceed the total.
  r = allocator.Allocate(100, {{1, {50, 100}}, {2, {200, 2000}}}, false);
  EXPECT_EQ(50u, r[1]) << "below the minima every kind gets its minimum";
  EXPECT_EQ(200u, r[2]);
  // The maxima of kinds 1 and 2 add up to 2100, below 5000, so both are capped and the remainder
  // stays unassigned.
  r = allocator.Allocate(5000, {{1, {50, 100}}, {2, {200, 2000}}, {9, {1, 2}}}, false);
  EXPECT_EQ(100u, r[1]);
  EXPECT_EQ(2000u, r[2]);
  EXPECT_EQ(2u, r[9]) << "other kinds pass through";
  // Spread evenly, smaller spreads first.
  r = allocator.Allocate(1000, {{2, {100, 1000}}, {3, {100, 300}}}, false);
  EXPECT_EQ(300u, r[3]);
  EXPECT_EQ(700u, r[2]);
}

TEST_F(AudioBitrateAllocation, SimpleAndRatio) {
  BitrateAllocationConfig config;
  config.audio_takes_total = true;
  BitrateAllocator simple(config);
  auto r = simple.Allocate(800, {{1, {10, 100}}, {2, {100, 500}}}, false);
  // With audio_takes_total, kind 1 gets the whole 800 despite its maximum of 100. Kind 2 is
  // independently limited to its 500, so the simple rules do not share out one budget.
  EXPECT_EQ(800u, r[1]);
  EXPECT_EQ(500u, r[2]);

  BitrateAllocationConfig capped;
  capped.audio_share = 0.1;
  BitrateAllocator cap(capped);
  r = cap.Allocate(800, {{2, {100, 1000}}}, false);  // 800 < 900: cap 80
  EXPECT_EQ(80u, cap.simpleAudioCapForTest());
  // This call has no kind 2, so the allocator uses the cap of 80 it remembered. Results therefore
  // depend on the order of calls on one allocator.
  r = cap.Allocate(800, {{1, {10, 100}}}, false);
  EXPECT_EQ(80u, r[1]) << "the cap of an earlier call";
  // 950 is no longer below 900, so the cap goes back to 0, which means none.
  r = cap.Allocate(950, {{2, {100, 1000}}, {3, {1, 7}}}, false);
  EXPECT_EQ(0u, cap.simpleAudioCapForTest());
  EXPECT_EQ(7u, r[3]);

  BitrateAllocationConfig ratio;
  ratio.use_priority = true;
  ratio.keep_ratio = true;
  ratio.min_ratio = 2.0f;
  BitrateAllocator keep(ratio);
  // An even split of 300 : 300 moves to 400 : 200.
  r = keep.Allocate(600, {{2, {0, 1000}}, {3, {0, 300}}}, false);
  EXPECT_EQ(400u, r[2]);
  EXPECT_EQ(200u, r[3]);
  // The low kind's minimum holds against the ratio.
  r = keep.Allocate(600, {{2, {300, 300}}, {3, {300, 300}}}, false);
  EXPECT_EQ(300u, r[2]);
  EXPECT_EQ(300u, r[3]);
}

TEST_F(AudioBitrateAllocation, BadInput) {
  BitrateAllocationConfig config;
  config.use_priority = true;
  // The share is divided by one plus itself, as 0.25 / 1.25 in the priority test, so -1 makes the
  // divisor 0.
  config.audio_share = -1.0;  // would divide by zero
  BitrateAllocator allocator(config);
  struct Case {
    uint32_t total;
    BitrateConstraints constraints;
  };
  // Zero totals, empty constraints and sums past 32 bits: two minima of UINT32_MAX would wrap
  // around in 32-bit arithmetic.
  const Case cases[] = {
      {0, {}},
      {UINT32_MAX, {}},
      {0, {{1, {50, 100}}, {2, {200, 2000}}}},
      {UINT32_MAX, {{1, {UINT32_MAX, UINT32_MAX}}, {2, {UINT32_MAX, UINT32_MAX}}, {3, {0, UINT32_MAX}}}},
      {1000, {{1, {500, 100}}, {2, {3000, 200}}}},  // minimum above maximum
      {UINT32_MAX - 1, {{1, {1, UINT32_MAX}}, {2, {2, UINT32_MAX}}, {3, {3, UINT32_MAX}}}},
  };
  for (const Case& c : cases) {
    for (bool preferSimple : {false, true}) {
      const auto r = allocator.Allocate(c.total, c.constraints, preferSimple);
      for (const auto& [kind, constraint] : c.constraints) {
        // The simple rules promise an answer for kinds 1 to 3, so any higher kind is checked only
        // under the priority rules.
        if (!preferSimple || kind <= 3) {
          ASSERT_EQ(1u, r.count(kind));
          // Under priority the maximum is the bound, even where the minimum lies above it: {500,
          // 100} must give at most 100. The simple rules may hand out the whole total, so the
          // bound is widened for them.
          EXPECT_LE(r.at(kind), std::max(constraint.max, preferSimple ? c.total : 0u)) << int{kind};
        }
      }
    }
  }
}

TEST_F(AudioBitrateAllocation, LogsOncePerSecond) {
  BitrateAllocationConfig config;
  config.use_priority = true;
  BitrateAllocator allocator(config);
  const BitrateConstraints c{{1, {50, 100}}};
  allocator.Allocate(1000, c, false);
  // The calls fall at 0, 500, 1000 and 1001 ms, and lines appear at 0 and 1001. The quiet calls
  // must not restart the interval, or the last one would log nothing.
  xpal_vclock_advance(500);
  allocator.Allocate(1000, c, false);
  EXPECT_EQ(1, log_.count("bitrate allocate <type:1, bitrate:100>, total:1000"));
  xpal_vclock_advance(500);
  allocator.Allocate(1000, c, false);
  EXPECT_EQ(1, log_.count("bitrate allocate")) << "1000 ms is not more than 1000 ms";
  xpal_vclock_advance(1);
  allocator.Allocate(1000, c, false);
  EXPECT_EQ(2, log_.count("bitrate allocate"));
}

// The strategy the voice engine's call runs: one answer per track it is
// given (the call stops the process on a missing one), kinds it does not
// know at 0, and an estimate whose peer limits are hard caps split by the
// simple rules.
TEST_F(AudioBitrateAllocation, TheCallsStrategyAnswersEveryTrack) {
  // The track list stores pointers to these three, so they have to stay in scope for as long as
  // `tracks` is used.
  webrtc::ObserverConfig audio, video, other;
  audio.min_bitrate_bps = 50;
  audio.max_bitrate_bps = 100;
  video.min_bitrate_bps = 200;
  video.max_bitrate_bps = 2000;
  other.min_bitrate_bps = 1;
  other.max_bitrate_bps = 2;
  const webrtc::TrackConfigs tracks{{1, &audio}, {2, &video}, {9, &other}};
  BitrateAllocationConfig config;
  config.use_priority = true;
  config.audio_share = 0.25;
  config.cap_audio_by_video = false;
  std::unique_ptr<webrtc::BitrateAllocationStrategy> strategy = zorva::audio::makeBitrateAllocationStrategy(config);

  webrtc::TrackRates rates = strategy->AllocateBitrates(1000, tracks, 0);
  // Kind 1 takes its 100 and kind 9 its 2, which leaves 1000 - 100 - 2 = 898 for kind 2.
  EXPECT_EQ((webrtc::TrackRates{{1, 100}, {2, 898}, {9, 2}}), rates) << "priority: kind 1 reserved, the rest spread";
  rates = strategy->AllocateBitrates(1000, tracks, 1);
  // Here the kinds are limited one by one: kind 2 may take the full 1000 next to the 100 of kind
  // 1, and the unknown kind 9 is answered with 0 so that its entry is not missing.
  EXPECT_EQ((webrtc::TrackRates{{1, 100}, {2, 1000}, {9, 0}}), rates) << "hard caps: the simple rules";
  EXPECT_TRUE(strategy->AllocateBitrates(1000, {}, 0).empty());
}

// Once the local user's settings reach the engine's sender, the call's
// estimates are split by the allocator: with the priority strategy its
// allocation line shows the audio kind's share of the estimate. Without
// them the call divides on its own.
TEST_F(AudioBitrateAllocation, TheEnginesCallSplitsItsEstimatesOnceTheSettingsArrive) {
  zorva::rtc::MediaEngineManager manager;
  zorva::rtc::MediaEngineInitRecord record;
  record.config.enableAudioProcessing = true;
  ASSERT_EQ(0, manager.initialize(record));
  // The run without settings goes first and uses a sender of its own, so nothing from the run with
  // settings can reach it.
  for (bool settings : {false, true}) {
    SCOPED_TRACE(settings ? "with settings" : "without");
    log_.clear();
    zorva::rtc::CcSenderConfig config;
    config.audioProcessing = true;
    config.ccType = 3;
    std::shared_ptr<zorva::rtc::ICongestionControlSender> sender = manager.createCongestionControlSender(config);
    ASSERT_NE(nullptr, sender);
    if (settings) {
      zorva::rtc::AudioAllocationSettings allocation;
      allocation.type3Mode = true;
      sender->setAllocationSettings(allocation);
    }
    std::shared_ptr<webrtc::Call> call = sender->call();
    ASSERT_NE(nullptr, call);
    call_rig::RecordingTransport transport;
    webrtc::AudioSendStream::Config send = call_rig::SendConfig(0x1234, &transport);
    send.min_bitrate_bps = 32000;
    send.max_bitrate_bps = 64000;
    webrtc::AudioSendStream* stream = call->CreateAudioSendStream(send);
    ASSERT_NE(nullptr, stream);
    stream->Start();
    // The call learns of its stream within the allocation line's second:
    // the next estimate, after it, is the one to read.
    xpal_vclock_advance(1500);
    sender->setNetworkState(zorva::rtc::ICongestionControlSender::kMediaAudio,
                            zorva::rtc::ICongestionControlSender::kNetworkDown);
    xpal_vclock_advance(100);
    if (settings) {
      // The estimate the call last took, split over its one stream: the
      // audio kind gets it within the stream's range.
      auto* internal = dynamic_cast<webrtc::internal::AudioSendStream*>(stream);
      ASSERT_NE(nullptr, internal);
      const auto [floor, ceiling] = internal->AllocatedRangeForTest();
      // Read from the call instead of being written down, so the test does not depend on which
      // estimate the engine reaches. The share follows from it: an estimate above the ceiling
      // gives the ceiling.
      const int64_t estimate = call->GetStats().send_bandwidth_bps;
      ASSERT_GT(estimate, 0);
      const int64_t share = std::clamp<int64_t>(estimate, floor, ceiling);
      EXPECT_EQ(1, log_.count("bitrate allocate <type:1, bitrate:" + std::to_string(share) +
                              ">, total:" + std::to_string(estimate) + ","));
    } else {
      EXPECT_EQ(0, log_.count("bitrate allocate"));
    }
    stream->Stop();
    // The call owns the stream, and the stream sends through the local `transport`, so it is
    // destroyed before either goes out of scope.
    call->DestroyAudioSendStream(stream);
  }
  manager.uninitialize();
  // This test runs its own manager under a fixture that does not clear the process-wide clock, so
  // it does that itself.
  zorva::service::setEngineRealTimeClock({});
}

// ---- LatencyAccumulator ----------------------------------------------------------

TEST(LatencyAccumulator, AverageResetAndCopy) {
  zorva::audio::LatencyAccumulator a;
  // An empty accumulator must answer 0 and not divide by its count.
  EXPECT_EQ(0, a.average());
  EXPECT_EQ(zorva::audio::LatencyAccumulator::kResetMinimum, a.minimum());
  // The values are out of order on purpose, so minimum and maximum cannot simply be the first and
  // last. The average is 60 / 3 = 20.
  for (int64_t s : {10, 30, 20}) a.add(s);
  EXPECT_EQ(3, a.count());
  EXPECT_EQ(10, a.minimum());
  EXPECT_EQ(30, a.maximum());
  EXPECT_EQ(20, a.average());
  zorva::audio::LatencyAccumulator b;
  b.copyFrom(a);
  // Copying onto itself has to leave the values alone; the sum of 60 below would show them lost or
  // doubled.
  b.copyFrom(b);
  EXPECT_EQ(60, b.sum());
  a.reset();
  EXPECT_EQ(0, a.count());
  // The copy keeps its 3 samples after the source is reset, so the two share no state.
  EXPECT_EQ(3, b.count());
}

TEST(LatencyAccumulator, SnapshotCopiesAndResetsLiveStages) {
  zorva::audio::LatencyStageTable table;
  table.lastUsed = 0;
  EXPECT_TRUE(zorva::audio::snapshotLatencyStages(table).empty()) << "slot 0 null";

  // The table holds plain pointers to these locals and does not own them.
  zorva::audio::LatencyStage capture, encode;
  capture.name = "capture";
  encode.name = "encode";
  capture.first.add(5);
  encode.second.add(9);
  table.stages[0] = &capture;
  table.stages[3] = &encode;
  // Slots 0 to 3 are looked at, the last one included. Slots 1 and 2 are null and skipped, so the
  // result has 2 entries in slot order.
  table.lastUsed = 3;
  std::vector<zorva::audio::LatencyStage> snap = zorva::audio::snapshotLatencyStages(table);
  ASSERT_EQ(2u, snap.size());
  EXPECT_EQ("capture", snap[0].name);
  EXPECT_EQ(5, snap[0].first.sum());
  EXPECT_EQ(9, snap[1].second.maximum());
  // The snapshot empties the live stages after copying them, so each sample is reported in one
  // snapshot only.
  for (auto* stage : {&capture, &encode}) {
    EXPECT_EQ(0, stage->first.count());
    EXPECT_EQ(zorva::audio::LatencyAccumulator::kResetMinimum, stage->second.minimum());
  }
  table.lastUsed = 1000;  // past the table: bounded
  // The index is held to the size of the table. The two stages are still registered and appear
  // again, although their samples were already taken.
  EXPECT_EQ(2u, zorva::audio::snapshotLatencyStages(table).size());
}

}  // namespace harness_media_engine
