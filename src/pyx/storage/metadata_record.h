// The metadata records the metadata manager keeps and hands to the events
// notifier.
#ifndef ZP_PYX_STORAGE_METADATA_RECORD_H
#define ZP_PYX_STORAGE_METADATA_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::pyx {

// Values of metadataType.
inline constexpr int32_t kPyxMetadataUser = 0;
inline constexpr int32_t kPyxMetadataChannel = 1;

struct PyxMetadataEntry {
  std::string key;
  std::string value;
  int64_t revision = 0;
  int64_t updateTime = 0;
  // User id of the last writer; "" when unknown.
  std::string author;
};

// The metadata of one target.
struct PyxMetadataRecord {
  // A channel key (channel metadata) or a user id (user metadata).
  std::string target;
  int32_t metadataType = kPyxMetadataUser;
  int64_t majorRevision = 0;
  std::vector<PyxMetadataEntry> entries;
  // Set by an update that deleted the whole metadata document.
  bool deleted = false;
};

struct PyxMetadataSubscribeRequest {
  // 0 for the resubscriptions of a session start, which are not tracked.
  uint64_t requestId = 0;
  // The target key.
  std::string target;
  int32_t metadataType = kPyxMetadataUser;
  // False: unsubscribe.
  bool subscribe = false;
  int32_t errorCode = 0;
  // Wall-clock ms when the storage made the request.
  uint64_t timestamp = 0;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_STORAGE_METADATA_RECORD_H
