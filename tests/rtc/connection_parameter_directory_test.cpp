/*
 * Checks the parameter directory that each connection id gets, and how a write to a watched key
 * becomes a call on the connection, the call or the process services. The fixture registers a
 * connection double with the service, and the doubles append to one log. A test makes a directory
 * through the manager, writes values as JSON text, drains the main queue and compares the log. The
 * rest covers the directory's lifetime, which depends both on the manager's entry and on the last
 * shared holder, as well as refused values, failed creation and keys closed to remote documents.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "commons/config/param_config.h"
#include "connection_doubles.h"
#include "fakes/service_log_capture.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/params/call_switch_keys.h"
#include "service/engine_environment.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::connection {
namespace {

using testing::CallOnlyServiceConnection;
using testing::ConnectionCallLog;
using testing::RecordingCallContext;
using testing::RecordingProcessServices;

// A connection id the service knows, with a recording call, and its
// directory made by the process's manager.
class ParameterDirectory : public ::testing::Test {
 protected:
  // The refusal test also uses the next id, 4101, which this fixture neither registers nor
  // removes.
  static constexpr int kConnectionId = 4100;

  void SetUp() override {
    xpal_vclock_enable(5000, 1700000000000);
    service_ = service::ZorvaService::acquire();
    ASSERT_NE(service_, nullptr);
    setConnectionProcessServices(&process_);
    // Watchers of connection keys find their target through this registration; tests that undo it
    // see those changes dropped.
    ASSERT_EQ(0, service_->registerConnection(kConnectionId, &connection_));
  }
  void TearDown() override {
    // Also runs after tests that never made this directory or have already removed it, so removing
    // an unknown id has to be harmless.
    parameterVfsIdManager().removeVfsId(kConnectionId);
    service_->unregisterConnection(kConnectionId);
    setConnectionProcessServices(nullptr);
    // Lets work that is still queued run while the service is held and the doubles exist.
    xpal_vclock_run_until_idle();
    service::ZorvaService::releaseService();
    xpal_vclock_disable();
  }

  // Writes `text` under `key` at priority `priority` and lets the
  // notifications run.
  void write(int64_t handle, const std::string& key, const std::string& text, int priority = 0) {
    // The drain makes each write complete on its own: its calls are in the log when this returns,
    // and two writes in a row are not merged into one notification.
    xpal_value_set_string(handle, key.c_str(), priority, text.c_str());
    xpal_vclock_run_until_idle();
  }
  // An empty result means that the key could not be read, which is how the tests check for a
  // missing default.
  std::string stored(int64_t handle, const std::string& key) {
    return commons::readParamJson(key, handle, json_) ? json_.toString() : std::string();
  }

  // Comes first because the call and process doubles below are constructed with it; call_ in turn
  // precedes connection_, which takes its address.
  ConnectionCallLog log_;
  RecordingCallContext call_{log_};
  RecordingProcessServices process_{log_};
  CallOnlyServiceConnection connection_{kConnectionId, &call_};
  service::ZorvaService* service_ = nullptr;
  commons::JsonValue json_;
};

TEST_F(ParameterDirectory, EachConnectionGetsItsOwnDirectoryWithEveryDefault) {
  // The ids are chosen so that one name starts with the other: a path ending in "conn12" does not
  // end in "conn1", so mixed-up directories would show.
  std::shared_ptr<VfsId> twelve = parameterVfsIdManager().createVfsId(12);
  std::shared_ptr<VfsId> one = parameterVfsIdManager().createVfsId(1);
  ASSERT_TRUE(twelve && one);
  char path[4096];
  ASSERT_GT(xpal_kobj_path(twelve->id, path, sizeof(path)), 0);
  EXPECT_TRUE(std::string(path).ends_with("conn12")) << path;
  ASSERT_GT(xpal_kobj_path(one->id, path, sizeof(path)), 0);
  EXPECT_TRUE(std::string(path).ends_with("conn1")) << path;
  // Defaults of each block are there, in both.
  for (int64_t h : {twelve->id, one->id}) {
    EXPECT_FALSE(stored(h, "che.audio.enabled").empty());
    EXPECT_FALSE(stored(h, "rtc.channel_profile").empty());
    EXPECT_FALSE(stored(h, "rtc.udp_port_range").empty());
    EXPECT_FALSE(stored(h, "rtc.log_size").empty());
  }
  // Compares the shared pointers, so the lookup must hand out the same holder and not a second
  // handle to the same path.
  EXPECT_EQ(parameterVfsIdManager().getVfsId(12), twelve);
  // TearDown removes just kConnectionId, so these two ids are removed here.
  parameterVfsIdManager().removeVfsId(12);
  parameterVfsIdManager().removeVfsId(1);
  // twelve still holds the directory open at this point, but the lookup ends with the removal.
  EXPECT_EQ(parameterVfsIdManager().getVfsId(12), nullptr);
}

TEST_F(ParameterDirectory, SecondCreateGivesTheSameHandleAndRegistersNothing) {
  std::shared_ptr<VfsId> first = parameterVfsIdManager().createVfsId(kConnectionId);
  std::shared_ptr<VfsId> second = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  // One write must log one call; watchers registered a second time by the second create would make
  // it two.
  write(first->id, "che.audio.mute_me", "true");
  EXPECT_EQ(log_.calls, std::vector<std::string>{"onAudioMuteMe(true)"});
}

TEST_F(ParameterDirectory, DirectoryGoesWithItsLastHolderAndWritesStopAtRemoval) {
  std::shared_ptr<VfsId> held = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(held);
  // Taken while the id is in use, to look the directory up by name later without going through the
  // manager.
  const std::string path = connectionDirectoryPath(kConnectionId);
  parameterVfsIdManager().removeVfsId(kConnectionId);
  // Another holder keeps the directory open; its writes reach no callback.
  write(held->id, "che.audio.mute_me", "true");
  EXPECT_TRUE(log_.calls.empty());
  // Opening by path shows whether the directory still exists: a positive handle while held keeps
  // it, a negative result once the last holder has gone.
  int64_t probe = xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_OPEN);
  EXPECT_GT(probe, 0);
  // The probe is a handle of its own, so it is closed before the check that the directory goes
  // with held.
  if (probe > 0) xpal_kobj_close(probe);
  held.reset();
  EXPECT_LT(xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_OPEN), 0);
}

TEST_F(ParameterDirectory, AReusedIdKeepsItsDirectoryWhenTheOldHolderGoes) {
  std::shared_ptr<VfsId> old = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(old);
  parameterVfsIdManager().removeVfsId(kConnectionId);
  // The id comes back while a holder of the old connection is alive.
  std::shared_ptr<VfsId> reused = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(reused);
  // Marks the new directory's content, so the probe below can tell that it survived and was not
  // emptied or made anew.
  write(reused->id, "rtc.max_sub_peers", "9");
  // Both holders stand for the same path. Releasing the old one must not remove the directory that
  // the new connection now uses.
  old.reset();
  const std::string path = connectionDirectoryPath(kConnectionId);
  const int64_t probe = xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_OPEN);
  ASSERT_GT(probe, 0) << "the new connection's directory stays";
  EXPECT_EQ("9", stored(probe, "rtc.max_sub_peers"));
  xpal_kobj_close(probe);
  // Two things keep the directory: the manager's entry, dropped here, and reused, dropped next. It
  // may disappear once both are gone.
  parameterVfsIdManager().removeVfsId(kConnectionId);
  reused.reset();
  EXPECT_LT(xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_OPEN), 0) << "and goes with its last holder";
}

// One watched key: what is written and what reaches the doubles.
struct WatchedKeyCase {
  const char* key;
  // JSON text to store. An empty text marks a key that reports changes of a boolean, for which the
  // test works out the value itself.
  const char* text;
  // Calls in the order they are logged. A key can cause more than one: the multipath switch goes
  // to the call signal and then to its setter.
  std::vector<std::string> expected;
};

// Every watched key, in registration order, with a value of its form.
const std::vector<WatchedKeyCase>& watchedKeyCases() {
  // Some rows show a conversion: "rtc.log_size" 512 is passed on as 512 * 1024 = 524288,
  // "rtc.log_filter" 15.9 is cut to 15, the text entry in a port or host list of the other type is
  // skipped, and "rtc.enable_sole_udp_socket" true arrives inverted as false.
  static const std::vector<WatchedKeyCase> cases = {
      {"che.audio.enabled", "", {}},  // flag 1: written below as a change
      {"che.audio.has_published_stream", "", {}},
      {"che.audio.paused", "", {}},
      {"che.audio.mute_me", "true", {"onAudioMuteMe(true)"}},
      {"che.audio.options", "{\"a\":1}", {"emitAudioOptions({\"a\":1})"}},
      {"che.audio.ios_adm.other_audio_ducking_options", "[1]", {"setAudioDuckingOptions([1])"}},
      {"che.audio.apm_dump", "true", {"setApmDump(true)"}},
      {"che.audio.frame_dump", "{\"x\":true}", {"onAudioFrameDump({\"x\":true})"}},
      {"che.audio.enable.predump", "{\"y\":2}", {"enableAudioPredump({\"y\":2})"}},
      {"che.audio.start.predump", "true", {"startAudioPredump(true)"}},
      {"che.audio.neteq.start_predump", "false", {"startNetEqPredump(false)"}},
      {"che.audio.use_media_volume_in_headset", "1", {"setUseMediaVolumeInHeadset(1)"}},
      {"che.audio.use_media_volume_in_audience", "0", {"setUseMediaVolumeInAudience(0)"}},
      {"che.audio.use_media_volume_in_solo", "1", {"setUseMediaVolumeInSolo(1)"}},
      {"rtc.use_sua_ticket", "true", {"setUseSuaV3Protocol(true)"}},
      {"rtc.video.end2end_bwe", "true", {"emitEnd2EndBwe(true)"}},
      {"rtc.lastmile_probe_test", "{\"enable\":true}",
       {"setLastmileProbeConfig({\"enable\":true})"}},
      {"rtc.udp_port_range", "[4000,4010]", {"setUdpPortRange(4000,4010)"}},
      {"rtc.udp_port_list", "[4000,\"x\",4002]", {"setUdpPortList(4000,4002)"}},
      {"rtc.enable_sole_udp_socket", "true", {"setReportSocketSwitch(false)"}},
      {"rtc.enable_proxy", "true", {"enableProxy(true)"}},
      {"rtc.proxy_server", "[1,\"proxy.test\",8080]", {"setProxyServer(1,'proxy.test',8080)"}},
      {"rtc.fallback_option", "[2,\"audio\"]", {"setFallbackOption(2,'audio')"}},
      {"rtc.local.ip", "\"127.0.0.1\"", {"setLocalIpForBinding('127.0.0.1')"}},
      {"rtc.network.interface", "\"lo\"", {"setLocalNetworkInterfaceForBinding('lo')"}},
      {"rtc.desensitize.Ip", "true", {"setIpMaskingEnabled(true)"}},
      {"rtc.local_ap_list", "[\"ap1.test\",3,\"ap2.test\"]",
       {"setLocalApList('ap1.test','ap2.test')"}},
      {kMultipathSwitchName, "true", {"emitMultipathSwitch(true)", "setMultipathSwitch(true)"}},
      {"rtc.multipathCellularPreference", "0.5", {"emitMultipathCellularPreference(0.500000)"}},
      {"rtc.ipstack_preference", "2", {"setIpstackPreference(2)"}},
      {"rtc.enable_crypto_access", "true", {"applyApLinkType(3,3)"}},
      {"rtc.ap_link_type", "1", {"applyApLinkType(1,1)"}},
      {"rtc.report_server", "[\"report.test\",9000]", {"setReportDebugServer('report.test',9000)"}},
      {"rtc.ignore_certificate", "false", {"setIgnoreCertificate(false)"}},
      {"rtc.nyt_rx_video_fec_config", "{\"k\":4}", {"emitNytRxVideoFecConfig({\"k\":4})"}},
      {"rtc.max_sub_peers", "7", {"setMaxSubscribedPeers(7)"}},
      {"rtc.log_file", "\"/tmp/zp-test.log\"", {"setLogFile('/tmp/zp-test.log',2097152)"}},
      {"rtc.log_filter", "15.9", {"setLogFilter(15)"}},
      {"rtc.log_size", "512", {"setLogFileSize(524288)"}},
      {"rtc.channel_profile", "1", {"setChannelProfile(1)"}},
      {"rtc.client_role", "1", {"setClientRole(1)"}},
      {"che.audio.fec", "[2,1]", {"emitAudioFec(2,1,false)"}},
      {"che.audio.rsfec", "[3,2]", {"emitAudioFec(3,2,true)"}},
      {"rtc.upload_log_request", "\"req\"", {"uploadLog('req')"}},
      {"rtc.user_upload_log_request", "\"ureq\"", {"userUploadLog('ureq')"}},
      {"rtc.enable_auto_log_upload", "true", {"enableAutoLogUpload(true)"}},
      {"rtc.auto_log_upload_rate_s", "30", {"setAutoLogUploadRate(30)"}},
      {"rtc.debug.enable", "true", {"emitDebugEnable(true)"}},
      {"rtc.debug.command", "{\"cmd\":\"x\"}", {"onDebugCommand({\"cmd\":\"x\"})"}},
  };
  return cases;
}

TEST_F(ParameterDirectory, EveryWatchedKeyReachesItsDoubleOnceOnTheMainQueue) {
  std::shared_ptr<VfsId> id = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(id);
  // The switches belong to the manager and not to one directory, so they keep what earlier tests
  // left. They are set here to make the link type rows predictable: crypto access gives (3,3) and
  // then type 1 gives (1,1).
  ApLinkTypeSwitches& switches = parameterVfsIdManager().linkTypeSwitches();
  switches = ApLinkTypeSwitches{3, true, true};
  // Catches a row added or lost without this number being changed as well.
  ASSERT_EQ(watchedKeyCases().size(), 49u);
  for (const WatchedKeyCase& c : watchedKeyCases()) {
    SCOPED_TRACE(c.key);
    // The directory is shared by all rows and keeps earlier values; the log alone starts afresh
    // for each key.
    log_.calls.clear();
    std::vector<std::string> expected = c.expected;
    std::string text = c.text;
    if (text.empty()) {
      // Watched for changes only: write the other boolean.
      const bool now = commons::readParamBool(c.key, id->id);
      text = now ? "false" : "true";
      const std::string name = std::string(c.key) == "che.audio.enabled"   ? "enableLocalAudio"
                               : std::string(c.key) == "che.audio.paused" ? "pauseAudio"
                                                                          : "onAudioHasPublishedStream";
      expected = {name + "(" + text + ")"};
      // Writing the same value again is no change.
      write(id->id, c.key, text);
      // The second, equal write must stay silent; otherwise the log would hold two calls where one
      // is expected.
      write(id->id, c.key, text);
    } else {
      write(id->id, c.key, text);
    }
    EXPECT_EQ(log_.calls, expected);
  }
  // Counts across all rows, since clearing calls does not touch it.
  EXPECT_EQ(log_.offMain, 0);
}

// Values a key's form refuses reach nothing.
TEST_F(ParameterDirectory, ValuesOfAnotherFormCallNothing) {
  std::shared_ptr<VfsId> id = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(id);
  // Each row breaks one rule of its key's form. A flag must be a JSON boolean, so neither 1 nor
  // "true" in quotes will do; a port range needs exactly two numbers; a proxy needs a number first
  // and a host that is not empty; a text key refuses numbers and a number key refuses quoted
  // digits. The last two rows are not valid JSON at all.
  const struct {
    const char* key;
    const char* text;
  } refused[] = {
      {"che.audio.mute_me", "1"},
      {"che.audio.mute_me", "\"true\""},
      {"rtc.udp_port_range", "[1,2,3]"},
      {"rtc.udp_port_range", "[1,\"2\"]"},
      {"rtc.udp_port_list", "{\"a\":1}"},
      {"rtc.proxy_server", "[1,\"\",8080]"},
      {"rtc.proxy_server", "[\"h\",1,2]"},
      {"rtc.fallback_option", "[\"2\",\"audio\"]"},
      {"rtc.report_server", "[9000,\"h\"]"},
      {"rtc.max_sub_peers", "\"7\""},
      {"rtc.local.ip", "7"},
      {"rtc.local_ap_list", "\"ap\""},
      {"rtc.multipathCellularPreference", "true"},
      {"rtc.debug.command", "{not json"},
      {"rtc.debug.command", "\xff\xfe"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.key) + "=" + r.text);
    write(id->id, r.key, r.text);
  }
  // The log is not cleared between rows, so one check covers them all. front() is evaluated only
  // when the expectation fails, and then the list has an entry.
  EXPECT_TRUE(log_.calls.empty()) << log_.calls.front();
}

// The pelo2 switch is ours, watched beside the published keys.
TEST_F(ParameterDirectory, Pelo2SwitchChangesGoToTheCallSignal) {
  std::shared_ptr<VfsId> id = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(id);
  // Of these four writes two are JSON booleans. The number 1 and the quoted "true" are dropped, so
  // the log holds false and then true.
  write(id->id, kPelo2SwitchName, "false");
  write(id->id, kPelo2SwitchName, "1");
  write(id->id, kPelo2SwitchName, "\"true\"");
  write(id->id, kPelo2SwitchName, "true");
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"emitPelo2Switch(false)", "emitPelo2Switch(true)"}));
  // Not for a connection the service no longer knows.
  log_.calls.clear();
  service_->unregisterConnection(kConnectionId);
  write(id->id, kPelo2SwitchName, "false");
  EXPECT_TRUE(log_.calls.empty());
  // Registered again so that the unregister in TearDown finds the state SetUp left.
  service_->registerConnection(kConnectionId, &connection_);
}

// A store that refuses the directory: nothing is kept for it, the error is
// logged, and the service gets no connection without one.
TEST_F(ParameterDirectory, DirectoryThatCannotBeMadeOrOpenedGivesNoConnection) {
  // Replaces one of the two directory steps at a time. A null entry means the normal call, as the
  // last step of the loop shows when it succeeds with both entries null.
  struct Refusal {
    const char* name;
    DirectoryCalls calls;
    // A part of the expected log line, matched with find. In the mkdir row -EACCES appears as
    // err[-13]; in the open row a handle of 0 already counts as failure.
    const char* line;
  };
  const Refusal refusals[] = {
      {"mkdir", {[](int64_t, const char*) { return -EACCES; }, nullptr},
       "[ParameterVfsIdManager] failed to mkdir /uw/pyx/config/conn4101 err[-13]"},
      {"open", {nullptr, [](int64_t, const char*, int) -> int64_t { return 0; }},
       "[ParameterVfsIdManager] xpal_kobj_open failed due to"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    testing::ServiceLogCapture logs;
    setDirectoryCallsForTest(r.calls);
    EXPECT_EQ(parameterVfsIdManager().createVfsId(kConnectionId + 1), nullptr);
    // A failed create must leave no entry behind, or the retry below would get a broken one back.
    EXPECT_EQ(parameterVfsIdManager().getVfsId(kConnectionId + 1), nullptr);
    service::ConnectionConfiguration config;
    ap::ZorvaServiceConfigEx serviceConfig;
    EXPECT_EQ(createServiceConnection(kConnectionId + 1, config, serviceConfig), nullptr);
    // Brings the normal calls back before the retry. The checks above are EXPECTs, which do not
    // leave the test, so this line is reached even when one of them fails.
    setDirectoryCallsForTest({});
    xpal_vclock_run_until_idle();
    // Two separate lines are wanted: the manager's reason for the failure, and the service's note
    // that it made no connection.
    bool logged = false;
    bool notMade = false;
    for (const std::string& line : logs.lines()) {
      logged = logged || line.find(r.line) != std::string::npos;
      notMade = notMade || line.find("connection 4101 has no parameter directory; not made") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(notMade);
    // Once the store takes it, the directory comes with its watchers.
    std::shared_ptr<VfsId> id = parameterVfsIdManager().createVfsId(kConnectionId + 1);
    ASSERT_TRUE(id);
    // The next row needs this id without a directory; with one left over, create would return the
    // existing handle and never reach the replaced call.
    parameterVfsIdManager().removeVfsId(kConnectionId + 1);
  }
}

TEST_F(ParameterDirectory, PortListKeepsOnlyPortsInRange) {
  std::shared_ptr<VfsId> id = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(id);
  // Ports run from 1 to 65535 and keep their order. 0, -1, 65536 and 70000 are out of range, "a"
  // is no number and 4000.7 is no whole one, which leaves 65535 and 1. Bad entries are skipped
  // without refusing the list.
  write(id->id, "rtc.udp_port_list", "[0,\"a\",65535,65536,70000,-1,4000.7,1]");
  // One reader for every port list: a fraction is no port, as in the call
  // settings.
  EXPECT_EQ(log_.calls, std::vector<std::string>{"setUdpPortList(65535,1)"});
}

TEST_F(ParameterDirectory, LinkTypeFollowsTheSwitches) {
  std::shared_ptr<VfsId> id = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(id);
  ApLinkTypeSwitches& switches = parameterVfsIdManager().linkTypeSwitches();
  // Starts from stored type 5, so that the 7 written next can be seen to leave it in place: the
  // call is (5,5).
  switches = ApLinkTypeSwitches{5, true, true};
  // Above 5: the stored type stays, the manager is still told.
  write(id->id, "rtc.ap_link_type", "7");
  // Turning crypto access off keeps the stored type as the first number and lowers the second: 5
  // gives 4, and the types written after it, 2 and -1, both give 0.
  write(id->id, "rtc.enable_crypto_access", "false");
  write(id->id, "rtc.ap_link_type", "2");
  // A negative type is stored and passed on as it is; just the upper end is limited.
  write(id->id, "rtc.ap_link_type", "-1");
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"applyApLinkType(5,5)", "applyApLinkType(5,4)",
                                                  "applyApLinkType(2,0)",
                                                  "applyApLinkType(-1,0)"}));
}

TEST_F(ParameterDirectory, ChangeForAConnectionTheServiceNoLongerKnowsIsDropped) {
  std::shared_ptr<VfsId> id = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(id);
  // The directory and its watchers stay, so the writes below are still noticed; what fails is
  // finding the connection to pass them to.
  service_->unregisterConnection(kConnectionId);
  write(id->id, "che.audio.mute_me", "true");
  write(id->id, "rtc.max_sub_peers", "3");
  // Process-wide keys do not need the connection.
  write(id->id, "rtc.log_size", "512");
  // The two connection keys leave no trace, while the log size arrives as 512 * 1024 = 524288.
  EXPECT_EQ(log_.calls, std::vector<std::string>{"setLogFileSize(524288)"});
  service_->registerConnection(kConnectionId, &connection_);
}

TEST_F(ParameterDirectory, BadInputIsIgnoredWithoutCrash) {
  std::shared_ptr<VfsId> id = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(id);
  // A thousand nested arrays with matching brackets are well-formed JSON, so the depth alone is
  // what the reader has to cope with.
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  write(id->id, "rtc.debug.command", deep);
  // A quoted text of 1 << 20 = 1048576 characters, of the right type but far longer than an
  // address.
  write(id->id, "rtc.local.ip", "\"" + std::string(1 << 20, 'a') + "\"");
  // Has the right number of entries but no number among them, so the length check alone would let
  // it through.
  write(id->id, "rtc.udp_port_range", "[null,true]");
  write(id->id, "rtc.proxy_server", "[0,\"\",0]");
  // null is valid JSON but neither flag, number, text nor list, so the keys that expect one of
  // those must stay silent.
  for (const auto& c : watchedKeyCases()) write(id->id, c.key, "null");
  // Only the key that takes any JSON value sees the deep and null ones.
  for (const auto& entry : log_.calls) {
    // Lists what may appear, not what must: keys that pass JSON on unchanged, the long address and
    // the emitted signals. Any other call means that a typed key accepted a value of the wrong
    // form.
    EXPECT_TRUE(entry.starts_with("onDebugCommand(") || entry.starts_with("setLocalIpForBinding(") ||
                entry.starts_with("emit") || entry.starts_with("setLastmile") ||
                entry.starts_with("setAudioDucking") || entry.starts_with("onAudioFrameDump") ||
                entry.starts_with("enableAudioPredump"))
        << entry;
  }
}

// Remote documents may not switch security off or move the log file; local
// writes may.
TEST_F(ParameterDirectory, RemotePriorityRefusesSecurityAndFileKeys) {
  std::shared_ptr<VfsId> id = parameterVfsIdManager().createVfsId(kConnectionId);
  ASSERT_TRUE(id);
  // The refusal is a predicate on the key name, asked directly here. A null name gives false and
  // must not be read.
  RemoteParameterRefusal refused = remoteParameterRefusal();
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(refused("rtc.ignore_certificate"));
  EXPECT_TRUE(refused("rtc.log_file"));
  EXPECT_TRUE(refused("rtc.enable_crypto_access"));
  EXPECT_FALSE(refused("che.audio.mute_me"));
  EXPECT_FALSE(refused(nullptr));
  // write uses priority 0, which counts as a local write, so a key on the refused list still
  // reaches its setter.
  write(id->id, "rtc.ignore_certificate", "true");
  EXPECT_EQ(log_.calls, std::vector<std::string>{"setIgnoreCertificate(true)"});
}

}  // namespace
}  // namespace zorva::rtc::connection
