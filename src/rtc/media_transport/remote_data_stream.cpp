#include "rtc/media_transport/remote_data_stream.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <span>
#include <utility>

#include "base/log/log.h"
#include "nyt/base/buffer.h"
#include "nyt/stream/stream_base.h"
#include "rtc/media_transport/data_io.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

std::atomic<uint64_t> gRemoteDataStreamIds{0};

}  // namespace

// Set up by each delivery loop; the destructor marks every active one, so a
// loop whose observer destroyed the receiver stops without touching it.
struct RemoteDataStream::LiveGuard {
  // The receiver holds the guard's address only while the guard lives: the
  // destructor unlinks it, or the receiver is already gone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
  explicit LiveGuard(RemoteDataStream* owner) : owner(owner), previous(owner->guards_) { owner->guards_ = this; }
#pragma GCC diagnostic pop
  ~LiveGuard() {
    if (!gone) owner->guards_ = previous;
  }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;
  RemoteDataStream* owner;
  LiveGuard* previous;
  bool gone = false;
};

// Receivers by slot: index in the low 32 bits of a key, generation in the
// high ones. A slot's generation changes when its receiver goes, so a frame
// callback that outlives its receiver finds nothing, also after the slot is
// reused. Chunks are never freed; slots are taken and given back under the
// lock and looked up without it (a receiver and its callbacks share one
// queue).
struct RdsSlot {
  std::atomic<RemoteDataStream*> target{nullptr};
  std::atomic<uint32_t> generation{0};
};

class RdsSlotTable {
 public:
  static constexpr uint32_t kChunkSlots = 256;
  static constexpr uint32_t kChunks = 256;

  static RdsSlotTable& instance() {
    static RdsSlotTable* table = new RdsSlotTable();  // outlives every callback
    return *table;
  }

  bool acquire(RemoteDataStream* target, uint64_t& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t index = 0;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (used_ == kChunkSlots * kChunks) return false;
      index = used_++;
      std::atomic<Slot*>& chunk = chunks_[index / kChunkSlots];
      if (chunk.load(std::memory_order_relaxed) == nullptr) {
        chunk.store(new Slot[kChunkSlots], std::memory_order_release);
      }
    }
    Slot& slot = chunks_[index / kChunkSlots].load(std::memory_order_relaxed)[index % kChunkSlots];
    slot.target.store(target, std::memory_order_relaxed);
    key = uint64_t{slot.generation.load(std::memory_order_relaxed)} << 32 | index;
    return true;
  }

  void release(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto index = static_cast<uint32_t>(key);
    Slot& slot = chunks_[index / kChunkSlots].load(std::memory_order_relaxed)[index % kChunkSlots];
    slot.target.store(nullptr, std::memory_order_relaxed);
    slot.generation.fetch_add(1, std::memory_order_relaxed);
    free_.push_back(index);
  }

  // The slot of a key that acquire() gave; it stays valid for the life of
  // the process (chunks are never freed).
  const RdsSlot* slotOf(uint64_t key) const {
    const auto index = static_cast<uint32_t>(key);
    return &chunks_[index / kChunkSlots].load(std::memory_order_acquire)[index % kChunkSlots];
  }

  // The receiver in `slot` while its generation is still `generation`.
  // Static and with the slot at hand, so that a frame costs two loads.
  static RemoteDataStream* find(const RdsSlot* slot, uint32_t generation) {
    if (slot->generation.load(std::memory_order_relaxed) != generation) return nullptr;
    return slot->target.load(std::memory_order_relaxed);
  }

 private:
  using Slot = RdsSlot;

  std::mutex mutex_;
  std::atomic<Slot*> chunks_[kChunks] = {};
  std::vector<uint32_t> free_;
  uint32_t used_ = 0;
};

std::unique_ptr<RemoteDataStream> RemoteDataStream::create(nyt::Stream* stream, const nyt::MediaStreamMeta& meta,
                                                           DataStreamTickClock clock) {
  if (stream == nullptr || meta.version() < 2) return nullptr;
  const nyt::MediaStreamMetaFlags flags = meta.flags();
  if (!flags.flag || flags.value != kDataStreamMediaType) return nullptr;
  const auto [hasField6, field6] = meta.GetField(nyt::MediaStreamMeta::kField6);
  if (!hasField6 || field6 != 0) return nullptr;

  std::unique_ptr<RemoteDataStream> remote(new RemoteDataStream(stream, meta, std::move(clock)));
  const bool ordered = remote->ordered_;
  auto receive = [ordered](RemoteDataStream* r, nyt::BufferSlice& packet) {
    if (ordered) {
      r->receiveOrderedAt(packet, [r] { return r->clock_ ? r->clock_() : xpal_tick_now(); });
    } else {
      r->receiveUnordered(packet);
    }
  };
  remote->hasSlot_ = RdsSlotTable::instance().acquire(remote.get(), remote->slotKey_);
  if (remote->hasSlot_) {
    const RdsSlot* slot = RdsSlotTable::instance().slotOf(remote->slotKey_);
    const auto generation = static_cast<uint32_t>(remote->slotKey_ >> 32);
    stream->SetFrameCallback(
        [slot, generation, receive](nyt::BufferSlice& packet) {
          if (RemoteDataStream* r = RdsSlotTable::find(slot, generation)) receive(r, packet);
          return true;
        },
        0);
  } else {
    remote->self_ = std::make_shared<RemoteDataStream*>(remote.get());
    std::weak_ptr<RemoteDataStream*> token = remote->self_;
    stream->SetFrameCallback(
        [token, receive](nyt::BufferSlice& packet) {
          const std::shared_ptr<RemoteDataStream*> self = token.lock();
          if (self != nullptr && *self != nullptr) receive(*self, packet);
          return true;
        },
        0);
  }
  return remote;
}

RemoteDataStream::RemoteDataStream(nyt::Stream* stream, const nyt::MediaStreamMeta& meta, DataStreamTickClock clock)
    : stream_(stream), clock_(std::move(clock)) {
  uid_ = meta.user_id();
  userAccount_ = meta.GetStringField(nyt::MediaStreamMeta::kUserAccount).second;
  meta_ = meta.GetStringField(1).second;
  streamId_ = meta.third_id() & 7;
  const nyt::MediaStreamMetaField10 options = meta.field10();
  sync_ = options.flag1;
  ordered_ = options.flag2;
  orderedWaitMs_ = options.value;
  headerInfo_.setKind(meta.flags().width_code);
  uniqueId_ = ++gRemoteDataStreamIds;
}

RemoteDataStream::~RemoteDataStream() {
  if (hasSlot_) RdsSlotTable::instance().release(slotKey_);
  if (self_ != nullptr) *self_ = nullptr;
  for (LiveGuard* g = guards_; g != nullptr; g = g->previous) g->gone = true;
}

void RemoteDataStream::setObserver(IRemoteDataStreamObserver* observer) {
  if (observer == observer_) return;
  observer_ = observer;
  base::log(base::kLogInfo,
            "[data] created remote uid: %u, user: %s, streamid: %d, uniqueid: %lu, ordered: %s[%u], sync: %s, "
            "meta: %s",
            uid_, userAccount_.c_str(), static_cast<int>(streamId_), static_cast<unsigned long>(uniqueId_),
            ordered_ ? "true" : "false", static_cast<unsigned>(orderedWaitMs_), sync_ ? "true" : "false",
            meta_.c_str());
  if (observer_ == nullptr) return;
  DataStreamInfo info;
  info.sync = sync_ ? 1 : 0;
  info.ordered = ordered_ ? 1 : 0;
  info.hasStreamId = true;
  info.streamId = static_cast<int32_t>(streamId_);
  info.meta = meta_;
  info.priority = 0;
  observer_->onRemoteDataStreamCreated(uniqueId_, uid_, userAccount_, info);
}

bool RemoteDataStream::parse(const nyt::BufferSlice& packet, DataStreamFrame& frame) {
  if (packet.empty()) return false;
  StreamPacketHeader& header = parsedHeader_;
  // The options go straight into the frame's map, whose room is reused.
  const int consumed = headerInfo_.parse(packet.data(), packet.length(), header, frame.options);
  if (consumed <= 0) return false;
  // Header and payload must add up to the stated length exactly.
  if (header.length != packet.length()) return false;
  frame.timestamp = header.timestamp;
  frame.sequence = header.sequence;
  frame.length = header.length;
  frame.payload = packet.Sub(static_cast<uint32_t>(consumed), packet.length() - static_cast<uint32_t>(consumed));
  return true;
}

void RemoteDataStream::deliver(const DataStreamFrame& frame) {
  if (observer_ != nullptr) observer_->onRemoteDataStreamFrame(uniqueId_, frame);
}

void RemoteDataStream::receiveUnordered(const nyt::BufferSlice& packet) {
  if (!parse(packet, scratch_)) return;
  if (observer_ == nullptr) return;
  if (sync_) {
    observer_->onRemoteDataStreamSyncFrame(uniqueId_, scratch_.sequence, scratch_);
  } else {
    observer_->onRemoteDataStreamFrame(uniqueId_, scratch_);
  }
}

void RemoteDataStream::receiveOrdered(const nyt::BufferSlice& packet, uint64_t nowMs) {
  receiveOrderedAt(packet, [nowMs] { return nowMs; });
}

template <typename NowFn>
void RemoteDataStream::receiveOrderedAt(const nyt::BufferSlice& packet, NowFn&& now) {
  // Parsed in place; a held frame takes its contents.
  DataStreamFrame& frame = scratch_;
  if (!parse(packet, frame)) return;
  const uint32_t seq = frame.sequence;
  if (started_ && seq == expectedSequence_ && held_.empty()) {
    // In order with nothing queued: no deadline to read the time for.
    ++expectedSequence_;
    ++headPosition_;
    LiveGuard guard(this);
    deliver(frame);
    if (guard.gone) return;
    frame.payload = nyt::BufferSlice();  // the packet is not held past its delivery
    return;
  }
  const uint64_t nowMs = now();
  if (!started_) {
    // Nothing is delivered yet: slightly older frames may still come.
    started_ = true;
    expectedSequence_ = seq - kStartPlaceholders;
    HeldFrame& held = held_[headPosition_ + kStartPlaceholders];
    held.gapDeadline = nowMs + kStartWaitMs;
    held.frame = std::move(frame);
    return;
  }
  // Up to about 2^31 behind the expected number: late or repeated.
  if (static_cast<uint32_t>(expectedSequence_ - seq - 1) < 0x7FFFFFFEu) return;

  const uint32_t d = seq - expectedSequence_;
  const size_t queued = queuedPositions();
  LiveGuard guard(this);
  if (d == 0) {
    // The head's placeholder (a held head would have gone out already).
    ++expectedSequence_;
    ++headPosition_;
    deliver(frame);
    if (guard.gone) return;
    frame.payload = nyt::BufferSlice();  // the packet is not held past its delivery
    flush(nowMs);
    return;
  }
  if (d < queued) {
    // Into a gap, or over a frame already held. A newcomer splits its gap;
    // both parts keep the gap's deadline, which the next held frame carries.
    const auto [it, added] = held_.try_emplace(headPosition_ + d);
    if (added) it->second.gapDeadline = std::next(it)->second.gapDeadline;
    it->second.frame = std::move(frame);
    flush(nowMs);
    return;
  }
  // A jump past the bound: a sender repeating it gets one log line per
  // interval, not one per frame.
  const bool beyond = d >= kMaxQueuePositions;
  const bool quiet = beyond && boundRestarts_ > 0 && nowMs < lastRestartLogMs_ + kRestartLogIntervalMs;
  if (d > queued + kLostFramesLogGap && !quiet) {
    base::log(base::kLogWarning,
              "[data] lost too much frames remote uid: %u, user: %s, streamid: %d, uniqueid: %lu, expected: %u, "
              "received: %u",
              uid_, userAccount_.c_str(), static_cast<int>(streamId_), static_cast<unsigned long>(uniqueId_),
              expectedSequence_, seq);
  }
  if (beyond) {
    ++boundRestarts_;
    if (!quiet) lastRestartLogMs_ = nowMs;
    restartAt(frame, d - static_cast<uint32_t>(queued), !quiet);
    return;
  }
  // Past the end: the numbers between form one gap.
  HeldFrame& held = held_.try_emplace(held_.end(), headPosition_ + d)->second;
  held.gapDeadline = nowMs + orderedWaitMs_;
  held.frame = std::move(frame);
  flush(nowMs);
}

DataStreamFrame RemoteDataStream::takeHead() {
  const auto head = held_.begin();
  DataStreamFrame frame = std::move(head->second.frame);
  held_.erase(head);
  ++expectedSequence_;
  ++headPosition_;
  return frame;
}

uint64_t RemoteDataStream::skipToFirstHeld() {
  const uint64_t skipped = held_.begin()->first - headPosition_;
  headPosition_ += skipped;
  expectedSequence_ += static_cast<uint32_t>(skipped);
  return skipped;
}

void RemoteDataStream::restartAt(DataStreamFrame& frame, uint32_t skipped, bool log) {
  LiveGuard guard(this);
  uint64_t discarded = skipped;
  while (!held_.empty()) {
    discarded += skipToFirstHeld();
    DataStreamFrame held = takeHead();
    deliveredAny_ = true;
    deliver(held);
    if (guard.gone) return;
  }
  expectedSequence_ = frame.sequence + 1;
  ++headPosition_;
  deliveredAny_ = true;
  deliver(frame);
  if (guard.gone) return;
  if (log) logDiscarded(discarded);
}

void RemoteDataStream::flush(uint64_t nowMs) {
  if (held_.empty()) return;  // the common case: frames arriving in order
  LiveGuard guard(this);
  uint64_t discarded = 0;
  while (!held_.empty()) {
    const auto head = held_.begin();
    if (head->first != headPosition_) {
      if (head->second.gapDeadline > nowMs) break;
      // Placeholders that expire before anything was delivered belong to
      // the start window, not to lost frames.
      const uint64_t skipped = skipToFirstHeld();
      if (deliveredAny_) discarded += skipped;
    }
    DataStreamFrame held = takeHead();
    deliveredAny_ = true;
    deliver(held);
    if (guard.gone) return;
  }
  if (discarded != 0) logDiscarded(discarded);
}

void RemoteDataStream::logDiscarded(size_t count) {
  if (count == 0) return;
  base::log(base::kLogWarning,
            "[data] discarded remote uid: %u, user: %s, streamid: %d, uniqueid: %lu, discarded %zu expired frames "
            "over %u ms",
            uid_, userAccount_.c_str(), static_cast<int>(streamId_), static_cast<unsigned long>(uniqueId_), count,
            static_cast<unsigned>(orderedWaitMs_));
}

void RemoteDataStream::tick(uint64_t nowMs) {
  if (ordered_ && !held_.empty()) flush(nowMs);
}

void RemoteDataStream::destroy() {
  base::log(base::kLogInfo, "[data] destroyed remote uid: %u, user: %s, streamid: %d, uniqueid: %lu", uid_,
            userAccount_.c_str(), static_cast<int>(streamId_), static_cast<unsigned long>(uniqueId_));
  LiveGuard guard(this);
  while (!held_.empty()) {
    skipToFirstHeld();
    DataStreamFrame held = takeHead();
    deliver(held);
    if (guard.gone) return;
  }
  if (observer_ != nullptr) observer_->onRemoteDataStreamDestroyed(uniqueId_);
}

}  // namespace zorva::rtc
