// Document sync messages from a peer. A message that decodes encodes to
// bytes that decode to the same encoding; handed to a replica with some
// history, and to a blank one, it yields one of the documented codes, and
// the replies the replicas generate encode and decode.
#include <cstdint>
#include <vector>

#include "crdt/columns.h"
#include "crdt/doc_sync.h"
#include "crdt/doc_sync_message.h"
#include "crdt/document.h"
#include "crdt/transaction.h"
#include "fuzz/fuzz_support.h"

namespace zorva::crdt {
namespace {

// Draws up to three messages in a row from one state, all on the same budget, and stops early once
// the replica has nothing to say. None is delivered, so the replica speaks each time without an
// answer.
void crdtSyncMsgReply(Document& doc, DocSyncState& state) {
  uint32_t budget = 4096;
  for (int i = 0; i < 3; ++i) {
    std::optional<DocSyncMessage> reply = doc.generateSyncMessage(state, &budget);
    if (!reply) return;
    const Bytes bytes = encodeDocSyncMessage(*reply);
    fuzz::check(decodeDocSyncMessage(bytes.data(), bytes.size()).has_value(), "reply decodes");
  }
}

void crdtSyncMsgFuzzOne(const uint8_t* data, size_t size) {
  std::optional<DocSyncMessage> m = decodeDocSyncMessage(data, size);
  if (!m) return;
  const Bytes once = encodeDocSyncMessage(*m);
  std::optional<DocSyncMessage> again = decodeDocSyncMessage(once.data(), once.size());
  fuzz::check(again.has_value(), "encoding decodes");
  // Encodings are compared with each other, not with the input, which may be a different spelling
  // of the same message.
  fuzz::check(encodeDocSyncMessage(*again) == once, "encoding is stable");
  // The lookup results do not matter; the filters come from the peer, and probing them must cope
  // with whatever decoded. This runs before the message is moved away below.
  for (const SyncHave& have : m->haves) {
    for (const ChangeHash& h : m->heads) (void)have.bloom.containsHash(h);
  }

  Document doc("fuzz-replica");
  doc.setInitialized(true);
  for (int i = 0; i < 3; ++i) {
    Transaction tx(doc);
    tx.put(kRootObj, std::string(1, static_cast<char>('a' + i)), ScalarValue{int64_t{i}});
    tx.commit();
  }
  // Taken after a, b and c but before "late", so compact() meets a document with a change newer
  // than its snapshot.
  doc.snapshot();
  {
    Transaction tx(doc);
    tx.put(kRootObj, std::string("late"), ScalarValue{true});
    tx.commit();
  }
  doc.compact();
  DocSyncState state;
  // Takes the sign of the message's generation with the smallest nonzero size: 5 gives 1, while -3
  // and 0 give -1. A larger size here could make the receiver drop the message as outdated.
  state.generation = m->generation > 0 ? 1 : -1;
  // The message is not moved here because the blank replica needs it too.
  const int rc = doc.receiveSyncMessage(state, *m, nullptr);
  fuzz::check(rc == kCrdtOk || rc == kCrdtSnapshotUndecodable || rc == kCrdtSnapshotRefused ||
                  rc == kCrdtCannotMerge,
              "replica result code");
  crdtSyncMsgReply(doc, state);

  Document blank("fuzz-blank");
  DocSyncState blankState;
  const int blankRc = blank.receiveSyncMessage(blankState, std::move(*m), nullptr);
  fuzz::check(blankRc == kCrdtOk || blankRc == kCrdtSnapshotUndecodable || blankRc == kCrdtSnapshotRefused ||
                  blankRc == kCrdtCannotMerge,
              "blank result code");
  if (blankRc == kCrdtSnapshotUndecodable) fuzz::check(blank.heads().empty(), "undecodable snapshot loads nothing");
  crdtSyncMsgReply(blank, blankState);
  Materialized out;
  // Holds whatever code the blank replica returned, so a refused message must still leave it
  // readable.
  fuzz::check(blank.materialize(kRootObj, &out) == kCrdtOk, "blank materialises");
}

}  // namespace
}  // namespace zorva::crdt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::crdt::crdtSyncMsgFuzzOne(data, size);
  return 0;
}
