// What a successful initialisation leaves behind beyond the engine start:
// the default audio device manager, the configuration centre, the
// application's log writer, the coalesced watch of the log keys, the
// event-bus subscriptions and the initialisation report; and the exit
// clean-up.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "ap/local_ap_manager.h"
#include "ap/service_environment.h"
#include "base/event_bus.h"
#include "base/log/log.h"
#include "base/log/log_writer_interface.h"
#include "commons/config/config_service.h"
#include "commons/config/config_store.h"
#include "commons/dump/xdump_handler.h"
#include "extension_test_support.h"
#include "fakes/service_log_capture.h"
#include "service/config_center.h"
#include "service/extension_control.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/service_report_event.h"
#include "service_factory_support.h"
#include "xpal/xpal_clock.h"

namespace zorva::service::testing {
namespace {

constexpr char kTreatKey[] = "rtc.api_treat_string_uid_as_int_uid";

// Only the number of calls is kept, because the tests compare counts around a release and never
// look at the text. The counter is atomic, so the test body can read it while the log queue is
// still delivering lines.
class CountingWriter : public commons::ILogWriter {
 public:
  int32_t write(int, const char*, uint16_t) override {
    ++lines;
    return 0;
  }
  std::atomic<int> lines{0};
};

class ServiceInitTest : public ServiceFactoryFixture {
 protected:
  // The virtual clock goes on before the base fixture is set up, so timers started from there on
  // run on virtual time. The key is reset first as well, because parameters are global and an
  // earlier test may have left it on.
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    setTreat(false);
    ServiceFactoryFixture::SetUp();
  }
  // The base fixture ends while the virtual clock is still on. Then the global key goes back to
  // false, and timers still pending are run out before the clock is switched off.
  void TearDown() override {
    ServiceFactoryFixture::TearDown();
    setTreat(false);
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // Both values are written at the same priority, so the latest call decides. The parameter is not
  // tied to a service: it can be set before one is initialised, and it stays set after the service
  // is gone.
  static void setTreat(bool on) {
    commons::setGlobalParameters(on ? "{\"rtc.api_treat_string_uid_as_int_uid\":true}"
                                    : "{\"rtc.api_treat_string_uid_as_int_uid\":false}",
                                 commons::kLocalParameterPriority);
  }
  // Lets the virtual clock run `ms` and waits for what it queued.
  static void advance(uint64_t ms) {
    xpal_vclock_advance(ms);
    syncMainQueue();
  }
};

// The factory's counter shows when a manager is built: 0 before initialisation, 1 after it, and
// still 1 after the first request, so that request was served from the existing one.
TEST_F(ServiceInitTest, InitialisationMakesTheDefaultDeviceManagerOnce) {
  EXPECT_EQ(factory_.deviceManagersBuilt, 0);
  initialize(true);
  EXPECT_EQ(factory_.deviceManagersBuilt, 1) << "made without anybody asking";
  // The reference is held to the end of the test. The object's address therefore cannot be reused,
  // and equal pointers further down do mean the same manager.
  auto first = service_->createAudioDeviceManager();
  ASSERT_TRUE(first);
  EXPECT_EQ(factory_.deviceManagersBuilt, 1) << "the default one is handed out";
  initialize(true);
  EXPECT_EQ(service_->createAudioDeviceManager().get(), first.get())
      << "a repeated initialisation makes no second one";
}

TEST_F(ServiceInitTest, InitialisationMakesTheExtensionControlAndReleaseEndsIt) {
  // The control is reached through a static getter, so one left behind by another test would make
  // the later checks meaningless. That is why this is an ASSERT.
  ASSERT_EQ(rtc::ExtensionControlImpl::Get(), nullptr);
  initialize(true);
  const auto control = rtc::ExtensionControlImpl::Get();
  ASSERT_NE(control, nullptr) << "extension observers have a control to go to";
  zorva_refptr<rtc::IExtensionObserver> observer(
      new rtc::testing::Counted<rtc::IExtensionObserver>());
  {
    base::XpalAres ares;
    // The returned 0 says only that the operation was accepted. Its outcome comes through the
    // ares, and the -100 start value keeps an unwritten result from passing as success.
    ASSERT_EQ(service_->addExtensionObserver(observer, ares.id()), 0);
    int64_t result = -100;
    xpal_ares_wait(ares.id(), -1, &result);
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(control->observers()->count(), 1);
  while (ZorvaService::useCountForTest() > 0) ZorvaService::releaseService();
  // The loop before this gives back uses until the count is zero, however many initialisation
  // took, since the control ends with the service.
  EXPECT_EQ(rtc::ExtensionControlImpl::Get(), nullptr) << "released with the service";
}

TEST_F(ServiceInitTest, LogWriterReceivesLinesUntilReleased) {
  // The log service has its writers once the log is set up.
  initialize(true);
  CountingWriter writer;
  EXPECT_EQ(service_->setLogWriter(&writer), 0);
  base::log(base::kLogInfo, "service init test: to the writer");
  // Releasing returns once the log queue is past every earlier line.
  EXPECT_EQ(service_->releaseLogWriter(), nullptr) << "never hands the writer back";
  // Read after the release, so the number is final: lines logged earlier have already been
  // delivered and none can still arrive to change it.
  const int seen = writer.lines.load();
  EXPECT_GT(seen, 0);
  base::log(base::kLogInfo, "service init test: after release");
  // Without this flush the next comparison could pass merely because the second line was still
  // waiting in the log queue.
  base::flushLogWriters();
  EXPECT_EQ(writer.lines.load(), seen) << "a released writer hears nothing more";
  EXPECT_EQ(service_->releaseLogWriter(), nullptr);
}

TEST_F(ServiceInitTest, TreatStringUidKeyIsReadAtSetupAndFollowedAfterwards) {
  // Set before initialisation, so the value is picked up by the direct read at setup and no timer
  // is involved.
  setTreat(true);
  initialize(true);
  EXPECT_TRUE(service_->treatStringUidAsIntUidForTest()) << "read at setup";

  setTreat(false);
  // Half of the 10 ms delay passes here, so the change to false is pending but not applied.
  advance(5);
  EXPECT_TRUE(service_->treatStringUidAsIntUidForTest()) << "changes wait for the 10 ms timer";
  // A second change within the delay re-arms the timer.
  setTreat(true);
  setTreat(false);
  // This is 14 ms after the first change but 9 ms after the last one. A timer that had not been
  // re-armed would have fired at 10 ms, and the flag would already be false.
  advance(9);
  EXPECT_TRUE(service_->treatStringUidAsIntUidForTest());
  // The tenth millisecond since the last change. Only the final value of the burst, false, is
  // applied.
  advance(1);
  EXPECT_FALSE(service_->treatStringUidAsIntUidForTest()) << "applied once the burst is over";

  setTreat(true);
  // A single change with nothing following it takes effect after exactly one delay.
  advance(10);
  EXPECT_TRUE(service_->treatStringUidAsIntUidForTest());
}

TEST_F(ServiceInitTest, ExternalInputKeyGatesTheApplicationWriterAndIsFollowed) {
  // Must come before initialisation, because the first half of the test checks the value read at
  // setup.
  commons::setGlobalParameters("{\"rtc.log_external_input\":false}",
                               commons::kLocalParameterPriority);
  initialize(true);
  CountingWriter writer;
  service_->setLogWriter(&writer);
  base::log(base::kLogInfo, "service init test: switched off at setup");
  // The release waits for the log queue, so the zero below means the line was held back and not
  // that it was merely late.
  service_->releaseLogWriter();
  EXPECT_EQ(writer.lines.load(), 0) << "read at setup";

  commons::setGlobalParameters("{\"rtc.log_external_input\":true}",
                               commons::kLocalParameterPriority);
  // Lets the watch's 10 ms delay run out. Logging before that would still meet the old value,
  // false.
  advance(10);
  // The release above detached the writer, so it has to be set again before it can receive
  // anything.
  service_->setLogWriter(&writer);
  base::log(base::kLogInfo, "service init test: switched on by the watch");
  service_->releaseLogWriter();
  EXPECT_GT(writer.lines.load(), 0) << "followed after setup";
  commons::setGlobalParameters("{\"rtc.log_external_input\":true}",
                               commons::kLocalParameterPriority);
}

TEST_F(ServiceInitTest, NoWatchBeforeInitialisation) {
  setTreat(true);
  // 20 ms is twice the watch's delay, so a watch that already existed would have applied the new
  // value by now.
  advance(20);
  EXPECT_FALSE(service_->treatStringUidAsIntUidForTest());
}

// ---- event-bus subscriptions ----

class RecordingServiceObserver : public IServiceEventObserver {
 public:
  // The callbacks are flattened into strings in one list, so a single vector comparison checks the
  // order across different callbacks as well as their arguments.
  void onEngineStateChanged(int state) override { add("state(" + std::to_string(state) + ")"); }
  void onEngineNotice(uint32_t value, const char* text) override {
    add("notice(" + std::to_string(value) + "," + text + ")");
  }
  void onFetchConfig(uint32_t code, uint32_t source, const char* config) override {
    add("fetch(" + std::to_string(code) + "," + std::to_string(source) + "," + config + ")");
  }
  // Returns a copy made under the lock, so the caller can compare it at leisure while further
  // callbacks append to the original.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Guards calls_, which is filled by callbacks on the main queue and read from the test's own
  // thread.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The bus belongs to the globals and not to the service. Tests can therefore post before
// initialisation and after the last release, and see that nobody is listening.
base::EventBus& bus() { return *rtc::RtcGlobals::instance().eventBus(); }

// Delivery happens on the main queue, so callers follow up with syncMainQueue before they look at
// the observer.
void postNotice(int32_t subKind, uint32_t value, const char* text) {
  base::EngineNoticeEvent e;
  e.subKind = subKind;
  e.value = value;
  e.text = text;
  bus().post(e);
}

void postFetch(int32_t code, int32_t source, const char* config) {
  commons::FetchConfigEvent e;
  e.code = code;
  e.source = source;
  e.config = config;
  bus().post(e);
}

// These events do not show up at the recording observer. They are read back through takeValues.
void postValue(int32_t value) {
  base::QueuedValueEvent e;
  e.value = value;
  bus().post(e);
}

class ServiceEventTest : public ServiceInitTest {
 protected:
  void SetUp() override {
    ServiceInitTest::SetUp();
    // Has to be set before a test calls initialize, since the observer is handed over with the
    // engine configuration.
    serviceObserver_ = &observer_;
  }
  // The values are taken on the main queue, where bus events are delivered, so taking cannot
  // overlap with recording. The lambda writes to a local by reference, which relies on callOnQueue
  // returning after it has run. Taking also empties the store.
  std::array<int32_t, 3> takeValues() {
    std::array<int32_t, 3> values{};
    base::callOnQueue(xpal_mpq_main(), 0, "take",
                      [&](uint64_t, void*) { values = service_->takeQueuedEventValues(); });
    return values;
  }
  // A member rather than a local of the test, so it is still alive when TearDown runs.
  RecordingServiceObserver observer_;
};

TEST_F(ServiceEventTest, ConfigurationObserverHearsNoticesAndFetchesOnTheMainQueue) {
  postNotice(0, 1, "before");
  // Sends the early notice through the queue before anyone subscribes. Without this it could still
  // be waiting when initialisation subscribes, and would then be heard.
  syncMainQueue();
  initialize(true);
  // The sub-kind picks the callback: 0 becomes a notice with its value and text, while 1, 2 and 3
  // become the states 0, 1 and 2. Other values, such as 4 and -1, are dropped.
  postNotice(0, 7, "hello");
  postNotice(1, 0, "");
  postNotice(2, 0, "");
  postNotice(3, 0, "");
  postNotice(4, 0, "no such sub-kind");
  postNotice(-1, 0, "nor this");
  postFetch(0, 1, "{\"a\":1}");
  postFetch(10, 2, "");
  syncMainQueue();
  EXPECT_EQ(observer_.calls(),
            (std::vector<std::string>{"notice(7,hello)", "state(0)", "state(1)", "state(2)",
                                      "fetch(0,1,{\"a\":1})", "fetch(10,2,)"}))
      << "nothing from before the initialisation, nothing for other sub-kinds";

  // A repeated initialisation subscribes nothing twice.
  initialize(true);
  postNotice(0, 8, "once");
  syncMainQueue();
  EXPECT_EQ(observer_.calls().back(), "notice(8,once)");
  // Six calls from the first round plus one. A double subscription would have delivered the last
  // notice twice and given eight.
  EXPECT_EQ(observer_.calls().size(), 7u);
}

TEST_F(ServiceEventTest, RemovedObserverAndReleasedServiceHearNothing) {
  initialize(true);
  EXPECT_EQ(service_->removeServiceEventObserver(nullptr), -1);
  // Removes the observer while the service keeps running, so the silence that follows is due to
  // the removal and not to a release.
  EXPECT_EQ(service_->removeServiceEventObserver(&observer_), 0);
  postNotice(0, 1, "after removal");
  syncMainQueue();
  EXPECT_TRUE(observer_.calls().empty());

  RecordingServiceObserver second;
  // This observer is a local, so the service that receives it must be released before the test
  // body ends. The next lines do that.
  serviceObserver_ = &second;
  ASSERT_EQ(ZorvaService::releaseService(), 0);
  service_ = static_cast<ZorvaService*>(createZorvaService());
  initialize(true);
  ASSERT_EQ(ZorvaService::releaseService(), 0);
  postNotice(0, 2, "after release");
  postFetch(0, 1, "{}");
  postValue(5);
  syncMainQueue();
  EXPECT_TRUE(second.calls().empty()) << "the released service's hub is unsubscribed";
  // The counts cover both services released in this test. A subscription left behind by either
  // would show here even if its callback did nothing visible.
  EXPECT_EQ(bus().subscriberCountForTest(base::EngineNoticeEvent::kEventKind), 0u);
  EXPECT_EQ(bus().subscriberCountForTest(commons::FetchConfigEvent::kEventKind), 0u);
  EXPECT_EQ(bus().subscriberCountForTest(base::QueuedValueEvent::kEventKind), 0u);
  // The fixture's pointer went stale with the release, so it gets a live service again for
  // TearDown.
  service_ = static_cast<ZorvaService*>(createZorvaService());
}

TEST_F(ServiceEventTest, QueuedValuesKeepTheLastThreeFromTheBus) {
  // Posted and drained while nobody subscribes, so 100 must not turn up in the values taken later.
  postValue(100);
  syncMainQueue();
  initialize(true);
  EXPECT_EQ(takeValues(), (std::array<int32_t, 3>{-1, -1, -1})) << "none before initialisation";
  // Four values go into three places: 1 is pushed out, and 2, 3, 4 remain with the oldest first.
  for (int32_t v : {1, 2, 3, 4}) postValue(v);
  syncMainQueue();
  EXPECT_EQ(takeValues(), (std::array<int32_t, 3>{2, 3, 4}));
  // The previous take emptied the store, and -1 marks a place that holds no value.
  EXPECT_EQ(takeValues(), (std::array<int32_t, 3>{-1, -1, -1}));
}

TEST_F(ServiceEventTest, EngineConfigurationAfterMessagingAddsItsObserverAndConfigCentre) {
  ap::ZorvaServiceConfiguration messaging;
  messaging.appId = "0123456789abcdef0123456789abcdef";
  // The configuration keeps only a character pointer, so the path needs a named string that lives
  // through the initialisation call.
  const std::string logPath = dir_.path() + "/";
  messaging.logConfig.filePath = logPath.c_str();
  ASSERT_EQ(service_->initializeForMessaging(messaging), 0);
  service_->setInitializedForMessaging(true);
  EXPECT_FALSE(service_->lastMediaStartRecordForTest().audio.enableAudioProcessor)
      << "the messaging client starts the light engine";
  postNotice(0, 1, "messaging only");
  syncMainQueue();
  EXPECT_TRUE(observer_.calls().empty()) << "the messaging configuration names no observer";

  // The engine's own configuration restarts the engine on the running
  // service and brings its observer: the application's configuration
  // holds whichever client it made first.
  initialize(true);
  EXPECT_TRUE(service_->initialized());
  EXPECT_TRUE(service_->lastMediaStartRecordForTest().audio.enableAudioProcessor);
  // The environment is inspected on the main queue. An ASSERT that fails inside the lambda leaves
  // the lambda only, and the rest of the test still runs.
  base::callOnQueue(xpal_mpq_main(), 0, "check", [](uint64_t, void*) {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    ASSERT_NE(env, nullptr);
    EXPECT_TRUE(env->configuration().enableAudioProcessor) << "connections are made with it too";
  });
  EXPECT_TRUE(service_->getConfigCenter());
  postNotice(0, 2, "engine");
  syncMainQueue();
  // The list holds just the second notice, so the observer joined with the engine configuration
  // and was not given the earlier one afterwards.
  EXPECT_EQ(observer_.calls(), std::vector<std::string>{"notice(2,engine)"});
}

// ---- configuration centre ----

TEST_F(ServiceInitTest, ConfigCentreHandsLocalAccessPointsToTheEnvironment) {
  EXPECT_FALSE(service_->getConfigCenter()) << "none before initialisation";
  initialize(true);
  zorva_refptr<rtc::IConfigCenter> centre = service_->getConfigCenter();
  ASSERT_TRUE(centre);
  EXPECT_EQ(service_->getConfigCenter().get(), centre.get());

  // Holds a null entry and a repeated address on purpose. The size of 4 counts both, yet the
  // applied list has two entries, in the order of their first appearance.
  const char* ips[] = {"127.0.0.2", nullptr, "127.0.0.3", "127.0.0.2"};
  rtc::LocalAccessPointConfiguration c;
  c.ipList = ips;
  c.ipListSize = 4;
  c.verifyDomainName = "verify.test";
  c.mode = 1;
  c.advancedConfig.serverPort = 8443;
  c.advancedConfig.serverHttps = true;
  // The 0 comes back before the settings need be in place. They are applied on the main queue,
  // hence the sync before the check.
  EXPECT_EQ(centre->SetLocalAccessPoint(c), 0);
  syncMainQueue();
  base::callOnQueue(xpal_mpq_main(), 0, "check", [&](uint64_t, void*) {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    ASSERT_NE(env, nullptr);
    ASSERT_NE(env->localApManager(), nullptr);
    const ap::ApServerConfig applied = env->localApManager()->getApServerConfig();
    EXPECT_EQ(applied.localOnly, 1);
    EXPECT_EQ(applied.verifyDomain, "verify.test");
    EXPECT_EQ(applied.entryList, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    // Only port and https were set, so the domain and path appear as two empty strings ahead of
    // 8443.
    EXPECT_EQ(env->localApManager()->getAdvancedConfig(),
              "{\"rtc.auto_upload_server_path\":[\"\",\"\",8443],"
              "\"rtc.auto_upload_server_config\":true}")
        << "null texts count as empty";
  });
  // Gives up the test's reference while the main loop is still running. The next test covers the
  // other case, where the centre outlives the loop.
  centre = nullptr;
}

TEST_F(ServiceInitTest, ConfigCentreOutlivingTheEngineRefusesAndIsStillFreed) {
  initialize(true);
  zorva_refptr<rtc::IConfigCenter> centre = service_->getConfigCenter();
  ASSERT_TRUE(centre);
  ASSERT_EQ(ZorvaService::releaseService(), 0);
  // The last release took the main loop down: nothing can be queued, and
  // the last reference deletes at once (the leak check would see it).
  rtc::LocalAccessPointConfiguration c;
  c.ipListSize = 3;  // with no array: nothing given
  // The centre itself is still valid, because the test holds a reference. It refuses with -1 since
  // the engine behind it is gone.
  EXPECT_EQ(centre->SetLocalAccessPoint(c), -1);
  EXPECT_EQ(ap::getServiceEnvironment(), nullptr);
  centre = nullptr;
  service_ = static_cast<ZorvaService*>(createZorvaService());
}

TEST(ConfigCentreRecord, NullUploadTextsLogEmptyBracketsAndBuildEmptyTexts) {
  // Created before the call under test, so that the line logged by SetLocalAccessPoint falls
  // within the capture.
  zorva::testing::ServiceLogCapture log;
  const char* domains[] = {"ap.test", nullptr, "ap2.test"};
  rtc::LocalAccessPointConfiguration c;
  c.domainList = domains;
  c.domainListSize = 3;
  zorva_refptr<rtc::IConfigCenter> centre(new RefCountedObject<ConfigCenter>());
  centre->SetLocalAccessPoint(c);
  EXPECT_EQ(log.count("[CONFCENTER][local-ap] LogUploadServerInfo, advancedConfig, "
                      "serverDomain[], serverPath[], serverPort[0], serverHttps[0]"),
            1);

  // The conversion is called directly, so the record can be checked with no service or environment
  // running.
  const ap::LocalApConfig record = toLocalApConfig(c);
  // The null entry is skipped, leaving two of the three. Domains form a set, so their order does
  // not matter, unlike the address list.
  EXPECT_EQ(record.serverConfig.domains, (std::unordered_set<std::string>{"ap.test", "ap2.test"}));
  EXPECT_TRUE(record.ipList.empty());
  EXPECT_EQ(record.serverConfig.localOnly, 0);
  EXPECT_EQ(record.serverConfig.verifyDomain, "");
  EXPECT_EQ(record.advancedConfig.toString(),
            "{\"rtc.auto_upload_server_path\":[\"\",\"\",0],"
            "\"rtc.auto_upload_server_config\":false}");
}

// ---- initialisation report ----

class RecordingInitReporter : public rtc::IEventReporter {
 public:
  // Other event types fail the cast and are ignored. The event is stored as a copy because the
  // pointer is not known to stay valid after the call.
  void Report(const rtc::IEvent* e) override {
    if (const auto* service = dynamic_cast<const report::Service*>(e)) events.push_back(*service);
  }
  std::vector<report::Service> events;  // main queue
};

TEST_F(ServiceInitTest, SuccessfulInitialisationReportsEvent502Once) {
  auto reporter = std::make_shared<RecordingInitReporter>();
  // Must be added before the first initialisation, as the report is sent from there and would
  // otherwise be missed.
  globals_.dispatcher.addReporter(reporter);
  initialize(true);
  initialize(true);
  // Reports are recorded on the main queue, so the list is read there too and needs no lock.
  base::callOnQueue(xpal_mpq_main(), 0, "check", [&](uint64_t, void*) {
    ASSERT_EQ(reporter->events.size(), 1u) << "a repeated initialisation reports nothing";
    const report::Service& e = reporter->events[0];
    const ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(e.id, 502);
    EXPECT_EQ(e.lts, static_cast<int64_t>(xpal_time_ms())) << "the virtual clock did not move";
    EXPECT_EQ(e.appId, "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(e.sid.empty());
    EXPECT_EQ(e.sid, env->sessionId());
    EXPECT_EQ(e.os, report::kReportPlatformCode);
    EXPECT_EQ(e.sdkVer, "2.2.2");
    EXPECT_EQ(e.sdkBuildNumber, 409756);
    const commons::XdumpHandler* dump = env->dumpHandler();
    // The flags are compared with the handler's actual state and not with fixed values. Where
    // there is no handler, all three must be 0.
    EXPECT_EQ(e.enableXdump != 0, dump != nullptr && dump->enabled());
    EXPECT_EQ(e.enableXdumpUpload != 0, dump != nullptr && dump->uploadEnabled());
    EXPECT_EQ(e.enableXdumpFile != 0, dump != nullptr && dump->saveEnabled());
  });
  // The dispatcher belongs to the fixture's globals, so the reporter is taken out again before the
  // test ends.
  globals_.dispatcher.removeReporter(reporter.get());
}

// ---- exit ----

TEST_F(ServiceInitTest, AtExitRemovesTheEnvironmentAndCompletesItsResult) {
  for (bool withResult : {true, false}) {
    SCOPED_TRACE(withResult ? "with a result" : "nobody waits");
    initialize(true);
    ASSERT_NE(ap::getServiceEnvironment(), nullptr);
    if (withResult) {
      base::XpalAres ares;
      ASSERT_EQ(service_->atExit(ares.id()), 0);
      int64_t result = -1;
      xpal_ares_wait(ares.id(), -1, &result);
      EXPECT_EQ(result, 0);
    } else {
      // With id 0 there is no result to wait for, so the main queue is synced instead to let the
      // clean-up finish.
      ASSERT_EQ(service_->atExit(0), 0);
      syncMainQueue();
    }
    EXPECT_EQ(ap::getServiceEnvironment(), nullptr);
    // The release afterwards finds nothing left to remove.
    ASSERT_EQ(ZorvaService::releaseService(), 0);
    // The release ended the service, so the next pass, and TearDown after the last one, need a new
    // one.
    service_ = static_cast<ZorvaService*>(createZorvaService());
    ASSERT_NE(service_, nullptr);
  }
}

}  // namespace
}  // namespace zorva::service::testing
