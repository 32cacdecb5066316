/*
 * Takes encoded audio frames from the application, rejects empty ones, and queues a copy of each
 * for the main queue, where it is offered to the registered receivers. The send call returns once
 * the frame is queued; the outcome of the delivery goes to the ares, when one is given. Queued
 * work is posted under the sender's own reference, which ties it to the sender's lifetime. The
 * window for call logging is counted across the whole process.
 */
#include "audio/tracks/audio_encoded_frame_sender_impl.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "tracer/call_log_window.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr int kAefsTraceCategory = 0x80000;
constexpr const char* kAefsSendSignature =
    "virtual bool zorva::rtc::AudioEncodedFrameSenderImpl::sendEncodedAudioFrame(const uint8_t *, "
    "size_t, const zorva::rtc::EncodedAudioFrameInfo &, xpal_ref_t)";

// Shared by every sender: only the process's first calls are logged.
std::atomic<uint32_t> g_aefsCallLogCounter{0};

}  // namespace

AudioEncodedFrameSenderImpl::AudioEncodedFrameSenderImpl()
    : receivers_(std::make_shared<ReceiverSet>()), ref_(new base::XpalRefObject()) {}

AudioEncodedFrameSenderImpl::~AudioEncodedFrameSenderImpl() {
  // The order matters: queued sends capture `this` and are posted under this reference, so it goes
  // before the receivers they would use.
  ref_.reset();
  receivers_.reset();
}

void AudioEncodedFrameSenderImpl::resetCallLogCounterForTest() { g_aefsCallLogCounter.store(0); }

bool AudioEncodedFrameSenderImpl::sendEncodedAudioFrame(const uint8_t* payload_data,
                                                        size_t payload_size,
                                                        const rtc::EncodedAudioFrameInfo& info,
                                                        xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kAefsTraceCategory, kAefsSendSignature);
  std::optional<tracer::ApiLogger> api;
  const uint32_t call = tracer::callInLogWindow(g_aefsCallLogCounter, 3);
  // Values 0 and 1 log the full arguments, 2 logs one closing notice, and anything higher leaves
  // `api` empty.
  if (call < 2) {
    api.emplace(kAefsSendSignature, this,
                "payload_data:%p, payload_size:%zu, audioFrameInfo:(speech:%d, codec:%d, "
                "sampleRateHz:%d, samplesPerChannel:%d, sendEvenIfEmpty:%d, numberOfChannels:%d)",
                static_cast<const void*>(payload_data), payload_size, info.speech ? 1 : 0,
                info.codec, info.sampleRateHz, info.samplesPerChannel, info.sendEvenIfEmpty ? 1 : 0,
                info.numberOfChannels);
  } else if (call == 2) {
    api.emplace(kAefsSendSignature, this, "... (ignore to avoid too many logs)");
  }
  if (payload_data == nullptr || payload_size == 0) {
    base::log(base::kLogError, "[AEFS]: invalid audio encoded frame.");
    return false;
  }
  // An ares of 0 or less is skipped, both here and in the queued body. When scoping fails, nothing
  // is queued.
  if (ares > 0 && xpal_ref_set_scope(ares, ref_->refId()) != 0) return false;
  const int posted = sends_.post(
      xpal_mpq_main(), ref_->refId(), "sendEncodedAudioFrame", payload_data, payload_size, info,
      ares, [this](const QueuedFrame& queued) {
        const bool ok = deliverEncodedAudioFrame(queued.bytes.data(), queued.bytes.size(),
                                                 queued.meta);
        if (queued.ares > 0) xpal_ares_complete(queued.ares, ok ? 0 : -1);
      });
  // True only says that the frame was queued; a delivery that fails later shows up as -1 on the
  // ares.
  return posted >= 0;
}

bool AudioEncodedFrameSenderImpl::deliverEncodedAudioFrame(const uint8_t* data, size_t size,
                                                           const rtc::EncodedAudioFrameInfo& info) {
  // A local handle: a receiver that drops the sender mid-delivery does not
  // take the set away under the loop.
  std::shared_ptr<ReceiverSet> receivers = receivers_;
  bool taken = false;
  if (receivers) {
    receivers->forEach([&](IEncodedAudioFrameReceiver* receiver) {
      // No early exit: when two receivers answer false and true, both have seen the frame and the
      // result is true. With no receiver registered it stays false, which counts as a failed
      // delivery.
      if (receiver->onEncodedAudioFrame(data, size, info)) taken = true;
    });
  }
  if (!taken) base::log(base::kLogError, "[AEFS]: fail to send audio encoded frame.");
  return taken;
}

int AudioEncodedFrameSenderImpl::addReceiver(IEncodedAudioFrameReceiver* receiver) {
  return receivers_->add(receiver);
}

int AudioEncodedFrameSenderImpl::removeReceiver(IEncodedAudioFrameReceiver* receiver) {
  return receivers_->remove(receiver);
}

}  // namespace zorva::audio
