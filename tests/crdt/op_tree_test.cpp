/*
 * Checks OpTree, an ordered sequence of list ops in which characters typed in a row share one op,
 * first on small trees worked out by hand and then against a plain vector. A tree position is an
 * op index plus an offset inside that op, so length() can be smaller than visible(). The model run
 * turns an element's id into a position with find, splits runs where needed, edits both sides and
 * compares them through expand.
 */
#include "crdt/op_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crdt/indexed_cache.h"

namespace zorva::crdt {
namespace {

Op charOp(uint64_t counter, uint64_t actor, char ch, ElemId after) {
  Op op;
  op.id = OpId{counter, actor};
  op.action = SetAction{CharValue{static_cast<uint8_t>(ch)}};
  op.key = after;
  op.insert = true;
  return op;
}

Op intOp(uint64_t counter, uint64_t actor, int64_t v, ElemId after) {
  Op op = charOp(counter, actor, 'x', after);
  op.action = SetAction{v};
  return op;
}

struct Elem {
  OpId id;
  bool visible;
  bool operator==(const Elem&) const = default;
};

// The tree's elements in order: one per character of a run.
std::vector<Elem> expand(const OpTree& tree) {
  std::vector<Elem> out;
  tree.forEachFrom(0, [&](const Op& op) {
    // An overwriting op stands for one element and reports the element it replaced, not its own
    // id. An insert of width w covers w counters: a run "abc" with id {5, 1} gives {5, 1}, {6, 1}
    // and {7, 1}, all with the op's visibility.
    if (!op.insert) {
      out.push_back({op.elemId(), op.visible()});
    } else {
      for (uint64_t i = 0; i < op.width(); ++i) {
        out.push_back({OpId{op.id.counter + i, op.id.actor}, op.visible()});
      }
    }
    return true;
  });
  return out;
}

void expectSound(const OpTree& tree) {
  std::string why;
  ASSERT_TRUE(tree.checkInvariantsForTest(&why)) << why;
}

TEST(OpTree, ThirtySecondInsertSplitsFifteenSixteen) {
  OpTree tree;
  // Op i gets counter i + 1, so index 15 has counter 16. After the thirty-second insert the root
  // keeps that op, indexes 0 to 14 are on the left and 16 to 31 on the right: 15 + 1 + 16 = 32.
  for (uint64_t i = 0; i < 31; ++i) tree.insert(i, 0, intOp(i + 1, 0, 7, kListHead));
  EXPECT_EQ(tree.depthForTest(), 1u);
  EXPECT_EQ(tree.rootForTest()->ops.size(), 31u);
  tree.insert(31, 0, intOp(32, 0, 7, kListHead));
  const OpTreeNode* root = tree.rootForTest();
  ASSERT_EQ(root->ops.size(), 1u);
  ASSERT_EQ(root->childNodes.size(), 2u);
  EXPECT_EQ(root->childNodes[0]->ops.size(), 15u);
  EXPECT_EQ(root->childNodes[1]->ops.size(), 16u);
  EXPECT_EQ(root->ops[0].id.counter, 16u);
  EXPECT_EQ(tree.length(), 32u);
  expectSound(tree);
}

TEST(OpTree, TypedCharactersFormOneRunAndSplitAtOffsetOne) {
  OpTree tree;
  tree.insert(0, 0, charOp(5, 1, 'a', kListHead));
  tree.insert(1, 0, charOp(6, 1, 'b', OpId{5, 1}));
  tree.insert(1, 0, charOp(7, 1, 'c', OpId{6, 1}));
  ASSERT_EQ(tree.length(), 1u);
  EXPECT_EQ(tree.visible(), 3u);
  EXPECT_EQ(tree.at(0).action, OpAction(TextRunAction{"abc"}));
  EXPECT_EQ(tree.at(0).id, (OpId{5, 1}));
  const TreePosition p = tree.find(OpId{6, 1});
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.opIndex, 0u);
  EXPECT_EQ(p.offset, 1u);
  EXPECT_EQ(p.visibleIndex, 1u);

  // Position (0, 1) lies between 'a' and "bc", so the run is cut there. The lone character goes
  // back to a plain SetAction. The right part starts at {6, 1} and keeps {5, 1} as its key,
  // although {9, 2} now stands between them.
  tree.insert(0, 1, intOp(9, 2, 42, OpId{5, 1}));
  ASSERT_EQ(tree.length(), 3u);
  EXPECT_EQ(tree.at(0).id, (OpId{5, 1}));
  EXPECT_EQ(tree.at(0).action, OpAction(SetAction{CharValue{'a'}}));
  EXPECT_EQ(tree.at(1).id, (OpId{9, 2}));
  EXPECT_EQ(tree.at(2).id, (OpId{6, 1}));
  EXPECT_EQ(tree.at(2).key, Key(OpId{5, 1}));
  EXPECT_EQ(tree.at(2).action, OpAction(TextRunAction{"bc"}));
  expectSound(tree);
}

TEST(OpTree, CharactersThatDoNotContinueTheRunStayApart) {
  struct Case {
    const char* name;
    Op next;
  };
  const Case cases[] = {
      {"counter gap", charOp(7, 1, 'b', OpId{5, 1})},
      {"other actor", charOp(6, 2, 'b', OpId{5, 1})},
      {"other reference", charOp(6, 1, 'b', kListHead)},
      {"not a char", intOp(6, 1, 1, OpId{5, 1})},
  };
  for (const Case& c : cases) {
    OpTree tree;
    tree.insert(0, 0, charOp(5, 1, 'a', kListHead));
    tree.insert(1, 0, c.next);
    EXPECT_EQ(tree.length(), 2u) << c.name;
  }
}

// A list object's tree moves when its document grows its object table; a
// moved tree that forgot its highest counter would let the next local
// insert continue a run with an id already used.
TEST(OpTree, MoveKeepsTheHighestCounterEvenOfRemovedOps) {
  OpTree tree;
  tree.insert(0, 0, intOp(5, 0, 1, kListHead));
  tree.insert(1, 0, intOp(40, 0, 2, ElemId{5, 0}));
  tree.removeAt(1);
  ASSERT_EQ(tree.maxCounter, 40u);
  OpTree moved(std::move(tree));
  EXPECT_EQ(moved.maxCounter, 40u);
  EXPECT_EQ(moved.length(), 1u);
}

TEST(OpTree, RemovingEveryOpLeavesNoRoot) {
  OpTree tree;
  for (uint64_t i = 0; i < 200; ++i) tree.insert(i, 0, intOp(i + 1, 0, 1, kListHead));
  for (uint64_t i = 0; i < 200; ++i) {
    tree.removeAt((i * 7) % tree.length());
    expectSound(tree);
  }
  EXPECT_EQ(tree.rootForTest(), nullptr);
  EXPECT_EQ(tree.length(), 0u);
  EXPECT_EQ(tree.visible(), 0u);
}

TEST(OpTree, OverwriteContributesBothIdsAndDeleteIsInvisible) {
  OpTree tree;
  tree.insert(0, 0, intOp(1, 0, 1, kListHead));
  Op del;
  del.id = OpId{4, 0};
  del.action = DeleteAction{};
  del.key = OpId{1, 0};
  del.ref = kListHead;
  // The delete takes over the position of op {1, 0}, so the length stays 1 while the visible count
  // drops to 0. The element must still be found under its insert id.
  tree.replaceAt(0, del);
  EXPECT_TRUE(tree.rootForTest()->ids.contains(OpId{1, 0}));
  EXPECT_TRUE(tree.rootForTest()->ids.contains(OpId{4, 0}));
  EXPECT_EQ(tree.length(), 1u);
  EXPECT_EQ(tree.visible(), 0u);
  // The deleted element leaves the tree once its id has gone through both pending steps.
  // maxRemovedCounter then holds the delete's counter 4, not the insert's 1.
  tree.pendingDeletes.push_back(del.id);
  tree.movePendingDeletes();
  tree.processPendingRemovals();
  EXPECT_EQ(tree.length(), 0u);
  EXPECT_EQ(tree.maxRemovedCounter, 4u);
}

TEST(OpTree, ActorReferencesFollowTheOps) {
  IndexedCache actors;
  const uint64_t a = actors.lookupOrInsert("a");
  const uint64_t b = actors.lookupOrInsert("b");
  {
    OpTree tree(&actors);
    tree.insert(0, 0, intOp(1, a, 1, kListHead));
    // This op refers to b through its id and to a through its key, so removing it releases one
    // reference of each. The first op's list-head key counts for neither actor.
    tree.insert(1, 0, intOp(2, b, 1, OpId{1, a}));
    EXPECT_EQ(actors.countForTest(a), 2u);  // own op, and b's key
    EXPECT_EQ(actors.countForTest(b), 1u);
    tree.removeAt(1);
    EXPECT_EQ(actors.countForTest(a), 1u);
    EXPECT_EQ(actors.countForTest(b), 0u);
  }
  EXPECT_EQ(actors.countForTest(a), 0u);
}

// Random inserts (typed runs included), removals and overwrites against a
// plain vector of elements; the tree's invariants are checked after every
// step, or every checkEvery steps for the long runs.
void runModel(uint32_t seed, int steps, int checkEvery) {
  std::mt19937_64 rng(seed);
  OpTree tree;
  std::vector<Elem> model;
  uint64_t counter = 1;
  std::optional<size_t> lastTyped;
  for (int step = 0; step < steps; ++step) {
    const int action = static_cast<int>(rng() % 10);
    if (model.empty() || action < 6) {
      size_t after;  // element index + 1 (0: the head)
      // Half of the time typing goes on right behind the last insert, which lets runs grow. An
      // insert with after = 2 lands at index 2, so the next one uses after = 3.
      if (lastTyped && rng() % 2 == 0) {
        after = *lastTyped + 1;
      } else {
        after = rng() % (model.size() + 1);
      }
      const ElemId ref = after == 0 ? kListHead : model[after - 1].id;
      const OpId id{counter++, rng() % 3};
      Op op = rng() % 2 ? charOp(id.counter, id.actor, 'q', ref) : intOp(id.counter, id.actor, 5, ref);
      if (after == 0) {
        tree.insert(0, 0, op);
      } else {
        const TreePosition p = tree.find(ref);
        ASSERT_TRUE(p.found);
        // An overwriting op covers one element. In a run of 3, an insert after offset 1 goes to
        // (op, 2), inside the run; after offset 2 the run has ended and it goes to (op + 1, 0).
        const uint64_t w = tree.at(p.opIndex).insert ? tree.at(p.opIndex).width() : 1;
        if (p.offset + 1 < w) {
          tree.insert(p.opIndex, p.offset + 1, op);
        } else {
          tree.insert(p.opIndex + 1, 0, op);
        }
      }
      model.insert(model.begin() + static_cast<ptrdiff_t>(after), Elem{id, true});
      lastTyped = after;
    } else {
      const size_t i = rng() % model.size();
      TreePosition p = tree.find(model[i].id);
      ASSERT_TRUE(p.found);
      uint64_t pos = p.opIndex;
      // Removal and overwrite act on a whole op, so the character is first cut out of its run. For
      // width 5 and offset 2 the first split gives 2 + 3, pos moves to the part of 3, and the
      // second split gives 1 + 2.
      if (tree.at(pos).insert && tree.at(pos).width() > 1) {
        if (p.offset > 0) {
          tree.splitRun(pos, p.offset);
          ++pos;
        }
        if (tree.at(pos).width() > 1) tree.splitRun(pos, 1);
      }
      if (action < 8) {
        tree.removeAt(pos);
        model.erase(model.begin() + static_cast<ptrdiff_t>(i));
      } else {
        Op del;
        del.id = OpId{counter++, 0};
        del.action = DeleteAction{};
        del.key = model[i].id;
        tree.replaceAt(pos, del);
        model[i].visible = false;
      }
      // A removal shifts the indexes: with three elements and lastTyped at 2, removing one would
      // leave after = 3 pointing past the two left.
      lastTyped.reset();
    }
    if (step % checkEvery == 0 || step + 1 == steps) {
      std::string why;
      ASSERT_TRUE(tree.checkInvariantsForTest(&why)) << "seed " << seed << " step " << step << ": " << why;
      ASSERT_EQ(expand(tree), model) << "seed " << seed << " step " << step;
      uint64_t visible = 0;
      for (const Elem& e : model) visible += e.visible ? 1 : 0;
      ASSERT_EQ(tree.visible(), visible);
    }
  }
}

TEST(OpTree, MatchesVectorModelCheckedEveryStep) {
  for (uint32_t seed = 1; seed <= 4; ++seed) runModel(seed, 1200, 1);
}

TEST(OpTree, MatchesVectorModelOnLongSequences) {
  // CI runs one 30k sequence; ZP_CRDT_SEEDS asks for that many of 100k.
  const char* env = std::getenv("ZP_CRDT_SEEDS");
  const uint32_t seeds = env ? static_cast<uint32_t>(std::atoi(env)) : 1;
  const int steps = env ? 100000 : 30000;
  // A comparison walks all elements, so long runs check seldom: 30000 steps are checked at 0,
  // 10000, 20000 and the last, 29999.
  for (uint32_t seed = 100; seed < 100 + seeds; ++seed) runModel(seed, steps, 10000);
}

}  // namespace
}  // namespace zorva::crdt
