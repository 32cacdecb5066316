// A send stream that only records what the audio state hands it: the
// frames, the encoded payloads and the first-frame callback. Header-only.
#ifndef ZP_TESTS_WEBRTC_SEND_STREAM_SINK_H
#define ZP_TESTS_WEBRTC_SEND_STREAM_SINK_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/call/audio_send_stream.h"

namespace send_stream_sink {

// Captures what a caller sends so a test can look at it afterwards; the remaining overrides do
// nothing or return defaults. SendAudioData and SendEncodedFrame move their argument into a public
// vector under mutex_, and SetFirstFrameCallback keeps the callback without running it. Direct
// reads of the vectors take no lock, so they must not overlap with a send, while frameCount locks
// and can be polled in the meantime.
class SinkStream final : public webrtc::AudioSendStream {
 public:
  // Reconfigure ignores its argument, so GetConfig keeps returning this config built from two null
  // pointers.
  SinkStream() : config_(nullptr, nullptr) {}
  const Config& GetConfig() const override { return config_; }
  void Reconfigure(const Config&) override {}
  void SetRsFecStrategy(bool, int) override {}
  void SetFecFactor(int) override {}
  void SetFecMode(int) override {}
  void SetPlainFecLevel(int, int) override {}
  void SetRsFecLevel(int, int) override {}
  void Start() override {}
  void Stop() override {}
  void SendAudioData(std::unique_ptr<webrtc::AudioFrame> frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames.push_back(std::move(frame));
  }
  void SendEncodedFrame(std::string payload, int, bool, int64_t, uint32_t, size_t, size_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    payloads.push_back(std::move(payload));
  }
  void SetMuted(bool) override {}
  // The callback runs only if the test calls first_frame itself; calling it before one is set
  // throws std::bad_function_call.
  void SetFirstFrameCallback(std::function<void()> callback) override { first_frame = std::move(callback); }
  Stats GetStats(bool) const override { return {}; }
  Stats GetStats() const override { return {}; }
  void OnNetworkStats(int, int, int, int, int) override {}
  void OnLossReport(const webrtc::AudioFecReport&) override {}
  void OnReceiverReport(const webrtc::AudioFecReport&) override {}
  void SetPacketLossRate(int) override {}
  void SetPacketTag(int64_t) override {}

  size_t frameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames.size();
  }

  std::vector<std::unique_ptr<webrtc::AudioFrame>> frames;
  std::vector<std::string> payloads;
  std::function<void()> first_frame;

 private:
  std::mutex mutex_;
  Config config_;
};

}  // namespace send_stream_sink

#endif  // ZP_TESTS_WEBRTC_SEND_STREAM_SINK_H
