/*
 * Takes a connection object through initialise, start, stop and teardown on a virtual clock, with
 * a recording environment in place of a real call. The fixture acquires the service, installs that
 * environment and builds or deletes the connection on the main queue. A test then runs the queue
 * until idle and checks the shared call log, the values stored in the connection's own parameter
 * directory and the connection's accessors. Global parameters outlive a connection, so the tests
 * that set them also remove them by key. The later tests cover task posting, the order of teardown
 * and the helper objects that live beside a connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ap/ap_records.h"
#include "ap/service_configuration.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "connection_doubles.h"
#include "connection_engine_doubles.h"
#include "rtc/connection/connection_companions.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "service/engine_environment.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/rtc_context.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

using testing::CallOnlyServiceConnection;
using testing::ConnectionCallLog;
using testing::RecordingCallContext;

// Only the mode varies; start reports success without doing anything, so a connection can come up
// on this engine.
class ModeEngine : public IMediaEngineManager {
 public:
  explicit ModeEngine(int mode) : mode_(mode) {}
  int start(const service::MediaEngineStartRecord&) override { return 0; }
  void uninitialize() override {}
  int modeValue() const override { return mode_; }

 private:
  int mode_;
};

// The default globals with a media engine of a chosen mode.
class ModeGlobals : public service::ServiceGlobals {
 public:
  explicit ModeGlobals(int mode) : engine_(mode) {}
  bool initService() override { return true; }
  void cleanupService() override {}
  bool environmentReady() override { return true; }
  // Returns the address of a member, so the globals object must outlive the connections made while
  // it is installed.
  IMediaEngineManager* mediaEngine() override { return &engine_; }
  service::IAudioSessionManager* audioSessionManager() override { return nullptr; }
  void forEachConnectionStore(const std::function<void(int64_t)>&) override {}
  service::IServiceConnection* createConnection(uint32_t, const service::ConnectionConfiguration&,
                                                const ap::ZorvaServiceConfigEx&) override {
    return nullptr;
  }

 private:
  ModeEngine engine_;
};

// The assertion returns from this helper only: a refused document fails the test, but the caller
// carries on with its next line.
void setGlobal(const std::string& json) { ASSERT_EQ(0, commons::setGlobalParameters(json.c_str(), 50)); }

void clearGlobal(const char* key) {
  const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
  // Without a global directory there is nothing to remove, so a failed open is not an error here.
  if (h <= 0) return;
  // Removes the key instead of writing a default, so the next connection finds no global value at
  // all.
  xpal_value_rm(h, key);
  xpal_kobj_close(h);
}

class RtcConnectionLifecycle : public ::testing::Test {
 protected:
  // Tests that need more connections or registry entries use offsets from this id, such as kId + 1
  // or kId + 9, to stay clear of the fixture's own connection.
  static constexpr int kId = 5200;

  void SetUp() override {
    // The virtual clock goes on before the service is acquired and off after it is released, so
    // the service lives entirely under virtual time.
    xpal_vclock_enable(5000, 1700000000000);
    service_ = service::ZorvaService::acquire();
    ASSERT_NE(service_, nullptr);
    setEngineEnvironment(&env_);
  }
  // Undoes the setup in reverse. The connection goes first, while the environment, the globals and
  // the service it was built with are still in place. A test that has already dropped its
  // connection loses nothing, because resetting an empty pointer does nothing.
  void TearDown() override {
    drop();
    setEngineEnvironment(nullptr);
    service::setServiceGlobals(nullptr);
    service::ZorvaService::releaseService();
    xpal_vclock_disable();
  }

  // A connection registered with the service, initialised with `config`,
  // both on the main queue as the service does it.
  RtcConnectionImpl& make(const RtcConnectionConfigurationEx& config = {}) {
    base::callOnQueue(xpal_mpq_main(), 0, "make", [this, &config](uint64_t, void*) {
      // Assigning over a live connection would construct the new one under the same id before the
      // old one is deleted. Tests that need a second connection therefore call drop first.
      connection_ = std::make_unique<testing::ServicesConnection>(kId, config.clientRoleType);
      EXPECT_EQ(0, service_->registerConnection(kId, connection_.get()));
      EXPECT_EQ(0, connection_->initializeEx(serviceConfig_, config));
    });
    // The lambda holds config by reference, so the queue must have run before make returns. This
    // also finishes any tasks that initialisation posted.
    xpal_vclock_run_until_idle();
    return *connection_;
  }
  // Deletes the connection on the main queue.
  void drop() {
    base::callOnQueue(xpal_mpq_main(), 0, "drop", [this](uint64_t, void*) { connection_.reset(); });
    xpal_vclock_run_until_idle();
  }
  // Needs a live connection, so read before drop. A failed read yields the fallback text, not an
  // error, which means the EXPECT_NE checks also hold when nothing is stored. A JSON string comes
  // back without quotes, an array as its JSON text.
  std::string stored(const char* key) {
    commons::JsonValue v;
    return commons::readParamJson(key, connection_->vfsIdForTest()->id, v) ? v.toString() : "";
  }

  // Declared ahead of env_, which is constructed with a reference to it; members are initialised
  // in declaration order and destroyed in reverse, so the log also outlives the environment and
  // the connection.
  ConnectionCallLog log_;
  testing::ServicesEnvironment env_{log_};
  service::ZorvaService* service_ = nullptr;
  ap::ZorvaServiceConfiguration serviceConfig_;
  std::unique_ptr<testing::ServicesConnection> connection_;
};

// The second configuration differs in profile and list, so reapplying either would show. The
// repeat is answered with 0, not an error, yet the context and user pointers, the profile of 0 and
// the length of the call log must all stay as they were.
TEST_F(RtcConnectionLifecycle, SecondInitializeChangesNothing) {
  RtcConnectionConfigurationEx first;
  first.channelProfile = 0;
  RtcConnectionImpl& conn = make(first);
  RtcContext* context = conn.contextForTest();
  LocalUserImpl* user = conn.localUserForTest();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(user, nullptr);
  const size_t calls = log_.calls.size();
  RtcConnectionConfigurationEx second;
  second.channelProfile = 1;
  second.vosList = {"vos.test:1"};
  EXPECT_EQ(0, conn.initializeEx(serviceConfig_, second));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(conn.contextForTest(), context);
  EXPECT_EQ(conn.localUserForTest(), user);
  EXPECT_EQ(conn.configurationForTest().channelProfile, 0);
  EXPECT_EQ(log_.calls.size(), calls);
}

TEST_F(RtcConnectionLifecycle, StartHandsTheCallItsSettings) {
  RtcConnectionConfigurationEx config;
  config.autoSubscribeAudio = false;
  config.callFlag = true;
  RtcConnectionImpl& conn = make(config);
  // A reference, not a copy: the lookup below also has to see entries logged after this point,
  // such as the mute notice.
  const std::vector<std::string>& c = log_.calls;
  auto has = [&c](const char* entry) { return std::find(c.begin(), c.end(), entry) != c.end(); };
  EXPECT_TRUE(has("setCallFlag(true)"));
  EXPECT_TRUE(has("setSubscribeAllAudio(false)"));
  // The configuration does not mention video, so this is the default, in contrast to the audio
  // setting above.
  EXPECT_TRUE(has("setSubscribeAllVideo(true)"));
  // The directory's watchers reach the same call.
  commons::setParamBool("che.audio.mute_me", conn.vfsIdForTest()->id, true);
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(has("onAudioMuteMe(true)"));
  // The role was left alone in the configuration, so 2 comes from its default.
  EXPECT_EQ(stored("rtc.client_role"), "2");
  EXPECT_EQ(conn.getCcType(), 3);
  EXPECT_EQ(conn.getState(), 1);
}

TEST_F(RtcConnectionLifecycle, ContextTakesThePassThroughValues) {
  // Nothing is configured and no global is set, so the values below are what a context receives by
  // default.
  RtcConnectionImpl& conn = make();
  ASSERT_NE(conn.contextForTest(), nullptr);
  const RtcContext::PassThrough& v = conn.contextForTest()->passThrough();
  EXPECT_TRUE(v.flag1);
  EXPECT_TRUE(v.flag2);
  EXPECT_EQ(v.value1, -1);
  EXPECT_EQ(v.value2, 2048);
  EXPECT_EQ(v.value3, 1);
  EXPECT_EQ(v.value4, 30000);
}

// The local access point's document is remote configuration: it sets what
// remote data may set, and its record goes to the call.
TEST_F(RtcConnectionLifecycle, LocalAccessPointDocumentAndRecord) {
  RtcConnectionImpl& conn = make();
  ap::ApServerConfig record;
  record.entryList = {"192.0.2.7", "192.0.2.8"};
  // Start has already logged its own calls; clearing leaves only what the two applications below
  // add.
  log_.calls.clear();
  base::callOnQueue(xpal_mpq_main(), 0, "localAp", [&](uint64_t, void*) {
    conn.applyLocalAccessPoint(record, R"({"rtc.max_sub_peers":7,"rtc.ignore_certificate":true})");
    conn.applyLocalAccessPoint(record, "");
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(stored("rtc.max_sub_peers"), "7");
  // The same document carries an accepted key and a refused one, so refusing the certificate
  // switch must not stop the peer limit from being applied.
  EXPECT_NE(stored("rtc.ignore_certificate"), "true");
  // The record is handed over on each application, whichever document comes with it, hence two
  // entries.
  EXPECT_EQ(
      std::count(log_.calls.begin(), log_.calls.end(), "setLocalAccessPoint(192.0.2.7,192.0.2.8)"),
      2);
}

// A remote value between 256 and 4196 is applied; one outside is not.
TEST_F(RtcConnectionLifecycle, RexferMaxAdvanceAppliedOnlyInRange) {
  // Both bounds are inclusive: 256 and 4196 lie exactly on them and apply, while 255 and 4197 are
  // one step outside.
  const struct {
    int value;
    bool applied;
  } cases[] = {{255, false}, {256, true}, {4196, true}, {4197, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Set before make, because the check concerns what initialisation copies into the new
    // connection's directory.
    setGlobal("{\"rtc.net.rexfer_max_advance\":" + std::to_string(c.value) + "}");
    make();
    const std::string now = stored("rtc.net.rexfer_max_advance");
    // A refused value need not leave any particular content behind; the directory must merely not
    // hold it.
    EXPECT_EQ(now == std::to_string(c.value), c.applied) << now;
    drop();
  }
  clearGlobal("rtc.net.rexfer_max_advance");
}

// The negative value must not reach the directory, while the valid 7 from the same document must,
// so one bad key does not block its neighbour.
TEST_F(RtcConnectionLifecycle, NegativeMaxArqIsLoggedOnly) {
  setGlobal("{\"che.audio.dwlink.max_arq\":-3,\"rtc.netob_up_limit_num\":7}");
  make();
  EXPECT_NE(stored("che.audio.dwlink.max_arq"), "-3");
  EXPECT_EQ(stored("rtc.netob_up_limit_num"), "7");
  clearGlobal("che.audio.dwlink.max_arq");
  clearGlobal("rtc.netob_up_limit_num");
}

TEST_F(RtcConnectionLifecycle, PortRangeNeedsBothPorts) {
  RtcConnectionConfigurationEx half;
  // A minimum of 0 counts as no port given, so the maximum of 5000 alone must not produce a range.
  half.minPort = 0;
  half.maxPort = 5000;
  make(half);
  const std::string untouched = stored("rtc.udp_port_range");
  EXPECT_NE(untouched, "[0,5000]");
  drop();
  RtcConnectionConfigurationEx both;
  both.minPort = 4000;
  both.maxPort = 5000;
  make(both);
  EXPECT_EQ(stored("rtc.udp_port_range"), "[4000,5000]");
  // The range has two destinations, the directory and the call, and both are checked.
  EXPECT_TRUE(std::find(log_.calls.begin(), log_.calls.end(), "setUdpPortRange(4000,5000)") !=
              log_.calls.end());
}

TEST_F(RtcConnectionLifecycle, VosListFromConfigurationThenCache) {
  RtcConnectionConfigurationEx config;
  config.vosList = {"vos1.test:4001", "vos2.test:4002"};
  make(config);
  EXPECT_EQ(stored("rtc.vos_list"), "[\"vos1.test:4001\",\"vos2.test:4002\"]");
  drop();
  // The connection below gets the same configuration as before, so any change comes from this
  // global value. It takes precedence over the configured list and is stored as the plain string
  // it is, not wrapped in an array.
  setGlobal("{\"rtc.vos_list\":\"cached.test:4003\"}");
  make(config);
  EXPECT_EQ(stored("rtc.vos_list"), "cached.test:4003");
  clearGlobal("rtc.vos_list");
}

TEST_F(RtcConnectionLifecycle, ListenerTableCopiedOnlyInModeZero) {
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    ModeGlobals globals(mode);
    // Installed before make and withdrawn after drop, because this object lives only for one round
    // of the loop.
    service::setServiceGlobals(&globals);
    // The log is shared by both rounds, so an old entry could otherwise pass for a copy made in
    // this one.
    log_.calls.clear();
    RtcConnectionImpl& conn = make();
    const bool copied = std::find(log_.calls.begin(), log_.calls.end(), "setListenerTable(set)") !=
                        log_.calls.end();
    EXPECT_EQ(copied, mode == 0);
    if (copied) {
      ASSERT_NE(env_.lastCall, nullptr);
      EXPECT_EQ(env_.lastCall->lastTable, conn.listenerTableForTest());
      // Two empty tables would also compare equal; a filled slot shows that the comparison above
      // means something.
      EXPECT_NE(conn.listenerTableForTest().listeners[5], nullptr);
    }
    drop();
    service::setServiceGlobals(nullptr);
  }
}

TEST_F(RtcConnectionLifecycle, RemoteLayerWinsOverOwnLayer) {
  RtcConnectionImpl& conn = make();
  // Written as the integer 1 and read back as true, so the boolean getter accepts numbers.
  commons::setParamInt("rtc.paced_sender_enabled", conn.vfsIdForTest()->id, 1);
  EXPECT_TRUE(conn.isPacedSenderEnabled());
  setGlobal("{\"rtc.paced_sender_enabled\":false}");
  // No queue run is needed between the global write and this read; the getter sees the new value
  // at once.
  EXPECT_FALSE(conn.isPacedSenderEnabled());
  clearGlobal("rtc.paced_sender_enabled");
  // The remote value stays in its layer.
  EXPECT_FALSE(conn.isPacedSenderEnabled());

  // The highest accepted priority wins, whatever the order of writing. 255 is refused with 0 and
  // leaves the option empty. After true at 90, false at 50 is accepted but stays hidden. Setting
  // 90 to no value also returns 1 yet keeps the old value: had it been cleared, the false at 50
  // would show.
  LayeredOption<bool> option;
  EXPECT_EQ(option.set(255, true), 0);
  EXPECT_FALSE(option.get().has_value());
  EXPECT_EQ(option.set(90, true), 1);
  EXPECT_EQ(option.set(50, false), 1);
  EXPECT_EQ(option.get(), true);
  EXPECT_EQ(option.set(90, std::nullopt), 1);
  EXPECT_EQ(option.get(), true);
}

TEST_F(RtcConnectionLifecycle, NullContextAndEmptyVosListWork) {
  // Changes only this test, since each test gets a fresh fixture. The connection has to come up
  // with a context of its own regardless.
  serviceConfig_.context = nullptr;
  RtcConnectionImpl& conn = make();
  EXPECT_NE(conn.contextForTest(), nullptr);
  // The connection is already initialised, yet null arguments give -2, not the 0 that a repeated
  // initializeEx returns.
  EXPECT_EQ(conn.initialize(nullptr, nullptr), -2);
}

TEST_F(RtcConnectionLifecycle, StopServiceDropsTheContextAndState) {
  RtcConnectionImpl& conn = make();
  // Moves the state away from its initial 1, so that finding 1 again after the stop proves a
  // reset.
  conn.setConnectionState(kConnectionStateConnected);
  EXPECT_EQ(conn.stopService(true), 0);
  EXPECT_EQ(conn.contextForTest(), nullptr);
  EXPECT_EQ(conn.getState(), 1);
  EXPECT_EQ(conn.getCallContext(), nullptr);
  // Stopping again with the context already gone still succeeds.
  EXPECT_EQ(conn.stopService(false), 0);
}

// ---- the four marshalling patterns -------------------------------------------------

TEST_F(RtcConnectionLifecycle, CallerReferenceIsCompletedWithTheBodysResult) {
  RtcConnectionImpl& conn = make();
  int ran = 0;
  base::XpalAres ares;
  // Posts from a foreign thread. Its 0 only says that the task was accepted; joining the thread
  // does not mean the body has run, which takes the queue run that follows.
  std::thread caller([&] {
    EXPECT_EQ(0, conn.postCallerTask("task", ares.id(), [&ran] {
      ++ran;
      return 42;
    }));
  });
  caller.join();
  xpal_vclock_run_until_idle();
  int64_t result = 0;
  // The task has finished by now, so the reference is complete and carries the body's return
  // value, 42.
  EXPECT_EQ(0, xpal_ares_wait(ares.id(), 0, &result));
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran, 1);
  // Without a reference the task runs under the connection's own.
  EXPECT_EQ(0, conn.postCallerTask("task", 0, [&ran] { return ++ran; }));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(ran, 2);
}

TEST_F(RtcConnectionLifecycle, TaskReferencesAndQueuedTasksRun) {
  RtcConnectionImpl& conn = make();
  int ran = 0;
  for (int i = 0; i < 3; ++i) conn.postOnTaskRef(i, "ref", [&ran] { ++ran; });
  // Indexes 0 to 2 name usable references and 3 does not, so this task is dropped. Three reference
  // tasks and one queued task give 4; had this one run, the count would be 104.
  conn.postOnTaskRef(3, "none", [&ran] { ran += 100; });
  conn.queueTask("queued", [&ran] { ++ran; });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(ran, 4);
}

// ---- teardown ----------------------------------------------------------------------

TEST_F(RtcConnectionLifecycle, TeardownOwnReferenceFirstThenDirectoryThenRegistrations) {
  RtcConnectionImpl& conn = make();
  // Taken while the connection exists, for use after it is gone.
  const std::string path = connection::connectionDirectoryPath(kId);
  int ran = 0;
  bool directoryDuringTeardown = false;
  // On the main queue, so the posted task waits behind this one.
  base::callOnQueue(xpal_mpq_main(), 0, "teardown", [&](uint64_t, void*) {
    // The post is accepted, but the connection is deleted before the queue reaches the task, so
    // the body must never run and the counter stays 0.
    EXPECT_EQ(0, conn.postCallerTask("late", 0, [&ran] { return ++ran; }));
    connection_.reset();
    // Looked up within the same task, straight after the deletion: the id must vanish as part of
    // the destructor, not in some later task.
    directoryDuringTeardown = connection::parameterVfsIdManager().getVfsId(kId) != nullptr;
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(directoryDuringTeardown);
  // Opened without the create flag, so the check cannot bring the directory back itself.
  EXPECT_LT(xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_OPEN), 0);
  EXPECT_EQ(service_->getConnectionById(kId), nullptr);
  EXPECT_EQ(connection::parameterVfsIdManager().getVfsId(kId), nullptr);
}

TEST_F(RtcConnectionLifecycle, ReleaseThroughTheServiceTearsDownOnTheMainQueue) {
  service::ConnectionConfiguration config;
  config.clientRoleType = 1;
  ap::ZorvaServiceConfigEx serviceConfig;
  zorva_refptr<service::IServiceConnection> conn(
      createServiceConnection(kId + 1, config, serviceConfig));
  ASSERT_TRUE(conn);
  EXPECT_NE(connection::parameterVfsIdManager().getVfsId(kId + 1), nullptr);
  base::callOnQueue(xpal_mpq_main(), 0, "release", [&conn](uint64_t, void*) {
    conn = nullptr;
    // Not yet: the deletion is a main-queue task of its own.
    EXPECT_NE(connection::parameterVfsIdManager().getVfsId(kId + 1), nullptr);
  });
  xpal_vclock_run_until_idle();
  // The destructor has to have finished before the final lookup, so the test drains the queue and
  // then waits for outstanding deletions.
  service::waitForMainQueueDeletions();
  EXPECT_EQ(connection::parameterVfsIdManager().getVfsId(kId + 1), nullptr);
}

TEST_F(RtcConnectionLifecycle, ServiceGlobalsMakeTheConnectionClass) {
  installRtcConnectionClass();
  service::ConnectionConfiguration config;
  ap::ZorvaServiceConfigEx serviceConfig;
  zorva_refptr<service::IServiceConnection> conn(
      service::defaultServiceGlobals().createConnection(kId + 2, config, serviceConfig));
  // The factory is process-wide state; it is removed as soon as it has served, and the connection
  // already made is unaffected.
  service::setConnectionFactory(nullptr);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->getConnId(), static_cast<uint32_t>(kId + 2));
  EXPECT_NE(conn->getCallContext(), nullptr);
  // Released and drained inside the test, while the environment is still installed for the
  // destructor.
  conn = nullptr;
  xpal_vclock_run_until_idle();
  service::waitForMainQueueDeletions();
}

// Remote documents the context applies keep security and files as they are.
TEST_F(RtcConnectionLifecycle, RemoteDocumentsCannotSwitchSecurityOff) {
  RtcConnectionImpl& conn = make();
  // Compared with its earlier value, not a fixed one, because the point is that the document
  // changes nothing.
  const std::string before = stored("rtc.ignore_certificate");
  log_.calls.clear();
  conn.contextForTest()->setParametersByTds(
      "{\"rtc.ignore_certificate\":true,\"rtc.log_file\":\"/tmp/x.log\",\"rtc.max_sub_peers\":5}",
      0, false);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(stored("rtc.ignore_certificate"), before);
  // Comparing the whole log shows that only the peer limit reached the call and that the other two
  // keys caused no call at all.
  EXPECT_EQ(log_.calls, std::vector<std::string>{"setMaxSubscribedPeers(5)"});
}

// ---- companions ----------------------------------------------------------------------

class ConnectionCompanions : public RtcConnectionLifecycle {};

TEST_F(ConnectionCompanions, LateDestructorDiagnosticsGetNotSupported) {
  make();
  // Cleans up the globals while a connection still exists. The diagnostics pointer must stay
  // non-null and answer -4, because the connection's destructor, run by drop at the end, comes
  // later.
  RtcGlobals::instance().cleanupService();
  commons::IDiagSvr* diag = RtcGlobals::instance().diagSvr();
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->removeConnection(connection_->diagConnection()), -4);
  EXPECT_EQ(diag->addConnection(connection_->diagConnection()), -4);
  EXPECT_EQ(diag->getConnectionList(), nullptr);
  drop();
}

TEST_F(ConnectionCompanions, MediaNodeFactoryIsDeletedOnTheMainQueue) {
  // Other deletions may already be pending, so the checks are relative to this count.
  const size_t before = service::pendingMainQueueDeletionsForTest();
  zorva_refptr<IMediaNodeFactory> factory = createMediaNodeFactory();
  ASSERT_TRUE(factory);
  base::callOnQueue(xpal_mpq_main(), 0, "release", [&](uint64_t, void*) {
    factory = nullptr;
    // Still inside the releasing task: the factory is queued for deletion but not yet deleted.
    EXPECT_EQ(service::pendingMainQueueDeletionsForTest(), before + 1);
  });
  xpal_vclock_run_until_idle();
  service::waitForMainQueueDeletions();
  EXPECT_EQ(service::pendingMainQueueDeletionsForTest(), before);
}

TEST_F(ConnectionCompanions, ResourceManagerSharesItself) {
  std::shared_ptr<IRtcGlobalMember> member = makeResourceManagerMember();
  auto* manager = dynamic_cast<ResourceManager*>(member.get());
  ASSERT_NE(manager, nullptr);
  std::shared_ptr<ResourceManager> shared = manager->share();
  EXPECT_EQ(shared.get(), manager);
  // The member pointer and the shared one are counted together, giving 2. A separate count would
  // stay at 1 and lead to the object being deleted twice.
  EXPECT_EQ(member.use_count(), 2);
}

// Records the report contexts the dispatcher ends.
class SpaceEndRecorder final : public IEventReporter {
 public:
  void Report(const IEvent*) override {}
  void RemoveSpace(uint64_t spaceId) override { ended.push_back(spaceId); }
  std::vector<uint64_t> ended;
};

TEST_F(ConnectionCompanions, ReportRegistryForgetsADestroyedConnectionAndEndsItsReportContexts) {
  EventReportRegistry& registry = eventReportRegistry();
  RtcEventReportDispatcher* events = RtcGlobals::instance().eventReportDispatcher();
  ASSERT_NE(events, nullptr);
  auto recorder = std::make_shared<SpaceEndRecorder>();
  // The dispatcher belongs to the process-wide globals, so the recorder has to be taken out again
  // at the end of the test.
  events->addReporter(recorder);
  int a = 0;
  int a2 = 0;
  int b = 0;
  // Addresses of local integers serve as keys; the registry needs only distinct pointers here, not
  // real calls.
  registry.registerCallContext(&a, kId, 0xA1);
  registry.registerCallContext(&a2, kId, 0);  // no report context: nothing to end
  registry.registerCallContext(&b, kId + 9, 0xB1);
  registry.keepPendingEvent("early");
  make();
  // Destroying the connection must clear every call context registered under its id, here two of
  // the three.
  drop();
  uint32_t id = 0;
  EXPECT_FALSE(registry.connectionOf(&a, id));
  EXPECT_FALSE(registry.connectionOf(&a2, id));
  ASSERT_TRUE(registry.connectionOf(&b, id));
  EXPECT_EQ(id, static_cast<uint32_t>(kId + 9));
  // The report context of the destroyed connection ends exactly once. The one under the other id
  // is untouched, and the entry registered with 0 produces no end at all.
  EXPECT_EQ(std::count(recorder->ended.begin(), recorder->ended.end(), 0xA1u), 1);
  EXPECT_EQ(std::count(recorder->ended.begin(), recorder->ended.end(), 0xB1u), 0);
  EXPECT_EQ(std::count(recorder->ended.begin(), recorder->ended.end(), 0u), 0);
  // Pending events are not tied to a connection, so this one survives the teardown; taking them
  // empties the list, as the next check shows.
  EXPECT_EQ(registry.takePendingEvents(), std::vector<std::string>{"early"});
  EXPECT_TRUE(registry.takePendingEvents().empty());
  // Unregistering directly ends the remaining report context the same way and leaves no entry for
  // a later test.
  registry.unregisterConnection(kId + 9);
  EXPECT_EQ(std::count(recorder->ended.begin(), recorder->ended.end(), 0xB1u), 1);
  events->removeReporter(recorder.get());
}

}  // namespace
}  // namespace zorva::rtc
