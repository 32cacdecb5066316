// The receive-side network node: its links to feeding nodes, its packet
// hook, its delivery into the call's packet receiver and its teardown.
#include "audio/audio_network_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_engine.h"
#include "base/log/log.h"
#include "base/log/log_service.h"
#include "fakes/null_call.h"
#include "fakes/scratch_dir.h"
#include "fakes/service_log_capture.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/call/call.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio_test {
namespace {

using audio::AudioEngine;
using audio::AudioNodeBase;
using audio::AudioPacketHook;
using audio::IAudioFrameSink;

// The log file of a log service started for the test, debug lines included
// (the service's line recorders leave debug lines out).
class SourceLogFile {
 public:
  SourceLogFile() : path_(dir_.path() + "/zorvapyxsdk.log") {
    xpal_vclock_enable(1000, 1700000000000);
    EXPECT_EQ(0, base::acquireLogServiceRef());
    base::configureLogService(path_, 0x200000, 0x0F | base::kLogDebug, false, "", 0);
  }
  ~SourceLogFile() {
    base::releaseLogServiceRef();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  SourceLogFile(const SourceLogFile&) = delete;
  SourceLogFile& operator=(const SourceLogFile&) = delete;

  int count(const std::string& part) {
    base::withLogService([](base::LogService& s) { s.drainForTest(); });
    base::flushLogWriters();
    base::withLogService([](base::LogService& s) { s.drainForTest(); });
    // The flush itself runs on the writer pool's own queue.
    xpal_vclock_run_until_idle();
    std::ifstream in(path_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  zorva::testing::ScratchDir dir_;
  std::string path_;
};

// A call whose receiver records every packet and answers `result`.
class RecordingCall final : public zorva::testing::NullCall, public webrtc::PacketReceiver {
 public:
  struct Delivery {
    webrtc::MediaType media_type;
    std::vector<uint8_t> bytes;
    int64_t arrival_time_ms;
    webrtc::PacketSpecificInfo info;
  };
  webrtc::PacketReceiver* Receiver() override { return this; }
  int DeliverPacket(webrtc::MediaType media_type, ::rtc::CopyOnWriteBuffer packet,
                    int64_t arrival_time_ms, const webrtc::PacketSpecificInfo& info) override {
    deliveries.push_back({media_type,
                          std::vector<uint8_t>(packet.data(), packet.data() + packet.size()),
                          arrival_time_ms, info});
    return result;
  }
  std::vector<Delivery> deliveries;
  int result = 0;
};

struct HookCall {
  std::string payload;
  uint8_t payload_type;
  uint16_t seq;
  uint32_t ts;
};

// Records what it sees; counts its destructions.
class RecordingHook final : public AudioPacketHook {
 public:
  RecordingHook(std::vector<HookCall>* calls, int* destroyed)
      : calls_(calls), destroyed_(destroyed) {}
  ~RecordingHook() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  void onPacket(const uint8_t* payload, size_t length, uint8_t payload_type, uint16_t seq,
                uint32_t ts) override {
    calls_->push_back(
        {std::string(reinterpret_cast<const char*>(payload), length), payload_type, seq, ts});
  }

 private:
  std::vector<HookCall>* calls_;
  int* destroyed_;
};

rtc::audio_packet_t makePacket(std::string payload, uint8_t payload_type = 111, uint8_t flags = 0) {
  rtc::audio_packet_t p;
  p.uid = 4242;
  p.seq = 0x1234;
  p.sentTime = 0x0BCD;
  p.ts = 0x01020304;
  p.type = payload_type;
  p.flags = flags;
  p.reserved3 = 99;
  p.extra = "x";
  p.length = static_cast<uint16_t>(payload.size());
  p.payload = std::move(payload);
  return p;
}

class AudioNetworkSource : public ::testing::Test {
 protected:
  // Nodes run their deferred work on the main queue.
  AudioNetworkSource() { xpal_main_get(); }
  ~AudioNetworkSource() override {
    source_.reset();
    xpal_main_put();
  }
  std::shared_ptr<RecordingCall> call_ = std::make_shared<RecordingCall>();
  std::unique_ptr<audio::AudioNetworkSource> source_ = AudioEngine::CreateNetworkSource(7, call_);
};

TEST_F(AudioNetworkSource, StopWithNoLinksOnlyMarksStopped) {
  EXPECT_FALSE(source_->released());
  EXPECT_EQ(source_->linkCount(), 0);
  EXPECT_EQ(source_->stop(), 0);
  EXPECT_TRUE(source_->released());
  EXPECT_EQ(source_->stop(), 0) << "again: still fine";
}

TEST_F(AudioNetworkSource, StopAndDestructionLeaveTheFeedingNodes) {
  AudioNodeBase a;
  AudioNodeBase b;
  a.AddAudioSink(source_.get(), {});
  a.AddAudioSink(source_.get(), {});  // once only
  b.AddAudioSink(source_.get(), {});
  a.AddAudioSink(nullptr, {});
  EXPECT_EQ(a.sinkCount(), 1u);
  EXPECT_EQ(source_->linkCount(), 2);
  EXPECT_EQ(source_->stop(), 0);
  EXPECT_EQ(a.sinkCount(), 0u);
  EXPECT_EQ(b.sinkCount(), 0u);
  // The destructor stops first as well.
  a.AddAudioSink(source_.get(), {});
  source_.reset();
  EXPECT_EQ(a.sinkCount(), 0u);
  // A feeding node that goes first takes itself out of the sink's links, so
  // the sink's stop never reaches it.
  auto sink = AudioEngine::CreateNetworkSource(0, call_);
  {
    AudioNodeBase gone;
    gone.AddAudioSink(sink.get(), {});
    EXPECT_EQ(sink->linkCount(), 1);
  }
  EXPECT_EQ(sink->linkCount(), 0);
  EXPECT_EQ(sink->stop(), 0);
  AudioNodeBase c;
  c.RemoveAudioSink(sink.get());  // unknown sink: nothing happens
  c.RemoveAudioSink(nullptr);
}

TEST_F(AudioNetworkSource, FramesAreRefused) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  EXPECT_EQ(source_->OnFrame(*frame), -4);
  IAudioFrameSink& root = *source_;
  EXPECT_EQ(root.OnFrame(*frame), -4);
}

TEST_F(AudioNetworkSource, HookReplacementHandsTheOldHookBack) {
  std::vector<HookCall> calls;
  int destroyed = 0;
  source_->clearPacketObserver();  // none installed: nothing destroyed
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(source_->setPacketObserver(std::make_unique<RecordingHook>(&calls, &destroyed)), nullptr);
  auto second = std::make_unique<RecordingHook>(&calls, &destroyed);
  AudioPacketHook* second_raw = second.get();
  std::unique_ptr<AudioPacketHook> old = source_->setPacketObserver(std::move(second));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(destroyed, 0) << "the caller destroys the old hook";
  old.reset();
  EXPECT_EQ(destroyed, 1);
  // Setting null is clearing, except that the hook comes back.
  old = source_->setPacketObserver(nullptr);
  EXPECT_EQ(old.get(), second_raw);
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(source_->deliverPacket(makePacket("abcd"), 1), 0);
  EXPECT_TRUE(calls.empty()) << "no hook installed";
  source_->setPacketObserver(std::move(old));
  source_->clearPacketObserver();
  EXPECT_EQ(destroyed, 2);
  // The destructor destroys an installed hook.
  source_->setPacketObserver(std::make_unique<RecordingHook>(&calls, &destroyed));
  source_.reset();
  EXPECT_EQ(destroyed, 3);
}

TEST_F(AudioNetworkSource, DeliveryBuildsOneRtpPacketAndShowsTheHook) {
  std::vector<HookCall> hooked;
  source_->setPacketObserver(std::make_unique<RecordingHook>(&hooked, nullptr));
  ASSERT_EQ(source_->deliverPacket(makePacket("\xFE\x27\x10pcm"), 0xA1B2C3D4), 0);
  ASSERT_EQ(call_->deliveries.size(), 1u);
  const auto& d = call_->deliveries[0];
  EXPECT_EQ(d.media_type, webrtc::MediaType::kAudio);
  EXPECT_EQ(d.arrival_time_ms, -1);
  const std::vector<uint8_t> expected = {0x80, 111,  0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xA1,
                                         0xB2, 0xC3, 0xD4, 0xFE, 0x27, 0x10, 'p',  'c',  'm'};
  EXPECT_EQ(d.bytes, expected);
  EXPECT_EQ(d.info.capture_time_ms, 0x0BCD);
  EXPECT_TRUE(d.info.sync_flag);
  EXPECT_EQ(d.info.sync_group, "zorva_avsync_4242");
  EXPECT_EQ(d.info.audio.time, 99u);
  EXPECT_EQ(d.info.audio.text, "x");
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].payload, "\xFE\x27\x10pcm");
  EXPECT_EQ(hooked[0].payload_type, 111);
  EXPECT_EQ(hooked[0].seq, 0x1234);
  EXPECT_EQ(hooked[0].ts, 0x01020304u);
}

TEST_F(AudioNetworkSource, PayloadShapes) {
  struct Case {
    const char* name;
    std::string payload;
    uint8_t payload_type;
    uint8_t flags;
    int delivered;         // packets reaching the call
    size_t hooked;         // payloads the hook saw
    std::string rtp_body;  // bytes after the 12-byte header
  };
  const Case cases[] = {
      {"three bytes, no flags", std::string("\x02\x27\x10", 3), 0, 0, 1, 1,
       std::string("\x02\x27\x10", 3)},
      {"two bytes, no flags: dropped", "ab", 0, 0, 0, 0, ""},
      {"empty, no flags: dropped", "", 0, 0, 0, 0, ""},
      {"empty but flagged", "", 0, 1, 1, 0, ""},
      {"media data: header value and timestamp first", std::string("\x0A\x27\x10z", 4), 127, 0, 1,
       1, std::string("\x05\x04\x03\x02\x01\x0A\x27\x10z", 9)},
      {"flagged media data", std::string("\x0A\x27\x10", 3), 127, 2, 1, 1,
       std::string("\x7F\x04\x03\x02\x01\x0A\x27\x10", 8)},
      {"negative header value", std::string("\xFC\x27\x10", 3), 127, 0, 1, 1,
       std::string("\xFE\x04\x03\x02\x01\xFC\x27\x10", 8)},
  };
  zorva::testing::ServiceLogCapture log;
  for (const Case& c : cases) {
    auto call = std::make_shared<RecordingCall>();
    auto source = AudioEngine::CreateNetworkSource(0, call);
    std::vector<HookCall> hooked;
    source->setPacketObserver(std::make_unique<RecordingHook>(&hooked, nullptr));
    EXPECT_EQ(source->deliverPacket(makePacket(c.payload, c.payload_type, c.flags), 5), 0)
        << c.name;
    ASSERT_EQ(static_cast<int>(call->deliveries.size()), c.delivered) << c.name;
    EXPECT_EQ(hooked.size(), c.hooked) << c.name;
    if (c.delivered == 1) {
      const auto& bytes = call->deliveries[0].bytes;
      ASSERT_GE(bytes.size(), 12u);
      EXPECT_EQ(std::string(bytes.begin() + 12, bytes.end()), c.rtp_body) << c.name;
      EXPECT_EQ(bytes[1], c.payload_type) << c.name;
    }
  }
  EXPECT_EQ(log.count("[ANSrc]: Wrong audio packet format: length less than zorva audio header"),
            2);
}

TEST_F(AudioNetworkSource, RefusedPacketsAndAGoneCall) {
  zorva::testing::ServiceLogCapture log;
  call_->result = -3;  // an SSRC the call does not know
  EXPECT_EQ(source_->deliverPacket(makePacket("abc"), 77), -1);
  EXPECT_EQ(log.count("[ANSrc]: Can not process audio packet(ssrc:77) for -3"), 1);
  call_->result = 0;
  EXPECT_EQ(source_->deliverPacket(makePacket("abc"), 77), 0);

  // Once the call is gone: nothing is delivered, the hooks still work.
  std::vector<HookCall> hooked;
  int destroyed = 0;
  std::weak_ptr<RecordingCall> watch = call_;
  call_.reset();
  EXPECT_TRUE(watch.expired()) << "the node does not keep the call alive";
  EXPECT_EQ(source_->deliverPacket(makePacket("abc"), 77), -1);
  EXPECT_EQ(source_->setPacketObserver(std::make_unique<RecordingHook>(&hooked, &destroyed)), nullptr);
  EXPECT_EQ(source_->deliverPacket(makePacket("abc"), 77), -1);
  EXPECT_TRUE(hooked.empty());
  source_->clearPacketObserver();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(AudioNetworkSource, DeliveryLogsTheFirstAndEveryThreeHundredthPacket) {
  SourceLogFile log;
  std::vector<HookCall> hooked;
  source_->setPacketObserver(std::make_unique<RecordingHook>(&hooked, nullptr));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(source_->deliverPacket(makePacket("abcd"), 9), 0);
  EXPECT_EQ(log.count("[ANSrc]: Deliver packet data size 16, ssrc 9"), 1);
  ASSERT_EQ(source_->deliverPacket(makePacket("abcd"), 9), 0);  // the 301st
  EXPECT_EQ(log.count("[ANSrc]: Deliver packet data size 16, ssrc 9"), 2);
  EXPECT_EQ(source_->deliveredForTest(), 301);
  EXPECT_EQ(hooked.size(), 301u) << "the hook sees every non-empty payload";
}

// Swaps hooks while another thread delivers. Each hook writes into memory of
// its own on every packet, so a hook destroyed while a delivery still runs
// it shows up under the address sanitizer.
class ScribblingHook final : public AudioPacketHook {
 public:
  explicit ScribblingHook(std::atomic<int>* seen) : seen_(seen), scratch_(64) {}
  void onPacket(const uint8_t* payload, size_t length, uint8_t, uint16_t, uint32_t) override {
    std::memcpy(scratch_.data(), payload, std::min(length, scratch_.size()));
    seen_->fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<int>* seen_;
  std::vector<uint8_t> scratch_;
};

TEST_F(AudioNetworkSource, HooksSwappedDuringDeliveries) {
  constexpr int kPackets = 20000;
  std::atomic<int> seen{0};
  std::atomic<bool> done{false};
  std::thread network([&] {
    // The receiver is the test's: keep the delivering thread to the source.
    const rtc::audio_packet_t packet = makePacket("payload-bytes");
    for (int i = 0; i < kPackets; ++i) source_->deliverPacket(packet, 3);
    done.store(true);
  });
  int swaps = 0;
  do {
    source_->setPacketObserver(std::make_unique<ScribblingHook>(&seen)).reset();
    if (++swaps % 3 == 0) source_->clearPacketObserver();
  } while (!done.load());
  network.join();
  EXPECT_GT(swaps, 0);
  EXPECT_LE(seen.load(), kPackets);
}

}  // namespace
}  // namespace zorva::audio_test
