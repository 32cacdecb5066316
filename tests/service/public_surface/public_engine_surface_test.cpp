// The engine's service as an application reaches it: this program includes
// only the public headers and links only the shared library. It starts the
// standalone fake service (the access point answers user accounts and
// allocates its relay worker), makes the service and drives the operations
// an application calls: the track factories of every source kind, data
// channels, the audio device manager, the service and extension observers,
// the log writer, the user accounts and the cross-channel media relay.
//
// The fake service is found through ZP_FAKE_SERVICE, else beside this
// program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_processes.h"
#include "zorva/local_user.h"
#include "zorva/media_node_factory.h"
#include "zorva/media_relay_service.h"
#include "zorva/zorva_extension.h"
#include "zorva/zorva_service.h"

namespace {

using namespace zorva;
using demo::Clock;

constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";

// A counted object of the application's own, counted the way the engine's
// objects are.
template <typename Interface>
class AppCounted : public Interface {
 public:
  void AddRef() const override { count_.fetch_add(1); }
  bool Release() const override {
    if (count_.fetch_sub(1) == 1) {
      delete this;
      return false;
    }
    return true;
  }
  bool HasOneRef() const override { return count_.load() == 1; }

 private:
  mutable std::atomic<int> count_{0};
};

// Waits (bounded) for a condition another thread makes true.
class Flag {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct Joined;
class Listener;

class PublicEngineSurface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    demo::program = "PublicEngineSurface";
    const std::string path = programPath("ZP_FAKE_SERVICE", "fake-service");
    listenerPath_ = new std::string(programPath("ZP_SURFACE_LISTENER", "surface-listener"));
    fakeService_ = new demo::Child;
    fakeService_->name = "fake-service";
    ASSERT_TRUE(demo::spawn(*fakeService_, {path})) << path;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string line;
    while (apPort_ == 0 && demo::readLine(*fakeService_, line, deadline)) {
      std::sscanf(line.c_str(), "access point on 127.0.0.1 port %d", &apPort_);
    }
    ASSERT_GT(apPort_, 0) << "the fake service names its access point";

    char dir[] = "/tmp/public-engine-surface-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dataDir_ = new std::string(dir);
    // The engine asks the fake access point, over plain UDP, and nothing
    // else: for user accounts and for the media lookup, which names the
    // fake media edge that the multipath client speaks to. Audio goes out
    // as PCMU.
    settings_ = new std::string(
        "{\"rtc.enable_dns\":false,\"rtc.ap_link_type\":0,\"rtc.ap_list\":[\"127.0.0.1\"],"
        "\"rtc.ap_port\":" +
        std::to_string(apPort_) + ",\"rtc.vocs_list\":[\"127.0.0.1\"],\"rtc.vocs_port\":" +
        std::to_string(apPort_) +
        ",\"rtc.net.multipath_edge_client\":true,\"che.audio.custom_payload_type\":0}");
    // The access-point link is chosen when the engine starts: the first
    // start only takes the settings, which outlive the service, and the
    // second one runs with them.
    ASSERT_TRUE(startService());
    ASSERT_EQ(0, service_->release()) << "the last user's release ends the service";
    service_ = nullptr;
    ASSERT_TRUE(startService());
  }

  // A helper program: named by the variable, else beside this one.
  static std::string programPath(const char* variable, const char* name) {
    if (const char* env = std::getenv(variable)) return env;
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return demo::directoryOf(n > 0 ? std::string(self, static_cast<size_t>(n)) : ".") + "/" + name;
  }

  static bool startService() {
    service_ = createZorvaService();
    if (service_ == nullptr) return false;
    const std::string logFile = *dataDir_ + "/surface.log";
    ap::ZorvaServiceConfigEx config;
    config.appId = kAppId;
    config.enableAudioDevice = false;
    config.enableRemoteConfig = false;
    config.dataDirectory = dataDir_->c_str();
    config.logConfig.filePath = logFile.c_str();
    EXPECT_EQ(0, service_->initializeEx(config));
    return applySettings();
  }

  // The settings reach the service and every connection that exists.
  static bool applySettings() {
    IParameterAccessor* parameters = service_->getZorvaParameter();
    if (parameters == nullptr) return false;
    const int applied = parameters->setParameters(settings_->c_str());
    parameters->releaseRef();
    EXPECT_EQ(0, applied);
    return applied == 0;
  }

  static void TearDownTestSuite() {
    if (service_) {
      EXPECT_EQ(0, service_->release());
    }
    service_ = nullptr;
    if (fakeService_) demo::finish(*fakeService_, std::chrono::seconds(5), SIGTERM);
    delete fakeService_;
    fakeService_ = nullptr;
    // A failed run keeps the engine's log for the reader.
    if (dataDir_ && ::testing::UnitTest::GetInstance()->failed_test_count() == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(*dataDir_, ignored);
    } else if (dataDir_) {
      std::fprintf(stderr, "the engine's log is in %s\n", dataDir_->c_str());
    }
    delete dataDir_;
    dataDir_ = nullptr;
    delete settings_;
    settings_ = nullptr;
    delete listenerPath_;
    listenerPath_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(nullptr, service_); }

  // A broadcaster's connection that joined `channel` as `uid`.
  static std::unique_ptr<Joined> join(const char* channel, const char* uid,
                                      const rtc::EncryptionConfig* encryption = nullptr);
  // The other client, in `channel` as `uid`, once it has joined.
  static std::unique_ptr<Listener> listen(const char* mode, const char* channel, const char* uid,
                                          const char* encryption = "");
  static zorva_refptr<rtc::IMediaNodeFactory> factory() { return service_->createMediaNodeFactory(); }

  // Every task queued on the engine's main queue before this call has run
  // when it returns (the queue runs its tasks in order, and this waits).
  static void drainMainQueue() { (void)service_->getConfigCenter(); }

  static IZorvaService* service_;
  static demo::Child* fakeService_;
  static std::string* dataDir_;
  static std::string* settings_;
  static std::string* listenerPath_;
  static int apPort_;
};

IZorvaService* PublicEngineSurface::service_ = nullptr;
demo::Child* PublicEngineSurface::fakeService_ = nullptr;
std::string* PublicEngineSurface::dataDir_ = nullptr;
std::string* PublicEngineSurface::settings_ = nullptr;
std::string* PublicEngineSurface::listenerPath_ = nullptr;
int PublicEngineSurface::apPort_ = 0;

// An application's own mixer and recording device sources: the engine takes
// any implementation of the interfaces.
class AppMixerSource : public AppCounted<rtc::IRemoteAudioMixerSource> {
 public:
  int addAudioTrack(zorva_refptr<rtc::IAudioTrack>, bool, xpal_ref_t) override { return 0; }
  int removeAudioTrack(zorva_refptr<rtc::IAudioTrack>, bool, xpal_ref_t) override { return 0; }
};
class AppRecordingDevice : public AppCounted<rtc::IRecordingDeviceSource> {};
// An application's own media player and media stream: the player feeds the
// receivers its output is given, the stream an encoded frame sender.
class AppPlayerOutput : public AppCounted<rtc::IMediaPlayerAudioOutput> {
 public:
  int addReceiver(rtc::IAudioPcmFrameReceiver* receiver) override {
    if (receiver != nullptr) receivers.fetch_add(1);
    return receiver != nullptr ? 0 : -1;
  }
  int removeReceiver(rtc::IAudioPcmFrameReceiver* receiver) override {
    if (receiver != nullptr) receivers.fetch_sub(1);
    return receiver != nullptr ? 0 : -1;
  }
  std::atomic<int> receivers{0};
};
class AppPlayer : public AppCounted<rtc::IMediaPlayerSource> {
 public:
  explicit AppPlayer(zorva_refptr<rtc::IMediaPlayerAudioOutput> output) : output_(std::move(output)) {}
  zorva_refptr<rtc::IMediaPlayerAudioOutput> getAudioOutput() override { return output_; }

 private:
  zorva_refptr<rtc::IMediaPlayerAudioOutput> output_;
};
class AppStream : public AppCounted<rtc::IMediaStreamingSource> {
 public:
  explicit AppStream(zorva_refptr<rtc::IAudioEncodedFrameSender> sender) : sender_(std::move(sender)) {}
  zorva_refptr<rtc::IAudioEncodedFrameSender> getAudioEncodedFrameSender() override { return sender_; }

 private:
  zorva_refptr<rtc::IAudioEncodedFrameSender> sender_;
};

TEST_F(PublicEngineSurface, MakesATrackOfEverySourceKind) {
  zorva_refptr<rtc::IMediaNodeFactory> factory = service_->createMediaNodeFactory();
  ASSERT_TRUE(factory);
  zorva_refptr<rtc::IAudioPcmDataSender> pcm = factory->createAudioPcmDataSender();
  zorva_refptr<rtc::IAudioEncodedFrameSender> encoded = factory->createAudioEncodedFrameSender();
  zorva_refptr<rtc::IMediaPacketSender> packets = factory->createMediaPacketSender();
  ASSERT_TRUE(pcm && encoded && packets);
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer(new AppMixerSource);
  zorva_refptr<rtc::IRecordingDeviceSource> device(new AppRecordingDevice);
  zorva_refptr<AppPlayerOutput> playerOutput(new AppPlayerOutput);
  zorva_refptr<rtc::IMediaPlayerSource> player(new AppPlayer(playerOutput));
  zorva_refptr<rtc::IMediaStreamingSource> stream(new AppStream(encoded));

  struct Case {
    const char* kind;
    zorva_refptr<rtc::ILocalAudioTrack> track;
  };
  const std::vector<Case> made = {
      {"mixed", service_->createLocalMixedAudioTrack()},
      {"pcm", service_->createCustomAudioTrack(pcm)},
      {"direct", service_->createDirectCustomAudioTrack(pcm)},
      {"pcm with echo cancellation", service_->createCustomAudioTrack(pcm, true)},
      {"mixer source", service_->createCustomAudioTrack(mixer)},
      {"decoded encoded frames", service_->createCustomAudioTrack(encoded, 0)},
      {"passed-through encoded frames", service_->createCustomAudioTrack(encoded, 1)},
      {"media packets", service_->createCustomAudioTrack(packets)},
      {"recording device", service_->createRecordingDeviceAudioTrack(device, true, false)},
      {"media player", service_->createMediaPlayerAudioTrack(player)},
      {"media streaming", service_->createMediaStreamingAudioTrack(stream)},
  };
  for (const Case& c : made) {
    EXPECT_TRUE(c.track) << c.kind;
    if (c.track) {
      EXPECT_EQ(0, c.track->setEnabled(true, 0)) << c.kind;
    }
  }
  EXPECT_EQ(1, playerOutput->receivers.load()) << "the player's track listens to its output";
  EXPECT_FALSE(service_->createMediaPlayerAudioTrack(zorva_refptr<rtc::IMediaPlayerSource>()));
  EXPECT_FALSE(service_->createMediaStreamingAudioTrack(zorva_refptr<rtc::IMediaStreamingSource>()));
  EXPECT_FALSE(service_->createCustomAudioTrack(encoded, 2)) << "no third mix mode";
  EXPECT_FALSE(service_->createRecordingDeviceAudioTrack(zorva_refptr<rtc::IRecordingDeviceSource>(),
                                                         true, false));
  EXPECT_FALSE(service_->createCustomVideoTrack(packets, "video")) << "no video";
  EXPECT_EQ(nullptr, service_->createPyxService());
}

TEST_F(PublicEngineSurface, MakesDataChannelsAConnectionsLocalUserPublishes) {
  rtc::DataChannelConfig config;
  config.ordered = true;
  config.channelId = 2;
  zorva_refptr<rtc::ILocalDataChannel> channel = service_->createLocalDataChannel(config);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->channelId().has_value());
  EXPECT_EQ(2, *channel->channelId());
  EXPECT_EQ(0, channel->setMetaData("captions", 8, 0));

  rtc::RtcConnectionConfiguration connectionConfig;
  connectionConfig.enableAudioRecordingOrPlayout = false;
  zorva_refptr<rtc::IRtcConnection> connection = service_->createRtcConnection(connectionConfig);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection.get(), service_->findConnectionByRecordingFlag(false));
  EXPECT_EQ(nullptr, service_->findConnectionByRecordingFlag(true));
  rtc::ILocalUser* user = connection->getLocalUser();
  ASSERT_NE(nullptr, user);
  EXPECT_EQ(0, user->publishDataChannel(channel, 0)) << "a channel of the engine is taken";

  zorva_refptr<rtc::IMediaRelayService> relay = service_->createMediaRelayService(connection, kAppId);
  EXPECT_TRUE(relay) << "a relay service on the service's own connection";
  EXPECT_FALSE(service_->createMediaRelayService(zorva_refptr<rtc::IRtcConnection>(), kAppId));
  rtc::RtcConnectionConfigurationEx exConfig(connectionConfig);
  exConfig.connectionId = 4242;
  zorva_refptr<rtc::IRtcConnectionEx> ex = service_->createRtcConnectionEx(exConfig);
  ASSERT_TRUE(ex);
  EXPECT_EQ(4242u, ex->getConnId());
  EXPECT_FALSE(service_->createRtcConnectionEx(exConfig)) << "an id in use is refused";
  relay = nullptr;
  ex = nullptr;
  connection = nullptr;
}

// Two users of one channel, each on a connection of its own, through the
// fake media edge.
class ChannelEvents final : public rtc::IRtcConnectionObserver, public rtc::IDataChannelObserver {
 public:
  void onConnected(const rtc::ConnectionInfo&, int) override { connected.set(); }
  void onRemoteDataChannelAdded(rtc::IRemoteDataChannel*) override {}
  void onRemoteDataChannelRemoved(rtc::IRemoteDataChannel*) override {}
  void onDataChannelMessage(const rtc::UserDataChannelInfo&, const util::AString& payload) override {
    std::lock_guard<std::mutex> lock(mu);
    if (payload) messages.emplace_back(payload->data(), payload->length());
    message.set();
  }
  void onRemoteDataChannelsUpdated(const rtc::UserDataChannelInfo*, size_t, const rtc::UserDataChannelInfo*,
                                   size_t) override {
    published.set();
  }
  Flag connected;
  Flag published;
  Flag message;
  std::mutex mu;
  std::vector<std::string> messages;
};

TEST_F(PublicEngineSurface, ADataChannelMessageReachesTheOtherUsersObserver) {
  rtc::RtcConnectionConfiguration config;
  config.clientRoleType = 1;
  zorva_refptr<rtc::IRtcConnection> sender = service_->createRtcConnection(config);
  zorva_refptr<rtc::IRtcConnection> receiver = service_->createRtcConnection(config);
  ASSERT_TRUE(sender && receiver);
  // A connection starts from the engine's defaults: the settings again.
  ASSERT_TRUE(applySettings());
  ChannelEvents sent, heard;
  ASSERT_EQ(0, sender->registerObserver(&sent, nullptr, 0));
  ASSERT_EQ(0, receiver->registerObserver(&heard, nullptr, 0));
  rtc::ILocalUser* senderUser = sender->getLocalUser();
  rtc::ILocalUser* receiverUser = receiver->getLocalUser();
  ASSERT_TRUE(senderUser && receiverUser);
  ASSERT_EQ(0, receiverUser->registerDataChannelObserver(&heard, 0));
  ASSERT_EQ(0, sender->connect(nullptr, "public-surface", "2001", 0));
  ASSERT_EQ(0, receiver->connect(nullptr, "public-surface", "2002", 0));
  ASSERT_TRUE(sent.connected.wait(std::chrono::seconds(20)));
  ASSERT_TRUE(heard.connected.wait(std::chrono::seconds(20)));

  rtc::DataChannelConfig channelConfig;
  channelConfig.ordered = true;
  channelConfig.channelId = 1;
  zorva_refptr<rtc::ILocalDataChannel> channel = service_->createLocalDataChannel(channelConfig);
  ASSERT_TRUE(channel);
  ASSERT_EQ(0, senderUser->publishDataChannel(channel, 0));
  ASSERT_TRUE(heard.published.wait(std::chrono::seconds(20))) << "the receiver learns of the channel";
  ASSERT_EQ(0, receiverUser->subscribeDataChannel("2001", 1, 0));
  // The subscription takes effect on the edge a moment later: the sender
  // repeats its message until it is heard.
  const std::string text = "hello through the engine";
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool got = false;
  while (!got && Clock::now() < deadline) {
    EXPECT_EQ(0, channel->sendDataPacket(text.data(), text.size()));
    got = heard.message.wait(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(got) << "the other user's data-channel observer hears the message";
  {
    std::lock_guard<std::mutex> lock(heard.mu);
    EXPECT_EQ(text, heard.messages.front());
  }
  receiverUser->unregisterDataChannelObserver(&heard);
  senderUser->unpublishDataChannel(channel, 0);
  sender->unregisterObserver(&sent);
  receiver->unregisterObserver(&heard);
  sender->disconnect(0);
  receiver->disconnect(0);
  channel = nullptr;
  sender = nullptr;
  receiver = nullptr;
}

class DeviceObserver : public rtc::IAudioDeviceManagerObserver {
 public:
  void onDevicesChanged() override {}
  void onDeviceStateChange(const char*, int, int) override {}
  void onRouteChange(rtc::AudioRoute) override {}
  void onDeviceVolumeChange(int, int, bool) override {}
  static void released(rtc::IAudioDeviceManagerObserver*) { releases.fetch_add(1); }
  static std::atomic<int> releases;
};
std::atomic<int> DeviceObserver::releases{0};

TEST_F(PublicEngineSurface, TheDeviceManagerIsOneObjectThatReportsTheDevice) {
  zorva_refptr<rtc::IAudioDeviceManager> devices = service_->createAudioDeviceManager();
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices.get(), service_->createAudioDeviceManager().get());

  EXPECT_EQ(0, devices->setSpeakerVolume(66, 0));
  unsigned int volume = 0;
  const int read = devices->getSpeakerVolume(volume);
  if (read == 0) {
    EXPECT_EQ(66u, volume) << "the volume set is the one read";
  } else {
    EXPECT_EQ(-1, read) << "only a missing device module is a refusal";
  }
  bool mute = true;
  EXPECT_EQ(0, devices->setMicrophoneMute(false, 0));
  if (devices->getMicrophoneMute(mute) == 0) {
    EXPECT_FALSE(mute);
  }
  rtc::AudioParameters params;
  EXPECT_EQ(-2, devices->getPlayoutAudioParameters(nullptr));
  const int format = devices->getRecordAudioParameters(&params);
  EXPECT_TRUE(format == 0 || format == -1) << format;
  EXPECT_FALSE(devices->createRecordingDeviceSource(nullptr)) << "the engine makes no device source";

  DeviceObserver observer;
  const int before = DeviceObserver::releases.load();
  EXPECT_EQ(0, devices->registerObserver(&observer, &DeviceObserver::released, 0));
  EXPECT_EQ(0, devices->unregisterObserver(&observer));
  EXPECT_EQ(before + 1, DeviceObserver::releases.load()) << "released on removal";
  EXPECT_FALSE(service_->createAudioDeviceManagerComponent(&observer)) << "not supported";
}

class LineCounter : public commons::ILogWriter {
 public:
  int32_t write(int, const char* message, uint16_t length) override {
    if (message != nullptr && length > 0) lines.fetch_add(1);
    return 0;
  }
  std::atomic<int> lines{0};
};

TEST_F(PublicEngineSurface, AnInstalledLogWriterReceivesTheLibrarysLines) {
  LineCounter writer;
  EXPECT_EQ(0, service_->setLogWriter(&writer));
  EXPECT_EQ(0, service_->setAudioDumpPath(dataDir_->c_str()));
  EXPECT_EQ(0, service_->setLogFilter(15, 0));
  drainMainQueue();
  // Releasing returns once the log has written out every earlier line.
  EXPECT_EQ(nullptr, service_->releaseLogWriter());
  const int seen = writer.lines.load();
  EXPECT_GT(seen, 0) << "the calls' own log lines";
  EXPECT_EQ(0, service_->setAudioDumpPath(dataDir_->c_str()));
  EXPECT_EQ(nullptr, service_->releaseLogWriter());
  EXPECT_EQ(seen, writer.lines.load()) << "a released writer hears nothing more";
}

class AccountObserver : public IZorvaServiceObserver {
 public:
  void onUserAccountRegistered(uint32_t uid, const char* account) override {
    std::lock_guard<std::mutex> lock(mu_);
    heard_.push_back({uid, account ? account : ""});
    flag_.set();
  }
  bool waitFor(std::chrono::milliseconds limit) { return flag_.wait(limit); }
  std::vector<std::pair<uint32_t, std::string>> heard() {
    std::lock_guard<std::mutex> lock(mu_);
    return heard_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint32_t, std::string>> heard_;
  Flag flag_;
};

TEST_F(PublicEngineSurface, AServiceObserverHearsTheRegisteredAccountWhoseUidReadsBack) {
  AccountObserver observer;
  EXPECT_EQ(-2, service_->registerZorvaServiceObserver(nullptr));
  ASSERT_EQ(0, service_->registerZorvaServiceObserver(&observer));
  service_->setUseStringUid(false);
  EXPECT_EQ(-2, service_->registerLocalUserAccount(kAppId, "surface-user"))
      << "only a service with string uids registers accounts";
  service_->setUseStringUid(true);
  EXPECT_TRUE(service_->getUseStringUid());
  EXPECT_EQ(0u, service_->getUidByUserAccount(kAppId, "surface-user")) << "not known yet";

  ASSERT_EQ(0, service_->registerLocalUserAccount(kAppId, "surface-user"));
  ASSERT_TRUE(observer.waitFor(std::chrono::seconds(20))) << "the access point gives a uid";
  const auto heard = observer.heard();
  ASSERT_EQ(1u, heard.size());
  EXPECT_EQ("surface-user", heard[0].second);
  EXPECT_GE(heard[0].first, 1001u);
  EXPECT_EQ(heard[0].first, service_->getUidByUserAccount(kAppId, "surface-user"));
  EXPECT_EQ(0, service_->unregisterZorvaServiceObserver(&observer));
  EXPECT_EQ(0, service_->unregisterZorvaServiceObserver(&observer)) << "twice is no error";
  service_->setUseStringUid(false);
}

class ExtensionEvents : public AppCounted<rtc::IExtensionObserver> {
 public:
  void onExtensionEvent(const char* provider, const char* extension, const char* key,
                        const char* value) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::string(provider) + "/" + extension + ":" + key + "=" + value);
  }
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(PublicEngineSurface, AnExtensionObserverReceivesTheExtensionsEvents) {
  zorva_refptr<ExtensionEvents> observer(new ExtensionEvents);
  EXPECT_EQ(-2, service_->addExtensionObserver(zorva_refptr<rtc::IExtensionObserver>(), 0));
  ASSERT_EQ(0, service_->addExtensionObserver(observer, 0));
  drainMainQueue();
  rtc::IExtensionControl* control = getZorvaExtensionControl();
  ASSERT_NE(nullptr, control);
  EXPECT_EQ(0, control->notifyProviderObserver("app.provider", "echo", "state", "on"));
  {
    std::lock_guard<std::mutex> lock(observer->mu);
    ASSERT_EQ(1u, observer->events.size());
    EXPECT_EQ("app.provider/echo:state=on", observer->events[0]);
  }
  ASSERT_EQ(0, service_->removeExtensionObserver(observer, 0));
  drainMainQueue();
  EXPECT_EQ(0, control->notifyProviderObserver("app.provider", "echo", "state", "off"));
  std::lock_guard<std::mutex> lock(observer->mu);
  EXPECT_EQ(1u, observer->events.size()) << "a removed observer hears nothing more";
}

TEST_F(PublicEngineSurface, ExtensionsAreSwitchedThroughTheService) {
  EXPECT_EQ(-2, service_->enableExtension(nullptr, "formant_post", nullptr, 0, 0));
  EXPECT_EQ(-1, service_->loadExtensionProvider("/nonexistent/libnothing.so", false));
  EXPECT_EQ(-2, service_->loadExtensionProvider("", false));
  ASSERT_EQ(0, service_->enableExtension("zorva.builtin", "formant_post", nullptr, 0, 0));
  EXPECT_STREQ("zorva.builtin%%formant_post", service_->getExtensionId("zorva.builtin", "formant_post"));
  EXPECT_EQ(nullptr, service_->getExtensionId("zorva.builtin", "no_such_extension"));
  EXPECT_EQ(0, service_->disableExtension("zorva.builtin", "formant_post", nullptr, 0));
}

TEST_F(PublicEngineSurface, TraceRecordingAndTheAudioSessionAnswerThroughTheService) {
  EXPECT_NE(nullptr, service_->getDiagnosticsService());
  EXPECT_EQ(1, service_->startTraceRecording(1024, ~uint64_t{0}));
  const std::string trace = *dataDir_ + "/trace.log";
  EXPECT_EQ(1, service_->stopTraceRecording(trace.c_str()));
  EXPECT_EQ(0, access(trace.c_str(), F_OK)) << "the recording is written out";

  // The library has no platform audio session: the session calls answer
  // that it is not there, and the setters only queue their work.
  rtc::AudioSessionConfiguration session;
  EXPECT_EQ(-7, service_->getAudioSessionConfiguration(&session));
  EXPECT_EQ(0, service_->setAudioSessionPreset(8, 0));
  EXPECT_EQ(0, service_->setAudioSessionConfiguration(session, 0));
  EXPECT_EQ(-1, service_->removeServiceEventObserver(nullptr));
  EXPECT_EQ(-4, setZorvaSdkExternalSymbolLoader(nullptr));
}


// ---- what the other client hears -------------------------------------------
//
// The other client is a process of its own (surface-listener): one process
// plays every connection's audio through one playback, so there what is
// heard cannot be told apart by the track that sent it. Each case takes a
// channel of its own.

class Listener {
 public:
  // `encryption`, "MODE:KEY", joins encrypted; empty: in the clear.
  Listener(const std::string& mode, const std::string& channel, const std::string& uid,
           const std::string& program, const std::string& settings, const std::string& encryption) {
    child_.name = "surface-listener " + mode;
    std::vector<std::string> argv = {program, mode, channel, uid, settings};
    if (!encryption.empty()) argv.push_back(encryption);
    started_ = demo::spawn(child_, argv);
  }
  ~Listener() { demo::finish(child_, std::chrono::seconds(10)); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // True once a line beginning with `prefix` came within `limit`.
  bool waitFor(const std::string& prefix, std::chrono::seconds limit) {
    if (!started_) return false;
    const auto deadline = Clock::now() + limit;
    std::string line;
    while (demo::readLine(child_, line, deadline)) {
      seen_ += line + "\n";
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  const std::string& seen() const { return seen_; }

 private:
  demo::Child child_;
  bool started_ = false;
  std::string seen_;
};

// Runs `step(n)` every `period` on a thread of its own until it goes: media
// reaches the engine as the application's clock gives it.
class Pacer {
 public:
  Pacer(std::chrono::milliseconds period, std::function<void(size_t)> step)
      : thread_([this, period, step = std::move(step)] {
          auto next = Clock::now();
          for (size_t n = 0; !stop_.load(); ++n) {
            step(n);
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Pacer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr int kToneRate = 16000;
constexpr size_t kToneBlock = kToneRate / 100;

// 10 ms of a 1 kHz tone, block `n` of a continuous signal.
std::vector<int16_t> toneBlock(size_t n, int rate = kToneRate) {
  const size_t samples = static_cast<size_t>(rate / 100);
  std::vector<int16_t> block(samples);
  for (size_t i = 0; i < samples; ++i) {
    block[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * double(n * samples + i) / rate));
  }
  return block;
}

// G.711 mu-law, the published companding: the application codes its own
// frames.
uint8_t muLaw(int16_t pcm) {
  constexpr int kBias = 0x84;
  constexpr int kClip = 32635;
  const int sign = pcm < 0 ? 0x80 : 0;
  int magnitude = pcm < 0 ? -int(pcm) : int(pcm);
  if (magnitude > kClip) magnitude = kClip;
  magnitude += kBias;
  int exponent = 7;
  for (int mask = 0x4000; (magnitude & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (magnitude >> (exponent + 3)) & 0x0f;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A broadcaster's connection in `channel`, connected.
struct Joined {
  zorva_refptr<rtc::IRtcConnection> connection;
  ChannelEvents events;
  rtc::ILocalUser* user() { return connection->getLocalUser(); }
  ~Joined() {
    if (!connection) return;
    connection->unregisterObserver(&events);
    connection->disconnect(0);
  }
};

std::unique_ptr<Joined> PublicEngineSurface::join(const char* channel, const char* uid,
                                                  const rtc::EncryptionConfig* encryption) {
  auto joined = std::make_unique<Joined>();
  rtc::RtcConnectionConfiguration config;
  config.clientRoleType = 1;
  joined->connection = service_->createRtcConnection(config);
  EXPECT_TRUE(joined->connection);
  if (!joined->connection) return joined;
  EXPECT_TRUE(applySettings());
  if (encryption != nullptr) {
    EXPECT_EQ(0, joined->connection->enableEncryption(true, *encryption, 0));
  }
  EXPECT_EQ(0, joined->connection->registerObserver(&joined->events, nullptr, 0));
  EXPECT_EQ(0, joined->connection->connect(nullptr, channel, uid, 0));
  EXPECT_TRUE(joined->events.connected.wait(std::chrono::seconds(20))) << channel << " " << uid;
  return joined;
}

std::unique_ptr<Listener> PublicEngineSurface::listen(const char* mode, const char* channel,
                                                      const char* uid, const char* encryption) {
  auto listener = std::make_unique<Listener>(mode, channel, uid, *listenerPath_, *settings_, encryption);
  EXPECT_TRUE(listener->waitFor("connected", std::chrono::seconds(30))) << listener->seen();
  return listener;
}

// The mixed track is fed by another connection's published track and is the
// only way the tone reaches the listener's channel: the feeding connection
// is alone in a channel of its own.
TEST_F(PublicEngineSurface, TheMixedTrackCarriesAnotherConnectionsTrackToTheOtherClient) {
  auto bob = listen("play", "surface-mixed", "3102");
  auto feeder = join("surface-mix-feed", "3103");
  auto mixer = join("surface-mixed", "3101");
  zorva_refptr<rtc::IAudioPcmDataSender> pcm = factory()->createAudioPcmDataSender();
  zorva_refptr<rtc::ILocalAudioTrack> tone = service_->createCustomAudioTrack(pcm);
  zorva_refptr<rtc::ILocalAudioTrack> mixed = service_->createLocalMixedAudioTrack();
  ASSERT_TRUE(tone && mixed);
  ASSERT_EQ(0, tone->setEnabled(true, 0));
  ASSERT_EQ(0, mixed->setEnabled(true, 0));
  ASSERT_EQ(0, feeder->user()->publishAudio(tone, 0));
  {
    Pacer talk(std::chrono::milliseconds(10), [&](size_t n) {
      const std::vector<int16_t> block = toneBlock(n);
      pcm->sendAudioPcmData(block.data(), 0, 0, kToneBlock, rtc::TWO_BYTES_PER_SAMPLE, 1, kToneRate);
    });
    EXPECT_FALSE(bob->waitFor("heard", std::chrono::seconds(1)))
        << "the feeder's own channel is not the listener's\n" << bob->seen();
    ASSERT_EQ(0, feeder->user()->EnableLocalMixedAudioTrack(mixed, true, true, false, 0));
    ASSERT_EQ(0, mixer->user()->publishAudio(mixed, 0));
    EXPECT_TRUE(bob->waitFor("heard 50", std::chrono::seconds(20)))
        << "half a second of the tone through the mix\n" << bob->seen();
  }
  EXPECT_EQ(0, mixer->user()->unpublishAudio(mixed, 0));
  EXPECT_EQ(0, feeder->user()->EnableLocalMixedAudioTrack(mixed, false, true, false, 0));
  EXPECT_EQ(0, feeder->user()->unpublishAudio(tone, 0));
}

// Encoded frames the application coded itself (mu-law, 20 ms) are heard
// whether the track passes them through or decodes and mixes them.
TEST_F(PublicEngineSurface, EncodedFramesAreHeardAtTheOtherClientInBothMixModes) {
  const struct {
    rtc::TMixMode mode;
    const char* channel;
  } cases[] = {{1, "surface-encoded-passed"}, {0, "surface-encoded-decoded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    auto bob = listen("play", c.channel, "3202");
    auto alice = join(c.channel, "3201");
    zorva_refptr<rtc::IAudioEncodedFrameSender> frames = factory()->createAudioEncodedFrameSender();
    zorva_refptr<rtc::ILocalAudioTrack> track = service_->createCustomAudioTrack(frames, c.mode);
    ASSERT_TRUE(track);
    ASSERT_EQ(0, track->setEnabled(true, 0));
    ASSERT_EQ(0, alice->user()->publishAudio(track, 0));
    {
      Pacer talk(std::chrono::milliseconds(20), [&](size_t n) {
        std::vector<uint8_t> frame;
        for (size_t half = 0; half < 2; ++half) {
          for (int16_t sample : toneBlock(2 * n + half, 8000)) frame.push_back(muLaw(sample));
        }
        rtc::EncodedAudioFrameInfo info;
        info.codec = 4;  // PCMU
        info.sampleRateHz = 8000;
        info.samplesPerChannel = static_cast<int>(frame.size());
        info.numberOfChannels = 1;
        frames->sendEncodedAudioFrame(frame.data(), frame.size(), info, 0);
      });
      EXPECT_TRUE(bob->waitFor("heard 50", std::chrono::seconds(20))) << bob->seen();
    }
    EXPECT_EQ(0, alice->user()->unpublishAudio(track, 0));
  }
}

// Ready media packets reach the other client's media packet receiver as they
// were sent, when its connection takes remote audio as packets.
TEST_F(PublicEngineSurface, MediaPacketsReachTheOtherClientsPacketReceiver) {
  auto bob = listen("packets", "surface-packets", "3302");
  auto alice = join("surface-packets", "3301");
  zorva_refptr<rtc::IMediaPacketSender> packets = factory()->createMediaPacketSender();
  zorva_refptr<rtc::ILocalAudioTrack> track = service_->createCustomAudioTrack(packets);
  ASSERT_TRUE(track);
  ASSERT_EQ(0, track->setEnabled(true, 0));
  ASSERT_EQ(0, alice->user()->publishAudio(track, 0));
  const std::string payload = "an application's own packet";
  {
    Pacer talk(std::chrono::milliseconds(20), [&](size_t n) {
      rtc::PacketOptions options;
      options.timestamp = static_cast<uint32_t>(n * 320);
      options.audioLevelIndication = 20;
      packets->sendMediaPacket(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), options, 0);
    });
    EXPECT_TRUE(bob->waitFor("packet " + hexOf(payload), std::chrono::seconds(20))) << bob->seen();
  }
  EXPECT_EQ(0, alice->user()->unpublishAudio(track, 0));
}


// A connection that enables encryption before it joins is heard by the
// other client that joins with the same mode and key.
TEST_F(PublicEngineSurface, AnEncryptedJoinIsHeardWithTheSameKey) {
  auto bob = listen("play", "surface-encrypted", "3502", "5:surface-secret");
  rtc::EncryptionConfig secret;
  secret.encryptionMode = 5;  // aes-128-gcm
  secret.encryptionKey = "surface-secret";
  auto alice = join("surface-encrypted", "3501", &secret);
  zorva_refptr<rtc::IAudioPcmDataSender> pcm = factory()->createAudioPcmDataSender();
  zorva_refptr<rtc::ILocalAudioTrack> tone = service_->createCustomAudioTrack(pcm);
  ASSERT_TRUE(tone);
  ASSERT_EQ(0, tone->setEnabled(true, 0));
  ASSERT_EQ(0, alice->user()->publishAudio(tone, 0));
  {
    Pacer talk(std::chrono::milliseconds(10), [&](size_t n) {
      const std::vector<int16_t> block = toneBlock(n);
      pcm->sendAudioPcmData(block.data(), 0, 0, kToneBlock, rtc::TWO_BYTES_PER_SAMPLE, 1, kToneRate);
    });
    EXPECT_TRUE(bob->waitFor("heard 50", std::chrono::seconds(20))) << bob->seen();
  }
  EXPECT_EQ(0, alice->user()->unpublishAudio(tone, 0));
}

// A client that joins the same channel with another key hears nothing of
// the tone the client with the right key hears: the audio crosses the edge
// encrypted and his call refuses every frame before it is decoded.
TEST_F(PublicEngineSurface, AClientWithAnotherKeyHearsNothing) {
  auto bob = listen("play", "surface-encrypted-apart", "3512", "5:surface-secret");
  auto eve = listen("play", "surface-encrypted-apart", "3513", "5:another-secret");
  rtc::EncryptionConfig secret;
  secret.encryptionMode = 5;
  secret.encryptionKey = "surface-secret";
  auto alice = join("surface-encrypted-apart", "3511", &secret);
  zorva_refptr<rtc::IAudioPcmDataSender> pcm = factory()->createAudioPcmDataSender();
  zorva_refptr<rtc::ILocalAudioTrack> tone = service_->createCustomAudioTrack(pcm);
  ASSERT_TRUE(tone);
  ASSERT_EQ(0, tone->setEnabled(true, 0));
  ASSERT_EQ(0, alice->user()->publishAudio(tone, 0));
  {
    Pacer talk(std::chrono::milliseconds(10), [&](size_t n) {
      const std::vector<int16_t> block = toneBlock(n);
      pcm->sendAudioPcmData(block.data(), 0, 0, kToneBlock, rtc::TWO_BYTES_PER_SAMPLE, 1, kToneRate);
    });
    ASSERT_TRUE(bob->waitFor("heard 50", std::chrono::seconds(20))) << bob->seen();
    EXPECT_FALSE(eve->waitFor("heard", std::chrono::seconds(1))) << eve->seen();
  }
  EXPECT_EQ(0, alice->user()->unpublishAudio(tone, 0));
}

// ---- the media relay ----------------------------------------------------
//
// alice relays her channel's media into another channel through the relay
// worker the fake service's access point allocates; the fake media edge
// carries the routes the worker opens.

// The relay states an observer hears, in order.
class RelayStates final : public rtc::IMediaRelayObserver {
 public:
  using State = std::pair<int, int>;
  void onChannelMediaRelayStateChanged(int state, int code) override {
    std::lock_guard<std::mutex> lock(mu_);
    states_.emplace_back(state, code);
    cv_.notify_all();
  }
  // True once the state `state` (with any code) was heard within `limit`.
  bool waitFor(int state, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const State& s : states_) {
        if (s.first == state) return true;
      }
      return false;
    });
  }
  std::vector<State> states() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<State> states_;
};

// alice talks in her channel; a relay service on her connection.
struct RelaySource {
  std::unique_ptr<Joined> alice;
  zorva_refptr<rtc::IAudioPcmDataSender> pcm;
  zorva_refptr<rtc::ILocalAudioTrack> tone;
  zorva_refptr<rtc::IMediaRelayService> relay;
  RelayStates states;
  ~RelaySource() {
    if (relay) relay->unregisterEventHandler(&states);
    relay = nullptr;
    if (alice && tone) alice->user()->unpublishAudio(tone, 0);
  }
};

std::unique_ptr<RelaySource> relaySource(IZorvaService* service, zorva_refptr<rtc::IMediaNodeFactory> factory,
                                         std::unique_ptr<Joined> alice) {
  auto source = std::make_unique<RelaySource>();
  source->alice = std::move(alice);
  source->pcm = factory->createAudioPcmDataSender();
  source->tone = service->createCustomAudioTrack(source->pcm);
  EXPECT_TRUE(source->tone);
  if (!source->tone) return source;
  EXPECT_EQ(0, source->tone->setEnabled(true, 0));
  EXPECT_EQ(0, source->alice->user()->publishAudio(source->tone, 0));
  source->relay = service->createMediaRelayService(source->alice->connection, kAppId);
  EXPECT_TRUE(source->relay);
  if (source->relay) source->relay->registerEventHandler(&source->states, nullptr);
  return source;
}

// alice in one channel relays her talk into the listener's channel: the
// listener sees her arrive there under her uid and hears her, the relay's
// states come as connecting, then running, and stopping the relay takes
// her out of the listener's channel again. carol, in a third channel,
// relays into the same channel at the same time under a uid she names for
// it: each relay comes and goes on its own.
TEST_F(PublicEngineSurface, AMediaRelayCarriesAlicesTalkIntoAnotherChannelUntilItStops) {
  auto bob = listen("play", "surface-relay-dest", "3602");
  auto alice = relaySource(service_, factory(), join("surface-relay-src", "3601"));
  auto carol = relaySource(service_, factory(), join("surface-relay-src2", "3603"));
  ASSERT_TRUE(alice->relay && carol->relay);
  {
    Pacer talk(std::chrono::milliseconds(10), [&](size_t n) {
      const std::vector<int16_t> block = toneBlock(n);
      for (RelaySource* source : {alice.get(), carol.get()}) {
        source->pcm->sendAudioPcmData(block.data(), 0, 0, kToneBlock, rtc::TWO_BYTES_PER_SAMPLE, 1, kToneRate);
      }
    });
    EXPECT_FALSE(bob->waitFor("heard", std::chrono::seconds(1)))
        << "the talkers' channels are not the listener's\n" << bob->seen();

    rtc::RelayChannelInfo src;  // the connection's own channel and uid
    rtc::RelayChannelInfo dest;
    dest.channelName = "surface-relay-dest";
    ASSERT_EQ(0, alice->relay->startOrUpdateChannelMediaRelay({&src, &dest, 1}));
    ASSERT_TRUE(alice->states.waitFor(2, std::chrono::seconds(20)));
    EXPECT_EQ((std::vector<RelayStates::State>{{1, 0}, {2, 0}}), alice->states.states())
        << "connecting, then running";
    EXPECT_TRUE(bob->waitFor("joined 3601", std::chrono::seconds(20))) << bob->seen();
    EXPECT_TRUE(bob->waitFor("subscribed 3601", std::chrono::seconds(20))) << bob->seen();
    EXPECT_TRUE(bob->waitFor("heard 50", std::chrono::seconds(20)))
        << "half a second of alice's tone in the listener's channel\n" << bob->seen();

    rtc::RelayChannelInfo named = dest;
    named.uid = 4603;
    ASSERT_EQ(0, carol->relay->startOrUpdateChannelMediaRelay({&src, &named, 1}));
    ASSERT_TRUE(carol->states.waitFor(2, std::chrono::seconds(20)));
    EXPECT_TRUE(bob->waitFor("subscribed 4603", std::chrono::seconds(20)))
        << "carol's relay is there under the uid she gave it\n" << bob->seen();

    ASSERT_EQ(0, alice->relay->stopChannelMediaRelay());
    ASSERT_TRUE(alice->states.waitFor(0, std::chrono::seconds(20)));
    EXPECT_EQ((std::vector<RelayStates::State>{{1, 0}, {2, 0}, {0, 0}}), alice->states.states())
        << "idle once the worker answered the stop";
    EXPECT_TRUE(bob->waitFor("left 3601", std::chrono::seconds(20))) << bob->seen();
    EXPECT_EQ(-5, alice->relay->stopChannelMediaRelay()) << "nothing under way any more";
    EXPECT_EQ(std::string::npos, bob->seen().find("left 4603")) << "carol's relay runs on";
    EXPECT_EQ((std::vector<RelayStates::State>{{1, 0}, {2, 0}}), carol->states.states());

    ASSERT_EQ(0, carol->relay->stopChannelMediaRelay());
    EXPECT_TRUE(bob->waitFor("left 4603", std::chrono::seconds(20))) << bob->seen();
  }
}

// What the application gets wrong is refused at once and changes nothing; a
// destination the worker refuses ends the relay in the failure state with
// the worker's error.
TEST_F(PublicEngineSurface, AMediaRelayRefusesBadConfigurationsAndFailsOnARefusedDestination) {
  auto source = relaySource(service_, factory(), join("surface-relay-refused", "3611"));
  ASSERT_TRUE(source->relay);
  rtc::IMediaRelayService& relay = *source->relay;
  rtc::RelayChannelInfo src;
  rtc::RelayChannelInfo unnamed;
  rtc::RelayChannelInfo own;
  own.channelName = "surface-relay-refused";
  const struct {
    const char* what;
    rtc::ChannelMediaRelayConfiguration config;
  } bad[] = {
      {"no source", {nullptr, &own, 1}},
      {"a destination without a name", {&src, &unnamed, 1}},
      {"a negative count", {&src, &own, -1}},
      {"a count without destinations", {&src, nullptr, 1}},
  };
  for (const auto& c : bad) EXPECT_EQ(-2, relay.startOrUpdateChannelMediaRelay(c.config)) << c.what;
  EXPECT_EQ(-5, relay.stopChannelMediaRelay()) << "nothing started";
  EXPECT_EQ(-5, relay.pauseAllChannelMediaRelay()) << "nothing running";
  EXPECT_EQ(-5, relay.resumeAllChannelMediaRelay());
  drainMainQueue();
  EXPECT_TRUE(source->states.states().empty()) << "no state changed";

  // The worker runs the relay, then refuses to feed alice's channel its
  // own media: the relay fails with the worker's error.
  ASSERT_EQ(0, relay.startOrUpdateChannelMediaRelay({&src, &own, 1}));
  ASSERT_TRUE(source->states.waitFor(3, std::chrono::seconds(20)));
  EXPECT_EQ((std::vector<RelayStates::State>{{1, 0}, {2, 0}, {3, 1}}), source->states.states());
}

// A connection that names no access points of its own but the relay's
// ("rtc.media_relay_ap_list") gets its worker from those.
TEST_F(PublicEngineSurface, AMediaRelayAsksTheRelaysOwnAccessPointsWhenTheConnectionNamesNone) {
  auto source = relaySource(service_, factory(), join("surface-relay-own-ap", "3631"));
  ASSERT_TRUE(source->relay);
  IParameterAccessor* parameters = source->alice->connection->getZorvaParameter();
  ASSERT_NE(nullptr, parameters);
  const std::string relayOnly = "{\"rtc.ap_list\":[],\"rtc.media_relay_ap_list\":[\"127.0.0.1\"],"
                                "\"rtc.media_relay_ap_port\":" + std::to_string(apPort_) + "}";
  EXPECT_EQ(0, parameters->setParameters(relayOnly.c_str()));
  rtc::RelayChannelInfo src;
  rtc::RelayChannelInfo dest;
  dest.channelName = "surface-relay-dest";
  ASSERT_EQ(0, source->relay->startOrUpdateChannelMediaRelay({&src, &dest, 1}));
  ASSERT_TRUE(source->states.waitFor(2, std::chrono::seconds(20))) << "running";
  ASSERT_EQ(0, source->relay->stopChannelMediaRelay());
  ASSERT_TRUE(source->states.waitFor(0, std::chrono::seconds(20)));
  EXPECT_EQ((std::vector<RelayStates::State>{{1, 0}, {2, 0}, {0, 0}}), source->states.states());
}

// A UDP socket on loopback that never reads: an access point that never
// answers.
class SilentUdpPort {
 public:
  SilentUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentUdpPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A connection whose access points never answer gets no relay worker: the
// start-up gives up after its attempts (2 s each), with the link's error.
TEST_F(PublicEngineSurface, AMediaRelayWithoutAReachableWorkerFailsWithTheLinksError) {
  auto source = relaySource(service_, factory(), join("surface-relay-lost", "3621"));
  ASSERT_TRUE(source->relay);
  SilentUdpPort silent;
  ASSERT_GT(silent.port(), 0);
  IParameterAccessor* parameters = source->alice->connection->getZorvaParameter();
  ASSERT_NE(nullptr, parameters);
  const std::string unanswered =
      "{\"rtc.ap_list\":[\"127.0.0.1\"],\"rtc.ap_port\":" + std::to_string(silent.port()) + "}";
  // The connection's own parameters: not the caller's to release.
  EXPECT_EQ(0, parameters->setParameters(unanswered.c_str()));
  rtc::RelayChannelInfo src;
  rtc::RelayChannelInfo dest;
  dest.channelName = "surface-relay-dest";
  ASSERT_EQ(0, source->relay->startOrUpdateChannelMediaRelay({&src, &dest, 1}));
  ASSERT_TRUE(source->states.waitFor(3, std::chrono::seconds(30)));
  EXPECT_EQ((std::vector<RelayStates::State>{{1, 0}, {3, 2}}), source->states.states());
  EXPECT_EQ(-5, source->relay->stopChannelMediaRelay()) << "the failure ended the relay";
}

class ProbeEvents final : public rtc::IRtcConnectionObserver {
 public:
  void onLastmileQuality(int quality) override { qualities.fetch_add(quality >= 0 ? 1 : 0); }
  void onLastmileProbeResult(const rtc::LastmileProbeResult& result) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      results.push_back(result);
    }
    done.set();
  }
  std::atomic<int> qualities{0};
  Flag done;
  std::mutex mu;
  std::vector<rtc::LastmileProbeResult> results;
};

// A connection that has not joined probes its last mile against the probe
// server the access point names, and tells the application what it found.
TEST_F(PublicEngineSurface, ALastmileProbeBeforeTheJoinReportsBothDirections) {
  rtc::RtcConnectionConfiguration config;
  zorva_refptr<rtc::IRtcConnection> connection = service_->createRtcConnection(config);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(applySettings());
  ProbeEvents events;
  ASSERT_EQ(0, connection->registerObserver(&events, nullptr, 0));
  rtc::LastmileProbeConfig probe;
  probe.probeUplink = true;
  probe.probeDownlink = true;
  probe.expectedUplinkBitrate = 100000;
  probe.expectedDownlinkBitrate = 100000;
  ASSERT_EQ(0, connection->startLastmileProbeTest(probe, 0));
  ASSERT_TRUE(events.done.wait(std::chrono::seconds(40))) << "the probe ends with a result";
  {
    std::lock_guard<std::mutex> lock(events.mu);
    ASSERT_EQ(1u, events.results.size());
    const rtc::LastmileProbeResult& result = events.results[0];
    EXPECT_EQ(1u, result.state) << "both phases finished";
    EXPECT_LT(result.rttMs, 1000u) << "loopback";
    EXPECT_GT(result.uplink.bandwidthBps, 0u);
    EXPECT_GT(result.downlink.bandwidthBps, 0u);
    EXPECT_EQ(0u, result.downlink.lossRatePercent) << "nothing lost on loopback";
  }
  EXPECT_GT(events.qualities.load(), 0) << "the quality comes first";
  EXPECT_EQ(0, connection->stopLastmileProbeTest(0));
  connection->unregisterObserver(&events);
  connection = nullptr;
}

}  // namespace
