// Changes to an observer set made from inside its own walk: the observer that
// unregisters itself, or registers another, while being called.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/safe_observer_set.h"

namespace zorva::rtc::observer_set_reentry_test {

struct Observer {
  int id = 0;
};
using Set = SafeObserverSet<Observer, true>;  // address order: a known walk order

std::vector<int> gReleasedIds;
void recordRelease(Observer* o) { gReleasedIds.push_back(o->id); }

class SafeObserverSetReentry : public ::testing::Test {
 protected:
  void SetUp() override { gReleasedIds.clear(); }
  std::vector<int> walk() {
    std::vector<int> seen;
    set_.forEach([&](Observer* o) { seen.push_back(o->id); });
    return seen;
  }
  Observer obs_[4] = {{0}, {1}, {2}, {3}};
  Set set_;
};

// One change per row, made by the callback of observer `caller` the first
// time it is called; what the rest of that walk and the next walk see.
struct ReentryCase {
  const char* name;
  int caller;
  bool add;
  int target;  // -1: null (remove every observer)
  std::vector<int> firstWalk;
  int countReturned;
  std::vector<int> released;
  std::vector<int> secondWalk;
};

TEST_F(SafeObserverSetReentry, ChangesFromInsideAWalkCompleteAtItsEnd) {
  const std::vector<ReentryCase> cases = {
      {"removes itself", 1, false, 1, {0, 1, 2}, 2, {1}, {0, 2}},
      {"removes one not yet called", 0, false, 2, {0, 1}, 2, {2}, {0, 1}},
      {"removes one already called", 2, false, 0, {0, 1, 2}, 2, {0}, {1, 2}},
      {"removes everybody", 0, false, -1, {0}, 0, {0, 1, 2}, {}},
      {"adds a new one", 0, true, 3, {0, 1, 2}, 4, {}, {0, 1, 2, 3}},
      {"adds one already present", 1, true, 2, {0, 1, 2}, 3, {}, {0, 1, 2}},
  };
  for (const ReentryCase& c : cases) {
    SCOPED_TRACE(c.name);
    gReleasedIds.clear();
    set_.remove(nullptr);
    gReleasedIds.clear();
    for (int i = 0; i < 3; ++i) set_.add(&obs_[i], recordRelease);
    int returned = -100;
    bool changed = false;
    std::vector<int> seen;
    set_.forEach([&](Observer* o) {
      seen.push_back(o->id);
      if (o->id != c.caller || changed) return;
      changed = true;
      Observer* target = c.target < 0 ? nullptr : &obs_[c.target];
      returned = c.add ? set_.add(target, recordRelease) : set_.remove(target);
      EXPECT_EQ(c.countReturned, set_.count());
      // Nothing is released while the walk runs.
      EXPECT_TRUE(gReleasedIds.empty());
    });
    EXPECT_EQ(c.firstWalk, seen);
    EXPECT_EQ(c.countReturned, returned);
    std::sort(gReleasedIds.begin(), gReleasedIds.end());
    EXPECT_EQ(c.released, gReleasedIds);
    EXPECT_EQ(c.secondWalk, walk());
    EXPECT_EQ(static_cast<int>(c.secondWalk.size()), set_.count());
  }
}

TEST_F(SafeObserverSetReentry, NestedWalkSkipsAnObserverRemovedByItsOwnCallback) {
  for (int i = 0; i < 3; ++i) set_.add(&obs_[i], recordRelease);
  std::vector<int> inner;
  set_.forEach([&](Observer* o) {
    if (o->id != 0) return;
    EXPECT_EQ(2, set_.remove(&obs_[0]));
    set_.forEach([&](Observer* n) { inner.push_back(n->id); });
    EXPECT_EQ(2, set_.remove(&obs_[0]));  // twice: counted once
  });
  EXPECT_EQ((std::vector<int>{1, 2}), inner);
  EXPECT_EQ((std::vector<int>{0}), gReleasedIds);  // released once
  EXPECT_EQ((std::vector<int>{1, 2}), walk());
}

TEST_F(SafeObserverSetReentry, RemoveThenAddInOneWalkKeepsTheObserver) {
  set_.add(&obs_[0], recordRelease);
  set_.forEach([&](Observer* o) {
    set_.remove(o);
    EXPECT_EQ(1, set_.add(o, recordRelease));
  });
  EXPECT_EQ((std::vector<int>{0}), gReleasedIds);  // its old entry went
  EXPECT_EQ((std::vector<int>{0}), walk());
}

// A change from another thread still waits for the running callbacks, and
// two threads walking at once may each change the set from their callbacks.
TEST_F(SafeObserverSetReentry, OtherThreadsWaitForRunningCallbacks) {
  set_.add(&obs_[0], recordRelease);
  set_.add(&obs_[1], recordRelease);
  std::atomic<bool> removed{false};
  std::thread other;
  set_.forEach(
      [&](Observer*) {
        std::atomic<bool> removing{false};
        other = std::thread([&] {
          removing = true;
          set_.remove(&obs_[1]);
          removed = true;
        });
        // Bounded look: once the other thread is on its way into remove, it
        // cannot return while this callback holds the walk, however long
        // the look lasts.
        while (!removing.load()) std::this_thread::yield();
        for (int i = 0; i < 2000 && !removed.load(); ++i) std::this_thread::yield();
        EXPECT_FALSE(removed.load());
        // Walking again from inside a callback does not wait behind the
        // writer that waits for us.
        int inner = 0;
        set_.forEach([&](Observer*) { ++inner; });
        EXPECT_EQ(2, inner);
      },
      true);
  other.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ((std::vector<int>{1}), gReleasedIds);
  EXPECT_EQ((std::vector<int>{0}), walk());
}

TEST_F(SafeObserverSetReentry, TwoThreadsRemovingThemselvesWhileBothWalk) {
  set_.add(&obs_[0], recordRelease);
  set_.add(&obs_[1], recordRelease);
  std::atomic<int> inside{0};
  auto walker = [&](int mine) {
    set_.forEach([&](Observer* o) {
      if (o->id != mine) return;
      ++inside;
      while (inside.load() < 2) std::this_thread::yield();  // both walks are running
      set_.remove(o);
    });
  };
  std::thread a(walker, 0);
  std::thread b(walker, 1);
  a.join();
  b.join();
  std::sort(gReleasedIds.begin(), gReleasedIds.end());
  EXPECT_EQ((std::vector<int>{0, 1}), gReleasedIds);
  EXPECT_EQ(0, set_.count());
}

}  // namespace zorva::rtc::observer_set_reentry_test
