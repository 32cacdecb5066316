/*
 * Runs a remote audio track from attach to teardown and routes its packets either to the voice
 * engine or to the application. attach picks the mode, creates a receive stream where the mode
 * needs one and wires the frame dispatcher and frame processor into it; deliverPacket then follows
 * that mode. Public calls pass a body through postBody or waitBody, and the LLApiInternal methods
 * do the work. The stream pointer is guarded by stream_mutex_, the receiver sets by mode_mutex_,
 * state changes by transition_mutex_ and the reorder buffer by encoded_mutex_. Detaching clears
 * the stream's pointers into the track before the objects behind them go away.
 */
#include "audio/tracks/remote_audio_track_impl.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_filter_composite.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/audio_frame_utils.h"
#include "audio/tracks/track_marshalling.h"
#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/stats/stats_source_registry.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kRatTag = "[RAT]";
constexpr int kRatTraceCategory = 0x80000;
constexpr const char* kSpatialFilterName = "spatial_audio_remote_playback";
constexpr int kRemoteExtensionType = 10002;
// updateSyncPlayoutDelay refuses a target above this while it has no earlier target or smoothed
// delay to build on.
constexpr int kFirstSyncTargetLimitMs = 300;

// Declares two locals with fixed names that last until the end of the enclosing scope, so a scope
// can hold one use of it. It reads `this`, which ties it to member functions.
#define ZP_RAT_API(sig, ...)                                       \
  commons::ScopedTraceEvent traceScope_(kRatTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

// Null counts as empty, so one test covers both kinds of missing argument.
bool emptyText(const char* s) { return s == nullptr || *s == '\0'; }

// Shared by all tracks in the process: the few log lines deliverPacket allows are spent once, not
// once per track.
std::atomic<uint32_t> g_delivery_calls{0};

// Runs `fn` on the main queue and waits; inline on the main queue itself or
// when the queue is gone.
void runOnMainSync(const char* name, const std::function<void()>& fn) {
  const int main = xpal_mpq_main();
  if (main <= 0 || xpal_mpq_this() == main) {
    fn();
    return;
  }
  // The closure borrows `fn`, which works only because this call waits; a posted task could
  // outlive the reference. On a negative result the function runs on the calling thread, so the
  // destructor's teardown is not skipped.
  if (base::callOnQueue(main, 0, name, [&fn](uint64_t, void*) { fn(); }) < 0) fn();
}

// The frame processor is reference-bound: its last owner hands it to the
// main queue, where the voice engine's reads of it are serialised.
std::shared_ptr<SimpleAudioFrameProcessor> makeFrameProcessor() {
  return std::shared_ptr<SimpleAudioFrameProcessor>(
      new SimpleAudioFrameProcessor("remote_user"), [](SimpleAudioFrameProcessor* p) {
        const int rc = base::runOnQueue(xpal_mpq_main(), 0, "operator()",
                                        [p](uint64_t, void*) { p->destroy(true); });
        // When the queue refuses the task, the processor is destroyed on the releasing thread.
        // This deleter holds the last pointer to it, so doing nothing here would leak it.
        if (rc < 0) p->destroy(true);
      });
}

// Only fields marked present are copied. An absent one stays as the default-constructed engine
// struct has it, so a caller can change one parameter without inventing values for the rest.
SpatialAudioParams toEngineParams(const rtc::SpatialAudioParams& in) {
  SpatialAudioParams out;
  if (in.speaker_azimuth.present) out.speaker_azimuth = in.speaker_azimuth.value;
  if (in.speaker_elevation.present) out.speaker_elevation = in.speaker_elevation.value;
  if (in.speaker_distance.present) out.speaker_distance = in.speaker_distance.value;
  if (in.speaker_orientation.present) out.speaker_orientation = in.speaker_orientation.value;
  if (in.enable_blur.present) out.enable_blur = in.enable_blur.value;
  if (in.enable_air_absorb.present) out.enable_air_absorb = in.enable_air_absorb.value;
  if (in.speaker_attenuation.present) out.speaker_attenuation = in.speaker_attenuation.value;
  if (in.enable_doppler.present) out.enable_doppler = in.enable_doppler.value;
  return out;
}

// Hands the extension filters made for a remote user to the track.
class TrackFilterSink : public IExtensionFilterSink {
 public:
  // Borrows the track. attach keeps the sink on its stack, just for the call that creates the
  // extension filters.
  explicit TrackFilterSink(RemoteAudioTrackImpl* track) : track_(track) {}
  bool addExtensionAudioFilter(const zorva_refptr<rtc::IAudioFilter>& filter) override {
    // Calls the internal method directly instead of addAudioFilter, so nothing is posted: the
    // filter has been added, or refused, by the time this returns, and the result says which.
    return track_ != nullptr &&
           track_->addAudioFilterLLApiInternal(filter, RemoteAudioTrackImpl::kRemotePlaybackPosition);
  }

 private:
  RemoteAudioTrackImpl* track_;
};

}  // namespace

// ---- AudioFrameObserverDispatcher -------------------------------------------

void AudioFrameObserverDispatcher::onFrame(const DecodedAudioFrame& frame) {
  // The local copy of the shared pointer keeps the observer set alive for the whole notification,
  // even if the dispatcher lets go of its own reference meanwhile.
  const std::shared_ptr<ObserverSet> set = observers_;
  set->notify([&frame](AudioFrameObserverNode* observer) { observer->onFrame(frame); });
}

// ---- construction and destruction -------------------------------------------

RemoteAudioTrackImpl::RemoteAudioTrackImpl(std::shared_ptr<IRemoteTrackPlayback> processor,
                                           bool reason_flag)
    : life_token_(std::make_shared<int>(0)),
      ref_(new base::XpalRefObject()),
      reason_flag_(reason_flag),
      processor_(std::move(processor)),
      frame_processor_(makeFrameProcessor()),
      dispatcher_(std::make_unique<AudioFrameObserverDispatcher>()),
      ramp_(std::make_unique<PlayoutDelayRamp>(static_cast<PlayoutDelaySink*>(this))),
      reorder_buffer_(std::make_unique<EncodedFrameReorderBuffer>(8, 64)) {
  // A null processor is tolerated here: the object is built, attach later returns false, and
  // detachBody returns -1.
  if (!processor_) base::log(base::kLogWarning, "%s: no audio processor available", kRatTag);
}

// The reference goes first, so work still queued under it is no longer run against a track being
// taken apart. The teardown itself then runs on the main queue, where the ramp's timer lives, and
// the destructor waits for it because the members disappear right after.
RemoteAudioTrackImpl::~RemoteAudioTrackImpl() {
  ref_.reset();
  runOnMainSync("~RemoteAudioTrackImpl", [this] { teardown(); });
}

// Puts the track in the state the destructor creates with its first statement: ref_ is null, so
// onMetadata, for one, returns without queueing anything.
void RemoteAudioTrackImpl::dropReferenceForTest() { ref_.reset(); }

void RemoteAudioTrackImpl::teardown() {
  // Expires the weak pointers held by queued metadata tasks, so a task that still gets its turn
  // returns before it touches the track.
  life_token_.reset();
  detachBody();
  {
    // A delivery already under way on another thread holds its own shared copies of these objects
    // and finishes with them; one that starts later finds no mode and no source and drops the
    // packet.
    std::lock_guard<std::mutex> guard(mode_mutex_);
    media_packet_receivers_.reset();
    meter_.reset();
    encoded_frame_receivers_.reset();
    network_source_.reset();
    pass_through_.store(false, std::memory_order_release);
  }
  if (!processor_) base::log(base::kLogWarning, "%s: no audio processor available", kRatTag);
  processor_.reset();
  // The detach body found no processor to destroy the stream with: at
  // least stop it calling into what goes away below.
  withReceiveStream([](IRemoteReceiveStream& stream) {
    stream.setDecodedFrameSink(nullptr);
    stream.setFrameProcessor(nullptr);
  });
  // The stream was given raw pointers to the dispatcher and the frame processor. Both have been
  // cleared by now, either in detachBody or just above, so these two may be released.
  dispatcher_.reset();
  frame_processor_.reset();
  statistics_helper_ = nullptr;
  statistics_helper_owner_.reset();
  // The ramp calls back into this track as its sink. Destroying it here, on the main queue where
  // its timer ticks, ends those calls before the remaining members go.
  ramp_.reset();
  // Waits for a deliverEncodedFrame in progress, which holds this mutex throughout. A later one
  // sees the null buffer and returns.
  std::lock_guard<std::mutex> guard(encoded_mutex_);
  reorder_buffer_.reset();
}

// ---- attach and detach ------------------------------------------------------

bool RemoteAudioTrackImpl::attach(const AttachInfo& info) {
  tracer::ApiLogger api("bool zorva::rtc::RemoteAudioTrackImpl::attach(const AttachInfo&)", this,
                        "local_ssrc: %u, remote_ssrc: %u, codec: %u", info.local_ssrc,
                        info.remote_ssrc, static_cast<unsigned>(info.codec));
  // The sync delay smoothing starts from nothing on each attach, so the first target is again
  // subject to kFirstSyncTargetLimitMs.
  sync_hold_counter_ = 0;
  last_sync_target_ = 0;
  smoothed_sync_delay_ = 0;
  {
    std::lock_guard<std::mutex> guard(mode_mutex_);
    network_source_ = info.network_source;
    // Media packet mode wins when both flags are set; the encoded frame receivers are then not
    // created.
    if (info.enable_media_packet_receiver) {
      media_packet_receivers_ = std::make_shared<MediaPacketReceivers>();
    } else if (info.enable_encoded_frame_receiver) {
      encoded_frame_receivers_ = std::make_shared<EncodedFrameReceivers>();
    }
    if (info.enable_media_packet_receiver || info.enable_encoded_frame_receiver) {
      meter_ = std::make_shared<PassThroughBitrateMeter>();
    }
    // The statistics calls read this flag to choose their path without taking mode_mutex_. It is
    // stored with release order after the sets and the meter are in place.
    pass_through_.store(media_packet_receivers_ != nullptr || encoded_frame_receivers_ != nullptr,
                        std::memory_order_release);
  }
  if (!processor_) {
    base::log(base::kLogWarning, "%s: no audio processor available", kRatTag);
    return false;
  }
  base::log(base::kLogInfo,
            "%s: Start building remote audio track,local_ssrc:%d, remote_ssrc:%d, codec:%d, "
            "sync_group:%s",
            kRatTag, 0, static_cast<int>(info.remote_ssrc), static_cast<int>(info.codec),
            info.sync_group.c_str());
  // Media packet mode runs without a receive stream, so calls that need one fail there: volume
  // changes return -8 and frame observers are refused. Encoded frame mode still creates a stream.
  // A stream left from an earlier attach is kept, not replaced.
  if (!hasReceiveStream() && !info.enable_media_packet_receiver) {
    RemoteReceiveStreamParams params;
    params.local_ssrc = 0;
    params.remote_ssrc = info.remote_ssrc;
    params.sync_group = info.sync_group;
    params.transport = info.transport;
    params.dump_directory = info.dump_directory;
    params.audio_cc = info.audio_cc;
    params.neteq_version = info.neteq_version;
    params.neteq_prebuffer = info.neteq_prebuffer;
    params.neteq_prebuffer_max_delay = info.neteq_prebuffer_max_delay;
    params.stream_config_extra = info.stream_config_extra;
    params.uid = info.uid;
    params.neteq_predump = info.neteq_predump;
    IRemoteReceiveStream* stream = processor_->createReceiveStream(params);
    // Nothing has been retained or published at this point, so a failed creation can return
    // without undoing any stream setup.
    if (stream == nullptr) return false;
    // The callbacks, the sink and the processor are set before start, so that the first decoded
    // frame already finds them. The callbacks capture a bare `this`, which means the stream has to
    // be destroyed before the track is; detachBody sees to that.
    stream->setFirstFrameDecodedCallback([this] { onFirstFrameDecoded(); });
    stream->setMetadataCallback(
        [this](int kind, std::string metadata) { onMetadata(kind, std::move(metadata)); });
    stream->setDecodedFrameSink(dispatcher_.get());
    stream->setFrameProcessor(frame_processor_.get());
    stream->start();
    // Paired with releasePlayoutSource in detachBody. Both run only when there is a stream, which
    // keeps the retain and release counts equal.
    processor_->retainPlayoutSource();
    {
      // The pointer is published last, so a setter on another thread that finds a stream finds one
      // that is configured and started.
      std::lock_guard<std::mutex> guard(stream_mutex_);
      receive_stream_ = stream;
    }
    base::log(base::kLogInfo, "%s: receive stream %p has been created, ssrc %d, uid %u, processor %p",
              kRatTag, static_cast<void*>(stream), static_cast<int>(info.remote_ssrc), info.uid,
              static_cast<void*>(processor_.get()));
  }
  // The filters end up in frame_processor_ through the sink. The uid written as text is passed as
  // the key for this remote user.
  TrackFilterSink sink(this);
  const std::string key = std::to_string(info.uid);
  createExtensionAudioFilters(sink, {kRemoteExtensionType}, key.c_str());

  transport_ = info.transport;
  base::log(base::kLogInfo, "[audio] %s: remote track attached\n", "RemoteAudioTrackImpl::attach");
  local_ssrc_ = 0;
  remote_ssrc_ = info.remote_ssrc;
  // Cached because readRemoteAudioTrackStats reports playout_volume_ and does not ask the frame
  // processor.
  if (frame_processor_) playout_volume_ = frame_processor_->GetVolume();
  last_statistics_.uid = info.uid;
  // Comes after the ssrc, volume and uid are filled in, since the registry may read them through
  // readRemoteAudioTrackStats from here on. detachBody removes the entry again.
  stats::withStatsSourceRegistry([this](stats::IStatsSourceRegistry& r) { r.addRemoteAudioTrack(this); });

  // changeState expects transition_mutex_ to be held by its caller, as it is at each call in this
  // class; it does not take the lock itself.
  std::lock_guard<std::mutex> guard(transition_mutex_);
  changeState(rtc::REMOTE_AUDIO_STATE_STARTING, startReason());
  return true;
}

// Shared by detach and teardown. A second run finds receive_stream_ already null and skips the
// stream part, so detaching a track and then destroying it releases the stream once.
int RemoteAudioTrackImpl::detachBody() {
  // First, so that the registry no longer lists the track while its stream is being taken down.
  stats::withStatsSourceRegistry([this](stats::IStatsSourceRegistry& r) { r.removeRemoteAudioTrack(this); });
  if (!processor_) {
    base::log(base::kLogWarning, "%s: no audio processor available", kRatTag);
    return -1;
  }
  // Taken out under the lock first: a setter on another thread either
  // finished its call before, or finds no stream.
  IRemoteReceiveStream* stream = nullptr;
  {
    std::lock_guard<std::mutex> guard(stream_mutex_);
    std::swap(stream, receive_stream_);
  }
  if (stream != nullptr) {
    // The order matters: the frame processor is unhooked, the stream stopped, then the sink
    // cleared, and only then is the stream destroyed. Teardown frees the dispatcher and the
    // processor later, and no stream may still point at them by then.
    processor_->releasePlayoutSource();
    stream->setFrameProcessor(nullptr);
    stream->stop();
    stream->setDecodedFrameSink(nullptr);
    processor_->destroyReceiveStream(stream);
    base::log(base::kLogInfo, "%s: receive stream destroy, = %p", kRatTag,
              static_cast<void*>(stream));
  }
  base::log(base::kLogInfo, "%s: has been detached", kRatTag);
  return 0;
}

bool RemoteAudioTrackImpl::detach(rtc::REMOTE_AUDIO_STATE_REASON reason) {
  // The result is not passed on: without a processor detachBody returns -1, yet the state still
  // becomes STOPPED and detach returns true.
  detachBody();
  std::lock_guard<std::mutex> guard(transition_mutex_);
  changeState(rtc::REMOTE_AUDIO_STATE_STOPPED, reason);
  return true;
}

// ---- state ------------------------------------------------------------------

void RemoteAudioTrackImpl::changeState(int32_t state, int32_t reason) {
  const int64_t tick = static_cast<int64_t>(commons::tickNowMs());
  // The exchange stores and compares in one step. Setting the current state again adds no history
  // entry, even with a different reason: FROZEN reported twice leaves one record, with the first
  // reason.
  if (state_.exchange(state) == state) return;
  std::lock_guard<std::mutex> guard(history_mutex_);
  history_.push_back({tick, state, reason});
  // Raised while history_mutex_ is held, after the entry is in, so drainStateHistory cannot clear
  // the flag between the two and leave the entry unannounced.
  history_pending_.store(true, std::memory_order_release);
}

// Returns a copy and leaves the history in place, unlike drainStateHistory, which empties it.
std::vector<RemoteAudioTrackImpl::StateChange> RemoteAudioTrackImpl::stateHistory() {
  std::lock_guard<std::mutex> guard(history_mutex_);
  return history_;
}

std::vector<RemoteAudioTrackImpl::StateChange> RemoteAudioTrackImpl::drainStateHistory() {
  std::vector<StateChange> out;
  // The flag spares a regular poll the mutex when nothing has changed. An entry added just after
  // this test is picked up by the next call.
  if (!history_pending_.load(std::memory_order_acquire)) return out;
  std::lock_guard<std::mutex> guard(history_mutex_);
  // The swap with an empty vector hands over the entries in the order they happened and leaves
  // none behind, so each change is drained once.
  out.swap(history_);
  history_pending_.store(false, std::memory_order_relaxed);
  return out;
}

void RemoteAudioTrackImpl::onFirstFrameDecoded() {
  tracer::ApiLogger api("void zorva::rtc::RemoteAudioTrackImpl::onFirstFrameDecoded()", this, nullptr);
  std::lock_guard<std::mutex> guard(transition_mutex_);
  changeState(rtc::REMOTE_AUDIO_STATE_DECODING, startReason());
}

void RemoteAudioTrackImpl::onAudioFrozenStatusChange(bool frozen) {
  tracer::ApiLogger api("void zorva::rtc::RemoteAudioTrackImpl::onAudioFrozenStatusChange(bool)",
                        this, "frozen: %d", frozen ? 1 : 0);
  // convertStatistics calls this only when the frozen flag flips. The mutex is not recursive, so a
  // caller must not hold it already.
  std::lock_guard<std::mutex> guard(transition_mutex_);
  if (frozen) {
    changeState(rtc::REMOTE_AUDIO_STATE_FROZEN, rtc::REMOTE_AUDIO_REASON_NETWORK_CONGESTION);
  } else {
    changeState(rtc::REMOTE_AUDIO_STATE_DECODING, rtc::REMOTE_AUDIO_REASON_NETWORK_RECOVERY);
  }
}

void RemoteAudioTrackImpl::onMetadata(int kind, std::string metadata) {
  // Moves the metadata from the stream's callback to the main queue. The string is moved into the
  // task, so nothing refers to the caller's copy once this returns.
  if (!ref_) return;
  std::weak_ptr<int> life = life_token_;
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), "onAudioMetaData",
                   [this, life, kind, metadata = std::move(metadata)](uint64_t, void* robj) {
                     // There are two reasons not to deliver: the queue is merely freeing the task,
                     // or teardown has dropped the life token. `this` must not be used before both
                     // are ruled out.
                     if (base::isFreeOnly(robj) || life.expired()) return;
                     if (metadata_callback_) metadata_callback_(kind, metadata);
                   });
}

void RemoteAudioTrackImpl::setAudioMetadataCallback(std::function<void(int, std::string)> callback) {
  // No lock protects this member. The task queued by onMetadata reads it on the main queue, so the
  // assignment belongs there too.
  metadata_callback_ = std::move(callback);
}

void RemoteAudioTrackImpl::setRemoteAudioTrackStatisticsHelper(RemoteAudioTrackStatisticsHelper* helper) {
  base::log(base::kLogInfo, "%s: helper: %p", kRatTag, static_cast<void*>(helper));
  // Borrowed: the helper has to outlive its use here, or be replaced by null first. Without a
  // helper convertStatistics returns false.
  statistics_helper_ = helper;
}

void RemoteAudioTrackImpl::setRemoteAudioTrackStatisticsHelper(
    std::shared_ptr<RemoteAudioTrackStatisticsHelper> helper) {
  // The raw pointer is switched before the owner is replaced, so the old helper is released only
  // when statistics_helper_ no longer points at it.
  setRemoteAudioTrackStatisticsHelper(helper.get());
  statistics_helper_owner_ = std::move(helper);
}

// ---- packets ----------------------------------------------------------------

void RemoteAudioTrackImpl::deliverPacket(const rtc::audio_packet_t& packet, int64_t ssrc) {
  {
    static constexpr const char* kSig =
        "void zorva::rtc::RemoteAudioTrackImpl::deliverPacket(const audio_packet_t&, int64_t)";
    commons::ScopedTraceEvent trace(kRatTraceCategory, kSig);
    const uint32_t call = g_delivery_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    // Packets arrive far too often to log each one. Calls 1 to 3 are logged, the fourth leaves a
    // note that the rest are omitted, and later ones write no log line.
    if (call <= 3) {
      tracer::ApiLogger api(kSig, this, nullptr);
    } else if (call == 4) {
      tracer::ApiLogger api(kSig, this, "... (ignore to avoid too many logs)");
    }
  }
  std::shared_ptr<MediaPacketReceivers> media;
  std::shared_ptr<EncodedFrameReceivers> encoded;
  std::shared_ptr<IRemotePacketDestination> source;
  {
    // Only the choice of route is made under the lock. The shared copies keep the chosen target
    // alive afterwards, so the delivery itself runs unlocked and does not hold up a mode change.
    std::lock_guard<std::mutex> guard(mode_mutex_);
    if (media_packet_receivers_) {
      media = media_packet_receivers_;
    } else if (encoded_frame_receivers_) {
      encoded = encoded_frame_receivers_;
    } else {
      source = network_source_;
    }
  }
  // The routes exclude each other: in a pass-through mode the network source gets no packets, even
  // if attach supplied one.
  if (media) {
    deliverMediaPacket(packet);
  } else if (encoded) {
    deliverEncodedFrame(packet);
  } else if (source) {
    source->deliverPacket(packet, static_cast<uint32_t>(ssrc));
  }
}

void RemoteAudioTrackImpl::deliverMediaPacket(const rtc::audio_packet_t& packet) {
  // This mode carries application data only, so packets of an audio codec are dropped, not
  // forwarded as data.
  if (packet.type != kAudioMediaDataCodec) {
    base::log(base::kLogDebug,
              "%s: Unexpected audio packets(Expected: audio media data, Actual: audio codec %u)",
              kRatTag, static_cast<unsigned>(packet.type));
    return;
  }
  const auto frame = passThroughFrame(packet);
  // Also guards the read of payload[0] below, because a frame is returned only if the payload
  // holds at least the 3 header bytes. A packet of exactly 3 bytes passes and gives an empty
  // frame.
  if (!frame) return;
  std::shared_ptr<MediaPacketReceivers> receivers;
  std::shared_ptr<PassThroughBitrateMeter> meter;
  {
    std::lock_guard<std::mutex> guard(mode_mutex_);
    receivers = media_packet_receivers_;
    meter = meter_;
  }
  // The sets are fetched again here, so a teardown between the routing in deliverPacket and this
  // point shows up as null.
  if (!receivers) return;
  rtc::MediaPacketInfo info;
  info.ts = packet.ts;
  // Shifts the first header byte right by one as a signed value, so the top bit is repeated: 0x05
  // becomes 0x02, while 0x81 (-127) becomes -64, stored as 0xC0.
  info.header_value = static_cast<uint8_t>(static_cast<int8_t>(packet.payload[0]) >> 1);
  // Counts the bytes after the header, the same ones the receivers are given.
  if (meter) meter->add(static_cast<uint32_t>(frame->size()));
  receivers->notify([&](rtc::IRemoteMediaPacketReceiver* r) {
    r->onMediaPacket(frame->data(), frame->size(), info);
  });
}

void RemoteAudioTrackImpl::deliverEncodedFrame(const rtc::audio_packet_t& packet) {
  std::shared_ptr<EncodedFrameReceivers> receivers;
  std::shared_ptr<PassThroughBitrateMeter> meter;
  {
    std::lock_guard<std::mutex> guard(mode_mutex_);
    receivers = encoded_frame_receivers_;
    meter = meter_;
  }
  // Covers the reorder buffer, the unwrapper, the last codec and released_, and stays held while
  // the receivers run. Frames therefore reach them in order even if packets arrive on two threads,
  // but a slow receiver holds up the next packet.
  std::lock_guard<std::mutex> guard(encoded_mutex_);
  if (!receivers || !reorder_buffer_) return;
  if (const auto frame = passThroughFrame(packet)) {
    // Counted before the insert, so a packet the buffer refuses as late still appears in the
    // received bytes and bitrate.
    if (meter) meter->add(static_cast<uint32_t>(frame->size()));
    // The buffer takes ownership of what it stores and the caller's packet is const, hence the
    // copy.
    rtc::audio_packet_t copy = packet;
    reorder_buffer_->insert(std::move(copy));
  }
  // With the buffer built as depth 8 in 64 slots, sequence numbers 0 to 7 arriving in order
  // release frame 0 on the eighth packet, and each packet after that releases one more. After a
  // jump in the sequence numbers one packet can release several, so this has to be a loop.
  while (reorder_buffer_->release(released_)) {
    rtc::RemoteEncodedAudioFrameInfo info;
    if (static_cast<int>(released_.type) != last_encoded_codec_) {
      // A new codec restarts the numbering: after the reset the first frame's sequence equals its
      // raw 16-bit counter.
      last_encoded_codec_ = released_.type;
      unwrapper_.reset();
    }
    // Done on release, not on arrival, because the unwrapper takes any smaller value for a wrap.
    // In order, 65535 followed by 0 gives 65535 and then 65536; a merely reordered packet would
    // push the count ahead by nearly 65536.
    info.sequence = unwrapper_.unwrap(frameCounterOf(released_));
    info.codec = released_.type;
    const auto frame = passThroughFrame(released_);
    if (!frame) continue;
    receivers->notify([&](rtc::IAudioEncodedFrameReceiver* r) {
      r->onEncodedAudioFrame(frame->data(), frame->size(), info);
    });
  }
}

bool RemoteAudioTrackImpl::passThroughStatistics(rtc::RemoteAudioTrackStatistics& stats) {
  std::shared_ptr<PassThroughBitrateMeter> meter;
  {
    std::lock_guard<std::mutex> guard(mode_mutex_);
    meter = meter_;
  }
  // Only the bitrate and the byte count are written. Other fields keep what the caller had in
  // them, and without a meter all of them do.
  if (meter) {
    const PassThroughBitrateMeter::Reading reading = meter->update();
    stats.received_bitrate = reading.rate_kbps;
    stats.received_bytes = reading.bytes;
  }
  return true;
}

// ---- statistics and state queries -------------------------------------------

bool RemoteAudioTrackImpl::getStatisticsLLApiInternal(rtc::RemoteAudioTrackStatistics& stats) {
  // Has to come before the conversion, which needs a receive stream; media packet mode does not
  // create one.
  if (pass_through_.load(std::memory_order_acquire)) return passThroughStatistics(stats);
  if (!convertStatistics(stats, nullptr)) return false;
  // Keeps a copy for readRemoteAudioTrackStats. It is written only after a successful conversion,
  // so a failure leaves the previous values to be reported.
  last_statistics_ = stats;
  last_received_bytes_.store(last_statistics_.received_bytes, std::memory_order_relaxed);
  return true;
}

const rtc::RemoteAudioTrackStatistics* RemoteAudioTrackImpl::convertStatisticsLLApiInternal(
    const RemoteStatisticsMoment& moment) {
  if (pass_through_.load(std::memory_order_acquire)) {
    // Starts from a fresh record, so fields the meter does not fill are at their defaults. The
    // returned pointer refers to a member, which the next call overwrites.
    pass_through_statistics_ = rtc::RemoteAudioTrackStatistics();
    passThroughStatistics(pass_through_statistics_);
    return &pass_through_statistics_;
  }
  // Converts straight into the kept record and returns a pointer to it, so the caller has to read
  // or copy it before the next statistics call. Null means there was no stream or no helper.
  if (!convertStatistics(last_statistics_, &moment)) return nullptr;
  // The conversion leaves these; a caller's record copied in by the other
  // path must not carry its values into this one.
  last_statistics_.peer_total_time = 0;
  last_statistics_.peer_elapsed_time = 0;
  last_received_bytes_.store(last_statistics_.received_bytes, std::memory_order_relaxed);
  return &last_statistics_;
}

bool RemoteAudioTrackImpl::convertStatistics(rtc::RemoteAudioTrackStatistics& out,
                                             const RemoteStatisticsMoment* moment) {
  RemoteReceiveStats in;
  // Only the raw counters are fetched through the stream; the conversion works on the local copy
  // and keeps the stream no longer than needed.
  if (!withReceiveStream([&in](IRemoteReceiveStream& stream) { stream.getStats(in); })) return false;
  if (statistics_helper_ == nullptr) return false;
  // getStatistics passes no moment and gets the helper's own. A caller converting several tracks
  // can pass one moment to all of them, so that their figures refer to the same instant.
  statistics_helper_->fillRemoteStatisticsAt(in, out, moment != nullptr ? *moment : statistics_helper_->moment());
  // Reports changes, not levels: polls that read false, true, true, false cause one move to FROZEN
  // and one back to DECODING. Freezes are therefore noticed only as often as statistics are
  // converted.
  if (in.frozen != frozen_) {
    frozen_ = in.frozen;
    onAudioFrozenStatusChange(frozen_);
  }
  return true;
}

stats::RemoteAudioTrackReading RemoteAudioTrackImpl::readRemoteAudioTrackStats() {
  // Most values come from the last conversion and are as old as that. The audio level is asked of
  // the stream now, while the volume is the cached one.
  const rtc::RemoteAudioTrackStatistics& kept = last_statistics_;
  stats::RemoteAudioTrackReading r;
  r.uid = kept.uid;
  r.quality = kept.quality;
  r.network_transport_delay = kept.network_delay;
  r.jitter_buffer_delay = kept.jitter_buffer_ms;
  r.audio_loss_rate = kept.loss_rate;
  r.num_channels = kept.channels;
  r.received_sample_rate = kept.sample_rate;
  r.received_bitrate = kept.received_bitrate;
  r.total_frozen_time = kept.total_frozen_time;
  r.frozen_rate = kept.frozen_rate;
  r.ssrc = remote_ssrc_;
  r.audio_level = getSpeechOutputLevel();
  r.playout_volume = playout_volume_;
  return r;
}

int RemoteAudioTrackImpl::getStateLLApiInternal() {
  // The state is atomic by itself; the lock makes the reader wait for a transition in progress,
  // including its history entry.
  std::lock_guard<std::mutex> guard(transition_mutex_);
  return state_.load();
}

bool RemoteAudioTrackImpl::getStatistics(rtc::RemoteAudioTrackStatistics& stats) {
  // Starts as a failure, so success has to be reported by the body itself.
  int result = -1;
  if (waitBody("getStatistics", [this, &stats] { return getStatisticsLLApiInternal(stats) ? 0 : -1; },
               &result) != 0) {
    return false;
  }
  return result == 0;
}

rtc::REMOTE_AUDIO_STATE RemoteAudioTrackImpl::getState() {
  ZP_RAT_API("virtual REMOTE_AUDIO_STATE zorva::rtc::RemoteAudioTrackImpl::getState()", nullptr);
  int result = 0;
  // A body that could not be run is answered with STOPPED, so a caller cannot tell that case from
  // a track that has really stopped.
  if (waitBody("getState", [this] { return getStateLLApiInternal(); }, &result) != 0) {
    return rtc::REMOTE_AUDIO_STATE_STOPPED;
  }
  return static_cast<rtc::REMOTE_AUDIO_STATE>(result);
}

// ---- marshalling ------------------------------------------------------------

int RemoteAudioTrackImpl::postBody(const char* name, xpal_ref_t ares, std::function<int()> body) {
  // The track's reference object goes with the body, tying the queued work to ref_, which the
  // destructor drops first.
  return postTrackBody(ref_.get(), name, ares, std::move(body));
}

// The return value says only whether the body was run, with every failure folded into -1. The
// body's own result comes back through `result`, which may be null when the caller has no use for
// it, as in getAudioFilter.
int RemoteAudioTrackImpl::waitBody(const char* name, std::function<int()> body, int* result) {
  return callTrackBodySync(ref_.get(), name, std::move(body), result) == 0 ? 0 : -1;
}

// ---- frame observers --------------------------------------------------------

bool RemoteAudioTrackImpl::registerAudioFrameObserver(AudioFrameObserverNode* observer) {
  // A track in media packet mode has no receive stream and so no decoded frames; registering there
  // fails instead of leaving an observer that is never called.
  if (!hasReceiveStream() || !dispatcher_) return false;
  if (observer == nullptr) {
    base::log(base::kLogWarning, "%s: register observer fail", kRatTag);
    return false;
  }
  // Stores the bare pointer. The observer has to stay alive until it is unregistered, because the
  // dispatcher calls it for each decoded frame.
  dispatcher_->observers().add(observer);
  return true;
}

bool RemoteAudioTrackImpl::unregisterAudioFrameObserver(AudioFrameObserverNode* observer) {
  if (!hasReceiveStream() || !dispatcher_) return false;
  if (observer == nullptr) {
    base::log(base::kLogWarning, "%s: unregister observer fail", kRatTag);
    return false;
  }
  dispatcher_->observers().remove(observer);
  return true;
}

// ---- playout delay ----------------------------------------------------------

void RemoteAudioTrackImpl::setMinimumPlayoutDelay(int delay_ms) {
  // The sink end of the ramp: PlayoutDelayRamp calls this with the delays it passes on. To move
  // the delay gradually use setMinPlayoutDelay, which starts the ramp; calling this directly sets
  // the value at once.
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.setMinimumPlayoutDelay(delay_ms); });
}

void RemoteAudioTrackImpl::setPlayoutDelayControllerParams(int max_source_to_listener_ms,
                                                           int decode_render_ms, int step_ms,
                                                           int minimum_ms, bool sync_render) {
  // The ramp is gone after teardown, hence the null test here and in the two setters below.
  if (ramp_) {
    ramp_->setSyncRenderParams(max_source_to_listener_ms, decode_render_ms, step_ms, minimum_ms,
                               sync_render);
  }
}

void RemoteAudioTrackImpl::setSyncRenderRtt(uint16_t rtt_ms) {
  if (ramp_) ramp_->setRtt(rtt_ms);
}

void RemoteAudioTrackImpl::setMinPlayoutDelay(int target_ms, bool start_below_target, bool ramp) {
  // Example: a target of 200 with start_below_target begins at 180 and climbs 10 ms a tick;
  // without it the climb begins at 0.
  if (ramp_) ramp_->start(target_ms, start_below_target, ramp);
}

void RemoteAudioTrackImpl::setMaxPlayoutDelay(int delay_ms) {
  // A repeat of the last value returns before the stream is touched.
  if (delay_ms == max_playout_delay_) return;
  max_playout_delay_ = delay_ms;
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.setMaximumPlayoutDelay(delay_ms); });
}

void RemoteAudioTrackImpl::configureSyncRenderNtp(int a, int b, bool c, int d, bool e) {
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.configureSyncRender(a, b, c, d, e); });
}

void RemoteAudioTrackImpl::enableNtpStablePlayout(bool enable) {
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.enableStablePlayout(enable); });
}

void RemoteAudioTrackImpl::setReceiveStreamOption(int option) {
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.setOption(option); });
}

void RemoteAudioTrackImpl::setVolumeIndicationInterval(int factor) {
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.setLevelSmoothing(factor); });
}

int RemoteAudioTrackImpl::getSpeechOutputLevel() {
  // Stays 0 when there is no stream, so silence and a detached track read the same.
  int level = 0;
  withReceiveStream([&level](IRemoteReceiveStream& stream) { level = stream.speechOutputLevel(); });
  return level;
}

int RemoteAudioTrackImpl::muteRemoteFromTimestamp(uint32_t timestamp) {
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.muteFromTimestamp(timestamp); });
  return 0;
}

int RemoteAudioTrackImpl::unmuteRemoteFromTimestamp(uint32_t timestamp) {
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.unmuteFromTimestamp(timestamp); });
  return 0;
}

int RemoteAudioTrackImpl::queryReceiveStreamFlag() {
  int flag = 0;
  withReceiveStream([&flag](IRemoteReceiveStream& stream) { flag = stream.flagQuery(); });
  return flag;
}

// Turns a requested sync delay into a smoothed one and applies it to the stream. Two limits work
// together: the target may rise only so far above the last accepted one per call, and the applied
// delay then moves only part of the way there. Returns -1 without a stream, for a negative target
// or for a first target that is too large; nothing is sent to the stream in those cases.
int RemoteAudioTrackImpl::updateSyncPlayoutDelay(int requested_ms, int alternative_ms,
                                                 bool prefer_alternative) {
  if (!hasReceiveStream()) return -1;
  // The alternative is used only if it is preferred and larger, so preferring it can raise the
  // target but not lower it.
  const int target =
      (prefer_alternative && alternative_ms > requested_ms) ? alternative_ms : requested_ms;
  if (target < 0) return -1;
  // A preferring call holds the faster rules below for itself and the next four calls: the counter
  // goes 4, 3, 2, 1, 0 and the fifth plain call takes it to -1, where it stays. After attach it is
  // 0, so a first plain call uses the slower rule at once.
  if (prefer_alternative) {
    sync_hold_counter_ = 4;
  } else if (sync_hold_counter_ >= 0) {
    --sync_hold_counter_;
  }
  // Both values are zero only until a positive target has been accepted. A first target of 500 is
  // refused, one of 200 is taken, and after that larger ones are let through at the limited rate.
  if (target > kFirstSyncTargetLimitMs && last_sync_target_ == 0 && smoothed_sync_delay_ == 0) {
    return -1;
  }
  // The weighted sums are 64-bit because 92 times a large delay would not fit in an int.
  int64_t sum = 0;
  int64_t divisor = 10;
  int step = 0;
  if (sync_hold_counter_ < 0) {
    // Slow rule: rises are capped at 800 ms over the last target, and the new target weighs 20 %.
    // From zero with a target of 200 the delay becomes 400 / 10 = 40, and on the next call (400 +
    // 320) / 10 = 72.
    step = std::min(last_sync_target_ + 800, target);
    sum = 2LL * step + 8LL * smoothed_sync_delay_;
  } else {
    // While held, the target may rise by 1600 ms a call and the weight depends on the distance.
    // Falling is slowest, at 8 %: from 500 towards 400 gives 49200 / 100 = 492. A rise of up to
    // 400 ms goes halfway: from 100 to 300 gives 200. A larger one moves 20 %: from 100 to 600
    // gives 2000 / 10 = 200.
    step = std::min(last_sync_target_ + 1600, target);
    if (step <= smoothed_sync_delay_) {
      sum = 92LL * smoothed_sync_delay_ + 8LL * step;
      divisor = 100;
    } else if (step <= smoothed_sync_delay_ + 400) {
      sum = static_cast<int64_t>(smoothed_sync_delay_) + step;
      divisor = 2;
    } else {
      sum = 2LL * step + 8LL * smoothed_sync_delay_;
    }
  }
  // The division drops the fraction, so a rising delay settles slightly under its target: with the
  // slow rule and a target of 200 it stops at 196, since (400 + 1568) / 10 is 196 again.
  smoothed_sync_delay_ = static_cast<int>(sum / divisor);
  // Keeps the capped step, not the requested target, so a big jump is spread over calls: from 200
  // a target of 2500 is taken as 1000, then 1800, then 2500.
  last_sync_target_ = step;
  const int delay = std::max(smoothed_sync_delay_, 0);
  withReceiveStream([delay](IRemoteReceiveStream& stream) { stream.setSyncDelay(delay); });
  return 0;
}

// ---- volume -----------------------------------------------------------------

int RemoteAudioTrackImpl::adjustPlayoutVolume(int volume, xpal_ref_t ares) {
  ZP_RAT_API("virtual int zorva::rtc::RemoteAudioTrackImpl::adjustPlayoutVolume(int, xpal_ref_t)",
             "volume: %d", volume);
  return postBody("adjustPlayoutVolume", ares,
                  [this, volume] { return adjustPlayoutVolumeLLApiInternal(volume); });
}

int RemoteAudioTrackImpl::adjustPlayoutVolumeLLApiInternal(int volume) {
  // -8 is this class's answer to volume calls on a track without a receive stream.
  if (!hasReceiveStream()) return -8;
  if (frame_processor_) {
    frame_processor_->SetVolume(volume);
    // Read back instead of storing the argument, so the statistics show the volume the processor
    // actually holds.
    playout_volume_ = frame_processor_->GetVolume();
  }
  return 0;
}

int RemoteAudioTrackImpl::getPlayoutVolume(int* volume) {
  // Checked before anything is queued, and the trace is made only on this path; a valid call goes
  // straight to the wait.
  if (volume == nullptr) {
    ZP_RAT_API("virtual int zorva::rtc::RemoteAudioTrackImpl::getPlayoutVolume(int*)",
               "volume: nullptr");
    base::log(base::kLogError,
              "%s: input volume ptr is nullptr when trying to get playout volume", kRatTag);
    return -2;
  }
  int result = 0;
  const int rc = waitBody("getPlayoutVolume",
                          [this, volume] { return getPlayoutVolumeLLApiInternal(volume); }, &result);
  // A failed wait takes precedence; otherwise the body's own code is returned, such as -8 for a
  // missing stream.
  return rc != 0 ? rc : result;
}

int RemoteAudioTrackImpl::getPlayoutVolumeLLApiInternal(int* volume) {
  if (volume == nullptr) {
    base::log(base::kLogError,
              "%s: input volume ptr is nullptr when trying to get playout volume", kRatTag);
    return -2;
  }
  if (!hasReceiveStream()) return -8;
  if (frame_processor_) *volume = frame_processor_->GetVolume();
  return 0;
}

// ---- filters ----------------------------------------------------------------

bool RemoteAudioTrackImpl::addAudioFilter(zorva_refptr<rtc::IAudioFilter> filter,
                                          AudioFilterPosition position, xpal_ref_t ares) {
  // These checks run on the caller's thread so that a bad argument is refused at once. The
  // internal method repeats them because TrackFilterSink calls it without passing through here.
  if (!filter) {
    base::log(base::kLogError, "%s: to be added audio filter is nullptr.", kRatTag);
    return false;
  }
  if (position != kRemotePlaybackPosition) {
    base::log(base::kLogError, "%s: to be added audio filter fail, unsupported position:%d, filter:%s",
              kRatTag, position, filter->getName());
    return false;
  }
  // The captured reference keeps the filter alive until the body has run. The body answers 1 for
  // success and 0 for failure, unlike the bodies that return 0 for success.
  return postBody("addAudioFilter", ares, [this, filter, position] {
           return addAudioFilterLLApiInternal(filter, position) ? 1 : 0;
         }) == 0;
}

bool RemoteAudioTrackImpl::addAudioFilterLLApiInternal(const zorva_refptr<rtc::IAudioFilter>& filter,
                                                       AudioFilterPosition position) {
  if (!filter) {
    base::log(base::kLogError, "%s: to be added audio filter is nullptr.", kRatTag);
    return false;
  }
  if (position != kRemotePlaybackPosition) {
    base::log(base::kLogError, "%s: to be added audio filter fail, unsupported position:%d, filter:%s",
              kRatTag, position, filter->getName());
    return false;
  }
  if (!frame_processor_) {
    base::log(base::kLogError,
              "%s: add audio filter to remote audio track failed, position:%d is not applicable to "
              "remote audio track, filter: %p, filter name: %s",
              kRatTag, position, static_cast<void*>(filter.get()), filter->getName());
    return false;
  }
  base::log(base::kLogInfo, "%s: to be added audio filter position:%d, filter:%s", kRatTag, position,
            filter->getName());
  // The processor reports success as 0, which becomes true here.
  return frame_processor_->AddAudioFilter(filter) == 0;
}

bool RemoteAudioTrackImpl::removeAudioFilter(zorva_refptr<rtc::IAudioFilter> filter,
                                             AudioFilterPosition position, xpal_ref_t ares) {
  if (!filter) {
    base::log(base::kLogWarning, "%s: to be removed audio filter is nullptr", kRatTag);
    return false;
  }
  // The same 1-for-success convention as in addAudioFilter; the captured reference holds the
  // filter while it is being removed.
  return postBody("removeAudioFilter", ares, [this, filter, position] {
           return removeAudioFilterLLApiInternal(filter, position) ? 1 : 0;
         }) == 0;
}

bool RemoteAudioTrackImpl::removeAudioFilterLLApiInternal(
    const zorva_refptr<rtc::IAudioFilter>& filter, AudioFilterPosition position) {
  if (!filter) {
    base::log(base::kLogWarning, "%s: to be removed audio filter is nullptr", kRatTag);
    return false;
  }
  if (!frame_processor_) {
    base::log(base::kLogError,
              "%s: remove audio filter to remote audio track failed, position:%d is not applicable "
              "to remote audio track",
              kRatTag, position);
    return false;
  }
  return frame_processor_->RemoveAudioFilter(filter) == 0;
}

zorva_refptr<rtc::IAudioFilter> RemoteAudioTrackImpl::getAudioFilter(const char* name,
                                                                     AudioFilterPosition position) {
  if (name == nullptr) {
    base::log(base::kLogError,
              "%s: input name is nullptr when trying to get audio filter at position %d", kRatTag,
              position);
    return nullptr;
  }
  if (*name == '\0') {
    base::log(base::kLogError,
              "%s: input name is empty string when trying to get audio filter at position %d",
              kRatTag, position);
    return nullptr;
  }
  zorva_refptr<rtc::IAudioFilter> found;
  // `name` and `found` are borrowed from this stack frame, which is possible because waitBody
  // blocks; a posted body would need copies, as in enableAudioFilter.
  if (waitBody("getAudioFilter", [this, name, position, &found] {
        found = getAudioFilterLLApiInternal(name, position);
        return 0;
      }, nullptr) != 0) {
    return nullptr;
  }
  return found;
}

zorva_refptr<rtc::IAudioFilter> RemoteAudioTrackImpl::getAudioFilterLLApiInternal(
    const char* name, AudioFilterPosition position) {
  // Internal callers come here directly, so the name is checked again. A null result covers a bad
  // name, a missing processor and an unknown filter alike.
  if (emptyText(name)) {
    base::log(base::kLogError, "%s: input name is %s when trying to get audio filter at position %d",
              kRatTag, name == nullptr ? "nullptr" : "empty string", position);
    return nullptr;
  }
  if (!frame_processor_) return nullptr;
  return frame_processor_->GetAudioFilter(name);
}

int RemoteAudioTrackImpl::enableAudioFilter(const char* id, bool enable,
                                            AudioFilterPosition position, xpal_ref_t ares) {
  // Must come before the trace line, which formats the id with %s and cannot take a null.
  if (emptyText(id)) {
    base::log(base::kLogWarning, "%s: RemoteAudioTrackImpl::enableAudioFilter: invalid paramters",
              kRatTag);
    return -2;
  }
  ZP_RAT_API(
      "virtual int zorva::rtc::RemoteAudioTrackImpl::enableAudioFilter(const char*, bool, "
      "AudioFilterPosition, xpal_ref_t)",
      "id: %s, enable: %d, position:%d", id, enable ? 1 : 0, position);
  if (position != kRemotePlaybackPosition) {
    base::log(base::kLogError,
              "%s: to be enable audio filter fail, id: %s, enable: %d, unsupported position:%d",
              kRatTag, id, enable ? 1 : 0, position);
    return -2;
  }
  // The id is copied into the closure because the caller's buffer may be gone when the body runs.
  return postBody("enableAudioFilter", ares, [this, id = std::string(id), enable, position] {
    return enableAudioFilterLLApiInternal(id.c_str(), enable, position);
  });
}

int RemoteAudioTrackImpl::enableAudioFilterLLApiInternal(const char* id, bool enable,
                                                         AudioFilterPosition position) {
  if (emptyText(id)) {
    base::log(base::kLogWarning, "%s: RemoteAudioTrackImpl::enableAudioFilter: invalid paramters",
              kRatTag);
    return -2;
  }
  if (position != kRemotePlaybackPosition) {
    base::log(base::kLogError,
              "%s: to be enable audio filter fail, id: %s, enable: %d, unsupported position:%d",
              kRatTag, id, enable ? 1 : 0, position);
    return -2;
  }
  // The lookup and the switch happen in the same body, so no other body can remove the filter in
  // between. The filter is addressed by its name.
  const zorva_refptr<rtc::IAudioFilter> filter = getAudioFilterLLApiInternal(id, kRemotePlaybackPosition);
  if (!filter) return -2;
  filter->setEnabled(enable);
  return 0;
}

namespace {

// Shared by the public call and the internal one. The public call runs it before its trace, whose
// %s arguments must not be null.
int checkSetFilterPropertyParam(const char* id, const char* key, const char* json_value, int position) {
  if (emptyText(id) || emptyText(key) || emptyText(json_value)) {
    base::log(base::kLogWarning, "%s: RemoteAudioTrackImpl::setFilterProperty: invalid paramters",
              kRatTag);
    return -2;
  }
  if (position != RemoteAudioTrackImpl::kRemotePlaybackPosition) {
    base::log(base::kLogError,
              "%s: to be set filter property fail, id: %s, key: %s, jsonValue: %s, unsupported "
              "position:%d",
              kRatTag, id, key, json_value, position);
    return -2;
  }
  return 0;
}

// Unlike the setter's check this accepts an empty json_value, because it is the output buffer and
// has no content yet; for the same reason it is logged as a pointer. buf_size is only logged here,
// not checked.
int checkGetFilterProperty(const char* id, const char* key, const char* json_value, size_t buf_size,
                           int position) {
  if (emptyText(id) || emptyText(key) || json_value == nullptr) {
    base::log(base::kLogWarning, "%s: RemoteAudioTrackImpl::getFilterProperty: invalid paramters",
              kRatTag);
    return -2;
  }
  if (position != RemoteAudioTrackImpl::kRemotePlaybackPosition) {
    base::log(base::kLogError,
              "%s: to be get filter property fail, id: %s, key: %s, jsonValue: %p, bufSize:%zu, "
              "unsupported position:%d",
              kRatTag, id, key, static_cast<const void*>(json_value), buf_size, position);
    return -2;
  }
  return 0;
}

}  // namespace

int RemoteAudioTrackImpl::setFilterProperty(const char* id, const char* key, const char* json_value,
                                            AudioFilterPosition position, xpal_ref_t ares) {
  if (const int rc = checkSetFilterPropertyParam(id, key, json_value, position); rc != 0) return rc;
  ZP_RAT_API(
      "virtual int zorva::rtc::RemoteAudioTrackImpl::setFilterProperty(const char*, const char*, "
      "const char*, AudioFilterPosition, xpal_ref_t)",
      "id: %s, key: %s, jsonValue: %s, position:%d", id, key, json_value, position);
  // All three strings are copied, since the posted body may run after the caller has released
  // them.
  return postBody("setFilterProperty", ares,
                  [this, id = std::string(id), key = std::string(key),
                   value = std::string(json_value), position] {
                    return setFilterPropertyLLApiInternal(id.c_str(), key.c_str(), value.c_str(),
                                                          position);
                  });
}

int RemoteAudioTrackImpl::setFilterPropertyLLApiInternal(const char* id, const char* key,
                                                         const char* json_value,
                                                         AudioFilterPosition position) {
  if (const int rc = checkSetFilterPropertyParam(id, key, json_value, position); rc != 0) return rc;
  const zorva_refptr<rtc::IAudioFilter> filter = getAudioFilterLLApiInternal(id, position);
  if (!filter) return -2;
  const size_t length = std::strlen(json_value);
  // The filter takes the length as an int; a longer value is refused rather than passed on with a
  // wrapped length.
  if (length > static_cast<size_t>(INT_MAX)) return -2;
  return filter->setProperty(key, json_value, static_cast<int>(length));
}

int RemoteAudioTrackImpl::getFilterProperty(const char* id, const char* key, char* json_value,
                                            size_t buf_size, AudioFilterPosition position) {
  if (const int rc = checkGetFilterProperty(id, key, json_value, buf_size, position); rc != 0) {
    return rc;
  }
  ZP_RAT_API(
      "virtual int zorva::rtc::RemoteAudioTrackImpl::getFilterProperty(const char*, const char*, "
      "char*, size_t, AudioFilterPosition)",
      "id: %s, key: %s, jsonValue: %p, bufSize:%zu, position:%d", id, key,
      static_cast<void*>(json_value), buf_size, position);
  int result = 0;
  // Captures by reference and writes into the caller's buffer from the body. That depends on
  // waitBody blocking, so this must not become a posted call.
  const int rc = waitBody("getFilterProperty", [&] {
    return getFilterPropertyLLApiInternal(id, key, json_value, buf_size, position);
  }, &result);
  return rc != 0 ? rc : result;
}

int RemoteAudioTrackImpl::getFilterPropertyLLApiInternal(const char* id, const char* key,
                                                         char* json_value, size_t buf_size,
                                                         AudioFilterPosition position) {
  if (const int rc = checkGetFilterProperty(id, key, json_value, buf_size, position); rc != 0) {
    return rc;
  }
  const zorva_refptr<rtc::IAudioFilter> filter = getAudioFilterLLApiInternal(id, position);
  if (!filter) return -2;
  // A size past what an int holds would turn negative: the filter gets the
  // largest size it can be told, never more than the buffer.
  const int size = static_cast<int>(std::min<size_t>(buf_size, static_cast<size_t>(INT_MAX)));
  return filter->getProperty(key, json_value, size);
}

// ---- receivers --------------------------------------------------------------

int RemoteAudioTrackImpl::registerMediaPacketReceiver(rtc::IRemoteMediaPacketReceiver* receiver,
                                                      xpal_ref_t ares) {
  // Captures the bare receiver pointer. The receiver has to stay alive from this call until it has
  // been unregistered.
  return postBody("registerMediaPacketReceiver", ares, [this, receiver] {
    return registerMediaPacketReceiverLLApiInternal(receiver);
  });
}

int RemoteAudioTrackImpl::unregisterMediaPacketReceiver(rtc::IRemoteMediaPacketReceiver* receiver) {
  int result = -1;
  // Waits, where registration only posts, so the caller knows the removal has been carried out,
  // and with what result, before it disposes of the receiver.
  const int rc = waitBody("unregisterMediaPacketReceiver", [this, receiver] {
    return unregisterMediaPacketReceiverLLApiInternal(receiver);
  }, &result);
  return rc != 0 ? rc : result;
}

int RemoteAudioTrackImpl::registerAudioEncodedFrameReceiver(rtc::IAudioEncodedFrameReceiver* receiver,
                                                            xpal_ref_t ares) {
  return postBody("registerAudioEncodedFrameReceiver", ares, [this, receiver] {
    return registerAudioEncodedFrameReceiverLLApiInternal(receiver);
  });
}

int RemoteAudioTrackImpl::unregisterAudioEncodedFrameReceiver(
    rtc::IAudioEncodedFrameReceiver* receiver) {
  int result = -1;
  const int rc = waitBody("unregisterAudioEncodedFrameReceiver", [this, receiver] {
    return unregisterAudioEncodedFrameReceiverLLApiInternal(receiver);
  }, &result);
  return rc != 0 ? rc : result;
}

namespace {

// The receiver sets are swapped under the mode mutex when the track changes
// mode; a change works on the set current when it is taken.
template <class Set, class Receiver>
int changeReceiverSet(std::mutex& mode_mutex, const std::shared_ptr<Set>& current, Receiver* receiver,
                      bool add) {
  std::shared_ptr<Set> set;
  {
    // `current` is passed by reference so that the member is first read here, under the lock; a
    // by-value parameter would be copied at the call, before the mutex is taken.
    std::lock_guard<std::mutex> guard(mode_mutex);
    set = current;
  }
  // The set is null unless attach enabled the matching mode, so registering for the wrong mode, or
  // before attach, gives -1.
  if (receiver == nullptr || !set) return -1;
  if (add) {
    set->add(receiver);
  } else {
    set->remove(receiver);
  }
  return 0;
}

}  // namespace

int RemoteAudioTrackImpl::registerMediaPacketReceiverLLApiInternal(rtc::IRemoteMediaPacketReceiver* receiver) {
  return changeReceiverSet(mode_mutex_, media_packet_receivers_, receiver, true);
}

int RemoteAudioTrackImpl::unregisterMediaPacketReceiverLLApiInternal(rtc::IRemoteMediaPacketReceiver* receiver) {
  return changeReceiverSet(mode_mutex_, media_packet_receivers_, receiver, false);
}

int RemoteAudioTrackImpl::registerAudioEncodedFrameReceiverLLApiInternal(
    rtc::IAudioEncodedFrameReceiver* receiver) {
  return changeReceiverSet(mode_mutex_, encoded_frame_receivers_, receiver, true);
}

int RemoteAudioTrackImpl::unregisterAudioEncodedFrameReceiverLLApiInternal(
    rtc::IAudioEncodedFrameReceiver* receiver) {
  return changeReceiverSet(mode_mutex_, encoded_frame_receivers_, receiver, false);
}

// ---- position, acceleration, spatial audio ----------------------------------

int RemoteAudioTrackImpl::setRemoteVoicePosition(float pan, float gain, xpal_ref_t ares) {
  return postBody("setRemoteVoicePosition", ares,
                  [this, pan, gain] { return setRemoteVoicePositionLLApiInternal(pan, gain); });
}

int RemoteAudioTrackImpl::setRemoteVoicePositionLLApiInternal(float, float) { return 0; }

int RemoteAudioTrackImpl::adjustAudioAcceleration(int percent, xpal_ref_t ares) {
  return postBody("adjustAudioAcceleration", ares,
                  [this, percent] { return adjustAudioAccelerationLLApiInternal(percent); });
}

int RemoteAudioTrackImpl::adjustAudioDeceleration(int percent, xpal_ref_t ares) {
  return postBody("adjustAudioDeceleration", ares,
                  [this, percent] { return adjustAudioDecelerationLLApiInternal(percent); });
}

int RemoteAudioTrackImpl::adjustAudioAccelerationLLApiInternal(int percent) {
  // Repeats of the same percentage stop here and do not reach the stream; deceleration is handled
  // the same way with its own remembered value.
  if (percent == acceleration_) return 0;
  acceleration_ = percent;
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.setAcceleration(percent); });
  return 0;
}

int RemoteAudioTrackImpl::adjustAudioDecelerationLLApiInternal(int percent) {
  if (percent == deceleration_) return 0;
  deceleration_ = percent;
  withReceiveStream([&](IRemoteReceiveStream& stream) { stream.setDeceleration(percent); });
  return 0;
}

int RemoteAudioTrackImpl::enableSpatialAudio(bool enabled, xpal_ref_t ares) {
  return postBody("enableSpatialAudio", ares,
                  [this, enabled] { return enableSpatialAudioLLApiInternal(enabled); });
}

int RemoteAudioTrackImpl::enableSpatialAudioLLApiInternal(bool enabled) {
  // Spatial audio works through a filter found by its fixed name. If none was added under that
  // name, this and the parameter call below return -1.
  const zorva_refptr<rtc::IAudioFilter> filter =
      getAudioFilterLLApiInternal(kSpatialFilterName, kRemotePlaybackPosition);
  if (!filter) {
    base::log(base::kLogError, "%s: enableSpatialAudio, cannot find the filter with name %s",
              kRatTag, kSpatialFilterName);
    return -1;
  }
  filter->setEnabled(enabled);
  return 0;
}

int RemoteAudioTrackImpl::setRemoteUserSpatialAudioParams(const rtc::SpatialAudioParams& params,
                                                          xpal_ref_t ares) {
  // The parameters are captured by value, so the caller may change or discard its struct straight
  // away.
  return postBody("setRemoteUserSpatialAudioParams", ares, [this, params] {
    return setRemoteUserSpatialAudioParamsLLApiInternal(params);
  });
}

int RemoteAudioTrackImpl::setRemoteUserSpatialAudioParamsLLApiInternal(
    const rtc::SpatialAudioParams& params) {
  const zorva_refptr<rtc::IAudioFilter> filter =
      getAudioFilterLLApiInternal(kSpatialFilterName, kRemotePlaybackPosition);
  if (!filter) {
    base::log(base::kLogError,
              "%s: setRemoteUserSpatialAudioParams, cannot find the filter with name %s", kRatTag,
              kSpatialFilterName);
    return -1;
  }
  std::string json;
  // Fields the caller left absent were not copied by toEngineParams, so the JSON is built from a
  // struct that still has its defaults for them.
  spatialAudioParamsToJson(toEngineParams(params), json);
  // Goes to the filter directly with a null key and the whole parameter set as the value.
  // setFilterProperty could not be used for this, as it refuses an empty or null key.
  return filter->setProperty(nullptr, json.c_str(), static_cast<int>(json.size()));
}

}  // namespace zorva::audio
