/*
 * Keeps one record per multi-copy frame in a deque whose front belongs to first_id_, so an id
 * leads to its record by subtraction instead of a search. Register appends, the copy calls and the
 * ack and loss reports adjust the record, and Cleanup pops finished ones from the front only. Ids
 * leave here without the marker bits that first_id_ and next_id_ carry.
 */
#include "nyt/network/sent_frame_manager.h"

#include "nyt/base/logging.h"
#include "nyt/base/units.h"

namespace zorva::nyt {
namespace {

uint32_t SentFrameMask(uint32_t id) { return (id & SentFrameManager::k16BitMode) != 0 ? 0xFFFFu : 0xFFFFFFu; }

}  // namespace

uint32_t SentFrameManager::Register(std::optional<uint32_t>* id, int64_t send_time, uint8_t copies) {
  if (copies < 2) {
    id->reset();
    return 0;
  }
  const uint32_t assigned = next_id_ & SentFrameMask(next_id_);
  *id = assigned;
  records_.push_back(Info{send_time, copies, 0});
  if ((first_id_ & kValid) == 0) first_id_ = next_id_;
  // Only the low 24 bits advance, so 0x80FFFFFF is followed by 0x80000000 and the marker survives
  // the wrap.
  next_id_ = (next_id_ & 0xFF000000u) | ((next_id_ + 1) & 0xFFFFFFu);
  return assigned;
}

SentFrameManager::Info* SentFrameManager::Find(uint32_t id) {
  if ((first_id_ & kValid) == 0) return nullptr;
  const uint32_t mask = SentFrameMask(first_id_);
  // The mask drops the marker bits and handles the wrap: with first_id_ 0x80FFFFFE, id 1 gives
  // position 3.
  const uint32_t position = (id - first_id_) & mask;
  // Before the first record: half the range or more away.
  if (position > (mask >> 1)) return nullptr;
  return position < records_.size() ? &records_[position] : nullptr;
}

void SentFrameManager::ReduceCopies(const std::optional<uint32_t>& id, uint8_t n) {
  if (!id) return;
  Info* info = Find(*id);
  if (info == nullptr) return;
  info->copies = info->copies > n ? static_cast<uint8_t>(info->copies - n) : 0;
}

void SentFrameManager::AddCopy(std::optional<uint32_t>* id, int64_t now) {
  if (!id->has_value()) {
    Register(id, now, 2);
    return;
  }
  Info* info = Find(**id);
  if (info != nullptr && info->copies < 255) ++info->copies;
}

bool SentFrameManager::OnAcked(const std::optional<uint32_t>& id, int64_t now) {
  if (!id) return true;
  Info* info = Find(*id);
  if (info == nullptr) {
    NYT_LOG_LIMITED(1) << "Did not found frame info for frame id " << *id;
    return true;
  }
  if (info->copies > 0) --info->copies;
  // Read before Cleanup, which may pop this very record; an acknowledgement after a loss still
  // counts as the first.
  const bool first = info->state != 2;
  info->state = 2;
  Cleanup(now);
  return first;
}

bool SentFrameManager::OnLost(const std::optional<uint32_t>& id, int64_t now) {
  if (!id) return true;
  Info* info = Find(*id);
  if (info == nullptr) {
    NYT_LOG_LIMITED(1) << "Did not found frame info for frame id " << *id;
    return true;
  }
  const uint8_t before = info->copies;
  if (info->copies > 0) --info->copies;
  // In mode 1 with two copies, the first loss only lowers the count and the second, finding 1, is
  // acted on.
  const bool act = info->state == 0 && (mode_ == 0 || (mode_ == 1 && before == 1));
  if (act) info->state = 1;
  Cleanup(now);
  return act;
}

void SentFrameManager::Cleanup(int64_t now) {
  if (last_cleanup_ > 0 && now - last_cleanup_ <= kCleanupInterval) return;
  last_cleanup_ = now;
  // A finished record behind a live one has to wait, or the positions Find computes would shift.
  while (!records_.empty() && records_.front().copies == 0) {
    records_.pop_front();
    first_id_ = (first_id_ & 0xFF000000u) | ((first_id_ + 1) & 0xFFFFFFu);
  }
  if (records_.empty()) {
    first_id_ = 0;
    return;
  }
  const Info& front = records_.front();
  if (front.send_time + kStaleAfter < now) {
    NYT_LOG_LIMITED(1) << "frame state error.frame id " << first_id_ << ",frame count "
                       << static_cast<int>(front.copies) << ", frame state " << static_cast<int>(front.state)
                       << ", interval " << TimeDelta::FromMicroseconds(now - front.send_time).ToString();
  }
}

}  // namespace zorva::nyt
