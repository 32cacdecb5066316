// Two collections kept in step by collection sync messages, some of them
// altered in flight. The input is a stream of steps: a side creates, writes
// or deletes a document; a side's next message goes to the other side as it
// is, with one byte changed, or not at all; both sides lose their connection
// state; a side compacts.
//
// Contracts after every delivery: each tree keeps its invariants, every
// document has a live tree entry and every live name a document, and bytes
// that do not decode are refused with 9 and change nothing. A run whose messages all
// arrived unaltered and in which neither side compacted ends, once the sides
// have exchanged until both are quiet (lost messages are repeated, with no
// reset), with equal trees and documents. (A compaction raises a side's
// outdated floor, past which it refuses names the other side made before
// they spoke: refused by design, the owner rebuilds the collection then.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "crdt/c_api.h"
#include "crdt/collection.h"
#include "crdt/collection_sync.h"
#include "fuzz/fuzz_support.h"

namespace zorva::crdt {
namespace {

using fuzz::check;

constexpr int kExchangeMaxSteps = 64;
constexpr int kExchangeSettleTurns = 400;
const char* const kExchangeNames[] = {"a", "b", "c", "d"};

struct ExchangeSide {
  ExchangeSide(const char* actor, const char* label) : c(actor, label), toPeer(c, "peer") {
    c.setReadAll(true);
    c.markInitialized();
  }
  MstCollection c;
  CollectionSyncState toPeer;
};

void exchangeEdit(MstCollection& c, const std::string& name, unsigned op, uint8_t value) {
  if (op == 0 || c.document(name) == nullptr) {
    crdt_collection_put_doc(&c, name.data(), name.size());
    if (Document* doc = c.document(name)) doc->setInitialized(true);
    return;
  }
  if (op == 2) {
    crdt_collection_delete_doc(&c, name.data(), name.size());
    return;
  }
  CrdtDocHandle* h = crdt_collection_get_doc(&c, name.data(), name.size());
  check(h != nullptr, "a document the collection holds opens");
  check(crdt_doc_begin(h) == 0, "a transaction begins");
  CrdtValue* v = crdt_value_new();
  crdt_value_set_uint(crdt_value_make_scalar(v), value);
  CrdtPath* path = crdt_path_new();
  crdt_path_push_key(path, value % 2 == 0 ? "v" : "w", 1);
  check(crdt_doc_put_value(h, nullptr, path, v) == 0, "a value is written");
  check(crdt_doc_commit(h) == 0, "the transaction commits");
  crdt_path_free(path);
  crdt_value_free(v);
  crdt_doc_free(h);
}

void exchangeCheckSound(MstCollection& c) {
  check(c.tree.checkInvariantsForTest().empty(), "the tree keeps its invariants");
  for (const auto& [name, doc] : c.documents) {
    check(c.tree.entryOf(false, name) != nullptr, "every document has a live tree entry");
  }
  for (const auto& [name, entry] : c.tree.live) {
    check(c.document(name) != nullptr, "every live name has a document");
  }
}

// What a refused message must leave as it was.
struct ExchangeFingerprint {
  explicit ExchangeFingerprint(MstCollection& c)
      : root(c.tree.rootHash()), tombstones(c.tree.tombstoneRootHash()), clock(c.tree.clock),
        floor(c.tree.outdatedFloor), documents(c.documents.size()), generation(c.generation) {}
  bool operator==(const ExchangeFingerprint&) const = default;
  std::optional<Digest256> root;
  std::optional<Digest256> tombstones;
  uint64_t clock;
  uint64_t floor;
  size_t documents;
  uint64_t generation;
};

void exchangeDeliver(ExchangeSide& from, ExchangeSide& to, bool alter, uint16_t at, uint8_t flip) {
  Bytes m = generateFolderMessage(from.toPeer);
  if (m.empty()) return;
  if (alter) m[at % m.size()] ^= static_cast<uint8_t>(flip | 1);
  // A document may refuse its part with the same code; only the bytes decide.
  const bool decodes = m[0] == kFolderMessageType && decodeFolderMessage(m.data() + 1, m.size() - 1).has_value();
  const ExchangeFingerprint before(to.c);
  const int code = receiveFolderMessage(to.toPeer, m.data(), m.size());
  if (!decodes) {
    check(code == kFolderUndecodable, "undecodable bytes are refused as such");
    check(ExchangeFingerprint(to.c) == before, "an undecodable message changes nothing");
  }
  exchangeCheckSound(to.c);
}

// A map's entries come in the order its replica saw its keys first, which
// two replicas need not share: compared by key.
void exchangeSortMaps(Materialized& m) {
  std::sort(m.entries.begin(), m.entries.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [key, value] : m.entries) exchangeSortMaps(value);
  for (Materialized& item : m.items) exchangeSortMaps(item);
}

bool exchangeSameDocuments(MstCollection& a, MstCollection& b) {
  if (a.documents.size() != b.documents.size()) return false;
  for (auto& [name, doc] : a.documents) {
    Document* other = b.document(name);
    if (other == nullptr) return false;
    Materialized mine;
    Materialized theirs;
    doc.materialize(kRootObj, &mine);
    other->materialize(kRootObj, &theirs);
    exchangeSortMaps(mine);
    exchangeSortMaps(theirs);
    if (!(mine == theirs)) return false;
  }
  return true;
}

int exchangeFuzzOne(const uint8_t* data, size_t size) {
  fuzz::Choices in(std::span<const uint8_t>(data, size));
  ExchangeSide sides[2] = {ExchangeSide("A", "a"), ExchangeSide("B", "b")};
  bool altered = false;
  bool compacted = false;
  for (int step = 0; step < kExchangeMaxSteps && !in.rest().empty(); ++step) {
    const uint8_t op = in.byte();
    ExchangeSide& side = sides[op & 1];
    ExchangeSide& other = sides[(op & 1) ^ 1];
    switch ((op >> 1) % 7) {
      case 0:
      case 1: {
        const std::string name = kExchangeNames[in.byte() % 4];
        const uint8_t value = in.byte();
        exchangeEdit(side.c, name, value % 3, value);
        break;
      }
      case 2:
        exchangeDeliver(side, other, false, 0, 0);
        break;
      case 3: {
        const uint16_t at = static_cast<uint16_t>(in.byte() | (in.byte() << 8));
        const uint8_t flip = in.byte();
        exchangeDeliver(side, other, true, at, flip);
        altered = true;
        break;
      }
      case 4:
        generateFolderMessage(side.toPeer);  // lost on the way
        break;
      case 5:
        sides[0].toPeer.reset();
        sides[1].toPeer.reset();
        break;
      default:
        side.c.compact();
        side.c.createCheckpoint();
        compacted = true;
        exchangeCheckSound(side.c);
        break;
    }
  }
  if (altered || compacted) return 0;
  // Lost messages are repeated without a reset: the sides are quiet once
  // they have been silent for longer than any repeat waits.
  bool quiet = false;
  const int silence = static_cast<int>(std::max(kDocSyncMaxRetryPolls, kMstMaxRetryPolls));
  for (int turn = 0, silent = 0; turn < kExchangeSettleTurns && !quiet; ++turn) {
    const Bytes m1 = generateFolderMessage(sides[0].toPeer);
    if (!m1.empty()) check(receiveFolderMessage(sides[1].toPeer, m1.data(), m1.size()) == 0, "B takes A's message");
    const Bytes m2 = generateFolderMessage(sides[1].toPeer);
    if (!m2.empty()) check(receiveFolderMessage(sides[0].toPeer, m2.data(), m2.size()) == 0, "A takes B's message");
    silent = m1.empty() && m2.empty() ? silent + 1 : 0;
    quiet = silent > silence;
  }
  check(quiet, "the sides go quiet");
  check(sides[0].c.tree.rootHash() == sides[1].c.tree.rootHash(), "the live trees agree");
  check(exchangeSameDocuments(sides[0].c, sides[1].c), "the documents agree");
  return 0;
}

}  // namespace
}  // namespace zorva::crdt

ZP_FUZZ_PLAIN_SCHEDULE();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zorva::crdt::exchangeFuzzOne(data, size);
}
