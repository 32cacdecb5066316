// Named chains of audio filters. A composite is itself a filter: it runs its
// enabled filters in order, each in the format it prefers, and brings every
// result back to the input's rate. AudioFilterNode runs one filter (usually a
// composite) on every frame that passes it in the node graph.
//
// Lifetime: composites are counted; the last Release deletes the composite on
// the main queue (task "operator()"), at once only when that cannot be
// posted, so that an audio thread never runs the teardown.
//
// A composite is assembled while disabled: once enabled, additions and
// removals are refused until it is disabled again.
#ifndef ZP_AUDIO_NODES_AUDIO_FILTER_COMPOSITE_H
#define ZP_AUDIO_NODES_AUDIO_FILTER_COMPOSITE_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/nodes/audio_node_base.h"
#include "zorva/zorva_audio_filter.h"
#include "zorva/zorva_refptr.h"

namespace webrtc {
class PushResampler;
}  // namespace webrtc

namespace zorva::audio {

using rtc::AudioPcmFrame;
using rtc::IAudioFilter;

class AudioFilterCompositeBase : public IAudioFilter {
 public:
  explicit AudioFilterCompositeBase(std::string name);

  // RefCountInterface
  void AddRef() const override;
  // True while references remain.
  bool Release() const override;
  bool HasOneRef() const override;

  // IAudioFilter
  int getPreferredSampleRate() override { return 0; }
  int getPreferredChannelCount() override { return 0; }
  void setEnabled(bool enable) override;
  // The flag AND hasEnabledFilter.
  bool isEnabled() override;
  int setProperty(const char*, const void*, int) override { return -1; }
  int getProperty(const char*, void*, int) override { return -1; }
  const char* getName() const override { return name_.c_str(); }

  // False (logged) for null, while enabled, or for a name already listed.
  virtual bool addAudioFilter(const zorva_refptr<IAudioFilter>& filter) = 0;
  // Matches by name; false (logged) for null, while enabled, or not found.
  virtual bool removeAudioFilter(const zorva_refptr<IAudioFilter>& filter) = 0;
  // Whatever the enabled flag says.
  virtual void removeAllAudioFilters() = 0;
  virtual int getAudioFilterCount() = 0;
  // A new reference, or null (null or empty names are logged).
  virtual zorva_refptr<IAudioFilter> getAudioFilter(const char* name) = 0;
  virtual zorva_refptr<IAudioFilter> getAudioFilterAt(int index) = 0;
  virtual bool hasEnabledFilter() = 0;

 protected:
  ~AudioFilterCompositeBase() override;

  const std::string name_;
  std::atomic<bool> enabled_{false};

 private:
  mutable std::atomic<int> refs_{0};
};

class AudioFilterComposite : public AudioFilterCompositeBase {
 public:
  explicit AudioFilterComposite(std::string name);

  // Called on the audio thread. False, out untouched, while disabled or for
  // an input of more than 3840 samples; false when a filter fails (out then
  // holds the output of the filters before it).
  bool processFrame(const AudioPcmFrame& in, AudioPcmFrame& out) override;

  bool addAudioFilter(const zorva_refptr<IAudioFilter>& filter) override;
  bool removeAudioFilter(const zorva_refptr<IAudioFilter>& filter) override;
  void removeAllAudioFilters() override;
  int getAudioFilterCount() override;
  zorva_refptr<IAudioFilter> getAudioFilter(const char* name) override;
  zorva_refptr<IAudioFilter> getAudioFilterAt(int index) override;
  bool hasEnabledFilter() override;

 protected:
  ~AudioFilterComposite() override;

 private:
  struct Entry;

  std::mutex mutex_;
  // Guarded by mutex_: the frame work area and the chain.
  std::unique_ptr<AudioPcmFrame> work_out_;        // the current filter's output
  std::unique_ptr<AudioPcmFrame> work_preferred_;  // input in the filter's format
  std::unique_ptr<AudioPcmFrame> work_back_;       // output back at the input rate
  std::vector<std::shared_ptr<Entry>> filters_;
};

// Where createExtensionAudioFilters hands the filters it creates.
class IExtensionFilterSink {
 public:
  virtual ~IExtensionFilterSink() = default;
  virtual bool addExtensionAudioFilter(const zorva_refptr<IAudioFilter>& filter) = 0;
};

// One extension filter registered for an extension type.
struct ExtensionFilterRecord {
  std::string internal_id;
  std::function<zorva_refptr<IAudioFilter>()> factory;  // may be empty
  bool auto_enable = false;
  int order = 0;
};

// Lists the records of one type: those of the default (empty) key, then
// those of `key` when it is non-empty, each internal id once. The service
// layer installs it at start; without one no extension filter is created.
using ExtensionFilterLister =
    std::function<std::vector<ExtensionFilterRecord>(int type, const std::string& key)>;
void setExtensionFilterLister(ExtensionFilterLister lister);

// For each type in ascending order, creates the listed filters by ascending
// order and hands each to `sink`, enabling those marked auto-enable (even
// when the sink refused them). `key` may be null.
void createExtensionAudioFilters(IExtensionFilterSink& sink, const std::set<int>& types,
                                 const char* key);

class AudioFilterCompositeWithExtension : public AudioFilterComposite, public IExtensionFilterSink {
 public:
  // Fills itself with the extension filters of `types` (key may be null).
  AudioFilterCompositeWithExtension(std::string name, std::set<int> types, const char* key);

  bool addExtensionAudioFilter(const zorva_refptr<IAudioFilter>& filter) override;

 protected:
  ~AudioFilterCompositeWithExtension() override;

 private:
  const std::set<int> types_;
};

// Runs its filter, when enabled, on every frame, then forwards the frame
// (processed, or unprocessed when the filter failed).
class AudioFilterNode : public AudioNodeBase {
 public:
  AudioFilterNode(zorva_refptr<IAudioFilter> filter, bool keep_last_frame);
  ~AudioFilterNode() override;

  int ForwardFrame(const webrtc::AudioFrame& frame) override;

 private:
  zorva_refptr<IAudioFilter> filter_;
  // Used on the producer's thread only.
  std::unique_ptr<AudioPcmFrame> in_;
  std::unique_ptr<AudioPcmFrame> out_;
  // The processed frame forwarded in place of the producer's (const) one.
  std::unique_ptr<webrtc::AudioFrame> processed_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_FILTER_COMPOSITE_H
