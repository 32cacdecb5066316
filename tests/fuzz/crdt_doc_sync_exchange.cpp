// Two replicas of one document kept in step by document sync messages, some
// of them altered, lost, held back or repeated in flight.
//
// Input: 1 byte of options (bit 0: A starts initialized, bit 1: B does),
// then steps of one byte: bit 0 the side (0 A, 1 B), the rest modulo 9
// the action:
//   | 0, 1 | an edit (2 bytes: what, value): put or remove a key, or     |
//   |      | insert into or remove from the list "t"                     |
//   | 2    | the side's next message goes to the other side              |
//   | 3    | ... with one byte changed (3 bytes: position, xor mask)      |
//   | 4    | ... is lost                                                  |
//   | 5    | ... waits in the link (one per direction; a waiting one is   |
//   |      | lost)                                                       |
//   | 6    | the waiting message arrives (1 byte: bit 0 keeps it waiting, |
//   |      | so that it arrives again later)                             |
//   | 7    | both sides lose their connection state and what is in flight |
//   | 8    | the side checkpoints and compacts                            |
//
// Contracts after every delivery: the code is one the receiver documents,
// and a message the receiver refuses leaves its document as it was (heads,
// history and content). A run whose messages all arrived unaltered and in
// which neither side compacted ends, once the sides have exchanged until
// both are quiet (lost messages are repeated, with no reset), with equal
// heads and equal content.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crdt/columns.h"
#include "crdt/doc_sync.h"
#include "crdt/doc_sync_message.h"
#include "crdt/document.h"
#include "crdt/transaction.h"
#include "fuzz/fuzz_support.h"
#include "xpal/xpal_clock.h"

namespace zorva::crdt {
namespace harness_crdt_doc_sync_exchange {

using fuzz::check;

constexpr int kMaxSteps = 64;
constexpr int kSettleTurns = 400;
const char* const kKeys[] = {"a", "b", "c", "d"};

struct Side {
  explicit Side(const char* actor) : doc(actor) { state.peerLabel = "peer"; }
  Document doc;
  DocSyncState state;
  // A message held back on the way to the other side.
  std::optional<Bytes> held;
};

// Maps sorted by key: a replica lists keys in the order it first saw them.
Materialized sortedContent(const Document& doc) {
  Materialized m;
  doc.materialize(kRootObj, &m);
  struct Sort {
    static void run(Materialized& x) {
      std::sort(x.entries.begin(), x.entries.end(),
                [](const auto& p, const auto& q) { return p.first < q.first; });
      for (auto& [key, value] : x.entries) run(value);
      for (Materialized& item : x.items) run(item);
    }
  };
  Sort::run(m);
  return m;
}

// What a refused message must leave as it was.
struct Fingerprint {
  explicit Fingerprint(const Document& doc)
      : heads(doc.sortedHeads()), history(doc.history().size()), content(sortedContent(doc)) {}
  bool operator==(const Fingerprint&) const = default;
  std::vector<ChangeHash> heads;
  size_t history;
  Materialized content;
};

void edit(Document& doc, uint8_t what, uint8_t value) {
  Transaction tx(doc);
  const std::string key = kKeys[value % 4];
  switch (what % 4) {
    case 0:
      tx.put(kRootObj, key, ScalarValue{static_cast<int64_t>(value)});
      break;
    case 1:
      tx.remove(kRootObj, key);
      break;
    default: {
      std::optional<ReadValue> list;
      doc.getValue(kRootObj, "t", &list);
      // A value naming a list the document does not hold is taken as no
      // list: an altered change can leave one (not yet mended; the seed
      // altered_change_names_a_missing_list).
      const DocObject* object = list ? doc.object(list->obj) : nullptr;
      if (!list || !std::holds_alternative<ObjType>(list->value) ||
          std::get<ObjType>(list->value) != kObjList || object == nullptr ||
          !std::holds_alternative<ListObject>(object->state)) {
        tx.put(kRootObj, std::string("t"), ObjType{kObjList});
        break;
      }
      const uint64_t length = std::get<ListObject>(object->state).tree.visible();
      if (what % 4 == 3 && length > 0) {
        tx.remove(list->obj, value % length);
      } else {
        tx.insert(list->obj, value % (length + 1),
                  ScalarValue{CharValue{static_cast<uint8_t>('a' + value % 26)}});
      }
      break;
    }
  }
  tx.commit();
}

// The side's next message, encoded as it travels; empty when it has
// nothing to say.
Bytes nextMessage(Side& side) {
  uint32_t budget = 4096;
  std::optional<DocSyncMessage> m = side.doc.generateSyncMessage(side.state, &budget);
  if (!m) return {};
  Bytes bytes = encodeDocSyncMessage(*m);
  check(decodeDocSyncMessage(bytes.data(), bytes.size()).has_value(),
        "a generated message decodes");
  return bytes;
}

// The protocol's error message (a snapshot flag with no snapshot) is
// refused with 12 by design: it tells the receiver to probe again.
bool isErrorMessage(const DocSyncMessage& m) { return m.hasSnapshot && m.snapshot.empty(); }

// |g| without overflow for the most negative value.
uint64_t magnitude(int64_t g) {
  return g < 0 ? uint64_t{0} - static_cast<uint64_t>(g) : static_cast<uint64_t>(g);
}

// Hands bytes to the receiver; the code it answered, or -1 when the bytes
// do not decode (the link layer drops them).
int deliver(const Bytes& bytes, Side& to) {
  std::optional<DocSyncMessage> m = decodeDocSyncMessage(bytes.data(), bytes.size());
  if (!m) return -1;
  // A message of an older probe than the receiver's is dropped unread.
  const bool outdated =
      m->generation != 0 && magnitude(m->generation) < magnitude(to.state.generation);
  const bool error = isErrorMessage(*m) && !outdated;
  const Fingerprint before(to.doc);
  const int code = to.doc.receiveSyncMessage(to.state, std::move(*m), nullptr);
  check(code == kCrdtOk || code == kCrdtSnapshotUndecodable || code == kCrdtSnapshotRefused ||
            code == kCrdtCannotMerge,
        "a documented result code");
  if (error) check(code == kCrdtCannotMerge, "the error message is refused as such");
  if (code != kCrdtOk)
    check(Fingerprint(to.doc) == before, "a refused message leaves the document as it was");
  return code;
}

int fuzzOne(const uint8_t* data, size_t size) {
  static const bool clock = [] {
    // Change times come from the process clock; a fixed one keeps an
    // input's hashes, and so its run, the same every time.
    xpal_vclock_enable(1000, 1700000000000);
    return true;
  }();
  (void)clock;
  fuzz::Choices in(std::span<const uint8_t>(data, size));
  const uint8_t options = in.byte();
  Side sides[2] = {Side("A"), Side("B")};
  sides[0].doc.setInitialized((options & 1) != 0);
  sides[1].doc.setInitialized((options & 2) != 0);
  bool altered = false;
  bool compacted = false;
  for (int step = 0; step < kMaxSteps && !in.rest().empty(); ++step) {
    const uint8_t op = in.byte();
    Side& side = sides[op & 1];
    Side& other = sides[(op & 1) ^ 1];
    switch ((op >> 1) % 9) {
      case 0:
      case 1: {
        const uint8_t what = in.byte();
        edit(side.doc, what, in.byte());
        break;
      }
      case 2: {
        const Bytes m = nextMessage(side);
        if (m.empty()) break;
        const int code = deliver(m, other);
        // A clean message is refused only when it is the error message, or
        // after a compaction (a snapshot goes to a replica that already
        // holds changes of its own, or was made before the peer spoke:
        // refused by design).
        if (code != kCrdtOk && !compacted) {
          std::optional<DocSyncMessage> decoded = decodeDocSyncMessage(m.data(), m.size());
          check(code == kCrdtCannotMerge && decoded && isErrorMessage(*decoded),
                "a clean message is taken");
        }
        break;
      }
      case 3: {
        const uint16_t at = static_cast<uint16_t>(in.byte() | (in.byte() << 8));
        const uint8_t flip = in.byte();
        Bytes m = nextMessage(side);
        if (m.empty()) break;
        m[at % m.size()] ^= static_cast<uint8_t>(flip | 1);
        deliver(m, other);
        altered = true;
        break;
      }
      case 4:
        nextMessage(side);  // lost on the way
        break;
      case 5: {
        // Held back: a message held already is lost.
        Bytes m = nextMessage(side);
        if (!m.empty()) side.held = std::move(m);
        break;
      }
      case 6: {
        const bool twice = (in.byte() & 1) != 0;
        if (side.held) {
          deliver(*side.held, other);
          if (!twice) side.held.reset();  // else it comes again later
        }
        break;
      }
      case 7:
        for (Side& s : sides) {
          s.state = DocSyncState{};
          s.state.peerLabel = "peer";
          s.held.reset();
        }
        break;
      default:
        side.doc.snapshot();
        side.doc.compact();
        compacted = true;
        break;
    }
  }
  if (altered || compacted) return 0;
  // Lost messages are repeated without a reset: the sides are quiet once
  // they have been silent for longer than any repeat waits. What is still
  // held arrives first.
  for (Side& s : sides) {
    if (s.held) deliver(*s.held, &s == &sides[0] ? sides[1] : sides[0]);
    s.held.reset();
  }
  bool quiet = false;
  for (int turn = 0, silent = 0; turn < kSettleTurns && !quiet; ++turn) {
    const Bytes m1 = nextMessage(sides[0]);
    if (!m1.empty()) deliver(m1, sides[1]);
    const Bytes m2 = nextMessage(sides[1]);
    if (!m2.empty()) deliver(m2, sides[0]);
    silent = m1.empty() && m2.empty() ? silent + 1 : 0;
    quiet = silent > static_cast<int>(kDocSyncMaxRetryPolls);
  }
  check(quiet, "the sides go quiet");
  check(sides[0].doc.sortedHeads() == sides[1].doc.sortedHeads(), "the heads agree");
  check(sortedContent(sides[0].doc) == sortedContent(sides[1].doc), "the contents agree");
  return 0;
}

}  // namespace harness_crdt_doc_sync_exchange
}  // namespace zorva::crdt

ZP_FUZZ_PLAIN_SCHEDULE();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zorva::crdt::harness_crdt_doc_sync_exchange::fuzzOne(data, size);
}
