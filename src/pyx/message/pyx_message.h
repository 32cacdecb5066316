// The in-memory message record every stage of the message road works on, and
// the key that names one message across sender, service and receiver.
#ifndef ZP_PYX_MESSAGE_PYX_MESSAGE_H
#define ZP_PYX_MESSAGE_PYX_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace zorva::pyx {

// Message kinds the client publishes; only the low 8 bits travel.
inline constexpr int32_t kPyxKindUserString = 0;
inline constexpr int32_t kPyxKindChannelString = 1;
inline constexpr int32_t kPyxKindUserBinary = 3;
inline constexpr int32_t kPyxKindChannelBinary = 4;

struct PyxMessageKey {
  // The sender's context instance id.
  uint64_t instanceId = 0;
  // Chosen by the sender per target.
  uint64_t dialogId = 0;
  // Counts the messages of one dialog from 1.
  uint64_t seq = 0;

  bool operator==(const PyxMessageKey&) const = default;
};

struct PyxMessageKeyHash {
  size_t operator()(const PyxMessageKey& key) const {
    // Boost-style mixing of the three words.
    size_t h = std::hash<uint64_t>{}(key.instanceId);
    h ^= std::hash<uint64_t>{}(key.dialogId) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>{}(key.seq) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }
};

// A value type, copied freely; everything is zero or empty when made.
struct PyxMessage {
  // User id of the sender (the local user id on the send road).
  std::string publisher;
  uint64_t instanceId = 0;
  uint64_t dialogId = 0;
  uint64_t seq = 0;
  // Channel name or target user id.
  std::string target;
  int32_t kind = 0;
  // Monotonic ms when accepted for sending / acknowledged (all ones: timed
  // out) / received.
  uint64_t sendTick = 0;
  uint64_t ackTick = 0;
  uint64_t rxTick = 0;
  // Set by the service (receive road; 0 on the send road).
  uint64_t timestamp = 0;
  uint32_t resendCount = 0;
  // The message bytes; encrypted once the encryption filter ran.
  std::string payload;
  // 0 none, 1 zlib: the algorithm of compressedPayload.
  uint32_t compression = 0;
  std::string compressedPayload;
  // The publish's request id; 0 on the receive road.
  uint64_t requestId = 0;
  uint8_t offline = 0;
  uint8_t reservedMark = 0;
  uint8_t offlineBatch = 0;
  // Set by the encryption filter.
  uint8_t encrypted = 0;
  uint8_t storeInHistory = 0;
  // Resends so far, 0 for the first send.
  uint8_t iteration = 0;
  // Bytes added by encryption (zero padding plus the 16-byte tag): 16 to 31
  // when encrypted.
  uint8_t overhead = 0;
  // "customType", "description" and whatever the service adds.
  std::map<std::string, std::string> properties;

  PyxMessageKey key() const { return {instanceId, dialogId, seq}; }
};

// 0 and 3, and every multiple of 3 up to 99 (negative ones included); kinds
// above 99 are channel kinds.
inline bool isUserKind(int32_t kind) {
  if (kind == 0 || kind == 3) return true;
  if (kind > 99) return false;
  return kind % 3 == 0;
}

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_PYX_MESSAGE_H
