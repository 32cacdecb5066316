// The receiving side of one incoming data stream: recognises the stream
// from its description, parses every packet and hands the frames to the
// observer either as they arrive or in sequence order, waiting a bounded
// time for missing ones.
//
// Ordered delivery keeps a queue of positions whose head is the frame
// numbered `expectedSequence`; a missing frame is a placeholder with a
// deadline. The first frame is queued behind five placeholders (100 ms) so
// that slightly older frames still find their places; later gaps wait
// `orderedWaitMs`. A frame that would make the queue span more than
// kMaxQueuePositions positions is not waited for: what is held is
// delivered, the skipped numbers count as discarded and the order restarts
// at the new frame.
//
// Only the frames held take room: the placeholders of one gap are a count
// and a deadline, so a frame whose number jumps far ahead costs what a frame
// next in line costs, and giving a gap up costs one step however long it is.
//
// Main queue only. The stream must outlive this object's frame callback or
// be closed with its callbacks detached; a callback arriving after this
// object is gone is ignored.
#ifndef ZP_RTC_MEDIA_TRANSPORT_REMOTE_DATA_STREAM_H
#define ZP_RTC_MEDIA_TRANSPORT_REMOTE_DATA_STREAM_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>

#include "nyt/media/media_stream_meta.h"
#include "rtc/media_transport/data_stream_types.h"
#include "rtc/media_transport/stream_packet_info.h"

namespace zorva::nyt {
class BufferSlice;
class Stream;
}  // namespace zorva::nyt

namespace zorva::rtc {

class RemoteDataStream {
 public:
  static constexpr uint32_t kStartPlaceholders = 5;
  static constexpr uint64_t kStartWaitMs = 100;
  // A jump past the queue that is logged as lost frames.
  static constexpr uint32_t kLostFramesLogGap = 100;
  // The most positions (held frames and placeholders) the queue spans in
  // all; a frame beyond it restarts the order, so that a sender's jumps
  // cannot add up to an unbounded queue.
  static constexpr uint32_t kMaxQueuePositions = 10000;
  // Restarts are logged at most once per this interval.
  static constexpr uint64_t kRestartLogIntervalMs = 1000;

  // Null unless the description marks a data stream: version 2 or above,
  // field 3 with flag 1 and media type 2, field 6 present and 0. Otherwise
  // the new object installs its frame callback on `stream` (not owned).
  static std::unique_ptr<RemoteDataStream> create(nyt::Stream* stream, const nyt::MediaStreamMeta& meta,
                                                  DataStreamTickClock clock = {});
  ~RemoteDataStream();
  RemoteDataStream(const RemoteDataStream&) = delete;
  RemoteDataStream& operator=(const RemoteDataStream&) = delete;

  // Logs the stream and, for a non-null observer, announces it. The same
  // observer again does nothing. `observer` (not owned) outlives this object.
  void setObserver(IRemoteDataStreamObserver* observer);
  // The transport's periodic tick: flushes an ordered stream's queue.
  void tick(uint64_t nowMs);
  // Delivers every queued frame in order (placeholders dropped) and tells
  // the observer that the stream is gone. Call once, before deleting.
  void destroy();

  // The two receive paths, as the stream's frame callback runs them.
  void receiveUnordered(const nyt::BufferSlice& packet);
  void receiveOrdered(const nyt::BufferSlice& packet, uint64_t nowMs);

  uint32_t uid() const { return uid_; }
  const std::string& userAccount() const { return userAccount_; }
  const std::string& metaText() const { return meta_; }
  uint32_t streamId() const { return streamId_; }
  bool sync() const { return sync_; }
  bool ordered() const { return ordered_; }
  uint16_t orderedWaitMs() const { return orderedWaitMs_; }
  uint64_t uniqueId() const { return uniqueId_; }
  nyt::Stream* stream() const { return stream_; }
  // Positions from the expected number to the newest frame held.
  size_t queueSizeForTest() const { return queuedPositions(); }
  size_t heldFramesForTest() const { return held_.size(); }
  uint32_t expectedSequenceForTest() const { return expectedSequence_; }
  bool startedForTest() const { return started_; }
  // How often a frame beyond kMaxQueuePositions restarted the order.
  uint64_t boundRestarts() const { return boundRestarts_; }

 private:
  // receiveOrdered with the time read through `now` only where a deadline
  // needs it (not for a frame that arrives in order to an empty queue), and
  // at most once.
  template <typename NowFn>
  void receiveOrderedAt(const nyt::BufferSlice& packet, NowFn&& now);

  // A frame held for its turn. The positions between the previous held
  // frame and this one are placeholders of one gap, given up together at
  // `gapDeadline` (ms of the engine tick).
  struct HeldFrame {
    DataStreamFrame frame;
    uint64_t gapDeadline = 0;
  };

  RemoteDataStream(nyt::Stream* stream, const nyt::MediaStreamMeta& meta, DataStreamTickClock clock);
  // Step 5: false when the header is bad or the lengths disagree.
  bool parse(const nyt::BufferSlice& packet, DataStreamFrame& frame);
  void flush(uint64_t nowMs);
  void deliver(const DataStreamFrame& frame);
  // The order restarts at `frame` after a gap too large to wait for.
  // `log`: whether the discarded frames are logged.
  void restartAt(DataStreamFrame& frame, uint32_t skipped, bool log);
  void logDiscarded(size_t count);

  // The queue's positions: the head is `headPosition_` (the expected
  // number), the end lies one past the newest held frame.
  size_t queuedPositions() const {
    return held_.empty() ? 0 : static_cast<size_t>(held_.rbegin()->first + 1 - headPosition_);
  }
  // Takes the head's held frame off the queue and advances past it.
  DataStreamFrame takeHead();
  // Gives up the placeholders before the first held frame; their count.
  uint64_t skipToFirstHeld();

  // Fixed after construction.
  uint32_t uid_ = 0;
  std::string userAccount_;
  std::string meta_;
  uint32_t streamId_ = 0;
  bool sync_ = false;
  bool ordered_ = false;
  uint16_t orderedWaitMs_ = 0;
  StreamPacketInfo headerInfo_;
  uint64_t uniqueId_ = 0;
  nyt::Stream* stream_;
  DataStreamTickClock clock_;
  // The frame callback finds this object through a slot of a process-wide
  // table by index and generation (kept trivially copyable, so that the
  // stream's copy of it for each frame needs no allocation); without a
  // free slot it holds a weak pointer to `self_` instead.
  uint64_t slotKey_ = 0;
  bool hasSlot_ = false;
  std::shared_ptr<RemoteDataStream*> self_;
  // Deliveries in progress, told when this object is destroyed under them.
  struct LiveGuard;
  LiveGuard* guards_ = nullptr;

  IRemoteDataStreamObserver* observer_ = nullptr;
  // Held frames by position; positions count up without wrapping, unlike
  // sequence numbers. Their nodes come from a pool the stream keeps, so
  // that holding frames does not allocate once the pool has grown.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::map<uint64_t, HeldFrame> held_{&pool_};
  uint64_t headPosition_ = 0;
  bool started_ = false;
  uint32_t expectedSequence_ = 0;
  bool deliveredAny_ = false;
  uint64_t boundRestarts_ = 0;
  uint64_t lastRestartLogMs_ = 0;
  DataStreamFrame scratch_;  // the frame being parsed, reused
  StreamPacketHeader parsedHeader_;  // its header (the options go to the frame)
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_REMOTE_DATA_STREAM_H
