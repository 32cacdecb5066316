// LayeredOptionStore: option records kept in numbered layers 0..254, whose
// effective value is the fold of all layers in ascending order (a higher
// layer's set field wins, an unset field lets lower layers show through).
//
// It serves three records: AudioOptions (layer 0 holds the built-in
// defaults), the audio session configuration (no defaults) and a single
// optional int. Every instantiation is compiled once, in
// layered_option_store.cpp.
//
// Threading: every operation takes the store's own mutex; any thread.
#ifndef ZP_AUDIO_OPTIONS_LAYERED_OPTION_STORE_H
#define ZP_AUDIO_OPTIONS_LAYERED_OPTION_STORE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "audio/options/audio_options.h"
#include "commons/audio_session_config.h"

namespace zorva::audio {

// How a store treats its record; specialised for each record below.
//   static void merge(Record& accumulator, const Record& layer);
//   static Record difference(const Record& base, const Record& update);
//   static Record layerZero();
template <typename Record>
struct LayeredRecordOps;

template <>
struct LayeredRecordOps<AudioOptions> {
  static void merge(AudioOptions& accumulator, const AudioOptions& layer) {
    mergeAudioOptions(accumulator, layer);
  }
  static AudioOptions difference(const AudioOptions& base, const AudioOptions& update) {
    return audioOptionsDifference(base, update);
  }
  static AudioOptions layerZero() { return audioOptionsLayerZeroDefaults(); }
};

// The session record: field by field; its difference leaves out the sixth
// flag, which describes the platform rather than a choice.
template <>
struct LayeredRecordOps<commons::AudioSessionConfiguration> {
  static void merge(commons::AudioSessionConfiguration& accumulator,
                    const commons::AudioSessionConfiguration& layer);
  static commons::AudioSessionConfiguration difference(
      const commons::AudioSessionConfiguration& base,
      const commons::AudioSessionConfiguration& update);
  static commons::AudioSessionConfiguration layerZero() { return {}; }
};

// A single optional value (an extra delay, say): a layer's value wins when
// it has one.
template <>
struct LayeredRecordOps<std::optional<int32_t>> {
  static void merge(std::optional<int32_t>& accumulator, const std::optional<int32_t>& layer) {
    if (layer) accumulator = layer;
  }
  static std::optional<int32_t> difference(const std::optional<int32_t>& base,
                                           const std::optional<int32_t>& update) {
    return update && update != base ? update : std::nullopt;
  }
  static std::optional<int32_t> layerZero() { return std::nullopt; }
};

template <typename Record>
class LayeredOptionStore {
 public:
  static constexpr int32_t kMaxLayer = 254;
  // The layer created empty at construction beside layer 0.
  static constexpr int32_t kReservedLayer = 91;

  // Layer 0 holds the record's defaults, layer 91 is empty.
  LayeredOptionStore();
  // Copies take the other's layers and merged records under its lock.
  LayeredOptionStore(const LayeredOptionStore& other);
  LayeredOptionStore& operator=(const LayeredOptionStore& other);

  // Merges `options` into the layer (created empty when absent): its unset
  // fields keep the layer's earlier values, so a layer is never emptied.
  // Then recomputes the merged record. False, changing nothing, for a layer
  // outside 0..254.
  bool setLayer(int32_t layer, const Record& options);
  // A copy of the layer; an absent valid layer is created empty. A layer
  // outside 0..254 reads as an empty record and is not created.
  Record getLayer(int32_t layer);
  // The fold of every layer up to 254, as last recomputed.
  Record merged() const;
  // The fold of the layers up to `limit`, computed now.
  Record fold(int32_t limit) const;
  // The merged record as it was at construction.
  Record previousMerged() const;

  static Record difference(const Record& base, const Record& update) {
    return LayeredRecordOps<Record>::difference(base, update);
  }

 private:
  Record foldLocked(int32_t limit) const;

  mutable std::mutex mu_;
  std::map<int32_t, Record> layers_;  // guarded by mu_
  Record merged_;                     // guarded by mu_
  Record previousMerged_;             // guarded by mu_
};

extern template class LayeredOptionStore<AudioOptions>;
extern template class LayeredOptionStore<commons::AudioSessionConfiguration>;
extern template class LayeredOptionStore<std::optional<int32_t>>;

}  // namespace zorva::audio

#endif  // ZP_AUDIO_OPTIONS_LAYERED_OPTION_STORE_H
