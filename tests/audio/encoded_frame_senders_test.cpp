// Encoded audio from the application: the sender's validation, thinned API
// lines and delivery on the main queue; the network filter's time stamps,
// resets and AAC pacing; the decoder's lookups and PCM delivery; the packet
// nodes' forwarding.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine_codec_factories.h"
#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "audio/nodes/audio_node_base.h"
#include "audio/tracks/audio_encoded_frame_sender_impl.h"
#include "base/xpal_wrappers.h"
#include "fakes/main_queue_blocker.h"
#include "fakes/service_log_capture.h"
#include "fakes/uncounted.h"
#include "service/ref_counted_object.h"
#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/modules/audio_coding/codecs/g711/g711.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_encoded_frame_senders_test {

// Drives encoded audio through the sender, the network filter, the decoder and the packet nodes,
// with small doubles recording what comes out. The sender tests queue frames and then drain the
// virtual clock, because receivers are called from the main queue and not from the send call. The
// filter tests call the filter directly and read the stamps its transport was given, mostly as
// differences between neighbouring packets. Receivers and observers are stack objects registered
// by plain pointer, so each test keeps them alive for as long as a queued frame can reach them.
class VirtualClock : public ::testing::Test {
 protected:
  // The virtual clock is switched on before the main queue is taken, and the destructor undoes the
  // two in reverse order.
  VirtualClock() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~VirtualClock() override {
    // Drained once while the main queue is still held, so that sends left by a test run, and again
    // after the put, so that nothing the put leaves queued is pending when the clock is disabled.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
};

// Keeps its own copy of each payload, since the sender reuses its records, but only the latest
// info and queue. The flag given at construction is the answer to every frame, which is what
// decides the sender's result.
class FrameReceiver : public IEncodedAudioFrameReceiver {
 public:
  explicit FrameReceiver(bool take) : take_(take) {}
  bool onEncodedAudioFrame(const uint8_t* data, size_t size,
                           const rtc::EncodedAudioFrameInfo& info) override {
    payloads.emplace_back(reinterpret_cast<const char*>(data), size);
    last = info;
    on_main = xpal_mpq_this() == xpal_mpq_main();
    return take_;
  }
  std::vector<std::string> payloads;
  rtc::EncodedAudioFrameInfo last;
  bool on_main = false;

 private:
  bool take_;
};

// The counted wrapper supplies the reference count. Its last release does not delete in place but
// queues the deletion on the main queue.
zorva_refptr<AudioEncodedFrameSenderImpl> makeSender() {
  return zorva_refptr<AudioEncodedFrameSenderImpl>(
      new service::RefCountedObject<AudioEncodedFrameSenderImpl>());
}

// A capture time of 0 stands for none given: the network filter then stamps from the clock, while
// a nonzero one is taken as it is.
rtc::EncodedAudioFrameInfo infoOf(int codec, int rate, int samples, int channels,
                                  int64_t capture = 0) {
  rtc::EncodedAudioFrameInfo info;
  info.codec = codec;
  info.sampleRateHz = rate;
  info.samplesPerChannel = samples;
  info.numberOfChannels = channels;
  info.captureTimeMs = capture;
  return info;
}

// ---- the sender ----

class AudioEncodedFrameSender : public VirtualClock {
 protected:
  // The counter belongs to the class and not to one sender, so without the reset the thinned API
  // lines would depend on the tests that ran before.
  AudioEncodedFrameSender() { AudioEncodedFrameSenderImpl::resetCallLogCounterForTest(); }
  // Sends one frame and returns the delivery's result, 0 or -1. The call itself must return true
  // even when no receiver takes the frame, because that is known only once the queue has run.
  int64_t sendWithResult(AudioEncodedFrameSenderImpl& sender, const std::string& payload) {
    base::XpalAres ares;
    EXPECT_TRUE(sender.sendEncodedAudioFrame(reinterpret_cast<const uint8_t*>(payload.data()),
                                             payload.size(), infoOf(4, 8000, 160, 1), ares.id()));
    xpal_vclock_run_until_idle();
    // -999 is neither expected result, so a send that never signals its handle shows up as a
    // mismatch.
    int64_t out = -999;
    xpal_ares_wait(ares.id(), 0, &out);
    return out;
  }
};

TEST_F(AudioEncodedFrameSender, EmptyPayloadsAreRefusedWithTheErrorLine) {
  zorva::testing::ServiceLogCapture log;
  auto sender = makeSender();
  FrameReceiver r(true);
  sender->addReceiver(&r);
  const uint8_t byte = 7;
  // Either half alone makes the payload empty: a null pointer with length 10, then a valid pointer
  // with length 0. Each writes one error line, hence the count of 2.
  EXPECT_FALSE(sender->sendEncodedAudioFrame(nullptr, 10, infoOf(4, 8000, 160, 1), 0));
  EXPECT_FALSE(sender->sendEncodedAudioFrame(&byte, 0, infoOf(4, 8000, 160, 1), 0));
  // Draining before the check proves that the refused frames were not queued, rather than merely
  // not delivered yet.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(log.count("[AEFS]: invalid audio encoded frame."), 2);
  EXPECT_TRUE(r.payloads.empty());
  // The receiver is declared after the sender and so is destroyed first; it has to be taken out
  // while it still exists.
  sender->removeReceiver(&r);
}

TEST_F(AudioEncodedFrameSender, DeliversACopyOnTheMainQueueAndCarriesTheInfo) {
  auto sender = makeSender();
  FrameReceiver r(true);
  EXPECT_EQ(sender->addReceiver(&r), 1);
  // The return value is the number of receivers: a duplicate and a null both leave it at 1.
  EXPECT_EQ(sender->addReceiver(&r), 1);
  EXPECT_EQ(sender->addReceiver(nullptr), 1);
  std::string payload = "encoded";
  // Odd values are carried, never read: the receivers decide.
  rtc::EncodedAudioFrameInfo info = infoOf(99, -5, 7, 0, 1234);
  ASSERT_TRUE(sender->sendEncodedAudioFrame(reinterpret_cast<const uint8_t*>(payload.data()),
                                            payload.size(), info, 0));
  // Overwrites the caller's buffer while the send is still queued. Had the sender kept the pointer
  // instead of copying, the receiver would see the X's.
  payload.assign("XXXXXXX");
  // Nothing arrives inside the send call, even though the test itself holds the main queue;
  // delivery waits for the drain.
  EXPECT_TRUE(r.payloads.empty());
  xpal_vclock_run_until_idle();
  ASSERT_EQ(r.payloads.size(), 1u);
  EXPECT_EQ(r.payloads[0], "encoded");
  EXPECT_TRUE(r.on_main);
  EXPECT_EQ(r.last.codec, 99);
  EXPECT_EQ(r.last.sampleRateHz, -5);
  EXPECT_EQ(r.last.numberOfChannels, 0);
  EXPECT_EQ(r.last.captureTimeMs, 1234);
  // Null stands for all receivers here, unlike in addReceiver, where it is ignored: the count
  // falls from 1 to 0.
  EXPECT_EQ(sender->removeReceiver(nullptr), 0);
}

TEST_F(AudioEncodedFrameSender, ResultIsWhetherAnyReceiverTookTheFrame) {
  zorva::testing::ServiceLogCapture log;
  auto sender = makeSender();
  // With no receiver at all the frame counts as not carried, and the failure is logged at
  // delivery.
  EXPECT_EQ(sendWithResult(*sender, "a"), -1);
  EXPECT_EQ(log.count("[AEFS]: fail to send audio encoded frame."), 1);
  // One refusing receiver beside one that takes it: whatever the set's
  // order, the frame was carried.
  FrameReceiver refusing(false), taking(true);
  sender->addReceiver(&refusing);
  sender->addReceiver(&taking);
  EXPECT_EQ(sendWithResult(*sender, "b"), 0);
  // Both receivers saw the frame, so neither a refusal nor an acceptance ends the round early.
  EXPECT_EQ(refusing.payloads.size(), 1u);
  EXPECT_EQ(taking.payloads.size(), 1u);
  sender->removeReceiver(&taking);
  EXPECT_EQ(sendWithResult(*sender, "c"), -1);
  // The total is 2, one line for "a" and one for "c"; the refusal inside "b" wrote none because
  // the other receiver took that frame.
  EXPECT_EQ(log.count("[AEFS]: fail to send audio encoded frame."), 2);
  sender->removeReceiver(nullptr);
}

TEST_F(AudioEncodedFrameSender, OnlyTheFirstThreeCallsWriteAnApiLine) {
  zorva::testing::ServiceLogCapture log;
  auto sender = makeSender();
  const uint8_t byte = 1;
  // Of the six calls, the first two log their payload, the third logs the notice that the rest is
  // left out, and calls four to six write nothing.
  for (int i = 0; i < 6; ++i) sender->sendEncodedAudioFrame(&byte, 1, infoOf(4, 8000, 160, 1), 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(log.count("payload_data:"), 2);
  EXPECT_EQ(log.count("... (ignore to avoid too many logs)"), 1);
}

TEST_F(AudioEncodedFrameSender, ALastReleaseWithQueuedSendsDeletesAfterThem) {
  // The pending count is shared by the whole process, so it is compared with its value at the
  // start and not with 0.
  const size_t before = service::pendingMainQueueDeletionsForTest();
  // Declared outside the block because the queued sends still call the receiver after the last
  // reference to the sender is gone.
  FrameReceiver r(true);
  base::XpalAres ares;
  {
    auto sender = makeSender();
    sender->addReceiver(&r);
    const uint8_t byte = 1;
    ASSERT_TRUE(sender->sendEncodedAudioFrame(&byte, 1, infoOf(4, 8000, 160, 1), ares.id()));
    ASSERT_TRUE(sender->sendEncodedAudioFrame(&byte, 1, infoOf(4, 8000, 160, 1), 0));
  }
  // Deleted on the main queue, behind the sends queued before the release.
  EXPECT_EQ(service::pendingMainQueueDeletionsForTest(), before + 1);
  // Runs the two sends and then the deletion queued behind them. If the deletion came first, the
  // frames would be lost and the handle below would not read 0.
  xpal_vclock_run_until_idle();
  service::waitForMainQueueDeletions();
  EXPECT_EQ(service::pendingMainQueueDeletionsForTest(), before);
  EXPECT_EQ(r.payloads.size(), 2u);
  int64_t out = -999;
  xpal_ares_wait(ares.id(), 0, &out);
  EXPECT_EQ(out, 0);
}

// Frames travel in recycled copies: each reused copy carries its own frame
// and info, and frames still queued when the sender is destroyed are freed
// undelivered (ASan: no leak).
TEST_F(AudioEncodedFrameSender, RecycledCopiesCarryTheirOwnFrameAndQueuedOnesDieWithTheSender) {
  FrameReceiver r(true);
  auto sender = makeSender();
  sender->addReceiver(&r);
  // The lengths 300, 1 and 40 differ widely, so a reused record that kept an earlier length or
  // earlier bytes would not compare equal.
  const std::string frames[] = {std::string(300, 'a'), "b", std::string(40, 'c')};
  // Each round is drained before the next begins, which puts its records back for reuse; three
  // frames are in flight at most.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(sender->sendEncodedAudioFrame(
          reinterpret_cast<const uint8_t*>(frames[i].data()), frames[i].size(),
          infoOf(i + 1, 8000 * (i + 1), 160, 1), 0));
    }
    xpal_vclock_run_until_idle();
  }
  ASSERT_EQ(r.payloads.size(), 9u);
  // Payload k must equal frame k % 3, which checks the order of delivery as well as the content:
  // payload 7, for instance, is the "b" of the third round.
  for (size_t k = 0; k < r.payloads.size(); ++k) EXPECT_EQ(r.payloads[k], frames[k % 3]) << k;
  EXPECT_EQ(r.last.codec, 3);
  // The last frame has i = 2, so its codec is 2 + 1 = 3 and its rate 8000 * 3 = 24000.
  EXPECT_EQ(r.last.sampleRateHz, 24000);
  // As many records as were in flight at once, three at most.
  EXPECT_LE(sender->spareSendRecordsForTest(), 3u);
  // At least one record must be left over, which shows that they are kept after delivery instead
  // of being freed.
  EXPECT_GE(sender->spareSendRecordsForTest(), 1u);

  FrameReceiver late(true);
  // Owned by a unique_ptr so that reset() destroys the sender on the spot. A counted sender would
  // have its deletion queued behind the sends, and they would all be delivered.
  auto gone = std::make_unique<UncountedForTest<AudioEncodedFrameSenderImpl>>();
  gone->addReceiver(&late);
  // Holds the main queue so that the three frames are certain to be still waiting when the sender
  // goes.
  fakes::MainQueueBlocker blocker;
  ASSERT_TRUE(blocker.block());
  for (const std::string& f : frames) {
    ASSERT_TRUE(gone->sendEncodedAudioFrame(reinterpret_cast<const uint8_t*>(f.data()), f.size(),
                                            infoOf(4, 8000, 160, 1), 0));
  }
  // Must come before the blocker's release; the other way round the sends could run first and
  // reach the receiver.
  gone.reset();
  blocker.release();
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(late.payloads.empty());
  sender->removeReceiver(nullptr);
}

// ---- the nodes ----

class TransportRecorder : public IEncodedFrameTransport {
 public:
  // Holds sendEncodedData's arguments in the order it takes them, apart from the unnamed flag,
  // which is not recorded.
  struct Sent {
    std::string data;
    int pt;
    int64_t capture;
    uint32_t rtp;
    size_t rate;
    size_t channels;
  };
  int sendEncodedData(const uint8_t* data, size_t length, int payload_type, bool,
                      int64_t capture_time_ms, uint32_t rtp_timestamp, size_t rate,
                      size_t channels) override {
    sent.push_back({std::string(reinterpret_cast<const char*>(data), length), payload_type,
                    capture_time_ms, rtp_timestamp, rate, channels});
    return result;
  }
  std::vector<Sent> sent;
  // A test sets this to -1 to play a refusing transport. The packet is recorded either way.
  int result = 0;
};

class EncodedFrameNodes : public VirtualClock {
 protected:
  // Goes straight to the filter, past the sender and the main queue, so the transport has the
  // packet by the time this returns.
  bool send(AudioNetworkFilter& filter, const rtc::EncodedAudioFrameInfo& info,
            const std::string& payload = "frame") {
    return filter.onEncodedFrame(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                 info);
  }
};

TEST_F(EncodedFrameNodes, ContinuingFramesAdvanceByTheirLengthOrTheCodecFrame) {
  struct Case {
    const char* what;
    rtc::EncodedAudioFrameInfo info;
    uint32_t rtp_step;
    int64_t capture_step;
  };
  // Asked of the codec table rather than written out. At 8 kHz, 10 ms is 80 samples, so a frame of
  // 160 samples would last 160 * 10 / 80 = 20 ms.
  const int pcmu_frame = static_cast<int>(webrtc::samplesPerFrameForPayloadType(0));
  const Case cases[] = {
      {"48 kHz Opus, 960 samples", infoOf(webrtc::kAudioCodecOpus, 48000, 960, 2), 960, 20},
      {"8 kHz PCMU, 160 samples", infoOf(webrtc::kAudioCodecPcmu, 8000, 160, 1), 160, 20},
      {"odd length: the codec frame", infoOf(webrtc::kAudioCodecPcmu, 8000, 123, 1),
       static_cast<uint32_t>(pcmu_frame), pcmu_frame * 10 / 80},
      {"no length: the codec frame", infoOf(webrtc::kAudioCodecPcmu, 8000, 0, 1),
       static_cast<uint32_t>(pcmu_frame), pcmu_frame * 10 / 80},
  };
  for (const Case& c : cases) {
    // Each case gets a filter of its own, so its first packet starts a stream and its second
    // continues it.
    auto sender = makeSender();
    AudioNetworkFilter filter(sender);
    auto transport = std::make_shared<TransportRecorder>();
    filter.setTransport(transport);
    ASSERT_TRUE(send(filter, c.info)) << c.what;
    ASSERT_TRUE(send(filter, c.info)) << c.what;
    ASSERT_EQ(transport->sent.size(), 2u);
    // Only the difference is fixed, because the first RTP time is random. The subtraction is
    // unsigned and stays right if the second stamp wraps past 32 bits.
    EXPECT_EQ(transport->sent[1].rtp - transport->sent[0].rtp, c.rtp_step) << c.what;
    // The virtual clock does not move between the two sends, so the 20 ms of 960 samples at 48 kHz
    // come from the frame length and not from time passing.
    EXPECT_EQ(transport->sent[1].capture - transport->sent[0].capture, c.capture_step) << c.what;
    EXPECT_EQ(transport->sent[0].capture, static_cast<int64_t>(xpal_tick_now())) << c.what;
    EXPECT_EQ(transport->sent[0].pt, webrtc::payloadTypeForCodecType(
                                         c.info.codec, c.info.sampleRateHz,
                                         static_cast<size_t>(c.info.numberOfChannels)));
    EXPECT_EQ(transport->sent[0].data, "frame");
  }
}

TEST_F(EncodedFrameNodes, ChangesResetWithTheirLineAndARoundRandomBase) {
  zorva::testing::ServiceLogCapture log;
  auto sender = makeSender();
  AudioNetworkFilter filter(sender);
  EXPECT_TRUE(filter.registeredForTest());
  auto transport = std::make_shared<TransportRecorder>();
  filter.setTransport(transport);
  rtc::EncodedAudioFrameInfo pcmu = infoOf(webrtc::kAudioCodecPcmu, 8000, 160, 1);
  // The first frame starts a stream and also sets the time stamp mode, so both flags read 1.
  ASSERT_TRUE(send(filter, pcmu));
  EXPECT_EQ(log.count("new stream ? 1, stream changed ? 0, mode changed ? 1, capture timestamp "
                      "type 0"),
            1);
  // Given capture times switch the mode: a reset, the given time taken.
  pcmu.captureTimeMs = 5000;
  ASSERT_TRUE(send(filter, pcmu));
  EXPECT_EQ(log.count("new stream ? 0, stream changed ? 0, mode changed ? 1, capture timestamp "
                      "type 1"),
            1);
  // The given time replaces the clock's. The packets sent so far are number 0 in clock mode and
  // number 1 as the base of the new mode.
  EXPECT_EQ(transport->sent.back().capture, 5000);
  pcmu.captureTimeMs = 5020;
  ASSERT_TRUE(send(filter, pcmu));
  EXPECT_EQ(transport->sent.back().capture, 5020);
  // Packet 2 follows on from packet 1, so its RTP time still advances by the 160 samples of the
  // frame although the capture time is the caller's.
  EXPECT_EQ(transport->sent[2].rtp - transport->sent[1].rtp, 160u);
  // A new frame length is a new stream.
  pcmu.samplesPerChannel = 320;
  ASSERT_TRUE(send(filter, pcmu));
  // The two earlier reset lines both read "stream changed ? 0", so this count can only come from
  // the change from 160 to 320 samples.
  EXPECT_EQ(log.count("stream changed ? 1"), 1);
  for (const auto& sent : transport->sent) {
    if (&sent == &transport->sent[2]) continue;  // a continuation, not a base
    // A base is a multiple of ten and never 0; packets 0, 1 and 3 are bases here.
    EXPECT_EQ(sent.rtp % 10, 0u);
    EXPECT_NE(sent.rtp, 0u);
  }
}

TEST_F(EncodedFrameNodes, BadFramesAreRefusedWithoutReadingThem) {
  zorva::testing::ServiceLogCapture log;
  auto sender = makeSender();
  AudioNetworkFilter filter(sender);
  auto transport = std::make_shared<TransportRecorder>();
  // No transport yet: stamped, not sent.
  EXPECT_FALSE(send(filter, infoOf(webrtc::kAudioCodecPcmu, 8000, 160, 1)));
  filter.setTransport(transport);
  // Rates without a 10 ms step (0, negative, below 100 Hz) are invalid.
  for (int rate : {0, -8000, 50}) {
    EXPECT_FALSE(send(filter, infoOf(webrtc::kAudioCodecPcmu, rate, 160, 1))) << rate;
  }
  // Exactly three, one for each rate: the earlier frame, refused for want of a transport, did not
  // count as invalid.
  EXPECT_EQ(log.count("[ANF]: invalid "), 3);
  // An AAC format the table does not know.
  EXPECT_FALSE(send(filter, infoOf(webrtc::kAudioCodecAacLc, 22050, 1024, 1)));
  // Huge lengths and negative channels are only counted with.
  rtc::EncodedAudioFrameInfo odd = infoOf(webrtc::kAudioCodecPcmu, 8000, INT32_MAX, -2);
  // INT32_MAX leaves 47 when divided by the 80 samples of 10 ms. It goes in twice because only the
  // second frame has to advance from the first.
  EXPECT_TRUE(send(filter, odd));
  EXPECT_TRUE(send(filter, odd));
  transport->result = -1;
  EXPECT_FALSE(send(filter, odd));
  // The two accepted frames and the one the transport turned down; the frames with bad formats
  // never got that far.
  EXPECT_EQ(transport->sent.size(), 3u);
}

TEST_F(EncodedFrameNodes, AacPacingSendsTheOneByteExtraPacket) {
  auto sender = makeSender();
  AudioNetworkFilter filter(sender);
  auto transport = std::make_shared<TransportRecorder>();
  filter.setTransport(transport);
  const rtc::EncodedAudioFrameInfo aac = infoOf(webrtc::kAudioCodecAacLc, 48000, 1024, 1);
  // Payloads of 200 bytes make the one-byte extras easy to tell apart. The results are not looked
  // at here, as the total below would show a lost frame.
  for (int i = 0; i < 40; ++i) send(filter, aac, std::string(200, 'a'));
  size_t extra = 0;
  // Starts at 1 because every extra packet is compared with the one before it.
  for (size_t i = 1; i < transport->sent.size(); ++i) {
    const auto& s = transport->sent[i];
    if (s.data.size() != 1) continue;
    ++extra;
    EXPECT_EQ(s.data[0], '\0');
    EXPECT_EQ(s.pt, 75);
    // Stamped one codec frame after the packet it follows (1024 samples is
    // no multiple of 10 ms: the codec's frame length counts).
    EXPECT_EQ(s.rtp - transport->sent[i - 1].rtp, webrtc::samplesPerFrameForPayloadType(75));
  }
  // How many extras the pacing inserts is left open; there must be some, and apart from them just
  // the 40 frames.
  EXPECT_GT(extra, 0u);
  EXPECT_EQ(transport->sent.size(), 40u + extra);
}

class PcmObserver : public rtc::IAudioPcmFrameReceiver {
 public:
  // Copies the samples out during the call, interleaved over all channels, so the tests never go
  // back to a frame's buffer.
  int onPcmFrame(const rtc::AudioFrame& f) override {
    frames.push_back(f);
    const auto* s = static_cast<const int16_t*>(f.buffer);
    samples.insert(samples.end(), s, s + f.samplesPerChannel * f.channels);
    return 0;
  }
  std::vector<rtc::AudioFrame> frames;
  std::vector<int16_t> samples;
};

// The returned function holds the factory, so it lives as long as the decoder's source does, and
// each call hands out the same one.
DecoderFactorySource engineDecoders() {
  auto factory = std::make_shared<EngineAudioDecoderFactory>();
  return [factory] { return factory; };
}

TEST_F(EncodedFrameNodes, DecoderDeliversDecodedPcmToItsObservers) {
  auto sender = makeSender();
  AudioEncodedFrameDecoder decoder(sender, engineDecoders());
  PcmObserver a, b;
  EXPECT_EQ(decoder.addObserver(&a), 1);
  // The number of observers comes back: 1, then 2.
  EXPECT_EQ(decoder.addObserver(&b), 2);
  std::vector<int16_t> pcm(160);
  // A ramp from -8000 at i = 0 through 0 at i = 80 to 7900 at i = 159. The subtraction is unsigned
  // and wraps for small i; the cast to 16 bits brings the negative value back.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 100 - 8000);
  std::vector<uint8_t> encoded(pcm.size());
  // G.711 makes one byte of each sample, which is why the output has the size of the input.
  webrtc::WebRtcG711_EncodeU(pcm.data(), pcm.size(), encoded.data());
  // Through the sender, as a frame track receives them.
  ASSERT_TRUE(sender->sendEncodedAudioFrame(encoded.data(), encoded.size(),
                                            infoOf(webrtc::kAudioCodecPcmu, 8000, 160, 1), 0));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.frames[0].samplesPerChannel, 160);
  EXPECT_EQ(a.frames[0].samplesPerSec, 8000);
  EXPECT_EQ(a.frames[0].channels, 1);
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Compared with the decoded byte and not with the ramp, because mu-law is lossy.
    EXPECT_EQ(a.samples[i], webrtc::g711UlawToLinear(encoded[i]));
  }
  EXPECT_EQ(b.samples, a.samples);
  EXPECT_EQ(decoder.removeObserver(nullptr), 0);
}

TEST_F(EncodedFrameNodes, DecoderRefusesWhatItCannotDecode) {
  zorva::testing::ServiceLogCapture log;
  auto sender = makeSender();
  const std::vector<uint8_t> payload(160, 0xff);
  PcmObserver observer;
  {
    AudioEncodedFrameDecoder decoder(sender, engineDecoders());
    decoder.addObserver(&observer);
    struct Case {
      rtc::EncodedAudioFrameInfo info;
      const char* line;
    };
    // Each case breaks one thing: an unknown codec, a rate of 0, a negative channel count, and a
    // codec that passes the first lookup and fails the second.
    const Case cases[] = {
        {infoOf(42, 8000, 160, 1), "Unsupported audio profile: encoder type 42"},
        {infoOf(webrtc::kAudioCodecPcmu, 0, 160, 1), "Unsupported audio profile: encoder type 4"},
        {infoOf(webrtc::kAudioCodecPcmu, 8000, 160, -1),
         "Unsupported audio profile: encoder type 4"},
        // Known to the table, not to the engine's decoders.
        {infoOf(webrtc::kAudioCodecG722, 16000, 320, 1), "for encoder type 5"},
    };
    for (const Case& c : cases) {
      // Cleared for each case, as two of them expect the same line.
      log.clear();
      // A refused frame also returns 0, so only the log line and the silent observer tell it from
      // a decoded one.
      EXPECT_EQ(decoder.onEncodedFrame(payload.data(), payload.size(), c.info), 0);
      EXPECT_EQ(log.count(c.line), 1) << c.line;
    }
  }
  // An engine without decoders (the light engine) decodes nothing.
  AudioEncodedFrameDecoder lite(sender, [] { return std::shared_ptr<webrtc::AudioDecoderFactory>(); });
  lite.addObserver(&observer);
  EXPECT_EQ(lite.onEncodedFrame(payload.data(), payload.size(),
                                infoOf(webrtc::kAudioCodecPcmu, 8000, 160, 1)),
            0);
  // Here the source itself is empty, where the decoder above had a source that returned no
  // factory. Both must end quietly.
  AudioEncodedFrameDecoder none(sender, {});
  none.addObserver(&observer);
  EXPECT_EQ(none.onEncodedFrame(payload.data(), payload.size(),
                                infoOf(webrtc::kAudioCodecPcmu, 8000, 160, 1)),
            0);
  EXPECT_TRUE(observer.frames.empty());
}

class PacketSenderDouble : public rtc::IMediaPacketSender {
 public:
  int sendMediaPacket(const uint8_t*, size_t, const rtc::PacketOptions&, xpal_ref_t) override {
    return 0;
  }
  // Remembers the registered node so that a test can hand it packets in the place of the real
  // sender.
  int registerPacketReceiver(rtc::IMediaPacketReceiver* r) override {
    receiver = r;
    return 1;
  }
  int unregisterPacketReceivers() override {
    receiver = nullptr;
    return 0;
  }
  rtc::IMediaPacketReceiver* receiver = nullptr;
};

class MediaDataRecorder : public IMediaDataSink {
 public:
  int sendMediaData(const uint8_t* data, size_t length, const MediaDataInfo& i) override {
    packets.emplace_back(reinterpret_cast<const char*>(data), length);
    info = i;
    return 0;
  }
  std::vector<std::string> packets;
  MediaDataInfo info;
};

class PacketNode : public AudioNodeBase {
 public:
  int HandlePacket(const uint8_t* data, size_t length) override {
    packets.emplace_back(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  std::vector<std::string> packets;
};

TEST_F(EncodedFrameNodes, PacketNodesForwardToTheirTargetsWhileSet) {
  zorva_refptr<PacketSenderDouble> owner(new service::RefCountedObject<PacketSenderDouble>());
  // The second byte is 0x7f, whose low seven bits give the payload type 127 expected below. The
  // space after it ends the hex escape.
  const std::string packet = "\x80\x7f packet";
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  rtc::PacketOptions options;
  options.timestamp = 4321;
  options.audioLevelIndication = 33;
  {
    MediaPacketSenderNode node(owner);
    EXPECT_EQ(owner->receiver, &node);
    EXPECT_NE(node.id(), 0u);
    // Without a target the packet is dropped and the answer is still 0, whereas the source node
    // further down answers -1 when it has no downstream.
    EXPECT_EQ(node.HandlePacket(bytes, packet.size(), options), 0);
    auto sink = std::make_shared<MediaDataRecorder>();
    node.setTarget(sink);
    owner->receiver->onMediaPacket(bytes, packet.size(), options);
    ASSERT_EQ(sink->packets.size(), 1u);
    EXPECT_EQ(sink->packets[0], packet);
    EXPECT_EQ(sink->info.payloadType, 127);
    EXPECT_EQ(sink->info.timestamp, 4321u);
    EXPECT_EQ(sink->info.audioLevelIndication, 33);
    EXPECT_EQ(sink->info.senderId, node.id());
    node.setTarget(nullptr);
    node.HandlePacket(bytes, packet.size(), options);
    // Still one packet: clearing the target stops forwarding at once, though the node stays
    // registered.
    EXPECT_EQ(sink->packets.size(), 1u);
  }
  // The node registers in its constructor and unregisters in its destructor, so the owner is not
  // left with a pointer to a dead node.
  EXPECT_EQ(owner->receiver, nullptr);
  {
    MediaPacketSourceNode node(owner);
    EXPECT_EQ(node.onMediaPacket(bytes, packet.size(), options), -1);
    auto downstream = std::make_shared<PacketNode>();
    node.setDownstream(downstream);
    EXPECT_EQ(owner->receiver->onMediaPacket(bytes, packet.size(), options), 0);
    ASSERT_EQ(downstream->packets.size(), 1u);
    EXPECT_EQ(downstream->packets[0], packet);
  }
  EXPECT_EQ(owner->receiver, nullptr);
}

}  // namespace harness_encoded_frame_senders_test
}  // namespace zorva::audio
