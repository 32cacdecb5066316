// The PCM data sender: format validation in its order, rate rounding, the
// thinned warning, the refusal of unreadable blocks, delivery to receivers
// on the main queue (a copy) and on the caller's thread (no copy), result
// mapping through the asynchronous result, and receivers changing while
// another thread sends.
#include "audio/tracks/audio_pcm_data_sender_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/service_log_capture.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_pcm_data_sender_test {

// Records what it receives; answers `result`.
class PcmRecorder : public rtc::IAudioPcmFrameReceiver {
 public:
  // Copying the record copies its buffer pointer, not the samples. The samples are therefore
  // copied out during the call, since the buffer may be gone once it returns.
  int onPcmFrame(const rtc::AudioFrame& f) override {
    ++calls;
    last = f;
    const auto* s = static_cast<const int16_t*>(f.buffer);
    // The record counts samples per channel, so the block holds that count times the channels: 480
    // stereo samples are 960 values.
    samples.assign(s, s + f.samplesPerChannel * f.channels);
    // Comparing the current queue with the main queue tells a queued delivery from one made on the
    // sending thread.
    on_main = xpal_mpq_this() == xpal_mpq_main();
    return result;
  }
  int calls = 0;
  rtc::AudioFrame last;
  std::vector<int16_t> samples;
  bool on_main = false;
  int result = 0;
};

class AudioPcmDataSender : public ::testing::Test {
 protected:
  // The virtual clock is enabled and the main queue obtained before the sender exists. The fixture
  // holds one reference, given back in the destructor.
  AudioPcmDataSender() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    sender_ = new service::RefCountedObject<AudioPcmDataSenderImpl>();
    sender_->AddRef();
  }
  // Order matters: the last release queues the deletion on the main queue, so the queue is run
  // until idle before it is put back. The second run handles what putting it back leaves behind,
  // and the clock is disabled last.
  ~AudioPcmDataSender() override {
    sender_->Release();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  int send(size_t samples, size_t channels, uint32_t rate, int bytes = 2) {
    // The extra element keeps the vector non-empty, so data() points at a real sample even when
    // samples or channels is 0.
    pcm_.assign(samples * channels + 1, 3);
    return sender_->sendAudioPcmDataDirect(pcm_.data(), 0, 0, samples,
                                           static_cast<rtc::BYTES_PER_SAMPLE>(bytes), channels,
                                           rate);
  }
  // The result an asynchronous send hands to its result handle.
  int64_t asyncResult(const std::vector<int16_t>& pcm, size_t samples, int track = 0) {
    // Two results are involved: the send's return value, expected to be 0 here whatever the
    // receiver answers, and the receiver's mapped answer, which arrives later through this handle.
    base::XpalAres ares;
    EXPECT_EQ(0, sender_->sendAudioPcmDataEx(pcm.data(), 10, 20, samples,
                                             rtc::TWO_BYTES_PER_SAMPLE, 1, 16000, track,
                                             ares.id()));
    // The delivery must have run before the result is read. The -999 start value matches no
    // expected result, so a result that was not written shows up in the caller's comparison.
    xpal_vclock_run_until_idle();
    int64_t out = -999;
    xpal_ares_wait(ares.id(), 0, &out);
    return out;
  }
  AudioPcmDataSenderImpl* sender_ = nullptr;
  std::vector<int16_t> pcm_;
};

TEST_F(AudioPcmDataSender, FormatChecksInOrder) {
  PcmRecorder r;
  sender_->addReceiver(&r);
  struct Case {
    size_t channels;
    int bytes;
    uint32_t rate;
    int want;
    int delivered_rate;
  };
  // Accepted rates come out rounded down to a multiple of 100: 44150 becomes 44100. The upper
  // limit follows the rounded value, so 192099 passes as 192000 while 192100 is refused. At the
  // lower end 8000 passes and 7999 does not. The remaining rows break the channel count or the
  // sample size at a valid rate.
  const Case cases[] = {
      {1, 2, 44150, 0, 44100},          {2, 2, 192099, 0, 192000},
      {1, 2, 8000, 0, 8000},            {1, 2, 7999, -200, 0},
      {1, 2, 192100, -200, 0},          {1, 2, 0, -200, 0},
      {1, 2, UINT32_MAX, -200, 0},      {3, 1, 48000, -200, 0},
      {0, 2, 48000, -200, 0},           {std::numeric_limits<size_t>::max(), 2, 48000, -200, 0},
      {1, 1, 48000, -200, 0},           {2, 4, 48000, -200, 0},
  };
  for (const Case& c : cases) {
    r.calls = 0;
    // Only the buffer size is clamped; the sender still gets the real count. Sizing the buffer
    // from the largest size_t would overflow, and the sender has to refuse such a count without
    // reading.
    const size_t channels = c.channels > 2 ? 1 : c.channels;  // size of the test buffer
    pcm_.assign(100 * (channels == 0 ? 1 : channels), 1);
    const int rc = sender_->sendAudioPcmDataDirect(
        pcm_.data(), 0, 0, 100, static_cast<rtc::BYTES_PER_SAMPLE>(c.bytes), c.channels, c.rate);
    EXPECT_EQ(rc, c.want) << c.channels << " " << c.bytes << " " << c.rate;
    EXPECT_EQ(r.calls, c.want == 0 ? 1 : 0);
    // A refused block leaves the record of an earlier case in r.last, so the rate is compared for
    // accepted blocks only.
    if (c.want == 0) {
      EXPECT_EQ(r.last.samplesPerSec, c.delivered_rate);
    }
  }
}

// The call line is process-wide: the first two calls write it with their
// values, the third writes the "ignore" line, later ones nothing.
TEST_F(AudioPcmDataSender, OnlyTheFirstTwoCallsWriteTheirLineAndTheThirdSaysSo) {
  testing::ServiceLogCapture log;
  // Earlier tests in the same process have already advanced the counter, so without the reset the
  // expected lines would depend on test order.
  AudioPcmDataSenderImpl::resetCallLogCounterForTest();
  // Calls one to five are valid and the refused one below is the sixth. Two lines with values and
  // one "ignore" line are expected from all six, and none that names three channels.
  for (int i = 0; i < 5; ++i) send(160, 1, 16000);
  send(160, 3, 16000);  // a refused call counts too
  xpal_vclock_run_until_idle();
  EXPECT_EQ(2, log.count("samples_per_channel:160, bytes_per_sample:2, number_of_channels:1, sample_rate:16000"));
  EXPECT_EQ(1, log.count("... (ignore to avoid too many logs)"));
  EXPECT_EQ(0, log.count("number_of_channels:3, sample_rate:16000, audio_track_number"));
}

TEST_F(AudioPcmDataSender, WarningNamesTheFirstFailedCheck) {
  testing::ServiceLogCapture log;
  struct Case {
    size_t channels;
    int bytes;
    uint32_t rate;
    const char* line;
  };
  // The first row fails all three checks and must report 1, the second fails sample size and rate
  // and reports 2, and the third fails the rate alone and reports 4. A different order of checks
  // would change the first two numbers.
  const Case cases[] = {{3, 1, 7999, "Unsupported format: 1,"},
                        {1, 1, 7999, "Unsupported format: 2,"},
                        {1, 2, 7999, "Unsupported format: 4,"}};
  for (const Case& c : cases) {
    // Warnings are thinned per sender, so each case needs a new one; on a shared sender the second
    // and third rejections would write nothing.
    AudioPcmDataSenderImpl* fresh = new service::RefCountedObject<AudioPcmDataSenderImpl>();
    fresh->AddRef();
    std::vector<int16_t> pcm(400);
    EXPECT_EQ(-200, fresh->sendAudioPcmDataDirect(pcm.data(), 0, 0, 100,
                                                  static_cast<rtc::BYTES_PER_SAMPLE>(c.bytes),
                                                  c.channels, c.rate));
    EXPECT_EQ(log.count(c.line), 1) << c.line;
    fresh->Release();
  }
}

TEST_F(AudioPcmDataSender, WarningAtTheFirstAndThreeHundredFirstRejection) {
  testing::ServiceLogCapture log;
  // Each pair is a running total of rejections and the warnings expected by then. One warning
  // covers 300 rejections: the first writes, numbers 2 to 300 are silent, 301 writes again, and
  // 601 writes the third.
  const std::pair<int, int> checkpoints[] = {{1, 1}, {300, 1}, {301, 2}, {600, 2}, {601, 3}};
  int sent = 0;
  for (const auto& [rejections, warnings] : checkpoints) {
    // sent carries over between checkpoints, so the loop adds just the missing rejections, for
    // example 299 to get from 1 to 300.
    while (sent < rejections) {
      EXPECT_EQ(-200, send(100, 1, 7999));
      ++sent;
    }
    EXPECT_EQ(log.count("Unsupported format"), warnings) << rejections;
  }
  EXPECT_EQ(sender_->unsupportedFormatCountForTest(), 601);
}

TEST_F(AudioPcmDataSender, UnreadableBlocksAreRefusedAndNothingIsCopied) {
  PcmRecorder r;
  sender_->addReceiver(&r);
  std::vector<int16_t> pcm(960);
  // The asynchronous form reports the refusal in its return value, so a caller learns of it at
  // once and nothing is queued.
  EXPECT_EQ(-200, sender_->sendAudioPcmDataEx(nullptr, 0, 0, 480, rtc::TWO_BYTES_PER_SAMPLE, 1,
                                              48000, 0, 0));
  EXPECT_EQ(-200, sender_->sendAudioPcmDataEx(pcm.data(), 0, 0, 0, rtc::TWO_BYTES_PER_SAMPLE, 1,
                                              48000, 0, 0));
  EXPECT_EQ(-200, sender_->sendAudioPcmDataDirect(nullptr, 0, 0, 480, rtc::TWO_BYTES_PER_SAMPLE,
                                                  2, 48000));
  // A count whose byte size overflows is refused before anything is read.
  EXPECT_EQ(-200, sender_->sendAudioPcmDataEx(pcm.data(), 0, 0,
                                              std::numeric_limits<size_t>::max() / 2,
                                              rtc::TWO_BYTES_PER_SAMPLE, 2, 48000, 0, 0));
  // One more sample than a 32-bit signed count can hold. With a 64-bit size_t its byte size does
  // not overflow, so this is a separate limit from the case above.
  EXPECT_EQ(-200, sender_->sendAudioPcmDataDirect(
                      pcm.data(), 0, 0, static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1,
                      rtc::TWO_BYTES_PER_SAMPLE, 1, 48000));
  // A block queued by mistake would be delivered here, so the queue is run before the calls are
  // counted. All five refusals also count as unsupported formats.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(sender_->unsupportedFormatCountForTest(), 5);
}

TEST_F(AudioPcmDataSender, AsynchronousSendDeliversACopyOnTheMainQueue) {
  PcmRecorder r;
  EXPECT_EQ(1, sender_->addReceiver(&r));
  std::vector<int16_t> pcm(160);
  // A rising ramp makes lost, shifted or reordered samples visible, which a constant block would
  // hide.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 3);
  const std::vector<int16_t> sent = pcm;
  // The main queue is held while the send returns, so the delivery can only
  // be waiting behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  // The task captures the shared future by value but held by reference; held stays valid because
  // the queue is drained before the test ends.
  base::runOnQueue(xpal_mpq_main(), 0, "hold", [released, &held](uint64_t, void*) {
    held = true;
    released.wait();
  });
  while (!held.load()) std::this_thread::yield();
  // The render time is above 2147483647, so it would turn negative if it passed through a signed
  // 32-bit field; the negative presentation time must keep its sign.
  EXPECT_EQ(0, sender_->sendAudioPcmDataEx(pcm.data(), 4000000000u, -5, 160,
                                           rtc::TWO_BYTES_PER_SAMPLE, 1, 16000, 7, 0));
  // The delivery is still waiting, so overwriting the samples now proves that the copy was made
  // before the send returned.
  std::fill(pcm.begin(), pcm.end(), 0);  // the caller's buffer is free again
  EXPECT_EQ(r.calls, 0);
  // The hold must end before the queue is run until idle, because the queue cannot drain while its
  // task waits.
  release.set_value();
  xpal_vclock_run_until_idle();
  ASSERT_EQ(r.calls, 1);
  EXPECT_TRUE(r.on_main);
  EXPECT_EQ(r.samples, sent);
  EXPECT_EQ(r.last.renderTimeMs, 4000000000);
  EXPECT_EQ(r.last.presentationMs, -5);
  EXPECT_EQ(r.last.audioTrackNumber, 7);
  EXPECT_EQ(r.last.bytesPerSample, 2);
  EXPECT_EQ(r.last.type, 0);
  // Only the pointer value is compared; the copy behind it may no longer exist after the delivery.
  EXPECT_NE(r.last.buffer, static_cast<void*>(pcm.data()));
  // The plain send uses track 0.
  EXPECT_EQ(0, sender_->sendAudioPcmData(pcm.data(), 0, 0, 160, rtc::TWO_BYTES_PER_SAMPLE, 1,
                                         16000));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(r.last.audioTrackNumber, 0);
  // The recorder lives on the test's stack, so it is taken off the sender before it goes out of
  // scope.
  sender_->removeReceiver(&r);
}

TEST_F(AudioPcmDataSender, DirectSendDeliversTheCallersSamplesOnItsThread) {
  PcmRecorder r;
  sender_->addReceiver(&r);
  std::vector<int16_t> pcm(960, 5);
  EXPECT_EQ(0, sender_->sendAudioPcmDataDirect(pcm.data(), 1, 2, 480, rtc::TWO_BYTES_PER_SAMPLE,
                                               2, 48000));
  // The queue is not run first: the receiver has already been called when the direct send returns.
  EXPECT_EQ(r.calls, 1);
  EXPECT_FALSE(r.on_main);
  EXPECT_EQ(r.last.buffer, static_cast<void*>(pcm.data()));
  EXPECT_EQ(r.last.audioTrackNumber, 0);
  sender_->removeReceiver(&r);
}

TEST_F(AudioPcmDataSender, ReceiverResults) {
  std::vector<int16_t> pcm(160);
  // No receiver: 0.
  EXPECT_EQ(0, send(160, 1, 16000));
  EXPECT_EQ(0, asyncResult(pcm, 160));
  PcmRecorder r;
  sender_->addReceiver(&r);
  r.result = 1;
  // A receiver's 1 becomes -201, both as the direct return value and through the asynchronous
  // result; 0 and 2 both become 0.
  EXPECT_EQ(-201, send(160, 1, 16000));
  EXPECT_EQ(-201, asyncResult(pcm, 160));
  // Other answers are the receiver's business.
  r.result = 2;
  EXPECT_EQ(0, send(160, 1, 16000));
  EXPECT_EQ(0, asyncResult(pcm, 160));
  sender_->removeReceiver(&r);
}

TEST_F(AudioPcmDataSender, ReceiverSetAddTwiceAndNullRemove) {
  PcmRecorder a, b;
  // Both calls return the number of receivers afterwards. Adding a twice leaves 1, adding null or
  // removing an absent receiver changes nothing, and removing null empties the set, so 2 drops to
  // 0.
  EXPECT_EQ(1, sender_->addReceiver(&a));
  EXPECT_EQ(1, sender_->addReceiver(&a));
  EXPECT_EQ(2, sender_->addReceiver(&b));
  EXPECT_EQ(2, sender_->addReceiver(nullptr));
  EXPECT_EQ(1, sender_->removeReceiver(&a));
  EXPECT_EQ(1, sender_->removeReceiver(&a));
  EXPECT_EQ(2, sender_->addReceiver(&a));
  EXPECT_EQ(0, sender_->removeReceiver(nullptr));
  EXPECT_EQ(0, send(160, 1, 16000));
  // The send after the set was emptied succeeds but reaches neither recorder.
  EXPECT_EQ(a.calls + b.calls, 0);
}

TEST_F(AudioPcmDataSender, SendQueuedBeforeTheLastReleaseIsStillDelivered) {
  PcmRecorder r;
  // The test holds the sole reference it takes on this sender, so the release below is the last
  // one while a block is still queued.
  AudioPcmDataSenderImpl* other = new service::RefCountedObject<AudioPcmDataSenderImpl>();
  other->AddRef();
  other->addReceiver(&r);
  std::vector<int16_t> pcm(160);
  EXPECT_EQ(0, other->sendAudioPcmDataEx(pcm.data(), 0, 0, 160, rtc::TWO_BYTES_PER_SAMPLE, 1,
                                         16000, 0, 0));
  // The deletion is queued behind the send on the main queue.
  other->Release();
  // r must stay alive through this run, since it is still registered when the queued block is
  // delivered.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(r.calls, 1);
}

TEST_F(AudioPcmDataSender, ReceiversChangeWhileAnotherThreadSends) {
  // The recorders' fields are plain values written on the producer thread, so this thread does not
  // read them while the producer runs.
  PcmRecorder a, b;
  std::atomic<bool> stop{false};
  std::atomic<int> sends{0};
  std::thread producer([&] {
    std::vector<int16_t> pcm(320, 1);
    // The cap bounds the work if the producer runs much faster than the loop below.
    while (!stop.load() && sends.load() < 20000) {
      sender_->sendAudioPcmDataDirect(pcm.data(), 0, 0, 160, rtc::TWO_BYTES_PER_SAMPLE, 2, 16000);
      ++sends;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    sender_->addReceiver(&a);
    sender_->addReceiver(&a);
    sender_->addReceiver(&b);
    sender_->removeReceiver(&a);
    // Removing null clears both recorders, so each round starts from an empty set and the count
    // after the join is 0.
    sender_->removeReceiver(nullptr);
  }
  // Set before the join, otherwise the producer would go on to its cap. Joining also keeps a and b
  // alive until the last delivery has returned.
  stop = true;
  producer.join();
  EXPECT_EQ(sender_->removeReceiver(nullptr), 0);
  EXPECT_GT(sends.load(), 0);
}

}  // namespace harness_pcm_data_sender_test
}  // namespace zorva::audio
