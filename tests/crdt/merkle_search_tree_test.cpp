#include "crdt/merkle_search_tree.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crdt/mst_sync.h"
#include "crdt_test_support.h"

namespace zorva::crdt {
namespace {

using crdt_test::LogRecorder;

// Records the listener calls; refuses the names in `refused`.
struct RecordingListener : MstListener {
  bool accepts(const std::string& name) override {
    asked.push_back(name);
    return std::find(refused.begin(), refused.end(), name) == refused.end();
  }
  void onPut(const std::string& name) override { puts.push_back(name); }
  void onRemove(const std::string& name) override { removes.push_back(name); }
  std::vector<std::string> refused, asked, puts, removes;
};

// The first name of the form prefix + number at exactly this level.
std::string nameAtLevel(unsigned level, const std::string& prefix = "n") {
  for (int i = 0;; ++i) {
    std::string name = prefix + std::to_string(i);
    if (mstLevel(name) == level) return name;
  }
}

Digest256 digestOf(std::initializer_list<uint8_t> head) {
  Digest256 d{};
  std::copy(head.begin(), head.end(), d.begin());
  return d;
}

TEST(MerkleSearchTree, LevelCountsLeadingZeroHexDigits) {
  EXPECT_EQ(mstLevelOfDigest(digestOf({0x0F, 0xFF})), 1u);
  EXPECT_EQ(mstLevelOfDigest(digestOf({0x00, 0x1A})), 2u);
  EXPECT_EQ(mstLevelOfDigest(digestOf({0x00, 0x0A})), 3u);
  EXPECT_EQ(mstLevelOfDigest(digestOf({0x10})), 0u);
  Digest256 zeros{};
  EXPECT_EQ(mstLevelOfDigest(zeros), 64u);
  Digest256 last{};
  last[31] = 0x01;
  EXPECT_EQ(mstLevelOfDigest(last), 63u);
}

TEST(MerkleSearchTree, SingleNameRootHash) {
  const std::string name = nameAtLevel(0);
  MerkleSearchTree tree;
  tree.put(name, MstEntry{300, "actor"});
  // Item hash computed here by hand: 00, LEB128 length, name, LEB128 300, value.
  std::vector<uint8_t> item = {0x00, static_cast<uint8_t>(name.size())};
  item.insert(item.end(), name.begin(), name.end());
  item.push_back(0xAC);
  item.push_back(0x02);
  for (char ch : std::string("actor")) item.push_back(static_cast<uint8_t>(ch));
  uint8_t itemHash[32];
  SHA256(item.data(), item.size(), itemHash);
  std::vector<uint8_t> node = {0x01};
  node.insert(node.end(), itemHash, itemHash + 32);
  Digest256 expected;
  SHA256(node.data(), node.size(), expected.data());
  EXPECT_EQ(tree.rootHash(), expected);
  EXPECT_FALSE(tree.tombstoneRootHash().has_value());
}

// Random puts and removals with distinct stamps: any order gives the same
// final state, so the same roots.
struct MstOp {
  bool remove;
  std::string name;
  MstEntry entry;
};

std::vector<MstOp> mstRandomOps(size_t count, size_t names, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<MstOp> ops;
  for (size_t i = 0; i < count; ++i) {
    ops.push_back({rng() % 4 == 0, "doc-" + std::to_string(rng() % names),
                   MstEntry{1 + rng() % 1000000, std::string(1, static_cast<char>('a' + rng() % 3))}});
  }
  return ops;
}

void mstApply(MerkleSearchTree& tree, const std::vector<MstOp>& ops, bool checkEachStep) {
  for (const MstOp& op : ops) {
    if (op.remove) {
      tree.remove(op.name, op.entry);
    } else {
      tree.put(op.name, op.entry);
    }
    if (checkEachStep) {
      ASSERT_EQ(tree.checkInvariantsForTest(), "") << op.name;
    }
  }
}

TEST(MerkleSearchTree, RootsDoNotDependOnOrder) {
  struct Case {
    size_t ops, names;
    bool eachStep;
  };
  for (const Case& c : {Case{300, 80, true}, Case{10000, 4000, false}}) {
    std::vector<MstOp> ops = mstRandomOps(c.ops, c.names, c.ops);
    MerkleSearchTree first;
    mstApply(first, ops, c.eachStep);
    ASSERT_EQ(first.checkInvariantsForTest(), "");
    std::mt19937_64 rng(7);
    for (int perm = 0; perm < 3; ++perm) {
      std::shuffle(ops.begin(), ops.end(), rng);
      MerkleSearchTree other;
      mstApply(other, ops, c.eachStep);
      ASSERT_EQ(other.checkInvariantsForTest(), "");
      EXPECT_EQ(other.rootHash(), first.rootHash());
      EXPECT_EQ(other.tombstoneRootHash(), first.tombstoneRootHash());
    }
  }
}

TEST(MerkleSearchTree, HigherLevelNameSplitsAndMergesBack) {
  MerkleSearchTree tree;
  for (int i = 0; i < 200; ++i) tree.put("doc-" + std::to_string(i), MstEntry{1, "a"});
  const std::optional<Digest256> before = tree.rootHash();
  const unsigned rootLevel = tree.liveRoot->level;
  const std::string high = nameAtLevel(rootLevel + 1, "doc-");
  tree.put(high, MstEntry{2, "a"});
  ASSERT_EQ(tree.checkInvariantsForTest(), "");
  EXPECT_EQ(tree.liveRoot->level, rootLevel + 1);
  ASSERT_EQ(tree.liveRoot->entries.size(), 1u);
  EXPECT_TRUE(tree.liveRoot->children[0] && tree.liveRoot->children[1]);
  // A newer removal at the floor leaves no tombstone; the tree is as before.
  tree.purgeFloor = 5;
  tree.remove(high, MstEntry{3, "a"});
  ASSERT_EQ(tree.checkInvariantsForTest(), "");
  EXPECT_EQ(tree.rootHash(), before);
}

TEST(MerkleSearchTree, PutAndRemoveEdgeCases) {
  MerkleSearchTree tree;
  RecordingListener listener;
  MstSyncMessage reply;
  const MstEntry e5{5, "w"};
  tree.put("x", e5, &listener, &reply);
  EXPECT_EQ(listener.puts, std::vector<std::string>{"x"});

  // Equal put: nothing, nothing in the reply.
  tree.put("x", e5, &listener, &reply);
  EXPECT_TRUE(reply.liveEntries.empty());
  EXPECT_EQ(listener.puts.size(), 1u);
  // Older put: the live entry goes back.
  tree.put("x", MstEntry{4, "z"}, &listener, &reply);
  ASSERT_NE(reply.liveEntries.find("x"), nullptr);
  EXPECT_EQ(*reply.liveEntries.find("x"), e5);
  // Same version, greater value is newer.
  tree.put("x", MstEntry{5, "wa"}, &listener, &reply);
  EXPECT_EQ(*tree.live.find("x"), (MstEntry{5, "wa"}));

  // A removal equal to the live entry does nothing.
  tree.remove("x", MstEntry{5, "wa"}, &listener, &reply);
  EXPECT_TRUE(tree.live.contains("x"));
  EXPECT_TRUE(listener.removes.empty());

  // Removing a name never held leaves a tombstone, without notifying; the
  // first tombstone's sequence number is 2.
  tree.remove("ghost", MstEntry{7, "w"}, &listener, &reply);
  ASSERT_TRUE(tree.tombstones.contains("ghost"));
  EXPECT_EQ(tree.tombstoneList.front(), (std::pair<std::string, uint64_t>{"ghost", 2}));
  EXPECT_TRUE(listener.removes.empty());
  EXPECT_TRUE(tree.tombstoneRootHash().has_value());

  // A put equal to the tombstone revives the name.
  tree.put("ghost", MstEntry{7, "w"}, &listener, &reply);
  EXPECT_TRUE(tree.live.contains("ghost"));
  EXPECT_FALSE(tree.tombstones.contains("ghost"));
  EXPECT_FALSE(tree.tombstoneRootHash().has_value());
  ASSERT_EQ(tree.checkInvariantsForTest(), "");

  // An older removal of a tombstone sends the tombstone back.
  tree.remove("t", MstEntry{9, "w"});
  MstSyncMessage r2;
  tree.remove("t", MstEntry{8, "w"}, nullptr, &r2);
  ASSERT_NE(r2.tombstones.find("t"), nullptr);
  EXPECT_EQ(r2.tombstones.find("t")->version, 9u);
  // A newer removal restamps: new sequence number, new version.
  tree.remove("t", MstEntry{10, "w"});
  EXPECT_EQ(tree.tombstones.find("t")->entry.version, 10u);
  EXPECT_EQ(tree.tombstoneList.front().first, "t");
  EXPECT_EQ(tree.tombstoneList.size(), tree.tombstones.size());
  ASSERT_EQ(tree.checkInvariantsForTest(), "");
}

TEST(MerkleSearchTree, RemovalAtTheFloorNotifiesWithoutTombstone) {
  MerkleSearchTree tree;
  RecordingListener listener;
  tree.put("x", MstEntry{3, "w"}, &listener);
  tree.purgeFloor = 10;
  tree.remove("x", MstEntry{9, "w"}, &listener);
  EXPECT_FALSE(tree.live.contains("x"));
  EXPECT_FALSE(tree.tombstones.contains("x"));
  EXPECT_EQ(listener.removes, std::vector<std::string>{"x"});
  ASSERT_EQ(tree.checkInvariantsForTest(), "");
}

TEST(MerkleSearchTree, RefusalByTheListenerErasesTheTombstone) {
  MerkleSearchTree tree;
  RecordingListener listener;
  listener.refused = {"x"};
  tree.remove("x", MstEntry{3, "w"});
  EXPECT_EQ(tree.put("x", MstEntry{4, "w"}, &listener), 0);
  EXPECT_FALSE(tree.live.contains("x"));
  EXPECT_FALSE(tree.tombstones.contains("x"));
  EXPECT_TRUE(listener.puts.empty());
  ASSERT_EQ(tree.checkInvariantsForTest(), "");
}

// Entries a peer sent may carry versions past the clock of the message
// that brought them, or come without one. The replica's next local change
// to such a name must still win, or the collection keeps a document whose
// entry lost (or loses the document but keeps the entry).
TEST(MerkleSearchTree, LocalChangesBeatEveryEntryHeld) {
  struct Case {
    const char* what;
    bool remoteRemoval;
    bool localRemoval;
  };
  for (const Case& k : {Case{"put over a remote tombstone", true, false},
                        Case{"removal of a remote entry", false, true},
                        Case{"put over a remote entry", false, false}}) {
    SCOPED_TRACE(k.what);
    MerkleSearchTree tree;
    if (k.remoteRemoval) {
      tree.remove("d", MstEntry{3, "B"});
    } else {
      ASSERT_TRUE(tree.putIfNewer("d", 3, "B", nullptr));
    }
    EXPECT_EQ(tree.clock, 3u);
    if (k.localRemoval) {
      tree.removeLocal("d", "A");
    } else {
      tree.putLocal("d", "A");
    }
    const MstEntry* local = tree.entryOf(k.localRemoval, "d");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(*local, (MstEntry{4, "A"}));
    EXPECT_EQ(tree.entryOf(!k.localRemoval, "d"), nullptr);
    EXPECT_EQ(tree.checkInvariantsForTest(), "");
  }
}

TEST(MerkleSearchTree, RejectOutdated) {
  MerkleSearchTree tree;
  tree.rejectOutdated = true;
  tree.outdatedFloor = 10;
  tree.logPrefix = "[c] ";
  tree.remove("old", MstEntry{4, "w"});
  LogRecorder logs;
  EXPECT_EQ(tree.put("a", MstEntry{10, "v"}), kMstRefused);
  EXPECT_FALSE(tree.live.contains("a"));
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"[c] put outdated value: 10, v"});
  EXPECT_EQ(tree.put("b", MstEntry{11, "v"}), 0);
  EXPECT_TRUE(tree.live.contains("b"));
  EXPECT_EQ(tree.put("old", MstEntry{5, "w"}), 0);  // beats its tombstone
  EXPECT_TRUE(tree.live.contains("old"));
  EXPECT_FALSE(tree.putIfNewer("c", 9, "v", nullptr));
  EXPECT_TRUE(tree.putIfNewer("b", 11, "v", nullptr));  // equal: true, no change
  EXPECT_FALSE(tree.putIfNewer("b", 10, "v", nullptr));
}

TEST(MerkleSearchTree, CheckpointAndPurge) {
  MerkleSearchTree tree;
  tree.putLocal("a", "me");
  tree.putLocal("b", "me");
  tree.removeLocal("a", "me");  // version 3
  EXPECT_EQ(tree.clock, 3u);
  LogRecorder logs;
  tree.checkpoint();
  tree.removeLocal("b", "me");  // version 4, after the checkpoint
  tree.purgePending();
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"checkpoint: 3", "purged to 3"}));
  EXPECT_EQ(tree.purgeFloor, 3u);
  EXPECT_EQ(tree.outdatedFloor, 3u);
  EXPECT_FALSE(tree.tombstones.contains("a"));
  EXPECT_TRUE(tree.tombstones.contains("b"));
  ASSERT_EQ(tree.checkInvariantsForTest(), "");

  // A raised floor drops hashed tombstones but keeps them deciding.
  tree.purgeFloor = 4;
  tree.dropPurged();
  EXPECT_FALSE(tree.tombstoneRootHash().has_value());
  EXPECT_TRUE(tree.tombstones.contains("b"));
  tree.put("b", MstEntry{2, "x"});
  EXPECT_FALSE(tree.live.contains("b"));
  ASSERT_EQ(tree.checkInvariantsForTest(), "");
}

TEST(MerkleSearchTree, PurgeDropsStampsAboveTheCheckpoint) {
  // A peer may send a removal stamped beyond every clock.
  MerkleSearchTree tree;
  tree.remove("far", MstEntry{1000, "peer"});
  tree.checkpoint();  // clock 0
  tree.purgePending();
  EXPECT_FALSE(tree.tombstones.contains("far"));
  EXPECT_FALSE(tree.tombstoneRootHash().has_value());
  ASSERT_EQ(tree.checkInvariantsForTest(), "");
  tree.remove("far", MstEntry{1001, "peer"});
  ASSERT_EQ(tree.checkInvariantsForTest(), "");
}

TEST(MerkleSearchTree, ForEachFromWalksInOrder) {
  MerkleSearchTree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("k" + std::to_string(i));
  for (const auto& n : names) tree.put(n, MstEntry{1, ""});
  std::sort(names.begin(), names.end());
  std::vector<std::string> all;
  tree.forEachFrom(false, "", [&](const std::string& n) {
    all.push_back(n);
    return true;
  });
  EXPECT_EQ(all, names);
  const std::string lo = "k3";
  std::vector<std::string> from;
  tree.forEachFrom(false, lo, [&](const std::string& n) {
    from.push_back(n);
    return from.size() < 5;
  });
  auto it = std::lower_bound(names.begin(), names.end(), lo);
  EXPECT_EQ(from, std::vector<std::string>(it, it + 5));
}

}  // namespace
}  // namespace zorva::crdt
