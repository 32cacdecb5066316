// The copies an application's sends hand to the main queue, recycled.
//
// A custom sender copies each packet or frame on the application's thread
// and delivers it on the main queue. Allocating that copy (and the queued
// closure holding it) on one thread and freeing it on the other made the two
// threads contend on the allocator for every send; here a record is taken
// from the sender's own spares, travels inside the queued task's storage
// (the closure holds only the record and two pointers) and goes back to the
// spares after delivery. A steady stream allocates nothing once warm.
//
// Threading: post from any thread; the body runs on the target queue.
#ifndef ZP_AUDIO_TRACKS_QUEUED_SEND_RECORDS_H
#define ZP_AUDIO_TRACKS_QUEUED_SEND_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/modules/rtp_rtcp/recycling_pool.h"
#include "xpal/xpal_closure.h"

namespace zorva::audio {

template <typename Meta>
struct QueuedSend {
  std::vector<uint8_t> bytes;
  Meta meta{};
  xpal_ref_t ares = 0;
};

template <typename Meta>
class QueuedSendRecords {
 public:
  using Record = QueuedSend<Meta>;

  // Spares kept: sends the main queue may lag behind by before the sending
  // thread allocates again. A sender bursting ahead of the queue (a file fed
  // faster than real time) runs hundreds of sends ahead; with fewer spares
  // than that, each send past them allocated its copy on the sending thread
  // and the queue freed one, and both threads met on the allocator's lock.
  // Only records once in flight are kept: a sender that never ran ahead
  // keeps a few.
  static constexpr size_t kSpareRecords = 1024;
  // A record whose copy grew past this is freed after use rather than kept,
  // so one large send does not pin its buffer for the sender's life.
  static constexpr size_t kKeptBytes = 4096;

  // Copies `size` bytes of `data` with `meta` and queues `body(record)` on
  // `qid` under `ref`. The body runs only while `ref` lives; a send dropped
  // unrun (refused, or run free-only once the owner is going) frees its
  // record without touching this object, which may be gone by then.
  // `body` is called as body(const Record&) and must capture no more than a
  // pointer. 0 when queued, else the queue's negative error.
  template <typename Body>
  int post(int qid, xpal_ref_t ref, const char* name, const uint8_t* data, size_t size,
           const Meta& meta, xpal_ref_t ares, Body body) {
    static_assert(sizeof(Body) <= sizeof(void*), "the closure must fit the task's own storage");
    std::unique_ptr<Record> record = spares_.Take();
    if (!record) record = std::make_unique<Record>();
    record->bytes.assign(data, data + size);
    record->meta = meta;
    record->ares = ares;
    return xpal_mpq_run_closure(
        qid, ref, name,
        [this, body, r = std::move(record)](uint64_t, void* robj) mutable {
          if (base::isFreeOnly(robj)) return;
          body(static_cast<const Record&>(*r));
          recycle(std::move(r));
        });
  }

  size_t spareCountForTest() const { return spares_.SpareCount(); }

 private:
  void recycle(std::unique_ptr<Record> record) {
    if (record->bytes.capacity() > kKeptBytes) return;
    spares_.Give(std::move(record));
  }

  webrtc::RecyclingPool<Record> spares_{kSpareRecords};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_QUEUED_SEND_RECORDS_H
