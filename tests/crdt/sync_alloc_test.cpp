// Heap allocations along a document's sync path, counted where a round used
// to make them for nothing: a turn with nothing new, a clock comparison, a
// received change applied with warm buffers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/alloc_counting.h"
#include "crdt/c_api.h"
#include "crdt/collection.h"
#include "crdt/collection_sync.h"
#include "crdt/doc_sync.h"
#include "crdt/doc_sync_message.h"
#include "crdt/document.h"
#include "sync_test_support.h"
#include "xpal/xpal_clock.h"

namespace zorva::crdt {
namespace {

class CrdtSyncAllocations : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(1000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }
};

// Hands one generated message to the peer as the wire carries it.
bool allocDeliver(Document& from, DocSyncState& fromState, Document& to, DocSyncState& toState) {
  std::optional<DocSyncMessage> m = from.generateSyncMessage(fromState);
  if (!m) return false;
  const Bytes bytes = encodeDocSyncMessage(*m);
  std::optional<DocSyncMessage> decoded = decodeDocSyncMessage(bytes.data(), bytes.size());
  EXPECT_TRUE(decoded);
  bool changed = false;
  EXPECT_EQ(to.receiveSyncMessage(toState, std::move(*decoded), &changed), 0);
  return true;
}

// Messages both ways until both are quiet.
void allocSettle(Document& a, DocSyncState& ab, Document& b, DocSyncState& ba) {
  for (int turn = 0; turn < 16; ++turn) {
    const bool up = allocDeliver(a, ab, b, ba);
    const bool down = allocDeliver(b, ba, a, ab);
    if (!up && !down) return;
  }
  FAIL() << "the pair never went quiet";
}

TEST_F(CrdtSyncAllocations, AskingAgainWithNothingNewAllocatesNothing) {
  Document a("aa");
  crdt_test::putInt(a, "k", 1);
  crdt_test::putInt(a, "k", 2);
  DocSyncState s;
  ASSERT_TRUE(a.generateSyncMessage(s));
  testing_alloc::startCounting();
  const bool again = a.generateSyncMessage(s).has_value();
  const long allocations = testing_alloc::stopCounting();
  EXPECT_FALSE(again);
  EXPECT_EQ(allocations, 0);
}

TEST_F(CrdtSyncAllocations, ClockComparisonsOfKnownHeadsAllocateNothing) {
  Document a("aa");
  for (int i = 0; i < 4; ++i) crdt_test::putInt(a, "k", i);
  const std::vector<ChangeHash> heads = a.sortedHeads();
  DocSyncState s;
  s.theirHeads = heads;
  ASSERT_TRUE(a.baseIsBefore(heads));
  ASSERT_TRUE(a.peerHasOurHeads(s));  // buffers grown once
  testing_alloc::startCounting();
  const bool before = a.baseIsBefore(heads);
  const bool has = a.peerHasOurHeads(s);
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(before);
  EXPECT_TRUE(has);
  EXPECT_EQ(allocations, 0);
}

// A settled pair exchanging one edit: the sender's message, the receiver's
// decode and apply, and the acknowledgement. The bounds hold the counts
// this path reached; a copy or buffer brought back per change breaks them.
TEST_F(CrdtSyncAllocations, OneEditRoundStaysWithinItsAllocations) {
  Document a("aa");
  Document b("bb");
  DocSyncState ab;
  DocSyncState ba;
  crdt_test::putInt(a, "k", 0);
  allocSettle(a, ab, b, ba);
  crdt_test::putInt(a, "k", 1);  // warms the change buffers of both sides
  allocSettle(a, ab, b, ba);

  crdt_test::putInt(a, "k", 2);
  std::optional<DocSyncMessage> m = a.generateSyncMessage(ab);
  ASSERT_TRUE(m);
  const Bytes bytes = encodeDocSyncMessage(*m);
  testing_alloc::startCounting();
  std::optional<DocSyncMessage> decoded = decodeDocSyncMessage(bytes.data(), bytes.size());
  const long decodeAllocations = testing_alloc::stopCounting();
  ASSERT_TRUE(decoded);
  bool changed = false;
  testing_alloc::startCounting();
  ASSERT_EQ(b.receiveSyncMessage(ba, std::move(*decoded), &changed), 0);
  const long applyAllocations = testing_alloc::stopCounting();
  EXPECT_TRUE(changed);
  testing_alloc::startCounting();
  std::optional<DocSyncMessage> ack = b.generateSyncMessage(ba);
  const long ackAllocations = testing_alloc::stopCounting();
  ASSERT_TRUE(ack);
  // The message's heads, needs holder, have, last-sync list, change list,
  // and the change's bytes and dependencies.
  EXPECT_LE(decodeAllocations, 6);
  // Decoded ops, the change's clock entry and history slot; no copies of
  // the peer's last-sync list, of clocks or of op buffers.
  EXPECT_LE(applyAllocations, 4);
  // The acknowledgement's heads and have, nothing for comparing clocks.
  EXPECT_LE(ackAllocations, 3);
  EXPECT_EQ(crdt_test::stateOf(a), crdt_test::stateOf(b));
}

// Puts one Uint under a root key of a collection's document through the
// value API.
void allocPutThroughApi(MstCollection& c, const std::string& name, uint64_t v) {
  CrdtDocHandle* h = crdt_collection_get_doc(&c, name.data(), name.size());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(crdt_doc_begin(h), 0u);
  CrdtValue* value = crdt_value_new();
  crdt_value_set_uint(crdt_value_make_scalar(value), v);
  CrdtPath* p = crdt_path_new();
  crdt_path_push_key(p, "v", 1);
  EXPECT_EQ(crdt_doc_put_value(h, nullptr, p, value), 0u);
  EXPECT_EQ(crdt_doc_commit(h), 0u);
  crdt_path_free(p);
  crdt_value_free(value);
  crdt_doc_free(h);
}

// A collection's messages to one peer lay out their entries and document
// messages in storage the peer's state keeps, and a received message gives
// its entries' storage back: a round of one changed document makes no
// buffer per message beyond the output and the documents' own parts.
TEST_F(CrdtSyncAllocations, CollectionMessagesReuseThePeersBuffers) {
  MstCollection client("C", "c");
  MstCollection service("S", "svc");
  for (MstCollection* c : {&client, &service}) {
    c->setReadAll(true);
    c->markInitialized();
  }
  {
    CollectionSyncState up(client, "svc");
    CollectionSyncState down(service, "c");
    for (const char* name : {"a", "b", "c"}) {
      crdt_collection_put_doc(&client, name, 1);
      allocPutThroughApi(client, name, 0);
    }
    auto exchange = [&] {
      for (int turn = 0; turn < 16; ++turn) {
        const Bytes m1 = generateFolderMessage(up);
        if (!m1.empty()) {
          EXPECT_EQ(receiveFolderMessage(down, m1.data(), m1.size()), 0);
        }
        const Bytes m2 = generateFolderMessage(down);
        if (!m2.empty()) {
          EXPECT_EQ(receiveFolderMessage(up, m2.data(), m2.size()), 0);
        }
        if (m1.empty() && m2.empty()) return;
      }
      ADD_FAILURE() << "the collections never went quiet";
    };
    exchange();
    allocPutThroughApi(client, "b", 1);  // warms both sides' storage
    exchange();

    allocPutThroughApi(client, "b", 2);
    testing_alloc::startCounting();
    const Bytes m1 = generateFolderMessage(up);
    const long generateAllocations = testing_alloc::stopCounting();
    ASSERT_FALSE(m1.empty());
    testing_alloc::startCounting();
    EXPECT_EQ(receiveFolderMessage(down, m1.data(), m1.size()), 0);
    const long receiveAllocations = testing_alloc::stopCounting();
    // Generating: the output, and the document message's heads, have,
    // last-sync list, change list and change bytes, besides the tree part.
    EXPECT_LE(generateAllocations, 11);
    // Receiving: the document message's own parts and the applied change.
    EXPECT_LE(receiveAllocations, 10);
    exchange();
    EXPECT_EQ(crdt_test::stateOf(*client.document("b")), crdt_test::stateOf(*service.document("b")));
  }
}

}  // namespace
}  // namespace zorva::crdt
