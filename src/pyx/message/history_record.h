// One stored message of a history page, as the history reader hands it to the
// events notifier.
#ifndef ZP_PYX_MESSAGE_HISTORY_RECORD_H
#define ZP_PYX_MESSAGE_HISTORY_RECORD_H

#include <cstdint>
#include <map>
#include <string>

namespace zorva::pyx {

struct PyxHistoryRecord {
  // 0 binary, 1 string.
  uint16_t messageType = 0;
  std::string publisher;
  // Inflated when the entry travelled compressed.
  std::string payload;
  // "" when the entry had none.
  std::string customType;
  uint64_t timestamp = 0;
};

// Keyed by the timestamp taken as signed, so the page is in ascending time
// order and equal timestamps are all kept.
using PyxHistoryRecords = std::multimap<int64_t, PyxHistoryRecord>;

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_HISTORY_RECORD_H
