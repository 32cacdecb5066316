#include "rtc/media_transport/remote_data_stream.h"

#include <algorithm>
#include <atomic>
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

std::unique_ptr<RemoteDataStream> RemoteDataStream::create(nyt::Stream* stream, const nyt::MediaStreamMeta& meta,
                                                           DataStreamTickClock clock) {
  if (stream == nullptr || meta.version() < 2) return nullptr;
  const nyt::MediaStreamMetaFlags flags = meta.flags();
  if (!flags.flag || flags.value != kDataStreamMediaType) return nullptr;
  const auto [hasField6, field6] = meta.GetField(nyt::MediaStreamMeta::kField6);
  if (!hasField6 || field6 != 0) return nullptr;

  std::unique_ptr<RemoteDataStream> remote(new RemoteDataStream(stream, meta, std::move(clock)));
  std::weak_ptr<RemoteDataStream*> token = remote->self_;
  if (remote->ordered_) {
    remote->reserve(kInitialQueueRoom);
    stream->SetFrameCallback(
        [token](nyt::BufferSlice& packet) {
          const std::shared_ptr<RemoteDataStream*> self = token.lock();
          if (self == nullptr || *self == nullptr) return true;
          RemoteDataStream* r = *self;
          r->receiveOrdered(packet, r->clock_ ? r->clock_() : xpal_tick_now());
          return true;
        },
        0);
  } else {
    stream->SetFrameCallback(
        [token](nyt::BufferSlice& packet) {
          const std::shared_ptr<RemoteDataStream*> self = token.lock();
          if (self != nullptr && *self != nullptr) (*self)->receiveUnordered(packet);
          return true;
        },
        0);
  }
  return remote;
}

RemoteDataStream::RemoteDataStream(nyt::Stream* stream, const nyt::MediaStreamMeta& meta, DataStreamTickClock clock)
    : stream_(stream), clock_(std::move(clock)), self_(std::make_shared<RemoteDataStream*>(this)) {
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

RemoteDataStream::~RemoteDataStream() { *self_ = nullptr; }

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

bool RemoteDataStream::parse(const nyt::BufferSlice& packet, DataStreamFrame& frame) const {
  if (packet.empty()) return false;
  DataReader reader(std::span<const uint8_t>(packet.data(), packet.length()));
  StreamPacketHeader header;
  const int consumed = headerInfo_.parse(reader, header);
  if (consumed <= 0) return false;
  // Header and payload must add up to the stated length exactly.
  if (header.length != packet.length()) return false;
  frame.timestamp = header.timestamp;
  frame.sequence = header.sequence;
  frame.length = header.length;
  frame.options = std::move(header.properties);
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
  DataStreamFrame frame;
  if (!parse(packet, frame)) return;
  const uint32_t seq = frame.sequence;
  if (!started_) {
    // Nothing is delivered yet: slightly older frames may still come.
    started_ = true;
    expectedSequence_ = seq - kStartPlaceholders;
    for (uint32_t i = 0; i < kStartPlaceholders; ++i) {
      ReorderEntry& e = pushBack();
      e.present = false;
      e.deadline = nowMs + kStartWaitMs;
    }
    ReorderEntry& e = pushBack();
    e.present = true;
    e.deadline = nowMs;
    e.frame = std::move(frame);
    return;
  }
  // Up to about 2^31 behind the expected number: late or repeated.
  if (static_cast<uint32_t>(expectedSequence_ - seq - 1) < 0x7FFFFFFEu) return;

  const uint32_t d = seq - expectedSequence_;
  const std::shared_ptr<RemoteDataStream*> token = self_;
  if (d == 0) {
    if (size_ > 0) popFront();
    ++expectedSequence_;
    deliver(frame);
    if (*token == nullptr) return;
    flush(nowMs);
    return;
  }
  if (d < size_) {
    ReorderEntry& e = at(d);
    e.present = true;
    e.frame = std::move(frame);
    flush(nowMs);
    return;
  }
  if (d > size_ + kLostFramesLogGap) {
    base::log(base::kLogWarning,
              "[data] lost too much frames remote uid: %u, user: %s, streamid: %d, uniqueid: %lu, expected: %u, "
              "received: %u",
              uid_, userAccount_.c_str(), static_cast<int>(streamId_), static_cast<unsigned long>(uniqueId_),
              expectedSequence_, seq);
  }
  if (d - size_ > kMaxGapPositions) {
    restartAt(frame, d - static_cast<uint32_t>(size_));
    return;
  }
  const uint64_t deadline = nowMs + orderedWaitMs_;
  while (size_ < d) {
    ReorderEntry& e = pushBack();
    e.present = false;
    e.deadline = deadline;
  }
  ReorderEntry& e = pushBack();
  e.present = true;
  e.deadline = deadline;
  e.frame = std::move(frame);
  flush(nowMs);
}

void RemoteDataStream::restartAt(DataStreamFrame& frame, uint32_t skipped) {
  const std::shared_ptr<RemoteDataStream*> token = self_;
  size_t discarded = skipped;
  while (size_ > 0) {
    ReorderEntry& head = at(0);
    if (head.present) {
      DataStreamFrame held = std::move(head.frame);
      popFront();
      ++expectedSequence_;
      deliveredAny_ = true;
      deliver(held);
      if (*token == nullptr) return;
    } else {
      popFront();
      ++expectedSequence_;
      ++discarded;
    }
  }
  expectedSequence_ = frame.sequence + 1;
  deliveredAny_ = true;
  deliver(frame);
  if (*token == nullptr) return;
  logDiscarded(discarded);
}

void RemoteDataStream::flush(uint64_t nowMs) {
  const std::shared_ptr<RemoteDataStream*> token = self_;
  size_t discarded = 0;
  while (size_ > 0) {
    ReorderEntry& head = at(0);
    if (head.present) {
      DataStreamFrame held = std::move(head.frame);
      popFront();
      ++expectedSequence_;
      deliveredAny_ = true;
      deliver(held);
      if (*token == nullptr) return;
      continue;
    }
    if (head.deadline > nowMs) break;
    // Placeholders that expire before anything was delivered belong to the
    // start window, not to lost frames.
    if (deliveredAny_) ++discarded;
    popFront();
    ++expectedSequence_;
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
  if (ordered_ && size_ > 0) flush(nowMs);
}

void RemoteDataStream::destroy() {
  base::log(base::kLogInfo, "[data] destroyed remote uid: %u, user: %s, streamid: %d, uniqueid: %lu", uid_,
            userAccount_.c_str(), static_cast<int>(streamId_), static_cast<unsigned long>(uniqueId_));
  const std::shared_ptr<RemoteDataStream*> token = self_;
  while (size_ > 0) {
    ReorderEntry& head = at(0);
    if (head.present) {
      DataStreamFrame held = std::move(head.frame);
      popFront();
      ++expectedSequence_;
      deliver(held);
      if (*token == nullptr) return;
    } else {
      popFront();
      ++expectedSequence_;
    }
  }
  if (observer_ != nullptr) observer_->onRemoteDataStreamDestroyed(uniqueId_);
}

RemoteDataStream::ReorderEntry& RemoteDataStream::pushBack() {
  if (size_ == slots_.size()) reserve(std::max({size_t{3}, size_ + 1, slots_.size() * 2}));
  ReorderEntry& e = slots_[(head_ + size_) % slots_.size()];
  ++size_;
  return e;
}

void RemoteDataStream::popFront() {
  ReorderEntry& e = slots_[head_];
  e.present = false;
  e.frame.payload = nyt::BufferSlice();
  e.frame.options.clear();
  head_ = (head_ + 1) % slots_.size();
  --size_;
}

void RemoteDataStream::reserve(size_t room) {
  if (room <= slots_.size()) return;
  std::vector<ReorderEntry> grown(room);
  for (size_t i = 0; i < size_; ++i) grown[i] = std::move(at(i));
  slots_ = std::move(grown);
  head_ = 0;
}

}  // namespace zorva::rtc
