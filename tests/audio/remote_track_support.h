// What the remote track tests share: a receive stream double that records
// what the track gives it and "decodes" a frame through the track's frame
// processor into its decoded-frame sink, the playback node double that makes
// such streams, a recording network source, and a fixture with the virtual
// clock, the main queue and one counted track.
#ifndef ZP_TESTS_AUDIO_REMOTE_TRACK_SUPPORT_H
#define ZP_TESTS_AUDIO_REMOTE_TRACK_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/tracks/remote_audio_track_impl.h"
#include "base/xpal_wrappers.h"
#include "local_track_support.h"
#include "service/ref_counted_object.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/extra_audio_processing.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio::remote_track_support {

class ReceiveStreamDouble : public IRemoteReceiveStream {
 public:
  void setFirstFrameDecodedCallback(std::function<void()> cb) override { first_frame = std::move(cb); }
  void setMetadataCallback(std::function<void(int, std::string)> cb) override {
    metadata = std::move(cb);
  }
  void setDecodedFrameSink(AudioFrameObserverDispatcher* s) override { sink = s; }
  void setFrameProcessor(webrtc::ExtraAudioProcessing* p) override { processor = p; }
  void start() override { started = true; }
  void stop() override { started = false; }
  bool getStats(RemoteReceiveStats& out) override {
    out = stats;
    return true;
  }
  void configureSyncRender(int, int, bool, int, bool) override { ++sync_render_configs; }
  int flagQuery() override { return 1; }
  void setLevelSmoothing(int) override {}
  int speechOutputLevel() override { return 7; }
  void setSyncDelay(int d) override { sync_delays.push_back(d); }
  void setOption(int) override {}
  void enableStablePlayout(bool) override {}
  void setMinimumPlayoutDelay(int d) override { min_delays.push_back(d); }
  int setMaximumPlayoutDelay(int d) override {
    max_delays.push_back(d);
    return d > 10000 ? -1 : 0;
  }
  int muteFromTimestamp(uint32_t) override { return 0; }
  int unmuteFromTimestamp(uint32_t) override { return 0; }
  void setAcceleration(int p) override { accelerations.push_back(p); }
  void setDeceleration(int p) override { decelerations.push_back(p); }

  // One 10 ms mono frame as the voice engine plays it: through the frame
  // processor, then to the decoded-frame sink. Returns the played samples.
  std::vector<int16_t> decode(const std::vector<int16_t>& samples, int rate) {
    webrtc::AudioFrame frame;
    frame.UpdateFrame(0, samples.data(), samples.size(), rate, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 1, nullptr, 0, nullptr, 0);
    if (processor != nullptr) processor->ProcessDownlinkFrame(&frame);
    std::vector<int16_t> out(frame.data(), frame.data() + frame.samples_per_channel_ * frame.num_channels_);
    if (sink != nullptr) {
      DecodedAudioFrame decoded;
      decoded.buffer = out.data();
      decoded.samples_per_channel = frame.samples_per_channel_;
      decoded.channels = frame.num_channels_;
      decoded.sample_rate_hz = rate;
      sink->onFrame(decoded);
    }
    if (first_frame && !first_done) {
      first_done = true;
      first_frame();
    }
    return out;
  }

  std::function<void()> first_frame;
  bool first_done = false;
  std::function<void(int, std::string)> metadata;
  AudioFrameObserverDispatcher* sink = nullptr;
  webrtc::ExtraAudioProcessing* processor = nullptr;
  bool started = false;
  RemoteReceiveStats stats;
  int sync_render_configs = 0;
  std::vector<int> sync_delays, min_delays, max_delays, accelerations, decelerations;
};

class PlaybackDouble : public IRemoteTrackPlayback {
 public:
  IRemoteReceiveStream* createReceiveStream(const RemoteReceiveStreamParams& p) override {
    params = p;
    ++created;
    if (refuse) return nullptr;
    last = new ReceiveStreamDouble();
    return last;
  }
  void destroyReceiveStream(IRemoteReceiveStream* stream) override {
    ++destroyed;
    if (stream == last) last = nullptr;
    delete stream;
  }
  void retainPlayoutSource() override { ++retained; }
  void releasePlayoutSource() override { --retained; }

  bool refuse = false;
  int created = 0;
  int destroyed = 0;
  int retained = 0;
  RemoteReceiveStreamParams params;
  ReceiveStreamDouble* last = nullptr;
};

class PacketDestinationDouble : public IRemotePacketDestination {
 public:
  int deliverPacket(const rtc::audio_packet_t& packet, uint32_t ssrc) override {
    // Reads the packet, so a freed destination would show under the
    // address sanitizer.
    bytes.fetch_add(packet.payload.size(), std::memory_order_relaxed);
    last_ssrc.store(ssrc);
    delivered.fetch_add(1);
    return 0;
  }
  std::atomic<size_t> bytes{0};
  std::atomic<uint32_t> last_ssrc{0};
  std::atomic<int> delivered{0};
};

inline rtc::audio_packet_t audioPacket(uint8_t codec, uint32_t seq, std::string payload,
                                       uint16_t counter = 0) {
  rtc::audio_packet_t p;
  p.type = codec;
  p.seq = seq;
  p.length = static_cast<uint16_t>(payload.size());
  p.payload = std::move(payload);
  p.sentTime = counter;
  p.ts = 1000 + seq;
  return p;
}

inline std::vector<int16_t> tone(int rate, double hz, double amplitude, int frame_index = 0) {
  const int n = rate / 100;
  std::vector<int16_t> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(frame_index * n + i) / rate;
    out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * t)));
  }
  return out;
}

inline double rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

struct RemoteTrackOptions {
  bool with_processor = true;
  bool reason_flag = true;
};

class RemoteTrackFixture : public local_track_support::TrackClockFixture {
 protected:
  explicit RemoteTrackFixture(RemoteTrackOptions options = {})
      : playback_(options.with_processor ? std::make_shared<PlaybackDouble>() : nullptr),
        track_(new service::RefCountedObject<RemoteAudioTrackImpl>(playback_, options.reason_flag)) {}
  ~RemoteTrackFixture() override {
    track_ = nullptr;
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
  }

  // Runs `fn` on the main queue, where the stream manager calls the track.
  template <typename F>
  auto onMain(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      base::runOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
      xpal_vclock_run_until_idle();
      service::waitForMainQueueDeletions();
    } else {
      R r{};
      base::runOnQueue(xpal_mpq_main(), 0, "test", [&fn, &r](uint64_t, void*) { r = fn(); });
      xpal_vclock_run_until_idle();
      return r;
    }
  }

  RemoteAudioTrackImpl::AttachInfo info(bool media = false, bool encoded = false) {
    RemoteAudioTrackImpl::AttachInfo i;
    i.local_ssrc = 77;
    i.remote_ssrc = 1234;
    i.uid = 42;
    i.codec = 0;
    i.sync_group = "group";
    i.network_source = source_;
    i.enable_media_packet_receiver = media;
    i.enable_encoded_frame_receiver = encoded;
    return i;
  }
  bool attach(bool media = false, bool encoded = false) {
    return onMain([&] { return track_->attach(info(media, encoded)); });
  }
  ReceiveStreamDouble* stream() { return playback_ ? playback_->last : nullptr; }

  std::shared_ptr<PlaybackDouble> playback_;
  std::shared_ptr<PacketDestinationDouble> source_ = std::make_shared<PacketDestinationDouble>();
  zorva_refptr<RemoteAudioTrackImpl> track_;
};

}  // namespace zorva::audio::remote_track_support

#endif  // ZP_TESTS_AUDIO_REMOTE_TRACK_SUPPORT_H
