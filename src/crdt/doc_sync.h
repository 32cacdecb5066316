// What one replica keeps about one peer while the two synchronise one
// document. The document operations that use it are Document members
// (receiveSyncMessage, generateSyncMessage and their helpers).
//
// The generation tells the two modes apart: negative while the pair probes
// for a common point, positive once found. Its magnitude grows by one each
// time a side probes again; messages of a smaller magnitude are dropped.
#ifndef ZP_CRDT_DOC_SYNC_H
#define ZP_CRDT_DOC_SYNC_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crdt/doc_sync_message.h"
#include "crdt/document.h"
#include "crdt/types.h"

namespace zorva::crdt {

inline constexpr uint32_t kDocSyncFirstRetryPolls = 4;
inline constexpr uint32_t kDocSyncMaxRetryPolls = 16;
inline constexpr uint32_t kDocSyncMaxSilentRetries = 12;

struct DocSyncState {
  // Read or written by every message either way, so kept together at the
  // front: a state costs the fewest cache lines when its document changes.
  std::vector<ChangeHash> sharedHeads;    // heads both sides are known to have
  std::vector<ChangeHash> lastSentHeads;  // our heads in the last message sent
  std::optional<std::vector<ChangeHash>> theirHeads;
  std::optional<std::vector<ChangeHash>> theirNeed;
  std::optional<std::vector<SyncHave>> theirHave;
  // What the peer holds once the changes we sent arrive. Only a guess:
  // changes sent since then may be lost, so it is dropped whenever the
  // exchange stalls and the peer's own heads, needs and have speak again.
  std::vector<ChangeHash> sentFrontier;
  // The last-sync heads of the peer's last have: what the peer knows we
  // both hold. While they differ from our heads the peer lacks that news,
  // and a message from it is answered.
  std::vector<ChangeHash> theirLastSync;
  // Generate calls that found nothing to say while the pair was not known
  // to agree, and how many of them make a message go again. Links lose
  // messages: one that goes unanswered is repeated, each time after twice
  // as many calls, up to kDocSyncMaxRetryPolls.
  uint32_t quietPolls = 0;
  uint32_t retryAfter = kDocSyncFirstRetryPolls;
  // Repeats made without a single message from the peer: one that never
  // answers (it refuses the document) is given up after kDocSyncMaxSilentRetries.
  uint32_t silentRetries = 0;
  // Listed among the collection peer's documents to ask again.
  bool listedUnsettled = false;
  int64_t generation = -1;
  bool recvErr = false;  // the next message is a probe
  bool snapshotSent = false;
  bool received = false;
  bool sentSinceReceive = false;
  bool forceSend = true;
  bool probeSent = false;
  // The last selection left out a change the peer's filter claimed.
  bool bloomSkipped = false;
  // The peer's changes waiting for their dependencies, with their hashes.
  PendingChanges pendingQueue;
  std::vector<ChangeHash> lastSentNeeds;
  // The peer's heads as first seen while the document was not initialized.
  std::optional<std::vector<ChangeHash>> initialHeads;
  // Our heads when the current probe started; the pair is synced once the
  // peer's heads cover them.
  std::vector<ChangeHash> probeHeads;
  std::vector<ChangeHash> peerBase;  // the base heads of the peer's last probe
  std::string peerLabel;
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_DOC_SYNC_H
