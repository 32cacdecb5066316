// The service's external audio sink and playback pull, trace recording,
// extension operations, service observers, queued event values and user
// accounts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ap/service_environment.h"
#include "ap/user_account_client.h"
#include "audio/audio_state.h"
#include "audio/device_side_doubles.h"
#include "commons/diag/diag_svr.h"
#include "extension_test_support.h"
#include "service/extension_control.h"
#include "service/extension_provider_registry.h"
#include "service_factory_support.h"

namespace zorva::service::testing {
namespace {

// Needs no lock, unlike an observer fed from the event bus: the tests read the list right after
// registerLocalUserAccount returns, and by then the callback has already run.
class RecordingObserver : public IZorvaServiceObserver {
 public:
  void onUserAccountRegistered(uint32_t uid, const char* account) override {
    calls.push_back(std::to_string(uid) + ":" + account);
  }
  std::vector<std::string> calls;
};

class ServiceAudioTest : public ServiceFactoryFixture {};

TEST_F(ServiceAudioTest, ExternalSinkFlagFollowsTheEngineResult) {
  EXPECT_EQ(service_->setExternalAudioSink(true, 48000, 2), -7) << "no audio state yet";
  EXPECT_FALSE(service_->isExternalAudioSinkEnabled()) << "nothing was enabled";
  FakeAudioState state;
  // The engine holds a plain pointer to a local object, so it must be set back to null before the
  // test returns.
  globals_.engine.state = &state;
  EXPECT_EQ(service_->setExternalAudioSink(true, 44100, 1), 0);
  EXPECT_TRUE(service_->isExternalAudioSinkEnabled());
  // Switching off is accepted with a rate and channel count of 0, although the same zero rate is
  // refused when switching on.
  EXPECT_EQ(service_->setExternalAudioSink(false, 0, 0), 0);
  EXPECT_FALSE(service_->isExternalAudioSinkEnabled());
  // Three channels are refused. The sink was off before this call, so the check that follows shows
  // the flag was not raised by the attempt.
  EXPECT_EQ(service_->setExternalAudioSink(true, 48000, 3), -2);
  EXPECT_FALSE(service_->isExternalAudioSinkEnabled()) << "a refused enable leaves the flag";
  EXPECT_EQ(service_->setExternalAudioSink(true, 44100, 1), 0);
  // The opposite case: the sink is already running when an enable with rate 0 is refused, and the
  // flag has to stay true.
  EXPECT_EQ(service_->setExternalAudioSink(true, 0, 1), -2);
  EXPECT_TRUE(service_->isExternalAudioSinkEnabled()) << "nor does it switch a running sink off";
  globals_.engine.state = nullptr;
}

// The engine's own audio state behind the service: the application enables
// the external sink and pulls the voice engine's mono tone as stereo.
TEST_F(ServiceAudioTest, ApplicationPullsTheEnginesPlayoutThroughTheService) {
  {
    // The state lives in an inner block, so it is let go before the clock is run until idle at the
    // end. Work left behind by its destruction is then still carried out.
    zorva_refptr<audio::AudioState> state =
        audio::AudioState::create(audio::device_doubles::makeDeviceSideConfig());
    // Declared after the state, so it is destroyed first. It therefore has to be removed from the
    // mixer before the block ends.
    audio::device_doubles::ToneSource remote(440, 8000, 1);
    ASSERT_TRUE(state->configForTest().mixer->AddSource(&remote));
    globals_.engine.state = state.get();
    EXPECT_EQ(service_->setExternalAudioSink(true, 48000, 3), -2);
    EXPECT_FALSE(service_->isExternalAudioSinkEnabled());
    ASSERT_EQ(service_->setExternalAudioSink(true, 48000, 2), 0);
    EXPECT_TRUE(service_->isExternalAudioSinkEnabled());
    // 480 samples for each of 2 channels make 960 values, which at 48000 Hz is 10 ms of sound.
    std::vector<int16_t> block(960);
    rtc::AudioPcmDataInfo info;
    info.samplesPerChannel = 480;
    info.channelNum = 2;
    int16_t peak = 0;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(service_->pullPlaybackAudioPcmData(block.data(), info), 0);
      for (size_t k = 0; k < 480; ++k) {
        // Left and right are interleaved. The source is mono, so both values of a pair must be
        // equal after the conversion to stereo.
        ASSERT_EQ(block[2 * k], block[2 * k + 1]);
        peak = std::max<int16_t>(peak, block[2 * k]);
      }
    }
    // Equal channels would also be found in pure silence. The peak over the five blocks shows that
    // the tone really came through.
    EXPECT_GT(peak, 7500);
    // Only the channel count differs from the pulls that succeeded, so the refusal can be put down
    // to that alone.
    info.channelNum = 1;
    EXPECT_EQ(service_->pullPlaybackAudioPcmData(block.data(), info), -2) << "not the sink's channel count";
    // The order matters: the sink is switched off while the engine can still reach the state, then
    // the engine's pointer is cleared, and last the source leaves the mixer.
    ASSERT_EQ(service_->setExternalAudioSink(false, 0, 0), 0);
    globals_.engine.state = nullptr;
    state->configForTest().mixer->RemoveSource(&remote);
  }
  xpal_vclock_run_until_idle();
}

TEST_F(ServiceAudioTest, PullLogsTwiceThenOnceThenNothing) {
  // The counter is shared by the whole process, so earlier pulls in another test would otherwise
  // have used up the lines expected here.
  ZorvaService::resetPullLogCountForTest();
  FakeAudioState state;
  ApiLineRecorder lines;
  rtc::AudioPcmDataInfo info;
  info.sampleCount = 480;
  info.samplesPerChannel = 240;
  info.channelNum = 2;
  EXPECT_EQ(service_->pullPlaybackAudioPcmData(nullptr, info), -1) << "no audio state";
  globals_.engine.state = &state;
  // The null buffer does no harm here, because the pull is answered by the fake state. The result
  // equals the sampleCount passed in.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(service_->pullPlaybackAudioPcmData(nullptr, info), 480);
  // Five and not six, since the first pull was made without a state and never reached the fake.
  EXPECT_EQ(state.pulls.load(), 5);
  EXPECT_EQ(lines.count("sampleCount:480, samplesPerChannel:240, channelNum:2"), 2);
  EXPECT_EQ(lines.count("... (ignore to avoid too many logs)"), 1);
  // Six calls leave three lines in all: two with the arguments, one saying that more are ignored,
  // and then silence.
  EXPECT_EQ(lines.count("pullPlaybackAudioPcmData"), 3);
  globals_.engine.state = nullptr;
}

TEST_F(ServiceAudioTest, TraceRecordingWritesToTheGivenFile) {
  ASSERT_NE(service_->getDiagnosticsService(), nullptr);
  // A result of 1 is returned for a fresh start, for a repeated start and for a stop with nothing
  // running. It does not prove that a recording took place, which is why the file itself is
  // checked.
  EXPECT_EQ(service_->startTraceRecording(64, ~uint64_t{0}), 1);
  EXPECT_EQ(service_->startTraceRecording(64, ~uint64_t{0}), 1) << "already running";
  const std::string path = dir_.path() + "/trace.log";
  EXPECT_EQ(service_->stopTraceRecording(path.c_str()), 1);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(service_->stopTraceRecording(path.c_str()), 1) << "nothing running";
}

// ---- extensions ----

class ServiceExtensionTest : public ServiceFactoryFixture {
 protected:
  void SetUp() override {
    ServiceFactoryFixture::SetUp();
    // The registry is installed by address and is a member of the fixture, so TearDown has to
    // uninstall it before the fixture is destroyed.
    rtc::ExtensionProviderRegistry::install(&registry_);
  }
  // The control goes first, while the registry is still installed. The registry is then emptied
  // and uninstalled, and the service ends last.
  void TearDown() override {
    rtc::ExtensionControlImpl::release();
    registry_.clear();
    rtc::ExtensionProviderRegistry::install(nullptr);
    ServiceFactoryFixture::TearDown();
  }
  // Waits for the result of a posted operation.
  static int64_t waitFor(base::XpalAres& ares) {
    // Starts at a value that none of these tests expects, so a result that was never written
    // cannot be mistaken for a real one.
    int64_t result = -100;
    xpal_ares_wait(ares.id(), -1, &result);
    return result;
  }
  class Observer : public rtc::testing::Counted<rtc::IExtensionObserver> {};

  rtc::ExtensionProviderRegistry registry_;
};

// The refusals come back directly from the call. Nothing is posted, so id 0 can be passed and
// there is nothing to wait for.
TEST_F(ServiceExtensionTest, ArgumentsAreCheckedBeforePosting) {
  zorva_refptr<rtc::IExtensionObserver> none;
  EXPECT_EQ(service_->addExtensionObserver(none, 0), -2);
  EXPECT_EQ(service_->removeExtensionObserver(none, 0), -2);
  EXPECT_EQ(service_->enableExtension("p", nullptr, nullptr, 1, 0), -2);
  EXPECT_EQ(service_->enableExtension(nullptr, "e", nullptr, 1, 0), -2);
  EXPECT_EQ(service_->disableExtension("p", nullptr, "t", 0), -2);
  EXPECT_EQ(service_->getExtensionId(nullptr, "e"), nullptr);
  EXPECT_EQ(service_->getExtensionId("p", nullptr), nullptr);
}

TEST_F(ServiceExtensionTest, EnableAndDisableCompleteTheirResult) {
  zorva_refptr<rtc::testing::FakeProvider> provider(
      new rtc::testing::FakeProvider({{10000, "echo"}}));
  ASSERT_EQ(registry_.addProvider("acme", provider.get()), 0);
  // Without a result id the caller learns only that the operation was accepted. Its outcome cannot
  // be seen.
  EXPECT_EQ(service_->enableExtension("acme", "echo", nullptr, 0, 0), 0) << "result lost";
  {
    base::XpalAres ares;
    ASSERT_EQ(service_->enableExtension("acme", "echo", "track-1", 1, ares.id()), 0);
    EXPECT_EQ(waitFor(ares), 0);
  }
  {
    base::XpalAres ares;
    // Accepted with 0 although the extension does not exist. The lookup happens in the posted
    // operation, so the -3 arrives through the ares.
    ASSERT_EQ(service_->enableExtension("acme", "missing", nullptr, 1, ares.id()), 0);
    EXPECT_EQ(waitFor(ares), -3);
  }
  {
    base::XpalAres ares;
    ASSERT_EQ(service_->disableExtension("acme", "echo", "track-1", ares.id()), 0);
    EXPECT_EQ(waitFor(ares), 0);
  }
  {
    base::XpalAres ares;
    // An unknown provider gives the same -3 as an unknown extension of a known provider.
    ASSERT_EQ(service_->disableExtension("nobody", "echo", nullptr, ares.id()), 0);
    EXPECT_EQ(waitFor(ares), -3);
  }
  const char* id = service_->getExtensionId("acme", "echo");
  ASSERT_NE(id, nullptr);
  // The id is the provider name and the extension name joined by two percent signs. A pair that is
  // not registered gives null.
  EXPECT_STREQ(id, "acme%%echo");
  EXPECT_EQ(service_->getExtensionId("acme", "missing"), nullptr);
}

TEST_F(ServiceExtensionTest, ObserversGoToTheExtensionControl) {
  zorva_refptr<rtc::IExtensionObserver> observer(new Observer());
  {
    base::XpalAres ares;
    ASSERT_EQ(service_->addExtensionObserver(observer, ares.id()), 0);
    // The call itself was accepted; the missing control is noticed when the posted operation runs.
    EXPECT_EQ(waitFor(ares), -8) << "no extension control";
  }
  // This fixture's set-up makes no control and the test never initialises the service, so one is
  // created by hand.
  auto control = rtc::ExtensionControlImpl::create();
  {
    base::XpalAres ares;
    ASSERT_EQ(service_->addExtensionObserver(observer, ares.id()), 0);
    EXPECT_EQ(waitFor(ares), 0);
  }
  EXPECT_EQ(control->observers()->count(), 1);
  {
    base::XpalAres ares;
    ASSERT_EQ(service_->removeExtensionObserver(observer, ares.id()), 0);
    EXPECT_EQ(waitFor(ares), 0);
  }
  EXPECT_EQ(control->observers()->count(), 0);
  // Lets whatever is still queued finish before the local references to the observer and the
  // control go away.
  syncMainQueue();
}

TEST_F(ServiceExtensionTest, LoadProviderRefusesBadPaths) {
  EXPECT_EQ(service_->loadExtensionProvider(nullptr, false), -2);
  EXPECT_EQ(service_->loadExtensionProvider("", true), -2);
  // A well-formed path that cannot be loaded gives -1, while a null or empty path is refused as a
  // bad argument with -2.
  EXPECT_EQ(service_->loadExtensionProvider("/nonexistent/libnothing.so", true), -1);
}

// ---- service observers, configuration centre, queued values ----

class ServiceObserverTest : public ServiceFactoryFixture {};

TEST_F(ServiceObserverTest, RegisterIsIdempotentAndUnregisterOfUnknownSucceeds) {
  EXPECT_EQ(service_->registerZorvaServiceObserver(nullptr), -2);
  EXPECT_EQ(service_->unregisterZorvaServiceObserver(nullptr), -2);
  RecordingObserver a;
  RecordingObserver b;
  // Removing an observer that was never registered counts as success, so callers need not track
  // whether they registered.
  EXPECT_EQ(service_->unregisterZorvaServiceObserver(&a), 0);
  EXPECT_EQ(service_->registerZorvaServiceObserver(&a), 0);
  EXPECT_EQ(service_->registerZorvaServiceObserver(&a), 0);
  EXPECT_EQ(service_->registerZorvaServiceObserver(&b), 0);
  EXPECT_EQ(service_->unregisterZorvaServiceObserver(&b), 0);
  initialize(true);
  service_->setUseStringUid(true);
  // With both switches on, the text "7" is turned into uid 7 directly. The callback then comes
  // without an account lookup, which keeps this test about observers only.
  service_->setTreatStringUidAsIntUid(true);
  EXPECT_EQ(service_->registerLocalUserAccount("app", "7"), 0);
  EXPECT_EQ(a.calls, std::vector<std::string>{"7:7"}) << "one entry, delivered once";
  EXPECT_TRUE(b.calls.empty());
}

TEST_F(ServiceObserverTest, QueuedValuesKeepTheLastThreeOldestFirst) {
  EXPECT_EQ(service_->takeQueuedEventValues(), (std::array<int32_t, 3>{-1, -1, -1}));
  // Values are recorded directly here, with neither the event bus nor an initialised service. The
  // fourth value pushes out the first.
  for (int v : {1, 2, 3, 4}) service_->recordQueuedEventValue(v);
  EXPECT_EQ(service_->takeQueuedEventValues(), (std::array<int32_t, 3>{2, 3, 4}));
  EXPECT_EQ(service_->takeQueuedEventValues(), (std::array<int32_t, 3>{-1, -1, -1}));
  service_->recordQueuedEventValue(9);
  // After a take, filling starts again at the first place, so a single value stands in front and
  // the two unused places read -1.
  EXPECT_EQ(service_->takeQueuedEventValues(), (std::array<int32_t, 3>{9, -1, -1}));
}

TEST_F(ServiceObserverTest, ConfigCenterIsEmptyBeforeInitialisation) {
  EXPECT_FALSE(service_->getConfigCenter());
}

// ---- user accounts ----

class UserAccountTest : public ServiceFactoryFixture {
 protected:
  void SetUp() override {
    ServiceFactoryFixture::SetUp();
    service_->registerZorvaServiceObserver(&observer_);
  }
  // The client is probed on the main queue, where it is also used. The answer is written by
  // reference, so this relies on callOnQueue waiting for the lambda.
  bool hasClient() {
    bool has = false;
    base::callOnQueue(xpal_mpq_main(), 0, "probe",
                      [&](uint64_t, void*) { has = service_->hasUserAccountClientForTest(); });
    return has;
  }
  RecordingObserver observer_;
};

TEST_F(UserAccountTest, StringUidOffRefusesWhateverElseIsSet) {
  initialize(true);
  service_->setUseStringUid(false);
  for (bool treat : {false, true}) {
    service_->setTreatStringUidAsIntUid(treat);
    EXPECT_EQ(service_->registerLocalUserAccount("app", "12345"), -2);
    // Null arguments give -2 as well and not the -134 of a bad account, so the switch is tested
    // before the arguments are looked at.
    EXPECT_EQ(service_->registerLocalUserAccount(nullptr, nullptr), -2);
  }
  EXPECT_TRUE(observer_.calls.empty());
}

TEST_F(UserAccountTest, NoEnvironmentGivesMinus3) {
  service_->setUseStringUid(true);
  // The account is valid and string uids are on. What is lacking is the environment, which
  // initialisation would have made.
  EXPECT_EQ(service_->registerLocalUserAccount("app", "alice"), -3);
  EXPECT_FALSE(hasClient());
}

TEST_F(UserAccountTest, TreatAsIntAcceptsOnlyPlainDecimals) {
  initialize(true);
  service_->setUseStringUid(true);
  service_->setTreatStringUidAsIntUid(true);
  // Besides signs, blanks, letters and a leading zero, the table has two overflows.
  // 18446744073709551616 is 2^64 and does not fit 64 bits. 4294967296 is 2^32, which fits 64 bits
  // but is one more than a 32-bit uid can hold.
  for (const char* bad :
       {"012", "-5", "12a", "", " 1", "+1", "18446744073709551616", "4294967296"}) {
    EXPECT_EQ(service_->registerLocalUserAccount("app", bad), -134) << bad;
  }
  EXPECT_EQ(service_->registerLocalUserAccount("app", nullptr), -134);
  EXPECT_TRUE(observer_.calls.empty());
  EXPECT_EQ(service_->registerLocalUserAccount("app", "12345"), 0);
  EXPECT_EQ(observer_.calls, std::vector<std::string>{"12345:12345"});
  // A lone zero is a plain decimal, so it is accepted, while "012" is refused for its leading
  // zero.
  EXPECT_EQ(service_->registerLocalUserAccount("app", "0"), 0);
  // The largest uid arrives whole, not wrapped through a signed int.
  observer_.calls.clear();
  EXPECT_EQ(service_->registerLocalUserAccount("app", "4294967295"), 0);
  EXPECT_EQ(observer_.calls, std::vector<std::string>{"4294967295:4294967295"});
  EXPECT_FALSE(hasClient()) << "the client is not involved";
}

TEST_F(UserAccountTest, KnownAccountIsDeliveredBeforeReturn) {
  initialize(true);
  service_->setUseStringUid(true);
  // 0 stands for an account that is not known, so a caller cannot use it as a uid.
  EXPECT_EQ(service_->getUidByUserAccount("app", "alice"), 0u);
  EXPECT_FALSE(hasClient()) << "a lookup makes no client";
  // Puts the account into the client's cache so that registration needs no answer from a server.
  // Asking for the client here is also what creates it, and that is done on the main queue.
  base::callOnQueue(xpal_mpq_main(), 0, "seed", [&](uint64_t, void*) {
    service_->getUserAccountClient()->insertCache("app", "alice", 4242, "ticket");
  });
  EXPECT_EQ(service_->registerLocalUserAccount("app", "alice"), 0);
  // Read straight after the call with no sync in between, so the observer must have been called
  // before registration returned.
  EXPECT_EQ(observer_.calls, std::vector<std::string>{"4242:alice"});
  EXPECT_EQ(service_->getUidByUserAccount("app", "alice"), 4242u);
  EXPECT_EQ(service_->getUidByUserAccount("app", "bob"), 0u);
}

TEST_F(UserAccountTest, ClientRefusalsAreReturnedAndNotifyNobody) {
  initialize(true);
  service_->setUseStringUid(true);
  EXPECT_EQ(service_->registerLocalUserAccount("app", ""), -134);
  // 256 characters are too many, and the code is the same -134 as for an empty account.
  EXPECT_EQ(service_->registerLocalUserAccount("app", std::string(256, 'a').c_str()), -134);
  // Here the account is fine and the app id is empty, which has a code of its own.
  EXPECT_EQ(service_->registerLocalUserAccount("", "alice"), -101);
  EXPECT_TRUE(observer_.calls.empty());
}

TEST_F(UserAccountTest, ApiLogMasksTheAppId) {
  ApiLineRecorder lines;
  // The service is not initialised and the result is ignored, as only the logged line matters. The
  // line is written even when the registration cannot succeed.
  service_->registerLocalUserAccount("abcdef", "alice");
  EXPECT_EQ(lines.count("appId:a****f, userAccount:alice"), 1);
  // The search covers all recorded lines, so the full id must not slip into any other line either.
  EXPECT_EQ(lines.count("abcdef"), 0);
  service_->registerLocalUserAccount(nullptr, "bob");
  // A null app id is logged as empty text, with no mask characters.
  EXPECT_EQ(lines.count("appId:, userAccount:bob"), 1);
}

}  // namespace
}  // namespace zorva::service::testing
