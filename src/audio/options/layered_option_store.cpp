#include "audio/options/layered_option_store.h"

namespace zorva::audio {

namespace {

constexpr int kSessionRecordUnfollowedFlag = 5;  // the sixth flag

template <typename T, size_t N>
void mergeSessionSlots(std::optional<T> (&acc)[N], const std::optional<T> (&layer)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (layer[i].has_value()) acc[i] = layer[i];
  }
}

template <typename T, size_t N>
void diffSessionSlots(std::optional<T> (&out)[N], const std::optional<T> (&base)[N],
                      const std::optional<T> (&update)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (update[i].has_value() && (!base[i].has_value() || *base[i] != *update[i])) {
      out[i] = update[i];
    }
  }
}

bool isStoreLayer(int32_t layer) { return layer >= 0 && layer <= 254; }

}  // namespace

void LayeredRecordOps<commons::AudioSessionConfiguration>::merge(
    commons::AudioSessionConfiguration& accumulator,
    const commons::AudioSessionConfiguration& layer) {
  mergeSessionSlots(accumulator.flags, layer.flags);
  mergeSessionSlots(accumulator.reals, layer.reals);
  mergeSessionSlots(accumulator.ints, layer.ints);
}

commons::AudioSessionConfiguration LayeredRecordOps<commons::AudioSessionConfiguration>::difference(
    const commons::AudioSessionConfiguration& base,
    const commons::AudioSessionConfiguration& update) {
  commons::AudioSessionConfiguration out;
  diffSessionSlots(out.flags, base.flags, update.flags);
  diffSessionSlots(out.reals, base.reals, update.reals);
  diffSessionSlots(out.ints, base.ints, update.ints);
  out.flags[kSessionRecordUnfollowedFlag].reset();
  return out;
}

template <typename Record>
LayeredOptionStore<Record>::LayeredOptionStore() {
  std::lock_guard<std::mutex> lock(mu_);
  layers_.emplace(0, LayeredRecordOps<Record>::layerZero());
  layers_.emplace(kReservedLayer, Record());
  merged_ = foldLocked(kMaxLayer);
  previousMerged_ = merged_;
}

template <typename Record>
LayeredOptionStore<Record>::LayeredOptionStore(const LayeredOptionStore& other) {
  std::lock_guard<std::mutex> lock(other.mu_);
  layers_ = other.layers_;
  merged_ = other.merged_;
  previousMerged_ = other.previousMerged_;
}

template <typename Record>
LayeredOptionStore<Record>& LayeredOptionStore<Record>::operator=(const LayeredOptionStore& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  // Map assignment reuses this map's nodes, so a snapshot of an unchanged
  // layer set allocates nothing beyond the records' strings.
  layers_ = other.layers_;
  merged_ = other.merged_;
  previousMerged_ = other.previousMerged_;
  return *this;
}

template <typename Record>
bool LayeredOptionStore<Record>::setLayer(int32_t layer, const Record& options) {
  if (!isStoreLayer(layer)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  LayeredRecordOps<Record>::merge(layers_[layer], options);
  merged_ = foldLocked(kMaxLayer);
  return true;
}

template <typename Record>
Record LayeredOptionStore<Record>::getLayer(int32_t layer) {
  if (!isStoreLayer(layer)) return Record();
  std::lock_guard<std::mutex> lock(mu_);
  return layers_[layer];
}

template <typename Record>
Record LayeredOptionStore<Record>::merged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return merged_;
}

template <typename Record>
Record LayeredOptionStore<Record>::fold(int32_t limit) const {
  std::lock_guard<std::mutex> lock(mu_);
  return foldLocked(limit);
}

template <typename Record>
Record LayeredOptionStore<Record>::previousMerged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return previousMerged_;
}

template <typename Record>
Record LayeredOptionStore<Record>::foldLocked(int32_t limit) const {
  Record accumulator;
  for (const auto& [number, layer] : layers_) {
    if (number > limit) break;
    LayeredRecordOps<Record>::merge(accumulator, layer);
  }
  return accumulator;
}

template class LayeredOptionStore<AudioOptions>;
template class LayeredOptionStore<commons::AudioSessionConfiguration>;
template class LayeredOptionStore<std::optional<int32_t>>;

}  // namespace zorva::audio
