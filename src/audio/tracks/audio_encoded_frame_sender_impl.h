// The object through which an application pushes audio it encoded itself.
// Each frame is copied and handed, on the main queue, to every engine node
// registered with the sender as a receiver (the decoder node of a frame
// track, the network filter of an encoded-frame track).
//
// Threading: sends from any thread; deliveries on the main queue, in the
// order the sends were queued, under the receiver set's read lock; the
// receivers register from any thread (write lock).
#ifndef ZP_AUDIO_TRACKS_AUDIO_ENCODED_FRAME_SENDER_IMPL_H
#define ZP_AUDIO_TRACKS_AUDIO_ENCODED_FRAME_SENDER_IMPL_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/safe_observer_set.h"
#include "audio/tracks/queued_send_records.h"
#include "base/xpal_wrappers.h"
#include "zorva/media_node_factory.h"

namespace zorva::audio {

// An engine node that takes encoded frames.
class IEncodedAudioFrameReceiver {
 public:
  virtual ~IEncodedAudioFrameReceiver() = default;
  // True when the frame was taken.
  virtual bool onEncodedAudioFrame(const uint8_t* data, size_t size,
                                   const rtc::EncodedAudioFrameInfo& info) = 0;
};

// The face of a sender the receivers register through.
class IEncodedAudioFrameSource {
 public:
  virtual ~IEncodedAudioFrameSource() = default;
  // The number of receivers afterwards; null only returns the count.
  virtual int addReceiver(IEncodedAudioFrameReceiver* receiver) = 0;
  // The number left; null removes all.
  virtual int removeReceiver(IEncodedAudioFrameReceiver* receiver) = 0;
};

// Counted by the wrapper that creates it (RefCountedObject): the last
// release deletes it on the main queue.
class AudioEncodedFrameSenderImpl : public rtc::IAudioEncodedFrameSender,
                                    public IEncodedAudioFrameSource {
 public:
  using ReceiverSet = rtc::SafeObserverSet<IEncodedAudioFrameReceiver>;

  AudioEncodedFrameSenderImpl();
  // Queued sends then run free-only and deliver nothing.
  ~AudioEncodedFrameSenderImpl() override;

  bool sendEncodedAudioFrame(const uint8_t* payload_data, size_t payload_size,
                             const rtc::EncodedAudioFrameInfo& audioFrameInfo,
                             xpal_ref_t ares) override;
  // The main-queue body of a send: every receiver gets the frame. True when
  // at least one took it, so one refusing receiver does not fail a frame
  // the others carried.
  bool deliverEncodedAudioFrame(const uint8_t* data, size_t size,
                                const rtc::EncodedAudioFrameInfo& info);
  int addReceiver(IEncodedAudioFrameReceiver* receiver) override;
  int removeReceiver(IEncodedAudioFrameReceiver* receiver) override;

  // Lets a test see the process's first call lines again.
  static void resetCallLogCounterForTest();
  // Copies kept for later sends.
  size_t spareSendRecordsForTest() const { return sends_.spareCountForTest(); }

 private:
  using QueuedFrame = QueuedSend<rtc::EncodedAudioFrameInfo>;

  std::shared_ptr<ReceiverSet> receivers_;
  // Copies of queued sends; its own lock. Outlives `ref_`, so no send runs
  // once it is gone.
  QueuedSendRecords<rtc::EncodedAudioFrameInfo> sends_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_AUDIO_ENCODED_FRAME_SENDER_IMPL_H
