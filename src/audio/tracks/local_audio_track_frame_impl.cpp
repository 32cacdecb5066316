#include "audio/tracks/local_audio_track_frame_impl.h"

#include <utility>

#include "audio/nodes/audio_pcm_source.h"

namespace zorva::audio {

LocalAudioTrackFrameImpl::LocalAudioTrackFrameImpl(
    zorva_refptr<rtc::IAudioEncodedFrameSender> sender, DecoderFactorySource decoders)
    // A PCM track without a PCM sender: its source is fed by the decoder.
    : LocalAudioTrackPcmImpl(zorva_refptr<rtc::IAudioPcmDataSender>()) {
  if (!decoders) decoders = encodedFrameDecoderFactorySource();
  frame_decoder_ = std::make_unique<AudioEncodedFrameDecoder>(std::move(sender), std::move(decoders));
  if (pcm_source_) frame_decoder_->addObserver(pcm_source_.get());
}

LocalAudioTrackFrameImpl::~LocalAudioTrackFrameImpl() {
  runOnMainSync("~LocalAudioTrackFrameImpl", [this] {
    if (published_) detach(rtc::DetachReason::kTrackDestroyed);
    if (frame_decoder_ && pcm_source_) frame_decoder_->removeObserver(pcm_source_.get());
    frame_decoder_.reset();
  });
}

}  // namespace zorva::audio
