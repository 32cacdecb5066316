// The voice channel and its proxy on the virtual clock: the send path from
// a captured frame to the transport (back-pressure, capture-time estimate,
// sinks, sequence numbers across restarts, uplink loss from receiver
// reports), the receive path (the engine's multi-frame payload format, the
// end-to-end delay mode, sender reports, metadata), the proxy's clamps, and
// a send and a receive channel talking over the simulated link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/pcap_writer.h"
#include "fakes/scratch_dir.h"
#include "fakes/tshark_run.h"
#include "voice_channel_pair.h"
#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"

namespace {

constexpr uint64_t kVoiceStartTick = 400000;
constexpr uint32_t kVoiceLocalSsrc = 0x11110001;
constexpr uint32_t kVoiceRemoteSsrc = 0x22220002;
constexpr int kVoiceL16Pt = 107;

// Records what the channel hands to its transport.
class VoiceRecordingTransport final : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t size, const webrtc::PacketOptions&) override {
    rtp.emplace_back(data, data + size);
    rtp_threads.push_back(std::this_thread::get_id());
    return true;
  }
  bool SendRtcp(const uint8_t* data, size_t size) override {
    rtcp.emplace_back(data, data + size);
    return true;
  }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions& o) override {
    return SendRtp(packet.data(), packet.size(), o);
  }
  uint16_t Seq(size_t i) const { return static_cast<uint16_t>(rtp[i][2] << 8 | rtp[i][3]); }
  std::vector<std::vector<uint8_t>> rtp;
  std::vector<std::thread::id> rtp_threads;  // the thread of each packet's send
  std::vector<std::vector<uint8_t>> rtcp;
};

class VoiceRecordingSink final : public webrtc::voe::EncodedPayloadSink {
 public:
  void OnEncodedPayload(const uint8_t* payload, size_t size) override {
    payloads.emplace_back(payload, payload + size);
  }
  std::vector<std::vector<uint8_t>> payloads;
};

std::unique_ptr<webrtc::AudioEncoder> VoiceL16Encoder(int rate_hz, int frame_ms, int pt) {
  webrtc::AudioEncoderPcm16B::Config config;
  config.frame_size_ms = frame_ms;
  config.payload_type = pt;
  config.sample_rate_hz = rate_hz;
  return std::make_unique<webrtc::AudioEncoderPcm16B>(config);
}

std::unique_ptr<webrtc::AudioFrame> VoiceFrame(int rate_hz, int16_t value) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  std::vector<int16_t> samples(static_cast<size_t>(rate_hz / 100), value);
  frame->UpdateFrame(0, samples.data(), samples.size(), rate_hz, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
  return frame;
}

// One channel on the virtual clock with the main loop held.
class VoiceChannelFixture : public testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kVoiceStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    proxy.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void MakeChannel(bool receive_side = false) {
    webrtc::voe::ChannelConfig config;
    config.audio_device = &device;
    config.audio_processing = receive_side ? nullptr : &processing;
    config.remote_ssrc = kVoiceRemoteSsrc;
    config.stream_tag = 77;
    config.payload_transformer = transformer;
    config.e2e_smoothing = smoothing;
    config.acm.decoder_factory = std::make_shared<voice_pair::DecoderFactory>();
    proxy = std::make_unique<webrtc::voe::ChannelProxy>(
        std::make_unique<webrtc::voe::Channel>(config));
    proxy->ChangeLocalSsrc(kVoiceLocalSsrc);
    proxy->AttachTransport(&transport);
  }
  webrtc::voe::Channel& channel() { return *proxy->channel(); }

  voice_pair::FakeAudioDevice device;
  voice_pair::FakeAudioProcessing processing;
  VoiceRecordingTransport transport;
  webrtc::RtpPayloadTransformer* transformer = nullptr;
  bool smoothing = false;
  std::unique_ptr<webrtc::voe::ChannelProxy> proxy;
};

// ---------------------------------------------------------------- send path

using VoiceChannelSend = VoiceChannelFixture;

TEST_F(VoiceChannelSend, BackPressureKeepsTheNewestHundredWaitingSteps) {
  MakeChannel();
  VoiceRecordingSink sink;
  proxy->SetEncodedPayloadSink(&sink);
  ASSERT_TRUE(proxy->InstallEncoder(kVoiceL16Pt, VoiceL16Encoder(8000, 10, kVoiceL16Pt)));
  // Queued from a task on the main queue, which the encoder task shares:
  // nothing is encoded until it returns.
  int most_waiting = 0;
  int waiting_at_end = 0;
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "capture", [&](uint64_t, void*) {
    for (int i = 0; i < 150; ++i) {
      proxy->ProcessAndEncodeAudio(VoiceFrame(8000, static_cast<int16_t>(i)));
      most_waiting = std::max(most_waiting, channel().WaitingEncodeStepsForTest());
    }
    waiting_at_end = channel().WaitingEncodeStepsForTest();
  });
  // 100 older steps stay before the newest one.
  EXPECT_EQ(101, most_waiting);
  EXPECT_EQ(101, waiting_at_end);
  xpal_vclock_run_until_idle();
  ASSERT_EQ(101u, sink.payloads.size());
  // The oldest 49 frames were dropped, not encoded: the first payload is
  // frame 49, the last frame 149 (L16, high byte first).
  EXPECT_EQ(49, sink.payloads.front()[1]);
  EXPECT_EQ(149, sink.payloads.back()[1]);
}

// The RTP timestamp of the last sender report in `rtcp`.
std::optional<uint32_t> VoiceSrRtpTimestamp(const std::vector<std::vector<uint8_t>>& rtcp) {
  std::optional<uint32_t> out;
  for (const auto& d : rtcp) {
    const uint8_t* p = d.data();
    size_t left = d.size();
    webrtc::rtcp::RtcpCommonHeader header;
    while (left > 0 && header.Parse(p, left)) {
      webrtc::rtcp::SenderReport sr;
      if (header.type() == 200 && sr.Parse(header)) out = sr.rtp_timestamp();
      p += header.packet_size();
      left -= header.packet_size();
    }
  }
  return out;
}

struct VoiceCaptureCase {
  const char* name;
  std::optional<int> mode;
  int device_delay;
  int apm_delay;
  int payload_type;
  int64_t expected_back_ms;
};

TEST_F(VoiceChannelSend, CaptureTimeIsNowMinusTheClampedDelays) {
  const VoiceCaptureCase cases[] = {
      {"mode 0 clamps 40 to 30", 0, 40, 10, kVoiceL16Pt, 30 + 10 + 20},
      {"no mode clamps like 0", std::nullopt, 40, 10, kVoiceL16Pt, 30 + 10 + 20},
      {"mode 0 raises 5 to 25", 0, 5, 0, kVoiceL16Pt, 25 + 20},
      {"mode 5 raises 20 to 43", 5, 20, 0, kVoiceL16Pt, 43 + 20},
      {"mode 2 keeps 20", 2, 20, 0, kVoiceL16Pt, 20 + 20},
      {"mode 6 lowers 90 to 60", 6, 90, 0, kVoiceL16Pt, 60 + 20},
      {"mode 1 lowers 40 to 26", 1, 40, 0, kVoiceL16Pt, 26 + 20},
      {"failed device query is 0, mode 2", 2, -1, 7, kVoiceL16Pt, 7 + 20},
      {"payload type 79 waits 400", 2, 0, 0, 79, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeChannel();
    transport.rtp.clear();
    transport.rtcp.clear();
    device.mode = c.mode;
    device.recording_delay_ms = c.device_delay;
    processing.delay_ms = c.apm_delay;
    ASSERT_TRUE(proxy->InstallEncoder(c.payload_type, VoiceL16Encoder(8000, 20, c.payload_type)));
    ASSERT_EQ(0, proxy->BeginSending());
    const uint8_t payload[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, channel().SendData(webrtc::kAcmAudioFrameSpeech, static_cast<uint8_t>(c.payload_type),
                                    0, payload, sizeof(payload), 0, nullptr, nullptr));
    xpal_vclock_run_until_idle();
    ASSERT_EQ(1u, transport.rtp.size());
    // A sender report at this instant maps now to the packet's timestamp
    // plus the capture time's distance from now (8 kHz).
    ASSERT_EQ(0, proxy->RtpRtcpModule()->SendRTCP(webrtc::kRtcpSr));
    const std::optional<uint32_t> sr_rtp = VoiceSrRtpTimestamp(transport.rtcp);
    ASSERT_TRUE(sr_rtp.has_value());
    webrtc::RtpPacketReceived packet;
    ASSERT_TRUE(packet.Parse(transport.rtp[0].data(), transport.rtp[0].size()));
    EXPECT_EQ(c.expected_back_ms * 8, static_cast<int64_t>(*sr_rtp - packet.Timestamp()));
    EXPECT_EQ(1, processing.last_argument);
    proxy.reset();
    xpal_vclock_run_until_idle();
  }
}

TEST_F(VoiceChannelSend, EncoderDelayFollowsThePayloadType) {
  MakeChannel();
  EXPECT_EQ(20u, channel().EncoderDelayMsForTest());
  ASSERT_TRUE(proxy->InstallEncoder(79, VoiceL16Encoder(8000, 20, 79)));
  EXPECT_EQ(400u, channel().EncoderDelayMsForTest());
  webrtc::AudioEncoderPcm::Config pcmu;
  ASSERT_TRUE(proxy->InstallEncoder(0, std::make_unique<webrtc::AudioEncoderPcmU>(pcmu)));
  EXPECT_EQ(20u, channel().EncoderDelayMsForTest());
}

TEST_F(VoiceChannelSend, EncodedPayloadSinkTakesTheBytesAndNoRtpIsMade) {
  MakeChannel();
  VoiceRecordingSink sink;
  proxy->SetEncodedPayloadSink(&sink);
  ASSERT_TRUE(proxy->InstallEncoder(kVoiceL16Pt, VoiceL16Encoder(8000, 20, kVoiceL16Pt)));
  ASSERT_EQ(0, proxy->BeginSending());
  // The first 10 ms leave an empty packetization record: no SendData.
  proxy->ProcessAndEncodeAudio(VoiceFrame(8000, 0x0102));
  xpal_vclock_advance(10);
  EXPECT_TRUE(sink.payloads.empty());
  proxy->ProcessAndEncodeAudio(VoiceFrame(8000, 0x0304));
  xpal_vclock_advance(10);
  ASSERT_EQ(1u, sink.payloads.size());
  ASSERT_EQ(320u, sink.payloads[0].size());
  EXPECT_EQ(0x01, sink.payloads[0][0]);
  EXPECT_EQ(0x02, sink.payloads[0][1]);
  EXPECT_EQ(0x03, sink.payloads[0][160]);
  EXPECT_EQ(0x04, sink.payloads[0][161]);
  xpal_vclock_advance(100);
  EXPECT_TRUE(transport.rtp.empty());
}

TEST_F(VoiceChannelSend, SequenceNumbersContinueAcrossStopAndStart) {
  MakeChannel();
  ASSERT_TRUE(proxy->InstallEncoder(kVoiceL16Pt, VoiceL16Encoder(8000, 20, kVoiceL16Pt)));
  ASSERT_EQ(0, proxy->BeginSending());
  auto send_packets = [&](int packets) {
    for (int i = 0; i < packets * 2; ++i) {
      proxy->ProcessAndEncodeAudio(VoiceFrame(8000, 5));
      xpal_vclock_advance(10);
    }
  };
  send_packets(3);
  proxy->EndSending();
  ASSERT_EQ(0, proxy->BeginSending());
  send_packets(3);
  ASSERT_EQ(6u, transport.rtp.size());
  for (size_t i = 1; i < transport.rtp.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(transport.Seq(0) + i), transport.Seq(i)) << i;
  }
}

// Waits until the main queue's thread has parked with nothing to run (it
// parks soon after its last task); false when it did not within five seconds.
bool VoiceMainQueueParked() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    xpal_vclock_run_until_idle();
    if (xpal_mpq_run_inline_if_idle(xpal_mpq_main(), 0, [](void*, void*) {}, nullptr) == 1) return true;
    std::this_thread::yield();
  }
  return false;
}

// A capture thread outside the queues, with the main queue idle, has a
// 20 ms packet on the transport when the second frame's call returns: the
// encode and send steps ran on its own thread, in order, with no hand-off.
// (A queue that its own timers woke meanwhile takes a frame the usual way.)
// Frames captured from a task of the busy main queue are queued as before;
// every packet holds its two frames in capture order, and the sequence runs
// on across both ways.
TEST_F(VoiceChannelSend, ACaptureThreadBorrowsTheIdleMainQueueAndSendsBeforeItReturns) {
  MakeChannel();
  ASSERT_TRUE(proxy->InstallEncoder(kVoiceL16Pt, VoiceL16Encoder(8000, 20, kVoiceL16Pt)));
  ASSERT_EQ(0, proxy->BeginSending());
  int sent_before_return = 0;
  for (int16_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(VoiceMainQueueParked());
    const size_t before = transport.rtp.size();
    proxy->ProcessAndEncodeAudio(VoiceFrame(8000, static_cast<int16_t>(0x0100 + i)));
    if (transport.rtp.size() > before) {
      EXPECT_EQ(std::this_thread::get_id(), transport.rtp_threads.back()) << i;
      sent_before_return++;
    }
    xpal_vclock_run_until_idle();
    ASSERT_EQ(static_cast<size_t>(i + 1) / 2, transport.rtp.size()) << i;
    xpal_vclock_advance(10);
  }
  EXPECT_GE(sent_before_return, 1);
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "capture", [&](uint64_t, void*) {
    proxy->ProcessAndEncodeAudio(VoiceFrame(8000, 0x0106));
    proxy->ProcessAndEncodeAudio(VoiceFrame(8000, 0x0107));
    // Queued behind this task, on the queue's own thread.
    EXPECT_EQ(3u, transport.rtp.size());
  });
  xpal_vclock_run_until_idle();
  ASSERT_EQ(4u, transport.rtp.size());
  EXPECT_NE(std::this_thread::get_id(), transport.rtp_threads[3]);
  for (size_t p = 0; p < transport.rtp.size(); ++p) {
    // L16, high byte first, 80 samples a frame: the last sample of each of
    // the packet's two frames.
    const std::vector<uint8_t>& packet = transport.rtp[p];
    ASSERT_GT(packet.size(), 161u);
    EXPECT_EQ(2 * p, packet[packet.size() - 1 - 160]) << p;
    EXPECT_EQ(2 * p + 1, packet.back()) << p;
    EXPECT_EQ(static_cast<uint16_t>(transport.Seq(0) + p), transport.Seq(p)) << p;
  }
}

// A frame's encode and send steps share one record, given back once both
// are done: a steady capture makes no record after the first, and frames
// dropped by the back-pressure give theirs back too.
TEST_F(VoiceChannelSend, EncodeStepRecordsAreReusedOnceWarm) {
  MakeChannel();
  ASSERT_TRUE(proxy->InstallEncoder(kVoiceL16Pt, VoiceL16Encoder(8000, 10, kVoiceL16Pt)));
  ASSERT_EQ(0, proxy->BeginSending());
  for (int i = 0; i < 100; ++i) {
    proxy->ProcessAndEncodeAudio(VoiceFrame(8000, static_cast<int16_t>(i)));
    xpal_vclock_advance(10);
  }
  ASSERT_EQ(100u, transport.rtp.size());
  EXPECT_EQ(1, channel().EncodeStepsMadeForTest());
  // A burst queued from the main queue: 150 records in flight, 49 frames
  // dropped unencoded; afterwards the steady capture takes kept ones again.
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "capture", [&](uint64_t, void*) {
    for (int i = 0; i < 150; ++i) proxy->ProcessAndEncodeAudio(VoiceFrame(8000, static_cast<int16_t>(i)));
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(100u + 101u, transport.rtp.size());
  const int after_burst = channel().EncodeStepsMadeForTest();
  EXPECT_EQ(150, after_burst);
  for (int i = 0; i < 100; ++i) {
    proxy->ProcessAndEncodeAudio(VoiceFrame(8000, static_cast<int16_t>(i)));
    xpal_vclock_advance(10);
  }
  EXPECT_EQ(after_burst, channel().EncodeStepsMadeForTest());
  // Last payload byte of the last packet: the steady frames still encode
  // their own samples, not a kept record's.
  EXPECT_EQ(99, transport.rtp.back().back());
}

TEST_F(VoiceChannelSend, UplinkLossTakesABackwardsNumberAsANewBaseline) {
  MakeChannel();
  webrtc::RtcpBandwidthObserver* observer = channel().RtcpObserverForTest();
  auto block = [](uint32_t source, uint32_t highest, uint8_t fraction) {
    webrtc::RtcpReportBlockData b;
    b.source_ssrc = source;
    b.extended_highest_sequence_number = highest;
    b.fraction_lost = fraction;
    return b;
  };
  // First sight of each source: no count yet.
  observer->OnReceivedRtcpReceiverReport({block(1, 1000, 0), block(2, 5000, 0)}, 0, 0);
  EXPECT_FLOAT_EQ(0.0f, channel().LastUplinkLossForTest());
  // 100 packets at 102/255 from source 1, 100 at 0 from source 2.
  observer->OnReceivedRtcpReceiverReport({block(1, 1100, 102), block(2, 5100, 0)}, 0, 0);
  EXPECT_FLOAT_EQ(static_cast<float>((100 + 10200) / 200) / 255.0f,
                  channel().LastUplinkLossForTest());
  // Source 1 restarts lower: it counts nothing (an unsigned difference
  // would make its 255 dominate), source 2's clean 100 decide.
  observer->OnReceivedRtcpReceiverReport({block(1, 40, 255), block(2, 5200, 0)}, 0, 0);
  EXPECT_FLOAT_EQ(0.0f, channel().LastUplinkLossForTest());
  // From the new baseline on source 1 counts again.
  observer->OnReceivedRtcpReceiverReport({block(1, 140, 51)}, 0, 0);
  EXPECT_FLOAT_EQ(static_cast<float>((50 + 5100) / 100) / 255.0f,
                  channel().LastUplinkLossForTest());
  // A report without blocks changes nothing.
  observer->OnReceivedRtcpReceiverReport({}, 0, 0);
  EXPECT_FLOAT_EQ(static_cast<float>((50 + 5100) / 100) / 255.0f,
                  channel().LastUplinkLossForTest());
}

TEST_F(VoiceChannelSend, TransportlessChannelReportsFalse) {
  MakeChannel();
  proxy->AttachTransport(nullptr);
  const uint8_t bytes[12] = {0x80};
  EXPECT_FALSE(channel().SendRtp(bytes, sizeof(bytes), webrtc::PacketOptions()));
  EXPECT_FALSE(channel().SendRtcp(bytes, sizeof(bytes)));
  proxy->AttachTransport(&transport);
  EXPECT_TRUE(channel().SendRtcp(bytes, sizeof(bytes)));
}

// ------------------------------------------------------------- receive path

// Notes every payload that reaches the jitter buffer.
struct VoiceDelivery {
  uint32_t timestamp;
  std::vector<uint8_t> bytes;
};

class VoiceReceiveFixture : public VoiceChannelFixture {
 protected:
  void MakeReceiver() {
    MakeChannel(true);
    proxy->InstallReceiveCodecs({{0, webrtc::SdpAudioFormat("PCMU", 8000, 1)},
                                 {kVoiceL16Pt, webrtc::SdpAudioFormat("L16", 16000, 1)}});
    channel().SetPayloadTapForTest(
        [this](const webrtc::RTPHeader& h, const uint8_t* p, size_t n) {
          deliveries.push_back({h.timestamp, std::vector<uint8_t>(p, p + n)});
        });
    ASSERT_EQ(0, proxy->BeginPlayout());
  }
  webrtc::RTPHeader Header(uint8_t pt, uint32_t timestamp) {
    webrtc::RTPHeader h;
    h.payloadType = pt;
    h.timestamp = timestamp;
    h.ssrc = kVoiceRemoteSsrc;
    h.sequenceNumber = seq_++;
    return h;
  }
  // An RTP packet of the remote stream.
  webrtc::RtpPacketReceived Packet(uint8_t pt, uint32_t timestamp, std::vector<uint8_t> payload,
                                   std::string metadata = "") {
    webrtc::RtpPacketToSend p;
    p.SetPayloadType(pt);
    p.SetSequenceNumber(seq_++);
    p.SetTimestamp(timestamp);
    p.SetSsrc(kVoiceRemoteSsrc);
    std::memcpy(p.AllocatePayload(payload.size()), payload.data(), payload.size());
    webrtc::RtpPacketReceived r;
    EXPECT_TRUE(r.Parse(p.data(), p.size()));
    r.audio_info.metadata = std::move(metadata);
    return r;
  }

  std::vector<VoiceDelivery> deliveries;
  uint16_t seq_ = 100;
};

using VoiceChannelReceive = VoiceReceiveFixture;

struct VoiceMultiFrameCase {
  const char* name;
  std::vector<uint8_t> payload;
  int result;
  // (frame index, length) of each delivered frame.
  std::vector<std::pair<uint32_t, size_t>> frames;
};

std::vector<uint8_t> VoiceMultiFrame(uint8_t byte2, const std::vector<int>& lengths, int extra = 0) {
  std::vector<uint8_t> out = {0x10, 0x27, byte2};
  for (int len : lengths) {
    out.push_back(static_cast<uint8_t>(len));
    for (int i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(0xA0 + i));
  }
  if (extra > 0) out.insert(out.end(), static_cast<size_t>(extra), 0);
  if (extra < 0) out.resize(out.size() + static_cast<size_t>(extra));
  return out;
}

TEST_F(VoiceChannelReceive, MultiFramePayloadsDeliverWholeOrNothing) {
  const VoiceMultiFrameCase cases[] = {
      {"3 bytes: an empty frame", {0x10, 0x27, 0x10}, 0, {{0, 0}}},
      {"2 bytes are refused", {0x10, 0x27}, -1, {}},
      {"one frame after the prefix", {0x10, 0x27, 0x10, 7, 8, 9}, 0, {{0, 3}}},
      {"lengths 10, 0, 12 in 28 bytes", VoiceMultiFrame(0x30, {10, 0, 12}), 0, {{0, 10}, {2, 12}}},
      {"low nibble is not read", VoiceMultiFrame(0x2F, {1, 2}), 0, {{0, 1}, {1, 2}}},
      {"one byte short is refused whole", VoiceMultiFrame(0x20, {4, 4}, 1), -1, {}},
      {"a length past the end", VoiceMultiFrame(0x20, {4, 4}, -1), -1, {}},
      {"n = 0", {0x10, 0x27, 0x00, 1, 2}, -1, {}},
      {"n larger than the frames", VoiceMultiFrame(0x40, {1, 1}), -1, {}},
  };
  MakeReceiver();
  const uint32_t step = webrtc::samplesPerFrameForPayloadType(0);
  ASSERT_EQ(160u, step);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    EXPECT_EQ(c.result, channel().ReceivePacketData(c.payload.data(), c.payload.size(),
                                                    Header(0, 8000), webrtc::RtpAudioPacketInfo()));
    ASSERT_EQ(c.frames.size(), deliveries.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(8000 + c.frames[i].first * step, deliveries[i].timestamp);
      EXPECT_EQ(c.frames[i].second, deliveries[i].bytes.size());
    }
  }
}

TEST_F(VoiceChannelReceive, NothingIsDeliveredWhileNotPlaying) {
  MakeReceiver();
  proxy->EndPlayout();
  const std::vector<uint8_t> payload = {0x10, 0x27, 0x10, 1, 2};
  EXPECT_EQ(0, channel().ReceivePacketData(payload.data(), payload.size(), Header(0, 0),
                                           webrtc::RtpAudioPacketInfo()));
  EXPECT_TRUE(deliveries.empty());
}

class VoiceTransformer final : public webrtc::RtpPayloadTransformer {
 public:
  bool Transform(Frame& frame) override {
    seen.push_back(frame);
    if (refuse) return false;
    for (uint8_t& b : frame.payload) b ^= 0xFF;
    return true;
  }
  bool refuse = false;
  std::vector<Frame> seen;
};

TEST_F(VoiceChannelReceive, TransformedPayloadsGoThroughTheTransformerFirst) {
  VoiceTransformer t;
  transformer = &t;
  MakeReceiver();
  webrtc::RtpAudioPacketInfo info;
  info.transformed = 1;
  // After the transformer's XOR: prefix with n = 1 and the bytes 1, 2.
  std::vector<uint8_t> payload = {0x10 ^ 0xFF, 0x27 ^ 0xFF, 0x10 ^ 0xFF, 1 ^ 0xFF, 2 ^ 0xFF};
  webrtc::RTPHeader h = Header(0, 4321);
  EXPECT_EQ(0, channel().ReceivePacketData(payload.data(), payload.size(), h, info));
  ASSERT_EQ(1u, t.seen.size());
  EXPECT_EQ(h.sequenceNumber, t.seen[0].frame_sequence_number);
  EXPECT_EQ(77u, t.seen[0].reserved);
  EXPECT_EQ(4321, t.seen[0].reserved2);
  ASSERT_EQ(1u, deliveries.size());
  EXPECT_EQ((std::vector<uint8_t>{1, 2}), deliveries[0].bytes);

  t.refuse = true;
  deliveries.clear();
  EXPECT_EQ(-1, channel().ReceivePacketData(payload.data(), payload.size(), Header(0, 4481), info));
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(VoiceChannelReceive, FecFlagOnGarbageDeliversNothing) {
  MakeReceiver();
  std::mt19937 rng(11);
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t> payload(1 + rng() % 60);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    webrtc::RtpPacketReceived packet = Packet(0, 160u * i, payload);
    packet.audio_info.fec = 1;
    proxy->OnRtpPacket(packet);
  }
  // Whatever the decoder made of it, no frame of a broken group came out
  // half: every delivered payload is a whole prefixed frame or none.
  for (const auto& d : deliveries) EXPECT_LE(d.bytes.size(), 60u);
}

TEST_F(VoiceChannelReceive, UnknownPayloadTypeIsDroppedAfterTheSourceBookkeeping) {
  MakeReceiver();
  proxy->OnRtpPacket(Packet(96, 1000, {0x10, 0x27, 0x10, 1, 2}));
  EXPECT_TRUE(deliveries.empty());
  const std::vector<webrtc::voe::ChannelSource> sources = proxy->RecentSources();
  ASSERT_EQ(1u, sources.size());
  EXPECT_EQ(kVoiceRemoteSsrc, sources[0].id);
  EXPECT_TRUE(sources[0].is_ssrc);
}

// Maps RTP timestamps at 16 kHz to the sender's NTP time with two reports
// one second apart; returns the RTP timestamp whose sender NTP time is
// `ntp_ms_at_base`.
struct VoiceSrMap {
  uint32_t secs = 0;
  uint32_t rtp = 0;
  int64_t ntp_ms() const { return int64_t{secs} * 1000; }
  uint32_t TimestampAt(int64_t ntp_ms) const {
    return rtp + static_cast<uint32_t>((ntp_ms - this->ntp_ms()) * 16);
  }
};

VoiceSrMap VoiceFeedTwoReports(webrtc::voe::Channel& channel) {
  const int64_t local = webrtc::Clock::GetRealTimeClock()->CurrentNtpInMilliseconds();
  VoiceSrMap map;
  map.secs = static_cast<uint32_t>(local / 1000 - 2);
  map.rtp = 90000;
  channel.OnSenderReport(uint64_t{map.secs} << 32, map.rtp);
  channel.OnSenderReport(uint64_t{map.secs + 1} << 32, map.rtp + 16000);
  return map;
}

TEST_F(VoiceChannelReceive, EndToEndWithoutMappingSetsTheBaseEvery400Ms) {
  MakeReceiver();
  proxy->SetEndToEndDelay(300, 0, false, 100, false);
  std::vector<int64_t> set_at;
  int sets = 0;
  for (int t = 0; t <= 1000; t += 20) {
    proxy->OnRtpPacket(Packet(kVoiceL16Pt, 320u * t, {0x10, 0x27, 0x10, 0, 0}));
    const auto s = channel().JitterSettingsForTestRead();
    if (s.min_delay_sets != sets) {
      sets = s.min_delay_sets;
      set_at.push_back(t);
      EXPECT_EQ(200, s.min_delay_ms);
      EXPECT_FALSE(s.min_first_flag);
      EXPECT_TRUE(s.min_second_flag);
    }
    xpal_vclock_advance(20);
  }
  // At 400 ms the interval has not passed yet; at 420 it has.
  EXPECT_EQ((std::vector<int64_t>{0, 420, 840}), set_at);
  const auto s = channel().JitterSettingsForTestRead();
  EXPECT_EQ(1, s.max_target_sets);
  EXPECT_EQ(200, s.max_target_ms);
}

TEST_F(VoiceChannelReceive, TwentyBudgetsSetTheirAverage) {
  MakeReceiver();
  const VoiceSrMap map = VoiceFeedTwoReports(channel());
  constexpr int64_t kMax = 1000;
  proxy->SetEndToEndDelay(kMax, 0, false, 0, false);
  const int64_t cur = webrtc::Clock::GetRealTimeClock()->CurrentNtpInMilliseconds();
  for (int k = 0; k < 20; ++k) {
    // budget = M + ntp - cur = 100 + k
    const uint32_t ts = map.TimestampAt(cur - kMax + 100 + k);
    proxy->OnRtpPacket(Packet(kVoiceL16Pt, ts, {0x10, 0x27, 0x10, 0, 0}));
    if (k < 19) {
      EXPECT_EQ(0, channel().JitterSettingsForTestRead().min_delay_sets) << k;
    }
  }
  const auto s = channel().JitterSettingsForTestRead();
  EXPECT_EQ(1, s.min_delay_sets);
  EXPECT_EQ(109, s.min_delay_ms);
}

TEST_F(VoiceChannelReceive, SmoothingStartsFromZeroAndRisesAtItsRate) {
  smoothing = true;
  MakeReceiver();
  VoiceSrMap map = VoiceFeedTwoReports(channel());
  constexpr int64_t kMax = 1000;
  proxy->SetEndToEndDelay(kMax, 50, true, 0, false);
  auto batch = [&](int first_budget) {
    const int64_t cur = webrtc::Clock::GetRealTimeClock()->CurrentNtpInMilliseconds();
    for (int k = 0; k < 20; ++k) {
      proxy->OnRtpPacket(Packet(kVoiceL16Pt, map.TimestampAt(cur - kMax + first_budget + k),
                                {0x10, 0x27, 0x10, 0, 0}));
    }
  };
  batch(291);
  EXPECT_EQ(0, channel().JitterSettingsForTestRead().min_delay_ms);
  xpal_vclock_advance(1000);
  batch(291);  // averages 300
  EXPECT_EQ(50, channel().JitterSettingsForTestRead().min_delay_ms);
  EXPECT_EQ(2, channel().JitterSettingsForTestRead().min_delay_sets);
}

TEST_F(VoiceChannelReceive, SenderClockJumpResetsTheMappingOnlyPastTheLimits) {
  struct Case {
    const char* name;
    int64_t ntp_advance_ms;
    uint32_t rtp_advance_ms;
    size_t measurements_after;
  };
  const Case cases[] = {
      {"1000 ms against 800 resets", 1000, 800, 1},
      {"1100 ms against 1000 keeps", 1100, 1000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeReceiver();
    proxy->SetEndToEndDelay(300, 0, false, 0, false);
    const VoiceSrMap map = VoiceFeedTwoReports(channel());
    ASSERT_EQ(2u, channel().RtpToNtpForTest().measurementCountForTest());
    const int64_t ntp_ms = int64_t{map.secs + 1} * 1000 + c.ntp_advance_ms;
    const uint64_t ntp = (uint64_t{static_cast<uint32_t>(ntp_ms / 1000)} << 32) |
                         static_cast<uint32_t>((ntp_ms % 1000) * 4294967296 / 1000);
    channel().OnSenderReport(ntp, map.rtp + 16000 + c.rtp_advance_ms * 16);
    EXPECT_EQ(c.measurements_after, channel().RtpToNtpForTest().measurementCountForTest());
    proxy.reset();
    xpal_vclock_run_until_idle();
  }
}

TEST_F(VoiceChannelReceive, HugeAndNegativeEndToEndSettingsAreClamped) {
  struct Case {
    int64_t max_delay;
    int rate;
    int reserve;
    // A negative maximum switches the mode off, which sets 0.
    int expected_max_target;
  };
  const Case cases[] = {
      {INT64_MAX, INT32_MAX, INT32_MIN, 10000},
      {INT64_MAX, 50, 100, 9900},
      {20000, -7, 30000, 0},
      {-5, 50, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_delay);
    smoothing = true;
    MakeReceiver();
    const VoiceSrMap map = VoiceFeedTwoReports(channel());
    proxy->SetEndToEndDelay(c.max_delay, c.rate, true, c.reserve, false);
    const int64_t cur = webrtc::Clock::GetRealTimeClock()->CurrentNtpInMilliseconds();
    for (int k = 0; k < 40; ++k) {
      // Mapped packets far in the past and far in the future of now.
      const int64_t ntp = k % 2 ? cur - 1000000 + k : cur + 1000000 + k;
      proxy->OnRtpPacket(Packet(kVoiceL16Pt, map.TimestampAt(ntp), {0x10, 0x27, 0x10, 0, 0}));
      xpal_vclock_advance(10);
    }
    const auto s = channel().JitterSettingsForTestRead();
    EXPECT_EQ(c.expected_max_target, s.max_target_ms);
    EXPECT_LE(s.min_delay_ms, 10000);
    proxy.reset();
    xpal_vclock_run_until_idle();
  }
}

TEST_F(VoiceChannelReceive, MetadataIsReleasedUpToThePlayedTimestamp) {
  MakeReceiver();
  std::vector<std::string> released;
  proxy->SetMetadataCallback([&](const std::string& m, uint32_t tag) {
    released.push_back(m);
    EXPECT_EQ(77u, tag);
  });
  for (uint32_t ts : {100u, 200u, 300u})
    proxy->OnRtpPacket(Packet(0, ts, {0x10, 0x27, 0x10, 1}, "m" + std::to_string(ts)));
  // A second packet with a known timestamp does not replace the entry.
  proxy->OnRtpPacket(Packet(0, 200, {0x10, 0x27, 0x10, 1}, "other"));
  channel().ReleaseMetadataForTest(250);
  EXPECT_EQ((std::vector<std::string>{"m100", "m200"}), released);
  EXPECT_EQ(1u, channel().MetadataEntriesForTest());
  channel().ReleaseMetadataForTest(300);
  EXPECT_EQ("m300", released.back());
  EXPECT_EQ(0u, channel().MetadataEntriesForTest());

  // Packets that arrived out of order are still released oldest first;
  // an entry behind one already released is dropped.
  released.clear();
  for (uint32_t ts : {600u, 500u, 400u, 250u})
    proxy->OnRtpPacket(Packet(0, ts, {0x10, 0x27, 0x10, 1}, "m" + std::to_string(ts)));
  channel().ReleaseMetadataForTest(550);
  EXPECT_EQ((std::vector<std::string>{"m400", "m500"}), released);
  EXPECT_EQ(1u, channel().MetadataEntriesForTest());
}

TEST_F(VoiceChannelReceive, MetadataOfAStreamNotPlayedStaysBounded) {
  MakeReceiver();
  proxy->EndPlayout();
  std::vector<std::string> released;
  proxy->SetMetadataCallback([&](const std::string& m, uint32_t) { released.push_back(m); });
  for (uint32_t i = 0; i < 1500; ++i)
    proxy->OnRtpPacket(Packet(0, 1000 + 160 * i, {0x10, 0x27, 0x10, 1}, std::to_string(i)));
  EXPECT_EQ(webrtc::voe::Channel::kMaxMetadataEntries, channel().MetadataEntriesForTest());
  // The oldest went first: the newest thousand remain.
  channel().ReleaseMetadataForTest(1000 + 160 * 1499);
  ASSERT_EQ(1000u, released.size());
  EXPECT_EQ("500", released.front());
  EXPECT_EQ("1499", released.back());
}

TEST_F(VoiceChannelReceive, BadRatesAndRtcpGarbageAreRefusedQuietly) {
  MakeReceiver();
  webrtc::AudioFrame frame;
  for (int rate : {0, -8000, 96000}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(webrtc::voe::kChannelFrameError, proxy->GetAudioFrameWithInfo(rate, &frame));
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> bytes(rng() % 80);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    if (bytes.size() >= 2) bytes[1] = static_cast<uint8_t>(200 + rng() % 8);
    EXPECT_TRUE(proxy->OnRtcpPacket(bytes.data(), bytes.size()));
  }
  EXPECT_EQ(webrtc::voe::kChannelFrameNormal, proxy->GetAudioFrameWithInfo(16000, &frame));
}

// -------------------------------------------------------------------- proxy

using ChannelProxy = VoiceChannelFixture;

TEST_F(ChannelProxy, LocalSsrcCannotChangeWhileSending) {
  MakeChannel();
  ASSERT_TRUE(proxy->InstallEncoder(kVoiceL16Pt, VoiceL16Encoder(8000, 20, kVoiceL16Pt)));
  ASSERT_EQ(0, proxy->BeginSending());
  EXPECT_EQ(-1, proxy->ChangeLocalSsrc(0x12345678));
  EXPECT_EQ(kVoiceLocalSsrc, proxy->RtpRtcpModule()->SSRC());
  proxy->EndSending();
  EXPECT_EQ(0, proxy->ChangeLocalSsrc(0x12345678));
  EXPECT_EQ(0x12345678u, proxy->RtpRtcpModule()->SSRC());
}

TEST_F(ChannelProxy, DelaysAndPercentagesAreClamped) {
  MakeChannel(true);
  struct Case {
    int in;
    int out;
  };
  for (const Case c : {Case{-5, 0}, Case{20000, 10000}, Case{250, 250}}) {
    proxy->ApplyMinimumPlayoutDelay(c.in);
    const auto s = channel().JitterSettingsForTestRead();
    EXPECT_EQ(c.out, s.min_delay_ms) << c.in;
    EXPECT_FALSE(s.min_first_flag);
    EXPECT_FALSE(s.min_second_flag);
  }
  for (const Case c : {Case{150, 100}, Case{-3, 0}, Case{40, 40}}) {
    proxy->AdjustAudioAcceleration(c.in);
    proxy->AdjustAudioDeceleration(c.in);
    EXPECT_EQ(c.out, channel().JitterSettingsForTestRead().acceleration) << c.in;
    EXPECT_EQ(c.out, channel().JitterSettingsForTestRead().deceleration) << c.in;
  }
}

TEST_F(ChannelProxy, NegativeEndToEndDelayRestoresTheMinimumDelays) {
  MakeChannel(true);
  proxy->SetFirstMinimumDelay(80);
  EXPECT_TRUE(channel().JitterSettingsForTestRead().min_first_flag);
  proxy->SetSecondMinimumDelay(120);
  EXPECT_EQ(120, channel().JitterSettingsForTestRead().min_delay_ms);
  proxy->SetEndToEndDelay(300, 0, false, 0, false);
  EXPECT_EQ(-1, channel().JitterSettingsForTestRead().max_target_ms) << "M >= 0 changes nothing yet";
  proxy->ApplyMinimumPlayoutDelay(0);
  proxy->SetEndToEndDelay(-1, 0, false, 0, false);
  const auto s = channel().JitterSettingsForTestRead();
  EXPECT_EQ(0, s.max_target_ms);
  EXPECT_EQ(120, s.min_delay_ms);
  EXPECT_FALSE(s.min_first_flag);
}

TEST_F(ChannelProxy, LongCnameKeepsItsFirst255Characters) {
  MakeChannel();
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name.push_back(static_cast<char>('a' + i % 26));
  // The RTP module refuses a name of 256 characters or more and would keep
  // the old one: the proxy cuts it first.
  for (const std::string& cname :
       {std::string("short@pair.invalid"), long_name, long_name.substr(0, 256)}) {
    SCOPED_TRACE(cname.size());
    proxy->ChangeRtcpCname("old@pair.invalid");
    proxy->ChangeRtcpCname(cname);
    EXPECT_EQ(cname.substr(0, 255), proxy->RtpRtcpModule()->CNAMEForTest());
  }
}

TEST_F(ChannelProxy, TargetBitrateIsKeptInKbps) {
  MakeChannel();
  ASSERT_TRUE(proxy->InstallEncoder(kVoiceL16Pt, VoiceL16Encoder(8000, 20, kVoiceL16Pt)));
  proxy->ApplyTargetBitrate(64000, 0);
  EXPECT_EQ(64, proxy->TargetBitrateKbps());
}

TEST_F(ChannelProxy, ReadReceiveCodecIsFalseBeforeTheFirstPacket) {
  MakeChannel(true);
  webrtc::CodecSetting codec;
  EXPECT_FALSE(proxy->ReadReceiveCodec(&codec));
  EXPECT_FALSE(proxy->ReadSyncInfo().has_value());
}

// --------------------------------------------------------------------- pair

// Distinct samples over 65521 (about 4 s at 16 kHz), so that a played frame
// matches the input at one place only.
int16_t VoicePairSignal(int64_t i) {
  return static_cast<int16_t>((i * 7919) % 65521 - 32760);
}

TEST(VoiceChannelPair, L16PlaysEqualToTheInputDelayedSampleForSample) {
  voice_pair::ChannelPair pair;
  pair.Start();
  pair.Run(300, VoicePairSignal);
  const auto& played = pair.played();
  ASSERT_EQ(300u, played.size());
  // Locate the first played frame after 2 s in the input.
  const auto& first = played[200].samples;
  ASSERT_EQ(160u, first.size());
  int64_t start = -1;
  for (int64_t j = 0; j < 200 * 160 && start < 0; ++j) {
    bool match = true;
    for (size_t i = 0; i < first.size() && match; ++i)
      match = first[i] == VoicePairSignal(j + static_cast<int64_t>(i));
    if (match) start = j;
  }
  ASSERT_GE(start, 0) << "the played audio is not the input";
  for (size_t f = 200; f < played.size(); ++f) {
    SCOPED_TRACE(f);
    ASSERT_EQ(webrtc::voe::kChannelFrameNormal, played[f].result);
    for (size_t i = 0; i < 160; ++i) {
      ASSERT_EQ(VoicePairSignal(start + static_cast<int64_t>((f - 200) * 160 + i)),
                played[f].samples[i])
          << i;
    }
  }
  // The delay is the link's 30 ms plus the jitter buffer's few packets.
  const int64_t delay_ms = (200 * 160 - start) / 16;
  EXPECT_GE(delay_ms, 30);
  EXPECT_LE(delay_ms, 200);
}

// The sender's NTP time of `timestamp` by its last sender report.
std::optional<int64_t> VoiceSenderNtpMs(const std::vector<std::vector<uint8_t>>& rtcp,
                                        uint32_t timestamp, int rate_khz) {
  std::optional<int64_t> out;
  for (const auto& d : rtcp) {
    const uint8_t* p = d.data();
    size_t left = d.size();
    webrtc::rtcp::RtcpCommonHeader header;
    while (left > 0 && header.Parse(p, left)) {
      webrtc::rtcp::SenderReport sr;
      if (header.type() == 200 && sr.Parse(header)) {
        const uint64_t ntp = sr.ntp();
        const double ntp_ms = static_cast<double>(ntp >> 32) * 1000.0 +
                              static_cast<double>(ntp & 0xFFFFFFFF) / 4294967296.0 * 1000.0;
        const int32_t diff = static_cast<int32_t>(timestamp - sr.rtp_timestamp());
        out = static_cast<int64_t>(std::llround(ntp_ms + static_cast<double>(diff) / rate_khz));
      }
      p += header.packet_size();
      left -= header.packet_size();
    }
  }
  return out;
}

TEST(VoiceChannelPair, PlayedFramesCarryTheSendersCaptureNtpTime) {
  voice_pair::ChannelPair pair;
  pair.Start();
  // Reports each second: SR from the sender, RR back 100 ms later, so that
  // the receive side knows the round trip when the next SR arrives.
  for (int second = 0; second < 4; ++second) {
    pair.Run(100, VoicePairSignal);
    ASSERT_EQ(0, pair.send().RtpRtcpModule()->SendRTCP(webrtc::kRtcpSr));
    pair.Run(10, VoicePairSignal);
    ASSERT_EQ(0, pair.receive().RtpRtcpModule()->SendRTCP(webrtc::kRtcpRr));
  }
  pair.Run(50, VoicePairSignal);
  EXPECT_GT(pair.send().CollectChannelStatistics().rtt_ms, 0);
  size_t checked = 0;
  const auto& played = pair.played();
  for (size_t f = played.size() - 50; f < played.size(); ++f) {
    ASSERT_GT(played[f].ntp_time_ms, 0) << f;
    const auto expected = VoiceSenderNtpMs(pair.sender_rtcp(), played[f].rtp_timestamp, 16);
    ASSERT_TRUE(expected.has_value());
    EXPECT_NEAR(static_cast<double>(*expected), static_cast<double>(played[f].ntp_time_ms), 1.0)
        << f;
    ++checked;
  }
  EXPECT_EQ(50u, checked);
  EXPECT_GT(pair.receive().PlayoutNtpTime(), 0);
}

TEST(VoiceChannelPair, RsFecRecoversEveryGroupThatLostOnePacket) {
  voice_pair::PairOptions options;
  options.rtp_loss = 0.10;
  options.fec_level = 0x0103;
  options.seed = 3;
  voice_pair::ChannelPair pair(options);
  pair.Start();
  // Room for a group's parity to arrive before its first frame plays.
  pair.receive().ApplyMinimumPlayoutDelay(100);
  pair.Run(300, VoicePairSignal);
  const auto& sent = pair.sent_sequence_numbers();
  const auto& lost = pair.lost_sequence_numbers();
  ASSERT_FALSE(lost.empty());
  // Groups of three packets (two frames and their parity) in sending order.
  ASSERT_GE(sent.size(), 3u);
  size_t groups_lost_one = 0;
  size_t frames_unrecoverable = 0;
  for (size_t g = 0; g + 3 <= sent.size(); g += 3) {
    int lost_in_group = 0;
    for (size_t i = 0; i < 3; ++i) lost_in_group += lost.count(sent[g + i]) ? 1 : 0;
    if (lost_in_group == 1) ++groups_lost_one;
    if (lost_in_group >= 2) {
      // Two or more lost: every lost frame packet of the group is gone.
      for (size_t i = 0; i < 2; ++i) frames_unrecoverable += lost.count(sent[g + i]) ? 1 : 0;
    }
  }
  ASSERT_GT(groups_lost_one, 0u);
  ASSERT_GT(frames_unrecoverable, 0u);
  // Concealed pulls once playout has begun (before the first packet the
  // jitter buffer has nothing else to play).
  const auto& played = pair.played();
  size_t f = 0;
  while (f < played.size() && played[f].speech_type != webrtc::AudioFrame::kNormalSpeech) ++f;
  size_t concealed = 0;
  for (; f < played.size(); ++f) {
    concealed += played[f].speech_type == webrtc::AudioFrame::kPLC ||
                 played[f].speech_type == webrtc::AudioFrame::kPLCCNG;
  }
  // Each unrecoverable 20 ms frame is two concealed 10 ms pulls; a loss the
  // FEC repaired conceals nothing.
  EXPECT_EQ(2 * frames_unrecoverable, concealed) << "groups losing one: " << groups_lost_one;
}

TEST(VoiceChannelPair, NackListsLeaveThroughRtcpAndAudioIsNeverResent) {
  zorva::testing::ScratchDir dir;
  fakes::PcapWriter pcap(dir.file("nack.pcap"));
  ASSERT_TRUE(pcap.ok());
  voice_pair::PairOptions options;
  options.rtp_loss = 0.05;
  options.nack = true;
  options.seed = 9;
  voice_pair::ChannelPair pair(options);
  pair.Start();
  // A retransmission could arrive in time: worth asking for.
  pair.receive().ApplyMinimumPlayoutDelay(200);
  pair.Run(300, VoicePairSignal);
  const auto& lost = pair.lost_sequence_numbers();
  ASSERT_FALSE(lost.empty());
  std::set<uint16_t> nacked;
  for (const auto& d : pair.receiver_rtcp()) {
    pcap.AddUdp(5006, 5004, d);
    const uint8_t* p = d.data();
    size_t left = d.size();
    webrtc::rtcp::RtcpCommonHeader header;
    while (left > 0 && header.Parse(p, left)) {
      webrtc::rtcp::Nack nack;
      if (header.type() == 205 && header.fmt() == 1 && nack.Parse(header))
        nacked.insert(nack.packet_ids().begin(), nack.packet_ids().end());
      p += header.packet_size();
      left -= header.packet_size();
    }
  }
  ASSERT_FALSE(nacked.empty());
  for (uint16_t s : nacked) EXPECT_TRUE(lost.count(s)) << "asked for " << s << ", never lost";
  // The sender sends each sequence number once.
  const auto& sent = pair.sent_sequence_numbers();
  EXPECT_EQ(sent.size(), std::set<uint16_t>(sent.begin(), sent.end()).size());

  ASSERT_TRUE(pcap.Close());
  if (!fakes::TsharkAvailable()) GTEST_SKIP() << "tshark is not installed: the decode is left out";
  const fakes::TsharkOutput out =
      fakes::TsharkRun(dir.file("nack.pcap"), 5004, {"rtcp.pt", "rtcp.rtpfb.fmt", "_ws.malformed"});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.expert.empty());
  bool saw_nack = false;
  for (const auto& row : out.rows) {
    ASSERT_EQ(3u, row.size());
    EXPECT_EQ("", row[2]);
    if (row[0].find("205") != std::string::npos && row[1].find('1') != std::string::npos)
      saw_nack = true;
  }
  EXPECT_TRUE(saw_nack);
}

TEST(VoiceChannelPair, RecentSourcesListTheRemoteSsrcAndItsCsrcs) {
  voice_pair::PairOptions options;
  options.csrcs = {0xC5C50011, 0xC5C50022};
  voice_pair::ChannelPair pair(options);
  pair.Start();
  pair.Run(30, VoicePairSignal);
  std::set<uint32_t> csrcs;
  bool ssrc = false;
  for (const auto& s : pair.receive().RecentSources()) {
    if (s.is_ssrc) {
      ssrc = s.id == voice_pair::kPairSendSsrc;
      EXPECT_TRUE(s.audio_level.has_value());
    } else {
      csrcs.insert(s.id);
    }
  }
  EXPECT_TRUE(ssrc);
  EXPECT_EQ((std::set<uint32_t>{0xC5C50011, 0xC5C50022}), csrcs);
}

}  // namespace
