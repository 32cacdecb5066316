// The voice engine's call, its audio send and receive streams and their
// records, each driven through the call on the xpal virtual clock: stream
// creation and the aggregate network state, packet routing and its status
// codes, round-trip and arrival rounding, sync groups, the send stream's
// configuration of its channel, FEC controller and allocator, the receive
// stream's decoders and statistics, and the records' text forms.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "call_rig.h"
#include "voice_channel_pair.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/audio/audio_send_stream.h"
#include "webrtc/audio/channel_proxy.h"
#include "webrtc/call/call_time.h"
#include "webrtc/modules/audio_coding/codecs/audio_encoder_factory.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_encoder_opus.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"

namespace call_test {

using call_rig::kL16Pt;

constexpr uint32_t kLocalSsrc = 0x11110001;
constexpr uint32_t kRemoteSsrc = 0x22220002;

// A call on the virtual clock with its own transport controller.
class CallFixture : public ::testing::Test {
 protected:
  CallFixture() {
    webrtc::Call::Config config;
    config.audio_state = audio_state;
    call = webrtc::Call::Create(config, call_rig::MakeTransportController());
  }
  ~CallFixture() override {
    for (webrtc::AudioSendStream* s : send_streams) call->DestroyAudioSendStream(s);
    for (webrtc::AudioReceiveStream* s : receive_streams) call->DestroyAudioReceiveStream(s);
    call.reset();
  }

  webrtc::internal::AudioSendStream* AddSend(const webrtc::AudioSendStream::Config& config) {
    send_streams.push_back(call->CreateAudioSendStream(config));
    return static_cast<webrtc::internal::AudioSendStream*>(send_streams.back());
  }
  webrtc::internal::AudioReceiveStream* AddReceive(const webrtc::AudioReceiveStream::Config& config) {
    receive_streams.push_back(call->CreateAudioReceiveStream(config));
    return static_cast<webrtc::internal::AudioReceiveStream*>(receive_streams.back());
  }
  void RemoveSend(webrtc::AudioSendStream* s) {
    std::erase(send_streams, s);
    call->DestroyAudioSendStream(s);
  }
  void RemoveReceive(webrtc::AudioReceiveStream* s) {
    std::erase(receive_streams, s);
    call->DestroyAudioReceiveStream(s);
  }
  int Deliver(const std::vector<uint8_t>& bytes, webrtc::MediaType media = webrtc::MediaType::kAudio) {
    return call->Receiver()->DeliverPacket(media, rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), -1,
                                           webrtc::PacketSpecificInfo());
  }

  call_rig::VirtualTime time;
  call_rig::LogLines log;
  std::shared_ptr<call_rig::RecordingAudioState> audio_state = std::make_shared<call_rig::RecordingAudioState>();
  call_rig::RecordingTransport transport;
  std::unique_ptr<webrtc::Call> call;
  std::vector<webrtc::AudioSendStream*> send_streams;
  std::vector<webrtc::AudioReceiveStream*> receive_streams;
};

// A plain RTP packet with an L16 payload of `payload_bytes`.
std::vector<uint8_t> RtpBytes(uint32_t ssrc, uint16_t seq = 1, size_t payload_bytes = 640) {
  webrtc::RtpPacket packet;
  packet.SetPayloadType(kL16Pt);
  packet.SetSequenceNumber(seq);
  packet.SetTimestamp(seq * 320u);
  packet.SetSsrc(ssrc);
  uint8_t* payload = packet.SetPayloadSize(payload_bytes);
  for (size_t i = 0; i < payload_bytes; ++i) payload[i] = static_cast<uint8_t>(i);
  return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}

// 20 ms of a 16 kHz L16 tone in the engine's payload format (level byte,
// marker byte, frame count 1 in the high nibble), which a channel decodes.
std::vector<uint8_t> PlayableRtpBytes(uint32_t ssrc, uint16_t seq) {
  webrtc::RtpPacket packet;
  packet.SetPayloadType(kL16Pt);
  packet.SetSequenceNumber(seq);
  packet.SetTimestamp(seq * 320u);
  packet.SetSsrc(ssrc);
  uint8_t* payload = packet.SetPayloadSize(3 + 640);
  payload[0] = 0;
  payload[1] = 0;
  payload[2] = 0x10;
  for (size_t i = 0; i < 320; ++i) {
    const auto sample = static_cast<int16_t>((i % 16 < 8) ? 8000 : -8000);
    payload[3 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8);
    payload[4 + 2 * i] = static_cast<uint8_t>(sample & 0xFF);
  }
  return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}

// A receiver report from `sender` with one block per (source, lost) pair.
std::vector<uint8_t> ReceiverReportBytes(uint32_t sender, const std::vector<std::pair<uint32_t, int32_t>>& blocks) {
  webrtc::rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(sender);
  std::vector<webrtc::rtcp::ReportBlock> list;
  for (const auto& [source, lost] : blocks) {
    webrtc::rtcp::ReportBlock b;
    b.SetMediaSsrc(source);
    b.SetCumulativeLost(lost);
    b.SetFractionLost(64);
    b.SetExtHighestSeqNum(1000);
    b.SetJitter(160);
    list.push_back(b);
  }
  rr.SetReportBlocks(list);
  const rtc::Buffer built = rr.Build();
  return std::vector<uint8_t>(built.data(), built.data() + built.size());
}

webrtc::TargetTransferRate RateWithRtt(int64_t rtt_us) {
  webrtc::TargetTransferRate msg;
  msg.at_time = webrtc::Timestamp::Millis(1000);
  msg.network_estimate.bandwidth = webrtc::DataRate::BitsPerSec(250000);
  msg.network_estimate.round_trip_time = webrtc::TimeDelta::Micros(rtt_us);
  msg.target_rate = webrtc::DataRate::BitsPerSec(200000);
  return msg;
}

// ===================================================================== Call

using Call = CallFixture;

TEST_F(Call, NoStreamsMeansDownEvenWithAudioUpAndTheFirstStreamFlipsItUp) {
  call->SignalChannelNetworkState(webrtc::MediaType::kAudio, webrtc::NetworkState::kUp);
  EXPECT_EQ(1u, log.Count("UpdateAggregateNetworkState: aggregate_state=down"));
  EXPECT_EQ(0u, log.Count("aggregate_state=up"));
  EXPECT_EQ(1u, log.Count("SignalNetworkState Down"));

  AddReceive(call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport));
  EXPECT_EQ(1u, log.Count("UpdateAggregateNetworkState: aggregate_state=up"));
  // The transport controller heard it.
  EXPECT_EQ(1u, log.Count("SignalNetworkState Up"));

  // The last stream going takes it down again; audio down keeps it down.
  RemoveReceive(receive_streams.back());
  EXPECT_EQ(2u, log.Count("aggregate_state=down"));
  AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  EXPECT_EQ(2u, log.Count("aggregate_state=up"));
  call->SignalChannelNetworkState(webrtc::MediaType::kAudio, webrtc::NetworkState::kDown);
  EXPECT_EQ(3u, log.Count("aggregate_state=down"));
}

TEST_F(Call, ARecreatedSendStreamContinuesTheSavedSequenceNumbersAndTimestamps) {
  call->SignalChannelNetworkState(webrtc::MediaType::kAudio, webrtc::NetworkState::kUp);
  auto* first = AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  first->Start();
  for (int i = 0; i < 10; ++i) {
    auto frame = std::make_unique<webrtc::AudioFrame>();
    std::vector<int16_t> samples(160, 1000);
    frame->UpdateFrame(0, samples.data(), samples.size(), 16000, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    first->SendAudioData(std::move(frame));
    xpal_vclock_advance(10);
  }
  ASSERT_FALSE(transport.rtp.empty());
  const webrtc::RtpState saved = first->GetRtpState();
  EXPECT_TRUE(saved.media_has_been_sent);
  RemoveSend(first);

  auto* second = AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  const webrtc::RtpState resumed = second->GetRtpState();
  EXPECT_EQ(saved.sequence_number, resumed.sequence_number);
  EXPECT_EQ(saved.start_timestamp, resumed.start_timestamp);
  EXPECT_EQ(saved.timestamp, resumed.timestamp);
}

// A stream rebuilt under a new SSRC (a new packet length) goes on with its
// predecessor's sequence numbers, its first packet one packet after the
// predecessor's last.
TEST_F(Call, ASendStreamRebuiltUnderANewSsrcCarriesOnItsPredecessorsTimeline) {
  call->SignalChannelNetworkState(webrtc::MediaType::kAudio, webrtc::NetworkState::kUp);
  auto sendTenFrames = [&](webrtc::AudioSendStream* stream) {
    for (int i = 0; i < 10; ++i) {
      auto frame = std::make_unique<webrtc::AudioFrame>();
      std::vector<int16_t> samples(160, 1000);
      frame->UpdateFrame(0, samples.data(), samples.size(), 16000, webrtc::AudioFrame::kNormalSpeech,
                         webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
      stream->SendAudioData(std::move(frame));
      xpal_vclock_advance(10);
    }
  };
  auto lastSent = [&] {
    webrtc::RtpPacket packet;
    EXPECT_TRUE(packet.Parse(transport.rtp.back().data(), transport.rtp.back().size()));
    return packet;
  };
  auto* first = AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  first->Start();
  sendTenFrames(first);
  ASSERT_FALSE(transport.rtp.empty());
  const webrtc::RtpPacket last = lastSent();
  RemoveSend(first);

  // 20 ms of L16 at 16 kHz.
  constexpr uint32_t kStep = 320;
  call->ContinueAudioSendStream(kLocalSsrc, kLocalSsrc + 1, kStep);
  auto* second = AddSend(call_rig::SendConfig(kLocalSsrc + 1, &transport));
  second->Start();
  const size_t before = transport.rtp.size();
  sendTenFrames(second);
  ASSERT_GT(transport.rtp.size(), before);
  webrtc::RtpPacket next;
  ASSERT_TRUE(next.Parse(transport.rtp[before].data(), transport.rtp[before].size()));
  EXPECT_EQ(kLocalSsrc + 1, next.Ssrc());
  EXPECT_EQ(static_cast<uint16_t>(last.SequenceNumber() + 1), next.SequenceNumber());
  EXPECT_EQ(last.Timestamp() + kStep, next.Timestamp());
}

TEST_F(Call, DeliveryStatusForEachKindOfBadInput) {
  AddReceive(call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport));
  std::vector<uint8_t> rtcp_looking = {0x80, 200, 0x00, 0x01};  // an SR claiming more than it has
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    webrtc::MediaType media;
    int status;
  };
  const std::vector<Case> cases = {
      {"empty", {}, webrtc::MediaType::kAudio, 2},
      {"one byte", {0x80}, webrtc::MediaType::kAudio, 2},
      {"eleven bytes", std::vector<uint8_t>(11, 0x80), webrtc::MediaType::kAudio, 2},
      {"short rtcp", rtcp_looking, webrtc::MediaType::kAudio, 0},
      {"rtcp for video", ReceiverReportBytes(kRemoteSsrc, {}), webrtc::MediaType::kVideo, 2},
      {"rtcp for data", ReceiverReportBytes(kRemoteSsrc, {}), webrtc::MediaType::kData, 2},
      {"video-typed rtp", RtpBytes(kRemoteSsrc), webrtc::MediaType::kVideo, 1},
      {"data-typed rtp", RtpBytes(kRemoteSsrc), webrtc::MediaType::kData, 1},
      {"unknown ssrc", RtpBytes(0xDEAD0001), webrtc::MediaType::kAudio, 1},
      {"known ssrc", RtpBytes(kRemoteSsrc), webrtc::MediaType::kAudio, 0},
      {"known ssrc, media any", RtpBytes(kRemoteSsrc, 2), webrtc::MediaType::kAny, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, Deliver(c.bytes, c.media));
  }
  EXPECT_EQ(1u, log.Count("receive_rtp_config_ lookup failed for ssrc " + std::to_string(0xDEAD0001u)));
}

TEST_F(Call, RtcpIsOfferedToEveryStreamAndOneAcceptanceIsEnough) {
  const std::vector<uint8_t> rr = ReceiverReportBytes(kRemoteSsrc, {{kLocalSsrc, 5}, {kLocalSsrc + 1, 9}});
  EXPECT_EQ(2, Deliver(rr)) << "no stream to take it";

  auto* a = AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  auto* b = AddSend(call_rig::SendConfig(kLocalSsrc + 1, &transport));
  AddReceive(call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport));
  EXPECT_EQ(0, Deliver(rr));
  // Both send streams read their own block out of the one packet.
  EXPECT_EQ(5, a->GetStats().packets_lost);
  EXPECT_EQ(9, b->GetStats().packets_lost);
}

TEST_F(Call, ReportBlockForAnotherSsrcLeavesLossUnset) {
  auto* stream = AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  ASSERT_EQ(0, Deliver(ReceiverReportBytes(kRemoteSsrc, {{0x0BADBEEF, 5}})));
  const webrtc::AudioSendStream::Stats stats = stream->GetStats();
  EXPECT_EQ(-1, stats.packets_lost);
  EXPECT_EQ(-1.0f, stats.fraction_lost);
  EXPECT_EQ(-1, stats.ext_seqnum);
  EXPECT_EQ("L16", stats.codec_name);
  EXPECT_EQ(kL16Pt, stats.codec_payload_type);
}

TEST(CallTime, ArrivalAndRoundTripRounding) {
  EXPECT_EQ(1, webrtc::PacketArrivalTimeMs(1499, 777));
  EXPECT_EQ(2, webrtc::PacketArrivalTimeMs(1500, 777));
  EXPECT_EQ(777, webrtc::PacketArrivalTimeMs(-1, 777));
  EXPECT_EQ(1, webrtc::RoundTripUsToMs(1499));
  EXPECT_EQ(2, webrtc::RoundTripUsToMs(1500));
  EXPECT_EQ(-2, webrtc::RoundTripUsToMs(-1500));
  EXPECT_EQ(-1, webrtc::RoundTripUsToMs(-1499));
}

TEST_F(Call, TargetRateStoresTheRoundTripRoundedAndTheBandwidth) {
  const struct {
    int64_t us;
    int64_t ms;
  } cases[] = {{1499, 1}, {1500, 2}, {-1500, -2}, {250400, 250}};
  for (const auto& c : cases) {
    call->GetTransportControllerSend()->OnTargetTransferRate(RateWithRtt(c.us));
    EXPECT_EQ(c.ms, call->GetStats().rtt_ms) << c.us;
  }
  // The controller's own available bandwidth when it has one, else the
  // estimate's.
  EXPECT_GT(call->GetStats().send_bandwidth_bps, 0);
}

TEST_F(Call, ConfigureSyncByIdLooksUpItsGroup) {
  auto config = call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport);
  config.sync_group = "zorva_avsync_42";
  auto* first = AddReceive(config);
  config.rtp.remote_ssrc = kRemoteSsrc + 1;
  auto* second = AddReceive(config);  // a second member: only a warning
  log.Clear();

  call->ConfigureSyncById(0);
  call->ConfigureSyncById(41);
  EXPECT_EQ(0u, log.Count("Attempting to sync more than one audio stream"));
  call->ConfigureSyncById(42);
  EXPECT_EQ(1u, log.Count("Attempting to sync more than one audio stream"));

  // The set is ordered by address: either member may come first.
  webrtc::AudioReceiveStream* found = call->FindSyncedReceiveStream("zorva_avsync_42");
  EXPECT_TRUE(found == first || found == second);
  config.rtp.remote_ssrc = kRemoteSsrc + 2;
  config.sync_group = "zorva_avsync_7";
  auto* alone = AddReceive(config);
  EXPECT_EQ(alone, call->FindSyncedReceiveStream("zorva_avsync_7"));
  EXPECT_EQ(1u, log.Count("AVMS: attempting to sync more than one audio stream"));
  EXPECT_EQ(nullptr, call->FindSyncedReceiveStream(""));
  EXPECT_EQ(nullptr, call->FindSyncedReceiveStream("zorva_avsync_43"));
}

TEST_F(Call, StatsListBothSsrcSetsInOrderAndTheTag) {
  AddSend(call_rig::SendConfig(30, &transport));
  AddSend(call_rig::SendConfig(10, &transport));
  AddReceive(call_rig::ReceiveConfig(200, 10, &transport));
  AddReceive(call_rig::ReceiveConfig(100, 10, &transport));
  const webrtc::Call::Stats stats = call->GetStats();
  EXPECT_EQ((std::vector<uint32_t>{10, 30}), stats.send_ssrcs);
  EXPECT_EQ((std::vector<uint32_t>{100, 200}), stats.receive_ssrcs);
  EXPECT_EQ(-1, stats.stats_tag);
  EXPECT_EQ(0, stats.recv_bandwidth_bps);
}

TEST_F(Call, DuplicateSsrcsEmptyExtensionsAndExtremeOffsetsAreTaken) {
  auto send = call_rig::SendConfig(kLocalSsrc, &transport);
  send.rtp.extensions.clear();
  send.ntp_time_offset_ms = INT_MIN;
  AddSend(send);
  send.ntp_time_offset_ms = INT_MAX;
  AddSend(send);  // the same SSRC again
  EXPECT_EQ(1u, log.Count("already in use"));
  EXPECT_EQ((std::vector<uint32_t>{kLocalSsrc}), call->GetStats().send_ssrcs);

  auto receive = call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport);
  receive.rtp.extensions.clear();
  AddReceive(receive);
  AddReceive(receive);  // the second cannot bind the SSRC; the first keeps it
  EXPECT_EQ(0, Deliver(RtpBytes(kRemoteSsrc)));
  RemoveReceive(receive_streams.front());
  // The SSRC's entry stays for the stream still there.
  EXPECT_EQ((std::vector<uint32_t>{kRemoteSsrc}), call->GetStats().receive_ssrcs);
}

// A sync group whose sender sends no sender reports gets made ones from
// its packets' capture times, delivered back into the call and taken by the
// group's stream, until a real report from the sender stops them.
TEST_F(Call, SyncGroupsWithoutSenderReportsGetMadeOnesUntilARealOneArrives) {
  auto config = call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport);
  config.sync_group = "zorva_avsync_9";
  auto* grouped = AddReceive(config);
  // Same kind of group, but its packets are marked as not for sync.
  config.rtp.remote_ssrc = kRemoteSsrc + 1;
  config.sync_group = "zorva_avsync_10";
  auto* unmarked = AddReceive(config);

  auto deliver = [&](uint32_t ssrc, uint16_t seq, const std::string& group, bool sync_flag) {
    webrtc::PacketSpecificInfo info;
    info.sync_group = group;
    info.sync_flag = sync_flag;
    info.capture_time_ms = 1000 + seq * 20;
    const std::vector<uint8_t> bytes = RtpBytes(ssrc, seq, 320);
    return call->Receiver()->DeliverPacket(webrtc::MediaType::kAudio,
                                           rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), -1, info);
  };
  int first_valid_step = -1;
  uint16_t seq = 1;
  for (int step = 0; step < 400; ++step, ++seq) {  // 8 s in 20 ms steps
    ASSERT_EQ(0, deliver(kRemoteSsrc, seq, "zorva_avsync_9", true));
    ASSERT_EQ(0, deliver(kRemoteSsrc + 1, seq, "zorva_avsync_10", false));
    if (first_valid_step < 0 && grouped->GetInfo().valid) first_valid_step = step;
    xpal_vclock_advance(20);
  }
  // The first made report follows the group's first check by over 4 s.
  ASSERT_GE(first_valid_step, 250);
  EXPECT_LE(first_valid_step, 350);
  EXPECT_FALSE(unmarked->GetInfo().valid);
  // Its NTP time is the capture time the adapter attached, from 1900.
  const uint32_t made_secs = grouped->GetInfo().channel.sender_report_ntp_secs;
  EXPECT_NEAR(2208988800.0 + (1000 + seq * 20) / 1000.0, made_secs, 2.0);

  // A real report from the sender: no made report follows it.
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(kRemoteSsrc);
  sr.SetNtp(uint64_t{3000000000} << 32);
  sr.SetRtpTimestamp(seq * 320u);
  const rtc::Buffer built = sr.Build();
  EXPECT_EQ(0, Deliver(std::vector<uint8_t>(built.data(), built.data() + built.size())));
  for (int step = 0; step < 150; ++step, ++seq) {
    ASSERT_EQ(0, deliver(kRemoteSsrc, seq, "zorva_avsync_9", true));
    xpal_vclock_advance(20);
  }
  EXPECT_EQ(3000000000u, grouped->GetInfo().channel.sender_report_ntp_secs);

  // A stream destroyed and made again starts its group afresh.
  RemoveReceive(grouped);
  config.rtp.remote_ssrc = kRemoteSsrc;
  config.sync_group = "zorva_avsync_9";
  grouped = AddReceive(config);
  for (int step = 0; step < 400 && !grouped->GetInfo().valid; ++step, ++seq) {
    ASSERT_EQ(0, deliver(kRemoteSsrc, seq, "zorva_avsync_9", true));
    xpal_vclock_advance(20);
  }
  EXPECT_TRUE(grouped->GetInfo().valid);
}

// A received packet's extension elements are read by the extension list of
// the stream its SSRC names: the same element id means the audio level for
// one stream and nothing for another that registered the level elsewhere.
TEST_F(Call, ExtensionsAreReadByTheListOfTheStreamTheSsrcNames) {
  AddReceive(call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport));  // level on id 1
  auto other = call_rig::ReceiveConfig(kRemoteSsrc + 1, kLocalSsrc, &transport);
  other.rtp.extensions = {webrtc::RtpExtension(call_rig::kAudioLevelUri, 2)};
  AddReceive(other);
  const webrtc::RtpHeaderExtensionMap level_on_one({{call_rig::kAudioLevelUri, 1}});
  auto with_level = [&](uint32_t ssrc) {
    webrtc::RtpPacket packet(&level_on_one);
    packet.SetPayloadType(kL16Pt);
    packet.SetSequenceNumber(5);
    packet.SetTimestamp(1600);
    packet.SetSsrc(ssrc);
    EXPECT_TRUE(packet.SetAudioLevel(true, 42));
    packet.SetPayloadSize(3)[2] = 0;
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
  };
  for (uint32_t ssrc : {kRemoteSsrc, kRemoteSsrc + 1}) ASSERT_EQ(0, Deliver(with_level(ssrc)));
  auto level_of = [&](size_t stream, uint32_t ssrc) -> std::optional<uint8_t> {
    for (const auto& source :
         static_cast<webrtc::internal::AudioReceiveStream*>(receive_streams[stream])->RecentSources()) {
      if (source.is_ssrc && source.id == ssrc) return source.audio_level;
    }
    return std::nullopt;
  };
  EXPECT_EQ(std::optional<uint8_t>(42), level_of(0, kRemoteSsrc));
  EXPECT_EQ(std::nullopt, level_of(1, kRemoteSsrc + 1));
}

TEST_F(Call, PacketsFromAnotherThreadWhileStreamsComeAndGo) {
  AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> delivered{0};
  std::thread network([&] {
    const std::vector<uint8_t> rtp = RtpBytes(kRemoteSsrc, 7, 320);
    const std::vector<uint8_t> rr = ReceiverReportBytes(kRemoteSsrc, {{kLocalSsrc, 1}});
    for (int i = 0; i < 4000 && !stop.load(); ++i) {
      const int s1 = Deliver(rtp);
      const int s2 = Deliver(rr);
      if ((s1 != 0 && s1 != 1) || s2 != 0) bad.fetch_add(1);
      if (s1 == 0) delivered.fetch_add(1);
    }
  });
  for (int round = 0; round < 40; ++round) {
    auto* stream = AddReceive(call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport));
    stream->Start();
    (void)call->FindSyncedReceiveStream("zorva_avsync_1");
    (void)call->GetStats();
    RemoveReceive(stream);
  }
  stop.store(true);
  network.join();
  EXPECT_EQ(0, bad.load());
}

// ========================================================== AudioSendStream

// A send stream of 16 to 64 kbit/s with transport-wide numbers.
webrtc::AudioSendStream::Config TransportWideSendConfig(webrtc::Transport* transport) {
  auto config = call_rig::SendConfig(kLocalSsrc, transport);
  config.min_bitrate_bps = 16000;
  config.max_bitrate_bps = 64000;
  config.rtp.extensions.emplace_back(call_rig::kTransportCcUri, 3);
  return config;
}


using AudioSendStream = CallFixture;

TEST_F(AudioSendStream, NackHistoryInPacketsOfTwentyMs) {
  auto config = call_rig::SendConfig(kLocalSsrc, &transport);
  auto* stream = AddSend(config);
  EXPECT_EQ(std::make_pair(false, 0), stream->LastNackForTest());
  config.rtp.nack.rtp_history_ms = 200;
  stream->Reconfigure(config);
  EXPECT_EQ(std::make_pair(true, 10), stream->LastNackForTest());
  config.rtp.nack.rtp_history_ms = 0;
  stream->Reconfigure(config);
  EXPECT_EQ(std::make_pair(false, 0), stream->LastNackForTest());
}

TEST_F(AudioSendStream, BitrateLimitsAreClampedWhenSending) {
  auto config = call_rig::SendConfig(kLocalSsrc, &transport);
  config.min_bitrate_bps = -5;
  config.max_bitrate_bps = 2000000;
  auto* stream = AddSend(config);
  stream->Start();
  EXPECT_EQ(0, stream->GetConfig().min_bitrate_bps);
  EXPECT_EQ(1000000, stream->GetConfig().max_bitrate_bps);
  EXPECT_EQ(1000000u, stream->FecControllerForTest()->max_bitrate_bps());
  EXPECT_LE(stream->AllocatedRangeForTest().second, 1000000);
  EXPECT_EQ(1u, audio_state->sending.count(stream));
  stream->Stop();
  EXPECT_EQ(0u, audio_state->sending.count(stream));
}

// The configured NTP offset reaches the channel's RTCP sender, which
// names it in seconds and milliseconds of its magnitude; none, no line.
TEST_F(AudioSendStream, NtpTimeOffsetReachesTheChannelsReportSender) {
  struct Case {
    int offset_ms;
    const char* line;
  };
  for (const Case& c : {Case{-2500, "set ntp rtcp offset as:2:500"}, Case{1234567, "set ntp rtcp offset as:1234:567"},
                        Case{0, nullptr}}) {
    log.Clear();
    auto config = call_rig::SendConfig(kLocalSsrc + static_cast<uint32_t>(send_streams.size()), &transport);
    config.ntp_time_offset_ms = c.offset_ms;
    AddSend(config);
    if (c.line != nullptr) {
      EXPECT_EQ(1u, log.Count(c.line)) << c.offset_ms;
    } else {
      EXPECT_EQ(0u, log.Count("set ntp rtcp offset")) << c.offset_ms;
    }
  }
}

TEST_F(AudioSendStream, MinimumAboveMaximumIsClampedBeforeTheFecControllerAndAllocator) {
  auto config = call_rig::SendConfig(kLocalSsrc, &transport);
  config.min_bitrate_bps = 16000;
  config.max_bitrate_bps = 64000;
  auto* stream = AddSend(config);
  stream->Start();
  config.min_bitrate_bps = 96000;
  config.max_bitrate_bps = 48000;
  stream->Reconfigure(config);
  EXPECT_EQ(1u, log.Count("above maximum"));
  EXPECT_EQ(48000, stream->GetConfig().min_bitrate_bps);
  EXPECT_EQ(48000, stream->GetConfig().max_bitrate_bps);
  EXPECT_EQ(48000u, stream->FecControllerForTest()->min_bitrate_bps());
  EXPECT_EQ(48000u, stream->FecControllerForTest()->max_bitrate_bps());
  const auto range = stream->AllocatedRangeForTest();
  EXPECT_GT(range.first, 0);
  EXPECT_LE(range.first, range.second);

  // Built that way from the start, too.
  auto other = call_rig::SendConfig(kLocalSsrc + 1, &transport);
  other.min_bitrate_bps = 70000;
  other.max_bitrate_bps = 20000;
  auto* second = AddSend(other);
  EXPECT_EQ(20000u, second->FecControllerForTest()->min_bitrate_bps());
}

TEST_F(AudioSendStream, RemovingTheTransportWideExtensionDropsTheBandwidthObserver) {
  call->SignalChannelNetworkState(webrtc::MediaType::kAudio, webrtc::NetworkState::kUp);
  auto config = call_rig::SendConfig(kLocalSsrc, &transport);
  config.rtp.extensions.emplace_back(call_rig::kTransportCcUri, 3);
  auto* stream = AddSend(config);
  webrtc::voe::Channel* channel = stream->ChannelProxyForTest()->channel();
  EXPECT_EQ(call->GetTransportControllerSend()->GetBandwidthObserver(), channel->RtcpObserverTargetForTest());

  config.rtp.extensions.pop_back();
  stream->Reconfigure(config);
  EXPECT_EQ(nullptr, channel->RtcpObserverTargetForTest());
  // Still attached for pacing: audio keeps flowing.
  stream->Start();
  for (int i = 0; i < 6; ++i) {
    auto frame = std::make_unique<webrtc::AudioFrame>();
    std::vector<int16_t> samples(160, 500);
    frame->UpdateFrame(0, samples.data(), samples.size(), 16000, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    stream->SendAudioData(std::move(frame));
    xpal_vclock_advance(10);
  }
  EXPECT_FALSE(transport.rtp.empty());
}

TEST_F(AudioSendStream, PlainFecLevelWhileRsFecIsOnOnlyStores) {
  auto* stream = AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  stream->SetRsFecLevel(3, 1);
  stream->SetRsFecStrategy(true, 0);
  const uint16_t word = stream->FecControllerForTest()->ParameterWord();
  const int pushes = stream->FecLevelPushesForTest();
  stream->SetPlainFecLevel(4, 2);
  EXPECT_EQ(4, stream->GetConfig().plain_fec_n);
  EXPECT_EQ(2, stream->GetConfig().plain_fec_k);
  EXPECT_EQ(word, stream->FecControllerForTest()->ParameterWord());
  EXPECT_EQ(pushes, stream->FecLevelPushesForTest());
}

TEST_F(AudioSendStream, UnchangedFecOutputIsPassedOnce) {
  auto* stream = AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  const int pushes = stream->FecLevelPushesForTest();
  webrtc::AudioFecReport record;
  record.w = {0, 1, 40, 0, 0, 0, 0};
  stream->OnReceiverReport(record);
  const int after_first = stream->FecLevelPushesForTest();
  stream->OnReceiverReport(record);
  EXPECT_EQ(after_first, stream->FecLevelPushesForTest());
  EXPECT_LE(after_first - pushes, 1);
}

// Bitrate updates come from the thread that feeds the allocator while the
// media queue reconfigures the stream and feeds it loss figures: the FEC
// controller and the record (whose extension list the update reads when
// the protection level changes the allocation range) must stay whole. The
// long list of long URIs is freed and rebuilt by every other reconfigure.
TEST_F(AudioSendStream, BitrateUpdatesOnAnotherThreadWhileTheMediaQueueReconfigures) {
  const auto config = TransportWideSendConfig(&transport);
  auto* stream = AddSend(config);
  stream->Start();
  auto padded = config;
  for (int i = 0; i < 48; ++i) {
    padded.rtp.extensions.emplace_back("urn:zorva:test:an-extension-nobody-sends-" + std::to_string(i), 20 + i);
  }
  constexpr int kRounds = 1500;
  std::atomic<bool> stop{false};
  std::thread network([&] {
    for (int i = 0; i < 4 * kRounds && !stop.load(); ++i) {
      webrtc::BitrateAllocationUpdate update;
      update.target_bitrate_bps = i % 2 == 0 ? 24000 : 96000;
      update.fraction_loss = static_cast<uint8_t>(i % 3 == 0 ? 0 : 120);
      update.bwe_period_ms = 3000;
      stream->OnBitrateUpdated(update);
    }
  });
  // Lossy figures make the controller's level follow the target: each
  // update on the other thread moves the allocation range.
  webrtc::AudioFecReport record;
  record.w = {0, 40, 40, 0, 0, 0, 0};
  for (int round = 0; round < kRounds; ++round) {
    stream->Reconfigure(round % 2 == 0 ? padded : config);
    stream->OnNetworkStats(40, 30, 120, 30, round % 4);
    stream->OnReceiverReport(record);
  }
  stop.store(true);
  network.join();
  // Still registered, with a range the allocator can honour.
  const auto range = stream->AllocatedRangeForTest();
  EXPECT_GT(range.first, 0);
  EXPECT_LE(range.first, range.second);
  EXPECT_TRUE(stream->sending());
}

// A target from the transport controller goes through the call to its
// allocator, which hands the sending stream its share: all of a target
// inside the stream's range, its minimum below it. A stopped stream is
// left out.
TEST_F(AudioSendStream, TheCallsTargetReachesTheSendingStreamAsItsShare) {
  call->SignalChannelNetworkState(webrtc::MediaType::kAudio, webrtc::NetworkState::kUp);
  const auto config = TransportWideSendConfig(&transport);
  auto* stream = AddSend(config);
  stream->Start();
  const auto [min_bps, max_bps] = stream->AllocatedRangeForTest();
  ASSERT_GT(min_bps, 0);
  ASSERT_GT(max_bps, 40000);
  auto target = [&](int64_t bps) {
    webrtc::TargetTransferRate rate = RateWithRtt(50000);
    rate.target_rate = webrtc::DataRate::BitsPerSec(bps);
    call->GetTransportControllerSend()->OnTargetTransferRate(rate);
    return stream->FecControllerForTest()->available_bitrate_bps();
  };
  EXPECT_EQ(40000u, target(40000));
  EXPECT_EQ(static_cast<uint32_t>(min_bps), target(min_bps / 2));
  stream->Stop();
  EXPECT_EQ(static_cast<uint32_t>(min_bps), target(30000));
}

// Opus made from its format, as the engine's encoder factory makes it.
class OpusOnlyEncoderFactory final : public webrtc::AudioEncoderFactory {
 public:
  std::vector<webrtc::SupportedAudioCodec> GetSupportedEncoders() override { return {}; }
  std::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override {
    const auto config = webrtc::AudioEncoderOpusConfig::FromFormat(format, 0);
    if (!config) return std::nullopt;
    return webrtc::AudioCodecInfo{config->sample_rate_hz, config->num_channels, config->bitrate_bps};
  }
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(int payload_type, const webrtc::SdpAudioFormat& format,
                                                         std::optional<webrtc::AudioCodecPairId>) override {
    const auto config = webrtc::AudioEncoderOpusConfig::FromFormat(format, payload_type);
    return config ? webrtc::AudioEncoderOpus::Make(*config) : nullptr;
  }
};

// The congestion control's target reaches the Opus encoder of a stream over
// the universal transport: the allocator's share goes to the FEC
// controller, whose codec bitrate the channel gives the encoder, down with
// the target and up again, never above it.
TEST_F(AudioSendStream, TheCallsTargetSetsTheOpusEncodersBitrate) {
  call->SignalChannelNetworkState(webrtc::MediaType::kAudio, webrtc::NetworkState::kUp);
  auto config = TransportWideSendConfig(&transport);
  config.encoder_factory = std::make_shared<OpusOnlyEncoderFactory>();
  config.fec_controller_factory = std::make_shared<webrtc::AudioFecControllerFactory>(true, 0);
  config.max_bitrate_bps = 96000;
  webrtc::AudioSendStream::Config::SendCodecSpec spec(120, webrtc::SdpAudioFormat("OPUS", 16000, 1));
  spec.format.parameters["ptime"] = "20";
  config.send_codec_spec = spec;
  auto* stream = AddSend(config);
  stream->Start();
  auto encoderBps = [&] {
    int bps = -1;
    stream->ChannelProxyForTest()->ApplyToEncoder([&](std::unique_ptr<webrtc::AudioEncoder>* encoder) {
      if (*encoder) bps = (*encoder)->GetTargetBitrate();
    });
    return bps;
  };
  auto target = [&](int64_t bps) {
    webrtc::TargetTransferRate rate = RateWithRtt(50000);
    rate.target_rate = webrtc::DataRate::BitsPerSec(bps);
    call->GetTransportControllerSend()->OnTargetTransferRate(rate);
    EXPECT_EQ(static_cast<int>(stream->FecControllerForTest()->EncoderBitrate()), encoderBps()) << bps;
    return encoderBps();
  };
  const int high = target(90000);
  const int low = target(40000);
  const int again = target(90000);
  EXPECT_GT(high, low);
  EXPECT_LT(low, 40000) << "the packets' overhead comes out of the target";
  EXPECT_GT(low, 16000);
  EXPECT_EQ(high, again);
}

// The allocator's totals as last told.
struct AllocatorTotals final : webrtc::BitrateAllocatorLimitObserver {
  void OnAllocationLimitsChanged(uint32_t, uint32_t, uint32_t total_bps, bool) override { total_max_bps = total_bps; }
  std::atomic<uint32_t> total_max_bps{0};
};

// Holds the allocator's lock on its first update, inside the allocator's
// notification, while `hold` runs.
struct LockHoldingObserver final : webrtc::BitrateAllocatorObserver {
  uint32_t OnBitrateUpdated(const webrtc::BitrateAllocationUpdate&) override {
    if (hold && !held) {
      held = true;
      hold();
    }
    return 0;
  }
  std::function<void()> hold;
  bool held = false;
};

// A range the media queue computed is handed to the allocator outside the
// stream's lock; if another thread registers a newer range in between, the
// older one, arriving last, must not stay in force. The media queue's FEC
// change takes its range and then waits for the allocator, held by a
// network-thread update inside which a second FEC change registers its own.
TEST_F(AudioSendStream, ARangeRegisteredLateGivesWayToTheNewestOne) {
  AllocatorTotals totals;
  webrtc::BitrateAllocator allocator(&totals, nullptr);
  auto controller = call_rig::MakeTransportController();
  auto config = call_rig::SendConfig(kLocalSsrc, &transport);
  config.min_bitrate_bps = 16000;
  config.max_bitrate_bps = 64000;
  config.track_id = 1;
  // The transport's controller counts the stream in the allocator's totals.
  config.fec_controller_factory = std::make_shared<webrtc::AudioFecControllerFactory>(true, 0);
  auto stream = std::make_unique<webrtc::internal::AudioSendStream>(config, audio_state, controller.get(), &allocator,
                                                                     nullptr, nullptr, std::nullopt, nullptr);
  stream->Start();
  stream->SetRsFecStrategy(true, 0);
  // The two levels give two ranges.
  stream->SetRsFecLevel(3, 1);
  const int first_max = stream->AllocatedRangeForTest().second;
  stream->SetRsFecLevel(4, 1);
  const int second_max = stream->AllocatedRangeForTest().second;
  ASSERT_NE(first_max, second_max);
  ASSERT_EQ(static_cast<uint32_t>(second_max), totals.total_max_bps.load());

  LockHoldingObserver holder;
  webrtc::MediaStreamAllocationConfig held;
  held.min_bitrate_bps = 10000;
  held.max_bitrate_bps = 20000;
  held.track_id = 0;  // told before the stream
  held.counts_in_limits = false;  // the totals stay the stream's
  allocator.AddObserver(&holder, false, held);
  std::thread media;
  bool newest_registered = false;
  holder.hold = [&] {
    const uint64_t queued = stream->RegistrationQueueForTest().first;
    media = std::thread([&] { stream->SetRsFecLevel(3, 1); });
    // Until the media queue has taken its range; it then waits for the lock.
    for (int spins = 0; spins < 50000000; ++spins) {
      const auto [generation, pending] = stream->RegistrationQueueForTest();
      if (generation > queued && !pending) {
        newest_registered = true;
        break;
      }
      std::this_thread::yield();
    }
    stream->SetRsFecLevel(4, 1);
  };
  webrtc::TargetTransferRate rate;
  rate.target_rate = webrtc::DataRate::BitsPerSec(100000);
  allocator.OnNetworkChanged(rate);
  media.join();
  ASSERT_TRUE(newest_registered);
  // The stream's newest range is the one in force.
  EXPECT_EQ(second_max, stream->AllocatedRangeForTest().second);
  EXPECT_EQ(static_cast<uint32_t>(second_max), totals.total_max_bps.load());
  stream->Stop();
  allocator.RemoveObserver(&holder);
}

TEST_F(AudioSendStream, StatsBeforeAnyReportCarryTheCodecAndInputLevels) {
  auto* stream = AddSend(call_rig::SendConfig(kLocalSsrc, &transport));
  const webrtc::AudioSendStream::Stats stats = stream->GetStats();
  EXPECT_EQ(kLocalSsrc, stats.local_ssrc);
  EXPECT_EQ(-1, stats.packets_lost);
  EXPECT_EQ(-1, stats.rtt_ms);
  EXPECT_EQ(7, stats.audio_level);
  EXPECT_EQ(2.5, stats.total_input_duration);
  EXPECT_EQ(20, stats.packet_duration_ms);
}

// ======================================================= AudioReceiveStream

using AudioReceiveStream = CallFixture;

TEST_F(AudioReceiveStream, DecodersAreReinstalledOnlyWhenTheMapChanges) {
  auto config = call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport);
  config.decoder_map = {{0, webrtc::SdpAudioFormat("PCMU", 8000, 1)}, {8, webrtc::SdpAudioFormat("PCMA", 8000, 1)}};
  auto* stream = AddReceive(config);
  EXPECT_EQ(1, stream->DecoderInstallsForTest());
  stream->Reconfigure(config);
  EXPECT_EQ(1, stream->DecoderInstallsForTest());
  // The same formats on swapped payload types.
  config.decoder_map = {{0, webrtc::SdpAudioFormat("PCMA", 8000, 1)}, {8, webrtc::SdpAudioFormat("PCMU", 8000, 1)}};
  stream->Reconfigure(config);
  EXPECT_EQ(2, stream->DecoderInstallsForTest());
  // Payload types RTP cannot carry are left out, not installed.
  config.decoder_map.insert_or_assign(200, webrtc::SdpAudioFormat("L16", 16000, 1));
  config.decoder_map.insert_or_assign(-1, webrtc::SdpAudioFormat("L16", 16000, 1));
  stream->Reconfigure(config);
  EXPECT_EQ(3, stream->DecoderInstallsForTest());
  EXPECT_EQ(2u, log.Count("ignoring decoder for payload type"));
}

TEST_F(AudioReceiveStream, NackHistoryInPacketsOfTwentyMs) {
  auto config = call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport);
  config.rtp.nack.rtp_history_ms = 60;
  auto* stream = AddReceive(config);
  EXPECT_EQ(std::make_pair(true, 3), stream->LastNackForTest());
  config.rtp.nack.rtp_history_ms = 0;
  stream->Reconfigure(config);
  EXPECT_EQ(std::make_pair(false, 0), stream->LastNackForTest());
}

TEST(AudioReceiveStreamJitter, MillisecondsNeedAtLeastOneKilohertz) {
  EXPECT_FALSE(webrtc::internal::JitterMsForRate(800, 800).has_value());
  EXPECT_FALSE(webrtc::internal::JitterMsForRate(800, 0).has_value());
  EXPECT_EQ(100, webrtc::internal::JitterMsForRate(800, 8000));
  EXPECT_EQ(50, webrtc::internal::JitterMsForRate(800, 16000));
}

TEST_F(AudioReceiveStream, LastStatsStartAsDefaultsAndCountRequests) {
  auto* stream = AddReceive(call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport));
  const webrtc::AudioReceiveStream::Stats first = stream->GetLastStats();
  EXPECT_EQ(0u, first.remote_ssrc);
  EXPECT_EQ(-1, first.jitter_ms);
  EXPECT_EQ(-1, first.audio_level);
  EXPECT_FALSE(first.codec_payload_type.has_value());
  EXPECT_TRUE(first.codec_name.empty());

  call->RequestReceiveStreamAction(kRemoteSsrc);
  call->RequestReceiveStreamAction(kRemoteSsrc);
  call->RequestReceiveStreamAction(kRemoteSsrc + 1);
  const webrtc::AudioReceiveStream::Stats stats = stream->GetStats();
  EXPECT_EQ(kRemoteSsrc, stats.remote_ssrc);
  EXPECT_EQ(2, stats.request_count);
  EXPECT_EQ(kRemoteSsrc, stream->GetLastStats().remote_ssrc);
  // No codec decoded yet: the codec fields keep their defaults.
  EXPECT_FALSE(stats.codec_payload_type.has_value());
  EXPECT_EQ(-1, stats.jitter_ms);
}

// The call's switch request reaches the jitter buffer of the named stream
// only: after an outage that stream falls silent and reports no expansion,
// while its twin fed the same packets conceals; packets bring it back.
TEST_F(AudioReceiveStream, SwitchRequestPausesOnlyTheNamedStreamsJitterBuffer) {
  auto* named = AddReceive(call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport));
  auto* twin = AddReceive(call_rig::ReceiveConfig(kRemoteSsrc + 1, kLocalSsrc, &transport));
  named->Start();
  twin->Start();
  uint16_t seq = 1;
  auto pull = [](webrtc::internal::AudioReceiveStream* stream) {
    webrtc::AudioFrame frame;
    return stream->GetAudioFrameWithInfo(16000, &frame);
  };
  auto play = [&](int packets) {
    for (int i = 0; i < packets; ++i, ++seq) {
      ASSERT_EQ(0, Deliver(PlayableRtpBytes(kRemoteSsrc, seq)));
      ASSERT_EQ(0, Deliver(PlayableRtpBytes(kRemoteSsrc + 1, seq)));
      for (int half = 0; half < 2; ++half) {
        xpal_vclock_advance(10);
        pull(named);
        pull(twin);
      }
    }
  };
  play(50);
  (void)named->GetStats();
  (void)twin->GetStats();

  call->RequestReceiveStreamAction(kRemoteSsrc);
  seq += 15;  // what the sender sent meanwhile is lost
  std::vector<int> named_results;
  for (int i = 0; i < 30; ++i) {  // 300 ms without packets
    xpal_vclock_advance(10);
    named_results.push_back(pull(named));
    pull(twin);
  }
  EXPECT_EQ(webrtc::voe::kChannelFrameMuted, named_results.back());
  EXPECT_EQ(0.0f, named->GetStats().expand_rate);
  EXPECT_GT(twin->GetStats().expand_rate, 0.0f);

  play(20);
  EXPECT_EQ(webrtc::voe::kChannelFrameNormal, pull(named));
}

// The end-to-end value: how long before its playout the sender captured
// what plays, by the installed NTP source. The sender here captures on that
// source's time, a packet's first sample 20 ms before the packet arrives,
// so the value is those 20 ms, the buffering and the device's 40 ms;
// without a source or before two sender reports map the stream's
// timestamps it stays unset.
TEST_F(AudioReceiveStream, EndToEndValueIsBufferingPlusDeviceDelayOnTheNtpSource) {
  voice_pair::FakeAudioDevice device;
  device.playout_delay_ms = 40;
  audio_state->device = &device;
  auto* stream = AddReceive(call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport));
  stream->Start();
  webrtc::SimulatedClock source(int64_t{1700000000000} * 1000);
  struct SourceGuard {
    ~SourceGuard() { webrtc::Clock::GetRealTimeClock()->SetNtpSource(nullptr); }
  } guard;
  const int64_t base_ntp_ms = source.CurrentNtpInMilliseconds();
  auto sender_report = [&](uint16_t seq) {
    // Packet `seq` arrives when the source reads base + (seq - 1) x 20 ms.
    const int64_t ntp_ms = base_ntp_ms + (seq - 2) * 20;
    webrtc::rtcp::SenderReport sr;
    sr.SetSenderSsrc(kRemoteSsrc);
    sr.SetNtp((static_cast<uint64_t>(ntp_ms / 1000) << 32) |
              ((static_cast<uint64_t>(ntp_ms % 1000) << 32) / 1000));
    sr.SetRtpTimestamp(seq * 320u);
    const rtc::Buffer built = sr.Build();
    return Deliver(std::vector<uint8_t>(built.data(), built.data() + built.size()));
  };
  auto play = [&](uint16_t from, uint16_t to) {
    for (uint16_t seq = from; seq < to; ++seq) {
      ASSERT_EQ(0, Deliver(PlayableRtpBytes(kRemoteSsrc, seq)));
      for (int half = 0; half < 2; ++half) {
        xpal_vclock_advance(10);
        source.AdvanceTimeMilliseconds(10);
        webrtc::AudioFrame frame;
        stream->GetAudioFrameWithInfo(16000, &frame);
      }
    }
  };
  ASSERT_EQ(0, sender_report(1));
  play(1, 60);
  webrtc::Clock::GetRealTimeClock()->SetNtpSource(&source);
  EXPECT_EQ(0, stream->GetStats().end_to_end_delay_ms);  // one report maps nothing

  ASSERT_EQ(0, sender_report(60));
  play(60, 120);
  const int end_to_end = stream->GetStats().end_to_end_delay_ms;
  EXPECT_GE(end_to_end, 20 + 40);
  EXPECT_LE(end_to_end, 20 + 40 + 200);

  // Without a source the last value stays.
  webrtc::Clock::GetRealTimeClock()->SetNtpSource(nullptr);
  play(120, 130);
  EXPECT_EQ(end_to_end, stream->GetStats().end_to_end_delay_ms);
  RemoveReceive(stream);  // before the device goes
  audio_state->device = nullptr;
}

TEST_F(AudioReceiveStream, StubSyncOperationsAnswerZeroAndPlayoutRegisters) {
  auto* stream = AddReceive(call_rig::ReceiveConfig(kRemoteSsrc, kLocalSsrc, &transport));
  EXPECT_EQ(0, stream->SetMinimumPlayoutDelay(100));
  EXPECT_EQ(0, stream->SetSyncOffset(-40));
  EXPECT_EQ(kRemoteSsrc, stream->Id());
  EXPECT_EQ(kRemoteSsrc, stream->Ssrc());
  EXPECT_FALSE(stream->GetInfo().valid);
  stream->Start();
  EXPECT_EQ(1u, audio_state->receiving.count(stream));
  stream->Stop();
  EXPECT_EQ(0u, audio_state->receiving.count(stream));
}

// ======================================================= StreamConfigRecords

TEST(StreamConfigRecords, DefaultSendConfigText) {
  const webrtc::AudioSendStream::Config config(nullptr, nullptr);
  EXPECT_EQ(
      "{rtp: {ssrc: 0, extensions: [], nack: {rtp_history_ms: 0}, c_name: }, send_transport: null, "
      "encoded_transport: null, min_bitrate_bps: -1, max_bitrate_bps: -1, send_codec_spec: <unset>}",
      config.ToString());
}

TEST(StreamConfigRecords, FilledSendConfigText) {
  call_rig::RecordingTransport transport;
  webrtc::AudioSendStream::Config config(&transport, nullptr);
  config.rtp.ssrc = 4000000000u;
  config.rtp.mid = "never printed";
  config.rtp.extensions.emplace_back("urn:a", 1);
  config.rtp.extensions.emplace_back("urn:b", 14);
  config.rtp.extensions.back().encrypt = true;
  config.rtp.nack.rtp_history_ms = 500;
  config.rtp.c_name = "cn";
  config.min_bitrate_bps = 6000;
  config.max_bitrate_bps = 32000;
  webrtc::AudioSendStream::Config::SendCodecSpec spec(0, webrtc::SdpAudioFormat("PCMU", 8000, 1));
  spec.nack_enabled = true;
  spec.cng_payload_type = 13;
  config.send_codec_spec = spec;
  EXPECT_EQ(
      "{rtp: {ssrc: 4000000000, extensions: [{uri: urn:a, id: 1}, {uri: urn:b, id: 14, encrypt}], nack: "
      "{rtp_history_ms: 500}, c_name: cn}, send_transport: (Transport), encoded_transport: null, min_bitrate_bps: "
      "6000, max_bitrate_bps: 32000, send_codec_spec: {nack_enabled: true, transport_cc_enabled: false, "
      "cng_payload_type: 13, payload_type: 0, format: " +
          spec.format.ToString() + "}}",
      config.ToString());
}

TEST(StreamConfigRecords, ReceiveConfigTextWithAndWithoutSyncGroup) {
  webrtc::AudioReceiveStream::Config config;
  EXPECT_EQ(
      "{rtp: {remote_ssrc: 0, local_ssrc: 0, transport_cc: off, nack: {rtp_history_ms: 0}, extensions: []}, "
      "rtcp_send_transport: null}",
      config.ToString());
  call_rig::RecordingTransport transport;
  config.rtcp_send_transport = &transport;
  config.rtp.remote_ssrc = 5;
  config.rtp.transport_cc = true;
  config.rtp.extensions.emplace_back("urn:x", 2);
  config.sync_group = "zorva_avsync_9";
  EXPECT_EQ(
      "{rtp: {remote_ssrc: 5, local_ssrc: 0, transport_cc: on, nack: {rtp_history_ms: 0}, extensions: [{uri: "
      "urn:x, id: 2}]}, rtcp_send_transport: (Transport), sync_group: zorva_avsync_9}",
      config.ToString());
}

TEST(StreamConfigRecords, CopiesAreDeepAndDefaultsMatchTheTable) {
  webrtc::AudioReceiveStream::Config a;
  a.decoder_map = {{0, webrtc::SdpAudioFormat("PCMU", 8000, 1)}};
  a.decoder_factory = std::make_shared<call_rig::DecoderFactory>();
  webrtc::AudioReceiveStream::Config b = a;
  b.decoder_map.at(0).name = "PCMA";
  EXPECT_EQ("PCMU", a.decoder_map.at(0).name);
  EXPECT_EQ(2, a.decoder_factory.use_count());
  EXPECT_EQ(200u, a.jitter_buffer.max_packets);
  EXPECT_EQ(95, a.jitter_buffer.limit_probability);
  EXPECT_EQ(150, a.jitter_buffer.normal_recv_rate_ratio_threshold);
  const webrtc::NetEq::Config neteq = webrtc::internal::NetEqConfigFor(a);
  EXPECT_EQ(200u, neteq.max_packets_in_buffer);
  EXPECT_FLOAT_EQ(1.5f, neteq.normal_recv_rate_ratio_threshold);
  EXPECT_EQ(500, neteq.max_exceed_time_ms);

  const webrtc::Call::Config call;
  EXPECT_EQ(300000, call.start_bitrate_bps);
  EXPECT_EQ(-1, call.max_bitrate_bps);
  EXPECT_EQ(-1, call.stats_tag);
  EXPECT_TRUE(call.sync_enabled);
  const webrtc::AudioSendStream::Config send(nullptr, nullptr);
  EXPECT_EQ(1000000, send.allocation_cap_bps);
  EXPECT_EQ(-1, send.fec_factor);
}

}  // namespace call_test
