// The send-side network node: the frames it hands the connection for RTP
// from the voice engine and for application media data, its one sequence
// space, the RTCP it passes on, and what a receiving source makes of its
// frames.
#include "audio/nodes/audio_network_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_network_source.h"
#include "audio/nodes/rtp_packet.h"
#include "base/xpal_wrappers.h"
#include "fakes/fake_audio_connection.h"
#include "fakes/service_log_capture.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "fakes/null_call.h"
#include "webrtc/call/call.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio_test {
namespace {

using zorva::testing::FakeAudioConnection;

// Builds the fixed 12-byte RTP header with its numbers most significant byte first, then the
// payload. 0x80 means version 2 with no padding, extension or contributing sources. A sequence
// number of 900, for example, is 0x0384 and goes out as 03 84. Payload types here are below 128,
// so the marker bit stays clear.
std::vector<uint8_t> rtpBytes(uint8_t payload_type, uint16_t seq, uint32_t ts, uint32_t ssrc,
                              const std::string& payload) {
  std::vector<uint8_t> out = {0x80,
                              payload_type,
                              static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(ts >> 24),
                              static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8),
                              static_cast<uint8_t>(ts),
                              static_cast<uint8_t>(ssrc >> 24),
                              static_cast<uint8_t>(ssrc >> 16),
                              static_cast<uint8_t>(ssrc >> 8),
                              static_cast<uint8_t>(ssrc)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// One RTCP packet of `type` with `words` 32-bit words after its header.
std::string rtcpPacket(uint8_t type, int words, uint8_t fill) {
  // The RTCP length field counts 32-bit words without the header word, so words goes in unchanged:
  // 6 gives 4 + 24 = 28 bytes, the size of a sender report without report blocks. The high length
  // byte is fixed at 0, so words must fit in one byte.
  std::string p = {static_cast<char>(0x80), static_cast<char>(type), 0, static_cast<char>(words)};
  p.append(static_cast<size_t>(words) * 4, static_cast<char>(fill));
  return p;
}

struct ObservedPayload {
  // A copy of the bytes, so that they can be compared long after the packet's buffer is gone.
  std::string bytes;
  uint16_t seq;
};

class RecordingObserver final : public audio::AudioPacketHook {
 public:
  // The vector stays the test's own, while the observer itself is handed to the sink. The vector
  // has to be alive for every packet that the sink still processes.
  explicit RecordingObserver(std::vector<ObservedPayload>* seen) : seen_(seen) {}
  void onPacket(const uint8_t* payload, size_t length, uint8_t, uint16_t seq, uint32_t) override {
    seen_->push_back({std::string(reinterpret_cast<const char*>(payload), length), seq});
  }

 private:
  std::vector<ObservedPayload>* seen_;
};

class AudioNetworkSink : public ::testing::Test {
 protected:
  AudioNetworkSink() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~AudioNetworkSink() override {
    // The sink is destroyed first, while the main queue can still run what it left there. The
    // drain then empties the queue before it is given back.
    sink_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  void sendRaw(const std::vector<uint8_t>& bytes) {
    // Goes through the transport interface. The true says only that the bytes were taken: even a
    // packet that does not parse gets it, and the frame reaches the connection only after
    // settle().
    EXPECT_TRUE(static_cast<webrtc::Transport*>(sink_.get())
                    ->SendRtp(bytes.data(), bytes.size(), webrtc::PacketOptions()));
  }
  void settle() { xpal_vclock_run_until_idle(); }

  // Declared before the sink, which holds a plain pointer to it, so the connection is destroyed
  // after the sink.
  FakeAudioConnection connection_;
  std::unique_ptr<audio::AudioNetworkSink> sink_ = std::make_unique<audio::AudioNetworkSink>(&connection_);
};

TEST_F(AudioNetworkSink, RawRtpGetsTheAudioHeaderAndTheNextSequenceNumber) {
  zorva::testing::ServiceLogCapture log;
  std::vector<ObservedPayload> seen;
  sink_->setPacketObserver(std::make_unique<RecordingObserver>(&seen));
  sendRaw(rtpBytes(0, 900, 0x01020304, 0xABCD1234, "pcm"));
  sendRaw(rtpBytes(0, 901, 0x01020404, 0xABCD1234, ""));  // no payload: does not parse
  sendRaw(rtpBytes(0, 902, 0x01020504, 0xABCD1234, "x"));
  settle();
  const auto frames = connection_.frames();
  ASSERT_EQ(frames.size(), 2u);
  // Before any packet object the header value is 0: 00 27 10.
  EXPECT_EQ(frames[0].payload, std::string("\x00\x27\x10pcm", 6));
  EXPECT_EQ(frames[0].flags, audio::AudioNetworkSink::kFrameFlagNetworkNode);
  EXPECT_EQ(frames[0].sequence, 0) << "the sink's own counter, not the packet's";
  // The packet dropped in between used up no number. The two frames get 0 and 1, whatever 900 and
  // 902 said in the RTP headers.
  EXPECT_EQ(frames[1].sequence, 1);
  // The frame tag is the low 16 bits of the SSRC: 0xABCD1234 leaves 0x1234.
  EXPECT_EQ(frames[0].frameTag, 0x1234);
  EXPECT_EQ(frames[0].codec, 0);
  EXPECT_EQ(frames[0].timestamp, 0x01020304u);
  EXPECT_EQ(frames[0].hasAudio, 1);
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once.
  EXPECT_EQ(frames[1].payload, std::string("\x00\x27\x10x", 4));
  EXPECT_EQ(frames[0].paramByte, 1) << "resend repair starts at 1";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bytes, "pcm") << "the observer sees the RTP payload alone";
  EXPECT_EQ(log.count("local audio stream published for uid 0"), 1) << "once per sink";
}

TEST_F(AudioNetworkSink, PacketObjectsKeepTheirSequenceAndSetTheSinksFields) {
  webrtc::RtpPacketToSend packet;
  packet.SetPayloadType(0);
  packet.SetSequenceNumber(4321);
  packet.SetTimestamp(160);
  packet.SetSsrc(0x00050006);
  // The payload already starts with the three header bytes, here with 0x2A as the header value.
  // The sink must see that and not put a second header in front.
  std::memcpy(packet.AllocatePayload(5), "\x2A\x27\x10xy", 5);
  packet.audio_fec_level_word = 0x0203;
  packet.fec_packet_mark = 9;
  packet.audio_level_dbov = 0x15;
  packet.transformed = 1;
  packet.protection_kind = 2;
  packet.audio_packet_tag = 77;
  for (int k = 0; k < webrtc::AudioFrameHandleInfo::kWordCount; ++k) {
    // Each word gets a different value, so a block that arrives shifted, swapped or cut short
    // cannot pass the comparison.
    packet.frame_handle_info.words[k] = 1000u + static_cast<uint64_t>(k);
  }
  packet.frame_handle_info.last = -3;
  EXPECT_TRUE(static_cast<webrtc::Transport*>(sink_.get())->SendRtp(packet, webrtc::PacketOptions()));
  settle();
  // A raw packet after the packet object, to show which settings stay with the sink and which
  // belonged to that one packet.
  sendRaw(rtpBytes(0, 1, 320, 0x00050006, "z"));
  settle();
  const auto frames = connection_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].sequence, 4321);
  EXPECT_EQ(frames[0].payload, std::string("\x2A\x27\x10xy", 5)) << "header already present";
  EXPECT_EQ(frames[0].flags, audio::AudioNetworkSink::kFrameFlagNetworkNode |
                                 audio::AudioNetworkSink::kFrameFlagRetransmission |
                                 audio::AudioNetworkSink::kFrameFlagExtra);
  EXPECT_EQ(frames[0].paramWord, 0x0203);
  EXPECT_EQ(frames[0].paramByte, 9);
  // The same 0x2A that opens the payload: the type byte follows the header value the packet
  // brought along.
  EXPECT_EQ(frames[0].typeByte, 0x2A);
  EXPECT_EQ(frames[0].extra, 77u);
  // The voice engine's per-frame block goes on whole.
  for (int k = 0; k < webrtc::AudioFrameHandleInfo::kWordCount; ++k) {
    EXPECT_EQ(frames[0].stats.words[k], 1000u + static_cast<uint64_t>(k)) << k;
  }
  EXPECT_EQ(frames[0].statsValue, -3);
  // The raw packet after it uses the header value and fields it left.
  EXPECT_EQ(frames[1].payload, std::string("\x2A\x27\x10z", 4));
  // The retransmission flag was the packet object's own and is gone, while the extra flag stays
  // set for the raw packet that follows.
  EXPECT_EQ(frames[1].flags, audio::AudioNetworkSink::kFrameFlagNetworkNode | audio::AudioNetworkSink::kFrameFlagExtra);
  // The packet object kept its own 4321 and did not move the sink's counter, so the first raw
  // packet still gets 0.
  EXPECT_EQ(frames[1].sequence, 0);
  EXPECT_EQ(frames[1].stats, rtc::AudioStatsBlock()) << "a raw packet has no block";
  EXPECT_EQ(frames[1].statsValue, 0);
}

TEST_F(AudioNetworkSink, MediaDataRunsOnTheCallersThread) {
  // The checks below show where the fields go: 0x11223344 is the timestamp, 127 the codec and 0x99
  // the frame tag. The 0x05 comes out as the first payload byte 0x0A, twice its value.
  const audio::AudioMediaDataInfo info{0x11223344, 0x05, 127, 0x99};
  ASSERT_EQ(sink_->sendMediaData(reinterpret_cast<const uint8_t*>("app"), 3, info), 0);
  // A null pointer with length 0 is accepted and still makes a frame, whose payload is just the
  // three header bytes.
  ASSERT_EQ(sink_->sendMediaData(nullptr, 0, info), 0);
  // Read without settle(): the frames must already be with the connection when sendMediaData
  // returns.
  const auto frames = connection_.frames();
  ASSERT_EQ(frames.size(), 2u) << "no queue hop";
  EXPECT_EQ(frames[1].hasAudio, 0) << "an empty payload carries no audio";
  EXPECT_EQ(frames[1].payload, std::string("\x0A\x27\x10", 3));
  EXPECT_EQ(frames[0].codec, 127);
  // The literal is split because "a" is a hexadecimal digit: written in one piece, it would be
  // read as part of the \x10 escape.
  EXPECT_EQ(frames[0].payload, std::string("\x0A\x27\x10" "app", 6));
  EXPECT_EQ(frames[0].timestamp, 0x11223344u);
  EXPECT_EQ(frames[0].frameTag, 0x99);
}

// The RTP paths run on the main queue and media data on another thread: one
// atomic counter gives every frame its own number.
TEST_F(AudioNetworkSink, ConcurrentPathsNeverShareASequenceNumber) {
  // Two times 400 is far below 65536, so the 16-bit number does not wrap, and a repeated value can
  // only mean that two frames shared one.
  constexpr int kEach = 400;
  const std::vector<uint8_t> raw = rtpBytes(0, 0, 0, 1, "abc");
  std::thread other([&] {
    for (int i = 0; i < kEach; ++i) {
      sink_->sendMediaData(reinterpret_cast<const uint8_t*>("d"), 1, audio::AudioMediaDataInfo{});
    }
  });
  // The direct call skips the main queue, so this loop really runs against the other thread and
  // both draw on the counter at the same time.
  for (int i = 0; i < kEach; ++i) sink_->sendRawRtpNow(raw.data(), raw.size());
  other.join();
  std::set<uint16_t> sequences;
  // The set drops duplicates, so its size equals the number of frames sent only if each had a
  // number of its own.
  for (const auto& f : connection_.frames()) sequences.insert(f.sequence);
  EXPECT_EQ(sequences.size(), 2u * kEach);
}

TEST_F(AudioNetworkSink, DisconnectedAndMissingConnections) {
  zorva::testing::ServiceLogCapture log;
  connection_.setConnected(false);
  sendRaw(rtpBytes(0, 1, 2, 3, "abc"));
  settle();
  EXPECT_TRUE(connection_.frames().empty()) << "RTP is dropped silently";
  EXPECT_EQ(log.count("Connection is not ready to send packet"), 0);
  // Media data tells its caller about the missing connection with -1 and a log line, whereas the
  // RTP above was dropped without either.
  EXPECT_EQ(sink_->sendMediaData(reinterpret_cast<const uint8_t*>("x"), 1, audio::AudioMediaDataInfo{}), -1);
  EXPECT_EQ(log.count("[ANSink]: Connection is not ready to send packet"), 1);

  audio::AudioNetworkSink alone(nullptr);
  audio::classic::RtpPacket parsed;
  const auto bytes = rtpBytes(0, 1, 2, 3, "abc");
  parsed.parse(bytes.data(), bytes.size());
  // Makes sure that the -1 below comes from the missing connection and not from a packet that
  // failed to parse.
  ASSERT_TRUE(parsed.valid());
  EXPECT_EQ(alone.HandlePacket(parsed), -1);
  EXPECT_EQ(alone.sendMediaData(reinterpret_cast<const uint8_t*>("x"), 1, audio::AudioMediaDataInfo{}), -1);
}

TEST_F(AudioNetworkSink, UnparsableRtpIsDropped) {
  sendRaw({0x80, 0x00, 0x01});          // shorter than a header
  sendRaw(rtpBytes(0, 1, 2, 3, "abc"));  // still fine afterwards
  std::vector<uint8_t> wrong_version = rtpBytes(0, 1, 2, 3, "abc");
  // The version sits in the top two bits: 0x40 is version 1, where RTP has 2.
  wrong_version[0] = 0x40;
  sendRaw(wrong_version);
  settle();
  // Only the well-formed packet in the middle arrives, so a bad one neither gets through nor stops
  // those after it.
  EXPECT_EQ(connection_.frames().size(), 1u);
}

TEST_F(AudioNetworkSink, AudioCcCarriesTheConnectionsValue) {
  connection_.setCcType(-3);
  // 13 is the 12-byte header plus one payload byte. The temporary vector lives until the end of
  // the statement, which is enough because this call does its work before it returns.
  sink_->sendRawRtpNow(rtpBytes(0, 1, 2, 3, "a").data(), 13);
  sink_->setAudioCc(true);
  sink_->sendRawRtpNow(rtpBytes(0, 1, 2, 3, "a").data(), 13);
  const auto frames = connection_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bitrateProfile, 0u);
  // The value -3 is 0xFD as a signed byte. Widened with its sign to 16 bits it is 0xFFFD, not
  // 0x00FD, and the upper half of the field stays zero.
  EXPECT_EQ(frames[1].bitrateProfile, 0xFFFDu) << "a signed byte widened to 16 bits";
}

TEST_F(AudioNetworkSink, WorkQueuedAtDestructionIsDropped) {
  // The main queue is held until the sink is gone, so that its work is
  // still queued then.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The lambda holds its own copy of the shared future and blocks the main queue on it, so
  // everything sent below lines up behind this item.
  ASSERT_GE(base::runOnQueue(xpal_mpq_main(), 0, "hold", [released](uint64_t, void*) { released.wait(); }), 0);
  sendRaw(rtpBytes(0, 1, 2, 3, "abc"));
  const std::string sr = rtcpPacket(200, 6, 1);
  static_cast<webrtc::Transport*>(sink_.get())
      ->SendRtcp(reinterpret_cast<const uint8_t*>(sr.data()), sr.size());
  // Destroyed while the RTP and RTCP work is still waiting. When that work runs later, it must
  // notice that the sink is gone and not touch it.
  sink_.reset();
  // Has to come before settle(), because the drain cannot finish while the first item on the queue
  // is still blocked.
  release.set_value();
  settle();
  EXPECT_TRUE(connection_.frames().empty());
  EXPECT_TRUE(connection_.broadcasts().empty());
}

TEST_F(AudioNetworkSink, RtcpPassesSenderReportsAndApplicationPacketsOnly) {
  const std::string rr = rtcpPacket(201, 1, 2);
  const std::string sdes = rtcpPacket(202, 2, 3);
  const std::string sr = rtcpPacket(200, 6, 4);
  const std::string app = rtcpPacket(204, 3, 5);
  std::string truncated_after = sr + rr;
  // The receiver report is 8 bytes long and loses 2. Its length field now points past the end,
  // while the sender report before it stays whole.
  truncated_after.resize(truncated_after.size() - 2);
  struct Case {
    const char* name;
    std::string compound;
    std::vector<std::string> broadcasts;
    int error_lines;
  };
  const Case cases[] = {
      {"RR, SDES, SR: the SR alone", rr + sdes + sr, {sr}, 0},
      {"RR alone: nothing", rr, {}, 0},
      {"SDES alone: nothing", sdes, {}, 0},
      {"SR and APP in one broadcast", sr + sdes + app, {sr + app}, 0},
      {"first header broken: error line", std::string("\x40\xC8\x00\x00", 4), {}, 1},
      {"too short for a header", std::string("\x80\xC8", 2), {}, 1},
      {"length past the end", rtcpPacket(200, 6, 1).substr(0, 10), {}, 1},
      {"later packet broken: what came before, no line", truncated_after, {sr}, 0},
  };
  for (const Case& c : cases) {
    // The log capture, the connection and the sink are new for each case, so no broadcast or error
    // line carries over from the case before.
    zorva::testing::ServiceLogCapture log;
    FakeAudioConnection connection;
    audio::AudioNetworkSink sink(&connection);
    static_cast<webrtc::Transport&>(sink).SendRtcp(
        reinterpret_cast<const uint8_t*>(c.compound.data()), c.compound.size());
    // The queued RTCP has to run before the end of the round, when the sink and then the
    // connection go out of scope.
    settle();
    // The packets that pass are joined in their original order into one broadcast, as with the
    // sender report and the application packet around a dropped SDES.
    EXPECT_EQ(connection.broadcasts(), c.broadcasts) << c.name;
    EXPECT_EQ(log.count("Incoming invalid RTCP packet"), c.error_lines) << c.name;
  }
}

// ---- what a receiving source makes of the sink's frames -------------------

class RecordingReceiverCall final : public zorva::testing::NullCall, public webrtc::PacketReceiver {
 public:
  // The call is its own packet receiver, so whatever a source delivers to the call ends up in
  // DeliverPacket below.
  webrtc::PacketReceiver* Receiver() override { return this; }
  int DeliverPacket(webrtc::MediaType, ::rtc::CopyOnWriteBuffer packet, int64_t,
                    const webrtc::PacketSpecificInfo& info) override {
    // The bytes are copied out of the buffer. The sync group is stored in the same step, so equal
    // indexes in both vectors belong to the same packet.
    packets.emplace_back(packet.data(), packet.data() + packet.size());
    groups.push_back(info.sync_group);
    return 0;
  }
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::string> groups;
};

class AudioNetworkSourceDelivery : public AudioNetworkSink {
 protected:
  AudioNetworkSourceDelivery() {
    // Ties the fake connection straight to a source, so each frame the sink sends is delivered at
    // once with 0xCAFE as the receiver's SSRC. The source already exists here, since members are
    // built before the constructor body runs.
    connection_.setPacketHandler([this](const rtc::audio_packet_t& packet) {
      EXPECT_EQ(source_.deliverPacket(packet, 0xCAFE), 0);
    });
  }
  // Declared before the source because the source's initializer uses it.
  std::shared_ptr<RecordingReceiverCall> call_ = std::make_shared<RecordingReceiverCall>();
  audio::AudioNetworkSource source_{call_};
};

TEST_F(AudioNetworkSourceDelivery, CodedAudioArrivesAsTheRtpTheVoiceEngineSent) {
  sendRaw(rtpBytes(0, 5, 0x00000280, 0x1111, "ulaw"));
  settle();
  ASSERT_EQ(call_->packets.size(), 1u);
  // The receiver's SSRC, the sink's sequence number, the audio header kept.
  EXPECT_EQ(call_->packets[0], rtpBytes(0, 0, 0x00000280, 0xCAFE, std::string("\x00\x27\x10ulaw", 7)));
  EXPECT_EQ(call_->groups[0], "zorva_avsync_7");
}

TEST_F(AudioNetworkSourceDelivery, MediaDataArrivesWithItsHeaderValueAndTimestamp) {
  const audio::AudioMediaDataInfo info{0x0A0B0C0D, 0x21, 127, 0x42};
  ASSERT_EQ(sink_->sendMediaData(reinterpret_cast<const uint8_t*>("meta"), 4, info), 0);
  ASSERT_EQ(call_->packets.size(), 1u);
  // The last seven bytes are the sink's payload as sent: its header, whose first byte 0x42 is
  // twice 0x21, and then "meta". In front of them the source puts the plain value 0x21 and the
  // timestamp 0x0A0B0C0D reversed to 0D 0C 0B 0A, which gives 1 + 4 + 7 = 12 bytes.
  const std::string body("\x21\x0D\x0C\x0B\x0A\x42\x27\x10meta", 12);
  EXPECT_EQ(call_->packets[0], rtpBytes(127, 0, 0x0A0B0C0D, 0xCAFE, body))
      << "header value, the timestamp least significant byte first, then the payload";
}

TEST_F(AudioNetworkSourceDelivery, ATwoBytePayloadNeverReachesTheCall) {
  zorva::testing::ServiceLogCapture log;
  rtc::audio_packet_t packet;
  // Two bytes cannot hold even the three-byte audio header.
  packet.payload = "ab";
  // The result is 0 although the packet is dropped, so a caller cannot tell from it. The log line
  // and the empty packet list are what show the drop.
  EXPECT_EQ(source_.deliverPacket(packet, 1), 0);
  EXPECT_TRUE(call_->packets.empty());
  EXPECT_EQ(log.count("Wrong audio packet format"), 1);
}

}  // namespace
}  // namespace zorva::audio_test
