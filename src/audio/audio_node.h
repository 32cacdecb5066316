// The engine adapter's audio nodes: the root every node derives from, the
// base of nodes that pass frames on to sink nodes, and the hook through which
// received packets can be watched.
//
// Linking: a node that feeds a sink (AudioNodeBase::AddAudioSink) records
// itself in the sink's link set, so that the sink, when it stops, can take
// itself out of every node feeding it. The link set is guarded by its own
// read-write lock; stop calls the feeding nodes with that lock held for
// reading, so a node's RemoveAudioSink must not change the sink's link set.
#ifndef ZP_AUDIO_AUDIO_NODE_H
#define ZP_AUDIO_AUDIO_NODE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/safe_observer_set.h"

namespace webrtc {
class AudioFrame;
}  // namespace webrtc

namespace zorva::audio {

class AudioNodeBase;

class AudioNodeRoot {
 public:
  AudioNodeRoot();
  // Clears the link set under its write lock and frees it.
  virtual ~AudioNodeRoot();
  AudioNodeRoot(const AudioNodeRoot&) = delete;
  AudioNodeRoot& operator=(const AudioNodeRoot&) = delete;

  // A frame offered to this node as a sink; -4 for a node that takes none.
  virtual int OnFrame(const webrtc::AudioFrame& frame);

  // Marks the node stopped and takes it out of every node feeding it, in
  // ascending address order. Always 0.
  int stop();

  bool stopped() const { return stopped_; }
  // Nodes feeding this one.
  int linkCount() const { return links_->count(); }

 private:
  friend class AudioNodeBase;

  using LinkSet = rtc::SafeObserverSet<AudioNodeBase, true>;
  std::unique_ptr<LinkSet> links_;
  bool stopped_ = false;
  uint32_t value_ = 0;
};

// A node that passes frames on to sink nodes.
class AudioNodeBase : public AudioNodeRoot {
 public:
  AudioNodeBase() = default;
  // Takes itself out of the link sets of the sinks it still feeds.
  ~AudioNodeBase() override;

  // Feeds `sink` (not owned; it stays alive until removed or stopped). Null
  // and a sink already fed change nothing.
  void AddAudioSink(AudioNodeRoot* sink);
  // Stops feeding `sink`; null and an unknown sink change nothing.
  void RemoveAudioSink(AudioNodeRoot* sink);
  size_t sinkCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AudioNodeRoot*> sinks_;  // guarded by mutex_
};

// Watches received audio packets at a hook position of the audio stream
// manager. Called on the thread that delivers downlink packets.
class AudioPacketHook {
 public:
  virtual ~AudioPacketHook() = default;
  virtual void onPacket(const uint8_t* payload, size_t length, uint8_t payload_type,
                        uint16_t sequence_number, uint32_t rtp_timestamp) = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_NODE_H
