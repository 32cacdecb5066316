// A call in one process, through the public interfaces: a started service
// with the real media engine (no sound device) makes two connections, alice
// and bob, that join one channel through a relaying fake media edge (the
// multipath listener, or the classic relay). Alice publishes a PCM track fed
// by a PCM data sender of the media node factory; each 10 ms step pushes one
// frame of hers, moves the virtual clock, lets what she sent cross the edge
// and pulls 10 ms of bob's playout. PCMU carries the call
// ("che.audio.custom_payload_type" 0) unless the options ask for the
// default profile. Network results are waited for in
// real time, bounded; the library's timers run on the virtual clock.
#ifndef ZP_TESTS_FAKES_STARTED_CALL_H
#define ZP_TESTS_FAKES_STARTED_CALL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/packet_server.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_start.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/connection/rtc_service_classes.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/local_user.h"
#include "zorva/media_node_factory.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"

namespace zorva::testing {

class StartedCallTest : public StartedServiceTest {
 protected:
  struct CallOptions {
    bool multipath = true;
    std::string channel = "call";
    // Alice's frames and bob's pulls, mono.
    int rate = 48000;
    // The service's global parameters.
    std::string settings = kServiceSettingsWithoutDns;
    // Multipath edge: the audio frames it drops (the publisher's uid; asked
    // on the edge's thread).
    std::function<bool(uint32_t publisher)> dropAudioFrame;
    // Multipath edge: the signalling packets it relays to nobody (the
    // sender's uid and the uri; asked on the edge's thread).
    std::function<bool(uint32_t sender, uint16_t uri)> dropSignalling;
    // PCMU carries the call; else the engine's default profile does.
    bool pcmu = true;
  };

  // The service, its parameters and sink, and the channel; from the derived
  // SetUp.
  void startEngine(const CallOptions& options) {
    StartedServiceTest::SetUp();
    options_ = options;
    rtc::registerRtcServiceClasses();
    service_ = startService(options.settings);
    ASSERT_NE(nullptr, service_);
    api_ = service_;
    IParameterAccessor* parameters = api_->getZorvaParameter();
    ASSERT_NE(nullptr, parameters);
    if (options.pcmu) {
      EXPECT_EQ(0, parameters->setInt("che.audio.custom_payload_type", 0));
    }
    parameters->releaseRef();
    ASSERT_EQ(0, api_->setExternalAudioSink(true, options.rate, 1));

    RtcLoopbackOptions loopback;
    loopback.multipath = options.multipath;
    loopback.clockFromNow = true;
    loopback.channel = options.channel;
    loopback.dropAudioFrame = options.dropAudioFrame;
    loopback.dropSignalling = options.dropSignalling;
    channel_ = std::make_unique<RtcLoopbackChannel>(loopback);
    channel_->start();
  }
  // Derived fixtures let go of what they registered with the call first.
  void TearDown() override {
    track_ = nullptr;
    sender_ = nullptr;
    factory_ = nullptr;
    leave();
    channel_.reset();
    StartedServiceTest::TearDown();
  }

  // A connection made by the public service, joined as `account`.
  zorva_refptr<rtc::IRtcConnection> join(const char* account, int role) {
    rtc::RtcConnectionConfiguration config;
    config.clientRoleType = role;
    config.autoSubscribeAudio = true;
    zorva_refptr<rtc::IRtcConnection> conn = api_->createRtcConnection(config);
    EXPECT_TRUE(conn) << account;
    if (!conn) return conn;
    EXPECT_EQ(0, conn->connect(RtcLoopbackChannel::kAppId, channel_->channel().c_str(), account, 0));
    return conn;
  }
  static bool connected(const zorva_refptr<rtc::IRtcConnection>& conn) {
    auto* ex = dynamic_cast<rtc::IRtcConnectionEx*>(conn.get());
    return ex != nullptr && ex->isConnected();
  }
  // Waits for a posted call's result.
  static int64_t resultOf(const base::XpalAres& ares) {
    int64_t result = -999;
    EXPECT_EQ(0, xpal_ares_wait(ares.id(), -1, &result));
    return result;
  }

  // Alice (broadcaster) and bob (audience unless `bobRole` says otherwise)
  // join and are connected.
  void joinBoth(const char* alice, const char* bob, int bobRole = 2) {
    alice_ = join(alice, 1);
    bob_ = join(bob, bobRole);
    ASSERT_TRUE(alice_ && bob_);
    ASSERT_TRUE(channel_->step([&] { return connected(alice_) && connected(bob_); }, 10000));
  }
  // Alice publishes an enabled PCM track fed by a PCM data sender.
  void publishPcmTrack() {
    factory_ = api_->createMediaNodeFactory();
    ASSERT_TRUE(factory_);
    sender_ = factory_->createAudioPcmDataSender();
    ASSERT_TRUE(sender_);
    track_ = api_->createCustomAudioTrack(sender_);
    ASSERT_TRUE(track_);
    base::XpalAres enabled;
    ASSERT_EQ(0, track_->setEnabled(true, enabled.id()));
    ASSERT_EQ(0, resultOf(enabled));
    base::XpalAres published;
    ASSERT_EQ(0, alice_->getLocalUser()->publishAudio(track_, published.id()));
    ASSERT_EQ(0, resultOf(published));
  }
  void startCall(const char* alice, const char* bob) {
    joinBoth(alice, bob);
    if (::testing::Test::HasFatalFailure()) return;
    publishPcmTrack();
  }
  // Both leave; what the service sends on leaving reaches the edge.
  void leave() {
    for (zorva_refptr<rtc::IRtcConnection>* c : {&alice_, &bob_}) {
      if (*c) (*c)->disconnect(0);
    }
    if (channel_) channel_->run(200);
    alice_ = nullptr;
    bob_ = nullptr;
  }

  size_t block() const { return static_cast<size_t>(options_.rate / 100); }
  // One 10 ms step: alice pushes `frame` (silence when empty), the clock
  // moves 10 ms, what was sent reaches bob, and bob pulls 10 ms: what he
  // hears.
  std::vector<double> stepOnce(const std::vector<int16_t>& frame) {
    const size_t n = block();
    const std::vector<int16_t> pushed = frame.empty() ? std::vector<int16_t>(n, 0) : frame;
    EXPECT_EQ(0, sender_->sendAudioPcmData(pushed.data(), 0, 0, n, rtc::TWO_BYTES_PER_SAMPLE, 1, options_.rate));
    const size_t before = relayed();
    xpal_vclock_advance(10);
    // A step that sent nothing waits the whole bound.
    waitFor([&] { return relayed() > before; }, std::chrono::milliseconds(5));
    RtcLoopbackChannel::onMain([] {});
    std::vector<int16_t> pulled(n, 0);
    rtc::AudioPcmDataInfo info;
    info.samplesPerChannel = n;
    info.channelNum = 1;
    info.sampleCount = n;
    EXPECT_EQ(0, api_->pullPlaybackAudioPcmData(pulled.data(), info));
    return ::fakes::toDoubles(pulled.data(), pulled.size());
  }
  // Pushes `signal` in 10 ms frames (the last padded with silence) and
  // returns what bob heard meanwhile.
  std::vector<double> play(const std::vector<double>& signal) {
    const std::vector<int16_t> s16 = ::fakes::toS16(signal);
    const size_t n = block();
    std::vector<double> heard;
    for (size_t at = 0; at < s16.size(); at += n) {
      std::vector<int16_t> frame(n, 0);
      std::copy(s16.begin() + static_cast<std::ptrdiff_t>(at),
                s16.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, s16.size())), frame.begin());
      const std::vector<double> heardBlock = stepOnce(frame);
      heard.insert(heard.end(), heardBlock.begin(), heardBlock.end());
    }
    return heard;
  }
  // Media frames the edge passed on so far.
  size_t relayed() const {
    if (options_.multipath) return channel_->listener().relayedFrames();
    // The classic edge's audio messages, both formats and their resends.
    size_t audio = 0;
    for (uint16_t uri : {25, 27, 144, 145}) audio += channel_->edge().count(uri);
    return audio;
  }

  CallOptions options_;
  service::ZorvaService* service_ = nullptr;
  IZorvaService* api_ = nullptr;
  std::unique_ptr<RtcLoopbackChannel> channel_;
  zorva_refptr<rtc::IRtcConnection> alice_;
  zorva_refptr<rtc::IRtcConnection> bob_;
  zorva_refptr<rtc::IMediaNodeFactory> factory_;
  zorva_refptr<rtc::IAudioPcmDataSender> sender_;
  zorva_refptr<rtc::ILocalAudioTrack> track_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_STARTED_CALL_H
