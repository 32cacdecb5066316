// The receiving road of the message manager: the bounded memory of
// recent message keys, the per-dialog reorder state, the channel-message
// guard and the order of an offline batch.
//
// Thread: the main queue only; no lock.
#ifndef ZP_PYX_MESSAGE_MESSAGE_RECEIVER_H
#define ZP_PYX_MESSAGE_MESSAGE_RECEIVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "pyx/message/message_filter.h"
#include "pyx/message/pyx_message.h"

namespace zorva::pyx {

// Remembers the last N keys inserted; memory is fixed at construction.
class PyxKeyDeduper {
 public:
  // A capacity below 1 is raised to 1.
  explicit PyxKeyDeduper(size_t capacity);

  bool contains(const PyxMessageKey& key) const { return set_.count(key) != 0; }
  // Evicts the oldest slot when full. A key inserted twice takes two slots
  // and leaves the set when the older slot is overwritten (callers insert
  // only keys they do not hold).
  void insert(const PyxMessageKey& key);
  size_t size() const { return count_; }
  size_t capacity() const { return ring_.size(); }

 private:
  struct Hash {
    size_t operator()(const PyxMessageKey& k) const {
      return static_cast<size_t>(k.instanceId ^ k.dialogId ^ k.seq);
    }
  };
  std::vector<PyxMessageKey> ring_;
  size_t next_ = 0;
  size_t count_ = 0;
  std::unordered_set<PyxMessageKey, Hash> set_;
};

// The receiver's view of one sending dialog.
struct PyxReorderState {
  // Seq of the last message delivered, 0 when none.
  uint64_t lastSeq = 0;
  // Monotonic ms of that delivery, 0 when none.
  uint64_t lastEmitTick = 0;
  // Monotonic ms when the state was made: a state that never delivered is
  // released after the same idle time as one that did.
  uint64_t createdTick = 0;
  // Messages that arrived ahead of a gap, by seq.
  std::map<uint64_t, PyxMessage> candidates;
};

// Receive filter for channel kinds (1 and 4): drops messages with an empty
// or own publisher and messages of channels not joined. User kinds pass;
// every other kind is dropped, so that nothing reaches the application as a
// channel message without these checks.
class PyxReceiveGuardFilter final : public PyxMessageFilter {
 public:
  static constexpr int32_t kReceivePriority = 2;
  // `isJoined` answers for a channel name; both callables must outlive the
  // filter.
  PyxReceiveGuardFilter(std::string localUserId, std::function<bool(const std::string&)> isJoined);

  // ---- PyxMessageFilter ----
  int32_t onSend(PyxMessage&) override { return 0; }
  int32_t onReceive(PyxMessage& message) override;

 private:
  const std::string localUserId_;
  const std::function<bool(const std::string&)> isJoined_;
};

// Order of an offline batch: by seq within a dialog, else by the dialogs'
// earliest timestamps, then by dialog id and instance id so that two dialogs
// with the same earliest timestamp still get one total order (a sort needs
// a strict weak ordering). A dialog missing from `earliest` counts as
// timestamp 0.
bool compareOfflineMessages(const PyxMessage& a, const PyxMessage& b,
                            const std::map<uint64_t, uint64_t>& earliest);

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_MESSAGE_RECEIVER_H
