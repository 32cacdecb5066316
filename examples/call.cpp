// A call: alice publishes a PCM track with a 1 kHz tone, bob pulls his
// playback until he has heard a second of it, then hangs up; alice talks
// until he has gone, or for 15 s.
//
//   call-example alice|bob 'PARAMETERS'
//
// PARAMETERS is the JSON that fake-service prints for a call. Run both at
// once. Exits 0 when every step succeeded.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "example_settings.h"
#include "zorva/local_user.h"
#include "zorva/media_node_factory.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"

using namespace zorva;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;  // 10 ms, mono

// Connection events arrive on the library's event queue.
class Events : public rtc::IRtcConnectionObserver {
 public:
  void onConnected(const rtc::ConnectionInfo&, int) override { set(connected_); }
  void onConnectionFailure(const rtc::ConnectionInfo&, int reason) override {
    std::printf("connection failed: %d\n", reason);
  }
  void onUserLeft(rtc::user_id_t, int) override { set(peerLeft_); }
  bool wait(bool Events::*flag, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, until, [&] { return this->*flag; });
  }
  bool connected_ = false, peerLeft_ = false;

 private:
  void set(bool& flag) {
    std::lock_guard<std::mutex> lock(mu_);
    flag = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool alice = argc == 3 && std::strcmp(argv[1], "alice") == 0;
  if (argc != 3 || (!alice && std::strcmp(argv[1], "bob") != 0)) {
    std::fprintf(stderr, "usage: call-example alice|bob PARAMETERS\n");
    return 2;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  IZorvaService* service = createZorvaService();
  ap::ZorvaServiceConfigEx config;
  config.appId = zorva_example::kAppId;
  config.enableAudioDevice = false;  // no sound device: the application feeds and pulls PCM
  int code = service ? service->initializeEx(config) : -1;
  IParameterAccessor* parameters = code == 0 ? service->getZorvaParameter() : nullptr;
  if (parameters == nullptr) {
    std::printf("initialize: %d %s\n", code, getZorvaSdkErrorDescription(code));
    if (service) service->release();
    return 1;
  }
  // Given before the connection is made, the settings reach it.
  bool ok = parameters->setParameters(argv[2]) == 0;
  parameters->releaseRef();
  if (!alice) ok = ok && service->setExternalAudioSink(true, kRate, 1) == 0;

  Events events;
  rtc::RtcConnectionConfiguration connectionConfig;
  connectionConfig.clientRoleType = 1;  // both broadcasters: each sees the other come and go
  zorva_refptr<rtc::IRtcConnection> connection = service->createRtcConnection(connectionConfig);
  ok = ok && connection && connection->registerObserver(&events, nullptr, 0) == 0 &&
       connection->connect(nullptr, "example", alice ? "1001" : "1002", 0) == 0 &&
       events.wait(&Events::connected_, deadline);
  std::printf("connected: %s\n", ok ? "yes" : "no");

  zorva_refptr<rtc::IAudioPcmDataSender> sender;
  zorva_refptr<rtc::ILocalAudioTrack> track;
  std::vector<int16_t> block(kBlock);
  if (ok && alice) {
    zorva_refptr<rtc::IMediaNodeFactory> factory = service->createMediaNodeFactory();
    sender = factory ? factory->createAudioPcmDataSender() : nullptr;
    track = sender ? service->createCustomAudioTrack(sender) : nullptr;
    ok = track && track->setEnabled(true, 0) == 0 && connection->getLocalUser()->publishAudio(track, 0) == 0;
    // 10 ms of tone every 10 ms until bob has gone (at most 15 s: the edge
    // may not say so).
    auto next = Clock::now();
    const auto talkEnd = next + std::chrono::seconds(15);
    for (size_t n = 0; ok && !events.wait(&Events::peerLeft_, next) && next < talkEnd; n += kBlock) {
      for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * (n + i) / kRate));
      ok = sender->sendAudioPcmData(block.data(), 0, 0, kBlock, rtc::TWO_BYTES_PER_SAMPLE, 1, kRate) == 0;
      next += std::chrono::milliseconds(10);
    }
    std::printf("talked until %s\n", events.peerLeft_ ? "bob hung up" : "the time was up");
    if (track) connection->getLocalUser()->unpublishAudio(track, 0);
  } else if (ok) {
    // The application's playout: 10 ms every 10 ms, until 100 loud blocks.
    rtc::AudioPcmDataInfo info;
    info.samplesPerChannel = kBlock;
    info.channelNum = 1;
    info.sampleCount = kBlock;
    int loud = 0;
    for (auto next = Clock::now(); loud < 100 && next < deadline; next += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_until(next);
      double energy = 0;
      if (service->pullPlaybackAudioPcmData(block.data(), info) == 0)
        for (int16_t s : block) energy += double(s) * s;
      if (std::sqrt(energy / kBlock) > 1000) ++loud;
    }
    std::printf("heard the tone: %s\n", loud >= 100 ? "yes" : "no");
    ok = loud >= 100;
  }
  if (connection) {
    connection->disconnect(0);
    connection->unregisterObserver(&events);
  }
  track = nullptr;
  sender = nullptr;
  connection = nullptr;
  service->release();
  std::printf("%s\n", ok ? "every step succeeded" : "a step failed");
  return ok ? 0 : 1;
}
