#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"

#include <algorithm>

#include "webrtc/rtc_base/checks.h"

namespace webrtc::neteq_shared {

AudioMultiVectorBase::AudioMultiVectorBase(size_t num_channels)
    : num_channels_(std::max<size_t>(num_channels, 1)) {
  for (size_t i = 0; i < num_channels_; ++i) channels_.push_back(std::make_unique<AudioVector>());
}

AudioMultiVectorBase::AudioMultiVectorBase(size_t num_channels, size_t initial_size)
    : num_channels_(std::max<size_t>(num_channels, 1)) {
  for (size_t i = 0; i < num_channels_; ++i) {
    channels_.push_back(std::make_unique<AudioVector>(initial_size));
  }
}

AudioMultiVectorBase::~AudioMultiVectorBase() = default;

void AudioMultiVectorBase::Clear() {
  for (auto& channel : channels_) channel->Clear();
}

void AudioMultiVectorBase::Zeros(size_t length) {
  for (auto& channel : channels_) {
    channel->Clear();
    channel->Extend(length);
  }
}

void AudioMultiVectorBase::CopyTo(AudioMultiVectorBase* copy_to) const {
  if (copy_to == nullptr || copy_to->Channels() < num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->CopyTo(&(*copy_to)[i]);
}

void AudioMultiVectorBase::AppendInterleaved(std::span<const int16_t> samples) {
  const size_t per_channel = samples.size() / num_channels_;
  if (per_channel == 0) return;
  if (num_channels_ == 1) {
    channels_[0]->PushBack(samples.data(), per_channel);
    return;
  }
  // De-interleave through a small stack block, so that no call allocates.
  constexpr size_t kBlock = 256;
  int16_t block[kBlock];
  for (size_t c = 0; c < num_channels_; ++c) {
    for (size_t done = 0; done < per_channel; done += kBlock) {
      const size_t n = std::min(kBlock, per_channel - done);
      const int16_t* in = samples.data() + done * num_channels_ + c;
      for (size_t i = 0; i < n; ++i) block[i] = in[i * num_channels_];
      channels_[c]->PushBack(block, n);
    }
  }
}

void AudioMultiVectorBase::PushBack(const AudioMultiVectorBase& append_this) {
  if (append_this.Channels() != num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(append_this[i]);
}

void AudioMultiVectorBase::PushBackFromIndex(const AudioMultiVectorBase& append_this,
                                             size_t index) {
  if (append_this.Channels() != num_channels_ || append_this.Empty()) return;
  const size_t size = append_this.Size();
  index = std::min(index, size - 1);
  for (size_t i = 0; i < num_channels_; ++i) {
    channels_[i]->PushBack(append_this[i], size - index, index);
  }
}

void AudioMultiVectorBase::PopFront(size_t length) {
  for (auto& channel : channels_) channel->PopFront(length);
}

void AudioMultiVectorBase::PopBack(size_t length) {
  for (auto& channel : channels_) channel->PopBack(length);
}

size_t AudioMultiVectorBase::ReadInterleaved(size_t length, int16_t* destination) const {
  return ReadInterleavedFromIndex(0, length, destination);
}

size_t AudioMultiVectorBase::ReadInterleavedFromIndex(size_t start_index, size_t length,
                                                      int16_t* destination) const {
  const size_t size = Size();
  start_index = std::min(start_index, size);
  length = std::min(length, size - start_index);
  if (length == 0) return 0;
  if (num_channels_ == 1) {
    channels_[0]->CopyTo(length, start_index, destination);
    return length;
  }
  // Each channel's range leaves the ring in flat pieces through a small
  // stack block and is spread from there.
  constexpr size_t kBlock = 256;
  int16_t block[kBlock];
  for (size_t c = 0; c < num_channels_; ++c) {
    for (size_t done = 0; done < length; done += kBlock) {
      const size_t n = std::min(kBlock, length - done);
      channels_[c]->CopyTo(n, start_index + done, block);
      int16_t* out = destination + done * num_channels_ + c;
      for (size_t i = 0; i < n; ++i) out[i * num_channels_] = block[i];
    }
  }
  return length * num_channels_;
}

size_t AudioMultiVectorBase::ReadInterleavedFromEnd(size_t length, int16_t* destination) const {
  length = std::min(length, Size());
  return ReadInterleavedFromIndex(Size() - length, length, destination);
}

void AudioMultiVectorBase::OverwriteAt(const AudioMultiVectorBase& insert_this, size_t length,
                                       size_t position) {
  if (insert_this.Channels() != num_channels_) return;
  length = std::min(length, insert_this.Size());
  for (size_t i = 0; i < num_channels_; ++i) {
    channels_[i]->OverwriteAt(insert_this[i], length, position);
  }
}

void AudioMultiVectorBase::CrossFade(const AudioMultiVectorBase& append_this,
                                     size_t fade_length) {
  if (append_this.Channels() != num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) {
    channels_[i]->CrossFade(append_this[i], fade_length);
  }
}

size_t AudioMultiVectorBase::Size() const { return channels_[0]->Size(); }

void AudioMultiVectorBase::AssertSize(size_t required_size) {
  const size_t size = Size();
  if (size >= required_size) return;
  for (auto& channel : channels_) channel->Extend(required_size - size);
}

bool AudioMultiVectorBase::Empty() const { return channels_[0]->Empty(); }

void AudioMultiVectorBase::CopyChannel(size_t from_channel, size_t to_channel) {
  RTC_CHECK_LT(from_channel, num_channels_);
  RTC_CHECK_LT(to_channel, num_channels_);
  channels_[from_channel]->CopyTo(channels_[to_channel].get());
}

}  // namespace webrtc::neteq_shared
