// The other client of the public-surface cases: a process of its own, on
// the public headers and the shared library only, that joins a channel and
// reports on standard output what reached it, one line per finding:
//
//   surface-listener MODE CHANNEL UID 'PARAMETERS' [ENCRYPTION:KEY]
//
// With ENCRYPTION:KEY the connection joins with that encryption mode (1 to
// 8) and key.
//
//   connected                     the connection joined the channel
//   joined USER                   a remote user is in the channel
//   left USER REASON              a remote user left it
//   subscribed USER               a remote user's track was made
//   heard N                       MODE play: N loud 10 ms blocks pulled
//                                 from the playback (printed at 25, 50, ...)
//   packet HEX                    MODE packets: a remote track's media
//                                 packet, its bytes in hex (the first 20)
//   frame CODEC HEX               MODE frames: a remote track's encoded
//                                 frame (the first 20)
//
// It runs until its standard input closes, or for 60 s.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorva/local_user.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"

using namespace zorva;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";
constexpr int kRate = 16000;
constexpr size_t kBlock = kRate / 100;
constexpr int kMaxLines = 20;

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string hex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

class Events : public rtc::IRtcConnectionObserver {
 public:
  void onConnected(const rtc::ConnectionInfo&, int) override { say("connected"); }
  void onConnectionFailure(const rtc::ConnectionInfo&, int reason) override {
    say("connection failed " + std::to_string(reason));
  }
  void onUserJoined(rtc::user_id_t userId) override { say(std::string("joined ") + (userId != nullptr ? userId : "")); }
  void onUserLeft(rtc::user_id_t userId, int reason) override {
    say(std::string("left ") + (userId != nullptr ? userId : "") + " " + std::to_string(reason));
  }
};

// Takes each remote track as it is subscribed and registers the receivers
// of the connection's mode on it.
class Receivers : public rtc::ILocalUserObserver,
                  public rtc::IRemoteMediaPacketReceiver,
                  public rtc::IAudioEncodedFrameReceiver {
 public:
  explicit Receivers(bool packets) : packets_(packets) {}

  void onUserAudioTrackSubscribed(const char* userId, zorva_refptr<rtc::IRemoteAudioTrack> track) override {
    if (!track) return;
    say(std::string("subscribed ") + (userId != nullptr ? userId : ""));
    if (packets_) {
      track->registerMediaPacketReceiver(this, 0);
    } else {
      track->registerAudioEncodedFrameReceiver(this, 0);
    }
    std::lock_guard<std::mutex> lock(mu_);
    tracks_.push_back(track);
  }
  bool onMediaPacket(const uint8_t* packet, size_t length, const rtc::MediaPacketInfo&) override {
    if (lines_.fetch_add(1) < kMaxLines) say("packet " + hex(packet, length));
    return true;
  }
  bool onEncodedAudioFrame(const uint8_t* frame, size_t length,
                           const rtc::RemoteEncodedAudioFrameInfo& info) override {
    if (lines_.fetch_add(1) < kMaxLines) {
      say("frame " + std::to_string(info.codec) + " " + hex(frame, length));
    }
    return true;
  }

  // Takes the receivers off every track before they go.
  void detach() {
    std::vector<zorva_refptr<rtc::IRemoteAudioTrack>> tracks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tracks.swap(tracks_);
    }
    for (const auto& track : tracks) {
      if (packets_) {
        track->unregisterMediaPacketReceiver(this);
      } else {
        track->unregisterAudioEncodedFrameReceiver(this);
      }
    }
  }

 private:
  const bool packets_;
  std::atomic<int> lines_{0};
  std::mutex mu_;
  std::vector<zorva_refptr<rtc::IRemoteAudioTrack>> tracks_;
};

bool inputClosed(int waitMs) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, waitMs) <= 0) return false;
  char buf[64];
  return read(STDIN_FILENO, buf, sizeof buf) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 5 || argc == 6 ? argv[1] : "";
  const std::string encryption = argc == 6 ? argv[5] : "";
  const size_t colon = encryption.find(':');
  if ((mode != "play" && mode != "packets" && mode != "frames") ||
      (argc == 6 && (colon == std::string::npos || colon == 0))) {
    std::fprintf(stderr,
                 "usage: surface-listener play|packets|frames CHANNEL UID PARAMETERS [MODE:KEY]\n");
    return 2;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  IZorvaService* service = createZorvaService();
  ap::ZorvaServiceConfigEx config;
  config.appId = kAppId;
  config.enableAudioDevice = false;
  // The engine's log where the caller wants it, for a failed run's reader.
  const char* log = std::getenv("ZP_LISTENER_LOG");
  const std::string logFile = log != nullptr ? std::string(log) + "." + argv[3] : "";
  if (!logFile.empty()) config.logConfig.filePath = logFile.c_str();
  if (service == nullptr || service->initializeEx(config) != 0) {
    say("initialize failed");
    return 1;
  }
  IParameterAccessor* parameters = service->getZorvaParameter();
  const bool set = parameters != nullptr && parameters->setParameters(argv[4]) == 0;
  if (parameters != nullptr) parameters->releaseRef();
  if (!set || (mode == "play" && service->setExternalAudioSink(true, kRate, 1) != 0)) {
    say("settings refused");
    service->release();
    return 1;
  }

  rtc::RtcConnectionConfiguration connectionConfig;
  connectionConfig.clientRoleType = 1;
  connectionConfig.audioRecvType = mode == "packets" ? 1 : 0;
  connectionConfig.localUserFlag = mode == "frames";
  Events events;
  Receivers receivers(mode == "packets");
  zorva_refptr<rtc::IRtcConnection> connection = service->createRtcConnection(connectionConfig);
  bool ok = static_cast<bool>(connection);
  if (ok && !encryption.empty()) {
    rtc::EncryptionConfig secret;
    secret.encryptionMode = std::atoi(encryption.substr(0, colon).c_str());
    const std::string key = encryption.substr(colon + 1);
    secret.encryptionKey = key.c_str();
    ok = connection->enableEncryption(true, secret, 0) == 0;
  }
  ok = ok && connection->registerObserver(&events, nullptr, 0) == 0 &&
            connection->getLocalUser()->registerLocalUserObserver(&receivers, nullptr, 0) == 0 &&
            connection->connect(nullptr, argv[2], argv[3], 0) == 0;
  if (!ok) say("connect refused");

  std::vector<int16_t> block(kBlock);
  rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = kBlock;
  info.channelNum = 1;
  info.sampleCount = kBlock;
  int loud = 0;
  for (auto next = Clock::now(); ok && next < deadline; next += std::chrono::milliseconds(10)) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (inputClosed(static_cast<int>(std::max<int64_t>(0, wait.count())))) break;
    if (mode != "play") continue;
    double energy = 0;
    if (service->pullPlaybackAudioPcmData(block.data(), info) == 0) {
      for (int16_t s : block) energy += double(s) * s;
    }
    if (std::sqrt(energy / kBlock) > 1000 && ++loud % 25 == 0) say("heard " + std::to_string(loud));
  }
  if (connection) {
    receivers.detach();
    connection->getLocalUser()->unregisterLocalUserObserver(&receivers);
    connection->disconnect(0);
    connection->unregisterObserver(&events);
  }
  connection = nullptr;
  service->release();
  return 0;
}
