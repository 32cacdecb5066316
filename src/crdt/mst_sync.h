// The tree exchange message (type 82) and the per-peer state it runs on.
//
// | # | field                 | encoding                                    |
// |---|-----------------------|---------------------------------------------|
// | 1 | type                  | one byte 0x52                               |
// | 2 | clock                 | LEB128                                      |
// | 3 | fullStateFloor        | LEB128                                      |
// | 4 | liveRoot present      | LEB128 0/1, then 32 raw bytes when present  |
// | 5 | purgeFloor            | LEB128                                      |
// | 6 | tombstoneRoot present | LEB128 0/1, then 32 raw bytes when present  |
// | 7 | nodes                 | LEB128 count, then nodes                    |
// | 8 | live entries          | LEB128 count, then entries                  |
// | 9 | tombstones            | LEB128 count, then entries                  |
// |10 | requests              | LEB128 count, then requests                 |
// Node: tombstoneTree, level, entry count + entries, slot count + slots
// (present, then level and 32-byte hash when present). Entry: name (bytes),
// version, value (bytes). Request: tombstoneTree, lo (bytes), hi (bytes).
#ifndef ZP_CRDT_MST_SYNC_H
#define ZP_CRDT_MST_SYNC_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/columns.h"
#include "crdt/dense_map.h"
#include "crdt/merkle_search_tree.h"

namespace zorva::crdt {

inline constexpr uint8_t kMstMessageType = 82;

struct MstChildRef {
  uint8_t level = 0;
  Digest256 hash{};
  bool operator==(const MstChildRef&) const = default;
};

struct MstNodeDescription {
  bool tombstoneTree = false;
  uint8_t level = 0;
  std::vector<std::pair<std::string, MstEntry>> entries;
  std::vector<std::optional<MstChildRef>> children;
  bool operator==(const MstNodeDescription&) const = default;
};

// Every name strictly between lo and hi; empty hi: no upper bound.
struct MstRangeRequest {
  bool tombstoneTree = false;
  std::string lo;
  std::string hi;
  bool operator==(const MstRangeRequest&) const = default;
};

struct MstSyncMessage {
  uint64_t clock = 0;
  uint64_t fullStateFloor = 0;
  std::optional<Digest256> liveRoot;
  uint64_t purgeFloor = 0;
  std::optional<Digest256> tombstoneRoot;
  std::vector<MstNodeDescription> nodes;
  DenseMap<std::string, MstEntry> liveEntries;
  DenseMap<std::string, MstEntry> tombstones;
  std::vector<MstRangeRequest> requests;

  // Nothing beyond the header fields.
  bool empty() const {
    return nodes.empty() && liveEntries.empty() && tombstones.empty() && requests.empty();
  }
};

// The exchange with one peer. The outer optional of a root: reported yet.
struct MstPeerState {
  std::optional<std::optional<Digest256>> peerRoot;
  std::optional<std::optional<Digest256>> peerTombstoneRoot;
  std::optional<std::optional<Digest256>> sentRoot;
  std::optional<std::optional<Digest256>> sentTombstoneRoot;
  uint64_t peerPurgeFloor = 0;
  uint64_t tombstoneSeq = 0;  // 0: not set
  bool roundInProgress = false;
  std::optional<MstSyncMessage> pendingReply;
  // Links lose messages: while the roots differ and nothing is said, a
  // fresh root announcement goes after retryAfter silent generate calls,
  // then twice as many, up to kMstMaxRetryPolls. Repeats that find both
  // roots where the previous one left them are fruitless (the peer holds
  // names we refuse, or the other way round); after kMstMaxFruitlessRepeats
  // of them the pair stays quiet until a root changes.
  uint32_t quietPolls = 0;
  uint32_t retryAfter = 2;
  uint32_t fruitlessRepeats = 0;
  std::optional<std::optional<Digest256>> repeatRoot;
  std::optional<std::optional<Digest256>> repeatPeerRoot;
};

inline constexpr uint32_t kMstFirstRetryPolls = 2;
inline constexpr uint32_t kMstMaxRetryPolls = 16;
inline constexpr uint32_t kMstMaxFruitlessRepeats = 12;

// Result of applying a received message: a non-zero status and no reply, or
// status 0 with an optional reply.
struct MstApplyResult {
  int status = 0;
  std::optional<MstSyncMessage> reply;
};

Bytes encodeMstSyncMessage(const MstSyncMessage& message);
// Nothing on empty input (silently), a type byte other than 82 ("msg type
// does not match!"), a full-state or purge floor above the clock, or any
// truncated or malformed field. Bytes after the
// last request are ignored. A name listed twice keeps its first entry.
std::optional<MstSyncMessage> decodeMstSyncMessage(const uint8_t* data, size_t size);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_MST_SYNC_H
