// The start hook the shared library registers: a started service hands out
// the engine's own connections, relay services and data channels, and its
// last release while a connection's teardown waits on the main queue does
// not hang; without the hook it makes no connection; the installer keeps one
// data-channel factory over the default one and leaves a factory installed
// by someone else. The connection's probe, encryption and parameter
// operations answer through the public interfaces only: each result comes back
// through the caller's reference, what the operation set is read back through
// the connection's own parameter object.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "audio/tracks/local_audio_track_recorder_impl.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/service_start.h"
#include "fakes/started_call.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_service_classes.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/data_channel/local_data_channel.h"
#include "service/engine_environment.h"
#include "service/engine_event_forwarder.h"
#include "service/event_handler_internal.h"
#include "service/rtc_context.h"
#include "service/ref_counted_object.h"
#include "service/service_media.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/local_user.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"
#include "zorva/zorva_string.h"

namespace zorva::rtc {
namespace {

// Every case starts and ends with the process-wide seams the hook touches
// as a fresh process has them, so suites after this one see no installed
// class.
class ServiceRtcClasses : public zorva::testing::StartedServiceTest {};

TEST_F(ServiceRtcClasses, StartedServiceMakesEngineConnectionsRelaysAndChannels) {
  registerRtcServiceClasses();
  service::ZorvaService* svc = startService();
  ASSERT_NE(nullptr, svc);

  service::ConnectionConfiguration config;
  config.clientRoleType = 1;
  zorva_refptr<service::IServiceConnection> conn = svc->createRtcConnection(config);
  ASSERT_TRUE(conn) << "a started service makes connections";
  auto* impl = dynamic_cast<RtcConnectionImpl*>(conn.get());
  ASSERT_NE(nullptr, impl) << "of the engine's connection class";
  EXPECT_NE(nullptr, impl->getCallContext()) << "with a call behind it";
  EXPECT_EQ(conn.get(), svc->getConnectionById(conn->getConnId()))
      << "and registered with the service";

  zorva_refptr<IMediaRelayService> relay =
      svc->createMediaRelayService(conn, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(relay) << "relay services are bound to engine connections";

  DataChannelConfig channelConfig;
  channelConfig.channelId = 3;
  zorva_refptr<ILocalDataChannel> channel = svc->createLocalDataChannel(channelConfig);
  ASSERT_TRUE(channel);
  EXPECT_NE(nullptr, dynamic_cast<data_channel::LocalDataChannelImpl*>(channel.get()));
  ASSERT_TRUE(channel->channelId().has_value());
  EXPECT_EQ(3, *channel->channelId());

  relay = nullptr;
  channel = nullptr;
  conn = nullptr;
}

// What an application reaches through the public headers alone: the
// connection keeps the configuration it was made with (the recording and
// playout switch, the channel profile), hands out its local user, whose
// publishing refuses a missing track or user; the media node factory is
// one object whose PCM senders feed custom tracks; the parameter object
// reads back what was set.
TEST_F(ServiceRtcClasses, PublicServiceMakesConnectionsWithTheirLocalUserTracksAndParameters) {
  registerRtcServiceClasses();
  service::ZorvaService* svc = startService();
  ASSERT_NE(nullptr, svc);
  IZorvaService* api = svc;

  struct FlagCase {
    bool recordingOrPlayout;
    int channelProfile;
  };
  for (const FlagCase& c : {FlagCase{true, 0}, FlagCase{false, 1}}) {
    RtcConnectionConfiguration config;
    config.clientRoleType = 1;
    config.enableAudioRecordingOrPlayout = c.recordingOrPlayout;
    config.channelProfile = c.channelProfile;
    zorva_refptr<IRtcConnection> conn = api->createRtcConnection(config);
    ASSERT_TRUE(conn) << c.recordingOrPlayout;
    auto* impl = dynamic_cast<RtcConnectionImpl*>(conn.get());
    ASSERT_NE(nullptr, impl);
    EXPECT_EQ(c.recordingOrPlayout, impl->enableAudioRecordingOrPlayout()) << "the switch is kept";
    EXPECT_EQ(conn.get(), api->findConnectionByRecordingFlag(c.recordingOrPlayout));
    EXPECT_EQ(nullptr, api->findConnectionByRecordingFlag(!c.recordingOrPlayout));

    ILocalUser* user = conn->getLocalUser();
    ASSERT_NE(nullptr, user);
    EXPECT_EQ(static_cast<ILocalUser*>(impl->localUserForTest()), user);
    EXPECT_EQ(c.channelProfile, impl->localUserForTest()->configuration().channelProfile);
    EXPECT_EQ(c.recordingOrPlayout, impl->localUserForTest()->configuration().enableAudioRecordingOrPlayout);
    EXPECT_EQ(1, user->getUserRole());
    EXPECT_EQ(-2, user->publishAudio(nullptr, 0));
    EXPECT_EQ(-2, user->unpublishAudio(nullptr, 0));
    EXPECT_EQ(-2, user->subscribeAudio(nullptr, 0));
    EXPECT_EQ(-2, user->unsubscribeAudio(nullptr, 0));
    EXPECT_EQ(-2, user->registerLocalUserObserver(nullptr, nullptr, 0));
    conn = nullptr;
    service::waitForMainQueueDeletions();
  }

  zorva_refptr<IMediaNodeFactory> factory = api->createMediaNodeFactory();
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory.get(), api->createMediaNodeFactory().get()) << "one factory per process";
  zorva_refptr<IAudioPcmDataSender> sender = factory->createAudioPcmDataSender();
  ASSERT_TRUE(sender);
  zorva_refptr<ILocalAudioTrack> custom = api->createCustomAudioTrack(sender);
  EXPECT_TRUE(custom);
  EXPECT_FALSE(api->createCustomAudioTrack(zorva_refptr<IAudioPcmDataSender>())) << "no track without a source";
  zorva_refptr<ILocalAudioTrack> microphone = api->createLocalAudioTrack();
  EXPECT_TRUE(microphone);

  IParameterAccessor* parameters = api->getZorvaParameter();
  ASSERT_NE(nullptr, parameters);
  EXPECT_EQ(0, parameters->setInt("che.audio.custom_payload_type", 8));
  int payloadType = -1;
  EXPECT_EQ(0, parameters->getInt("che.audio.custom_payload_type", payloadType));
  EXPECT_EQ(8, payloadType);
  EXPECT_EQ(-2, parameters->setInt("", 1));
  parameters->releaseRef();

  custom = nullptr;
  microphone = nullptr;
  sender = nullptr;
  factory = nullptr;
}

// A proxy manager that has settled on one proxy type.
// What the application sets on the service's parameter object reaches a
// connection made afterwards as well as one that exists: the latest value
// of each key, over the connection's defaults, and only keys a connection
// keeps. (The connection reads its media lookup, among others, from its own
// store: without this a call asked the built-in access points.)
TEST_F(ServiceRtcClasses, ConnectionsTakeTheParametersSetBeforeTheyWereMade) {
  registerRtcServiceClasses();
  service::ZorvaService* svc = startService();
  ASSERT_NE(nullptr, svc);
  IZorvaService* api = svc;
  IParameterAccessor* parameters = api->getZorvaParameter();
  ASSERT_NE(nullptr, parameters);
  const auto storeOf = [](const zorva_refptr<IRtcConnection>& conn) -> int64_t {
    auto* impl = dynamic_cast<RtcConnectionImpl*>(conn.get());
    if (impl == nullptr) return 0;
    std::shared_ptr<connection::VfsId> id =
        connection::parameterVfsIdManager().getVfsId(static_cast<int>(impl->getConnId()));
    return id ? id->id : 0;
  };
  RtcConnectionConfiguration config;
  config.clientRoleType = 1;
  zorva_refptr<IRtcConnection> fresh = api->createRtcConnection(config);
  ASSERT_GT(storeOf(fresh), 0);
  const uint16_t defaultPort = kRtcVocsPort.read(storeOf(fresh));
  fresh = nullptr;
  service::waitForMainQueueDeletions();

  EXPECT_EQ(0, parameters->setParameters(R"({"rtc.vocs_list":["127.0.0.9"],"rtc.vocs_port":4321})"));
  EXPECT_EQ(0, parameters->setParameters(R"({"rtc.vocs_port":4322,"x.not_a_connection_key":1})"));
  zorva_refptr<IRtcConnection> first = api->createRtcConnection(config);
  const int64_t store = storeOf(first);
  ASSERT_GT(store, 0);
  EXPECT_EQ(4322, kRtcVocsPort.read(store)) << "the latest value";
  EXPECT_EQ(commons::StringList{"127.0.0.9"}, kRtcVocsList.read(store));
  EXPECT_EQ(-ENOENT, xpal_kobj_type(store, "x.not_a_connection_key")) << "only the connection's keys";
  EXPECT_NE(4322, defaultPort) << "the default differs, or the case proves nothing";

  EXPECT_EQ(0, parameters->setParameters(R"({"rtc.vocs_port":4323})"));
  EXPECT_EQ(4323, kRtcVocsPort.read(store)) << "a connection that exists follows";
  zorva_refptr<IRtcConnection> second = api->createRtcConnection(config);
  ASSERT_GT(storeOf(second), 0);
  EXPECT_EQ(4323, kRtcVocsPort.read(storeOf(second)));
  EXPECT_EQ(commons::StringList{"127.0.0.9"}, kRtcVocsList.read(storeOf(second)));
  parameters->releaseRef();
  first = nullptr;
  second = nullptr;
  service::waitForMainQueueDeletions();
}

class SettledProxyManager : public transport::IFacilityProxyManager {
 public:
  explicit SettledProxyManager(uint32_t type) : type_(type) {}
  void SetProxyConfig(const transport::ProxyConfig&, ap::IAccessPointClient*) override {}
  void FillTransportConfig(transport::TransportConfig&) override {}
  void Stop() override {}
  uint32_t GetProxyType() const override { return type_; }
  std::string GetServerText() const override { return {}; }
  bool HasTcpProxy() const override { return false; }

 private:
  uint32_t type_;
};

class ProxyRecorder : public IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "proxy-recorder"; }
  void onProxyConnected(const char*, uid_t, int proxyType, const char*, int) override {
    proxyTypes.push_back(proxyType);
  }
  std::vector<int> proxyTypes;
};

TEST_F(ServiceRtcClasses, TheEngineEnvironmentAnswersTheFacilitysProxyAndTheErrorTexts) {
  registerRtcServiceClasses();
  service::ZorvaService* svc = startService();
  ASSERT_NE(nullptr, svc);
  service::ConnectionConfiguration config;
  config.clientRoleType = 1;
  zorva_refptr<service::IServiceConnection> conn = svc->createRtcConnection(config);
  ASSERT_TRUE(conn);
  auto* impl = dynamic_cast<RtcConnectionImpl*>(conn.get());
  ASSERT_NE(nullptr, impl);
  ProxyRecorder recorder;
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) {
    IEngineEnvironment* env = getEngineEnvironment();
    ASSERT_NE(nullptr, env);
    EXPECT_EQ("failed to decrypt media stream", env->errorDescription(120));
    EXPECT_EQ("", env->errorDescription(-12345));
    EXPECT_EQ(0, env->publicProxyType()) << "no proxy yet";
    ap::ServiceEnvironment* service = ap::getServiceEnvironment();
    ASSERT_NE(nullptr, service);
    ASSERT_NE(nullptr, service->transportFacility());
    service->transportFacility()->SetProxyManagerForTest(std::make_unique<SettledProxyManager>(4));
    EXPECT_EQ(2, env->publicProxyType());
    // The connection's own forwarder tells the application after the join.
    EngineEventHandler* forwarder = impl->getRtcContext()->getEngineEventHandler();
    ASSERT_NE(nullptr, forwarder);
    forwarder->eventHandlerInternal()->registerEventHandler(&recorder, false);
    forwarder->onConnectionStateChanged(kConnectionStateConnected, 1);
    forwarder->unregisterEventHandler(&recorder);
    service->transportFacility()->SetProxyManagerForTest(std::make_unique<SettledProxyManager>(0));
  });
  EXPECT_EQ(std::vector<int>{2}, recorder.proxyTypes);
  conn = nullptr;
}

TEST_F(ServiceRtcClasses, WithoutTheHookTheServiceMakesNoConnection) {
  service::ZorvaService* svc = startService();
  ASSERT_NE(nullptr, svc);
  EXPECT_FALSE(svc->createRtcConnection(service::ConnectionConfiguration{}));
  EXPECT_FALSE(svc->createLocalDataChannel(DataChannelConfig{}));
}

// Stands in for a factory an embedder installed before the service starts.
class ServiceRtcClassesOtherFactory : public service::IServiceMediaFactory {
 public:
  ILocalAudioTrack* newRecorderTrack() override { return nullptr; }
  IRemoteAudioMixerSource* newAudioMixerSource() override { return nullptr; }
  ILocalAudioTrack* newMixedTrack(const zorva_refptr<IRemoteAudioMixerSource>&) override {
    return nullptr;
  }
  ILocalAudioTrack* newPcmTrack(const zorva_refptr<IAudioPcmDataSender>&) override {
    return nullptr;
  }
  ILocalAudioTrack* newPcmTrack(const zorva_refptr<IRemoteAudioMixerSource>&) override {
    return nullptr;
  }
  ILocalAudioTrack* newDirectTrack(const zorva_refptr<IAudioPcmDataSender>&, uint8_t) override {
    return nullptr;
  }
  ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<IRecordingDeviceSource>&,
                                            bool) override {
    return nullptr;
  }
  ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<IAudioPcmDataSender>&,
                                            bool) override {
    return nullptr;
  }
  ILocalAudioTrack* newFrameTrack(const zorva_refptr<IAudioEncodedFrameSender>&) override {
    return nullptr;
  }
  ILocalAudioTrackEx* newEncodedFrameTrack(const zorva_refptr<IAudioEncodedFrameSender>&) override {
    return nullptr;
  }
  ILocalAudioTrack* newPacketTrack(const zorva_refptr<IMediaPacketSender>&) override {
    return nullptr;
  }
  ILocalAudioTrack* newMediaPlayerTrack(const zorva_refptr<IMediaPlayerAudioOutput>&) override {
    return nullptr;
  }
  INGAudioDeviceManager* newAudioDeviceManager(const zorva_refptr<IMediaNodeFactory>&) override {
    return nullptr;
  }
  IMediaNodeFactory* mediaNodeFactory() override { return nullptr; }
  IMediaRelayService* newMediaRelayService(const zorva_refptr<service::IServiceConnection>&,
                                           const char*) override {
    return nullptr;
  }
  ILocalDataChannel* newLocalDataChannel(const DataChannelConfig&) override { return nullptr; }
};

TEST_F(ServiceRtcClasses, InstallingTwiceKeepsOneFactoryAndLeavesAnotherInstalledOne) {
  ServiceRtcClassesOtherFactory other;
  service::setServiceMediaFactory(&other);
  installRtcServiceClasses();
  EXPECT_EQ(&other, &service::serviceMediaFactory()) << "an installed factory stays";

  service::setServiceMediaFactory(nullptr);
  installRtcServiceClasses();
  service::IServiceMediaFactory* installed = &service::serviceMediaFactory();
  EXPECT_NE(&service::defaultServiceMediaFactory(), installed);
  installRtcServiceClasses();
  EXPECT_EQ(installed, &service::serviceMediaFactory()) << "a second start wraps nothing twice";
  zorva_refptr<ILocalDataChannel> channel(installed->newLocalDataChannel(DataChannelConfig{}));
  EXPECT_NE(nullptr, dynamic_cast<data_channel::LocalDataChannelImpl*>(channel.get()));
  // The microphone track comes from the tracks' factory; what no factory
  // makes still comes from the default one.
  zorva_refptr<ILocalAudioTrack> recorder(installed->newRecorderTrack());
  EXPECT_NE(nullptr, dynamic_cast<audio::LocalAudioTrackRecorderImpl*>(recorder.get()));
  EXPECT_EQ(nullptr, installed->newPacketTrack(nullptr));
  recorder = nullptr;
  channel = nullptr;
}

// ---- the connection's probe, encryption and parameters, public only ----

namespace public_connection {

constexpr int kRate = 16000;

class PublicConnectionOperations : public zorva::testing::StartedCallTest {
 protected:
  void SetUp() override {
    CallOptions options;
    options.channel = "public-connection-operations";
    options.rate = kRate;
    startEngine(options);
  }

  // A connection of the public service that has not joined.
  zorva_refptr<IRtcConnection> make(int role) {
    RtcConnectionConfiguration config;
    config.clientRoleType = role;
    config.autoSubscribeAudio = true;
    return api_->createRtcConnection(config);
  }
  // A posted operation's result: its posting error, else what its
  // reference was completed with.
  static int64_t posted(const std::function<int(xpal_ref_t)>& call) {
    base::XpalAres ares;
    const int rc = call(ares.id());
    if (rc != 0) return rc;
    return resultOf(ares);
  }
  static int64_t enable(IRtcConnection& connection, bool on, const EncryptionConfig& config) {
    return posted([&](xpal_ref_t ref) { return connection.enableEncryption(on, config, ref); });
  }
  // The value of `key` in the connection's parameters as JSON text; empty
  // when it is not there.
  static std::string parameterText(IRtcConnection& connection, const char* key, bool object) {
    IParameterAccessor* parameters = connection.getZorvaParameter();
    if (parameters == nullptr) return "<no parameters>";
    util::AString value;
    const int rc = object ? parameters->getObject(key, value) : parameters->getString(key, value);
    if (rc != 0 || !value) return {};
    return value->c_str();
  }
};

TEST_F(PublicConnectionOperations, EncryptionModesKeysAndSaltsAreCheckedForTheNextJoin) {
  alice_ = make(1);
  ASSERT_TRUE(alice_);
  uint8_t salt[32] = {};
  salt[31] = 1;
  const struct Case {
    const char* name;
    int32_t mode;
    const char* key;
    bool salted;
    int64_t result;
    const char* modeAfter;  // the call's encryption mode once it succeeded
  } cases[] = {
      {"mode 0", 0, "key", false, -4, nullptr},
      {"mode 9", 9, "key", false, -4, nullptr},
      {"no key", 5, nullptr, false, -2, nullptr},
      {"empty key", 5, "", false, -2, nullptr},
      {"a salted mode without salt", 7, "key", false, -2, nullptr},
      {"a salted mode with salt", 7, "key", true, 0, "aes-128-gcm-2"},
      {"mode 5 with a key", 5, "key", false, 0, "aes-128-gcm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncryptionConfig config;
    config.encryptionMode = c.mode;
    config.encryptionKey = c.key;
    if (c.salted) std::memcpy(config.encryptionKdfSalt, salt, sizeof salt);
    EXPECT_EQ(c.result, enable(*alice_, true, config));
    if (c.modeAfter != nullptr) {
      EXPECT_NE(std::string::npos,
                parameterText(*alice_, "rtc.channel.encryption.mode", false).find(c.modeAfter));
    }
  }
  // Switched off, the call has no mode any more.
  EncryptionConfig off;
  off.encryptionMode = 5;
  EXPECT_EQ(0, enable(*alice_, false, off));
  EXPECT_EQ(std::string::npos, parameterText(*alice_, "rtc.channel.encryption.mode", false).find("aes"));
}

TEST_F(PublicConnectionOperations, TheProbeConfigurationReachesTheConnectionsOwnCall) {
  alice_ = make(1);
  bob_ = make(2);
  ASSERT_TRUE(alice_ && bob_);
  LastmileProbeConfig config;
  config.probeUplink = true;
  config.probeDownlink = false;
  config.expectedUplinkBitrate = 500000;
  config.expectedDownlinkBitrate = 0;
  EXPECT_EQ(0, posted([&](xpal_ref_t ref) { return alice_->startLastmileProbeTest(config, ref); }));
  const std::string started = parameterText(*alice_, "rtc.lastmile_probe_test", true);
  EXPECT_NE(std::string::npos, started.find("\"enable\":true")) << started;
  EXPECT_NE(std::string::npos, started.find("\"probeUplink\":true")) << started;
  EXPECT_NE(std::string::npos, started.find("\"probeDownlink\":false")) << started;
  EXPECT_NE(std::string::npos, started.find("\"expectedUplinkBitrate\":500000")) << started;
  EXPECT_EQ(0, posted([&](xpal_ref_t ref) { return alice_->stopLastmileProbeTest(ref); }));
  // Each connection has its own parameters.
  EXPECT_EQ(std::string::npos, parameterText(*bob_, "rtc.lastmile_probe_test", true).find("500000"));
  EXPECT_NE(alice_->getZorvaParameter(), bob_->getZorvaParameter());
}

}  // namespace public_connection

}  // namespace
}  // namespace zorva::rtc
