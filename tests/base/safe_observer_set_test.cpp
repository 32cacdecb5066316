#include "base/safe_observer_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorva::rtc {
namespace {

struct Observer {
  int id = 0;
};

using Set = SafeObserverSet<Observer>;

// What the release functions saw, in order; reset by each test.
std::vector<std::string> gReleased;
Set* gSetSeenByRelease = nullptr;
int gCountSeenByRelease = -1;

void releaseA(Observer* o) { gReleased.push_back("A" + std::to_string(o->id)); }
void releaseB(Observer* o) { gReleased.push_back("B" + std::to_string(o->id)); }
// Uses the set: would wait for itself if called under the write lock.
void releaseUsingSet(Observer* o) {
  gReleased.push_back("S" + std::to_string(o->id));
  gCountSeenByRelease = gSetSeenByRelease->count();
}

class SafeObserverSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gReleased.clear();
    gSetSeenByRelease = nullptr;
    gCountSeenByRelease = -1;
  }
  Observer a_{1}, b_{2}, c_{3};
};

TEST_F(SafeObserverSetTest, AddingTwiceKeepsOneEntryWithItsFirstReleaseFunction) {
  Set set;
  EXPECT_EQ(1, set.add(&a_, releaseA));
  EXPECT_EQ(1, set.add(&a_, releaseB));
  EXPECT_EQ(1, set.count());
  EXPECT_EQ(0, set.remove(&a_));
  EXPECT_EQ(gReleased, std::vector<std::string>{"A1"});
}

TEST_F(SafeObserverSetTest, NullAndAbsentObserversChangeNothing) {
  Set set;
  set.add(&a_, releaseA);
  set.add(&b_, releaseA);
  EXPECT_EQ(2, set.add(nullptr, releaseB));
  EXPECT_EQ(2, set.remove(&c_));
  EXPECT_EQ(1, set.remove(&b_));
  EXPECT_EQ(1, set.remove(&b_));  // already gone: no second release
  EXPECT_EQ(gReleased, std::vector<std::string>{"A2"});
}

TEST_F(SafeObserverSetTest, RemovingNullEmptiesTheSetAndReleasesAfterUnlocking) {
  Set set;
  gSetSeenByRelease = &set;
  set.add(&a_, releaseUsingSet);
  set.add(&b_, releaseUsingSet);
  set.add(&c_, nullptr);  // an entry without release function is only dropped
  EXPECT_EQ(0, set.remove(nullptr));
  ASSERT_EQ(2u, gReleased.size());
  EXPECT_EQ(0, gCountSeenByRelease);
  EXPECT_EQ(0, set.count());
}

TEST_F(SafeObserverSetTest, DestructionReleasesTheRemainingObservers) {
  {
    Set set;
    set.add(&a_, releaseA);
    set.add(&b_, releaseB);
    set.add(&c_);
  }
  std::sort(gReleased.begin(), gReleased.end());
  EXPECT_EQ(gReleased, (std::vector<std::string>{"A1", "B2"}));
}

TEST_F(SafeObserverSetTest, ForEachVisitsEveryObserverOrOnlyTheFirst) {
  Set set;
  int calls = 0;
  set.forEach([&](Observer*) { ++calls; }, true);
  EXPECT_EQ(0, calls);  // empty set: nothing, also with firstOnly

  set.add(&a_);
  set.add(&b_);
  set.add(&c_);
  set.forEach([&](Observer*) { ++calls; }, true);
  EXPECT_EQ(1, calls);
  std::vector<int> seen;
  set.notify([&](Observer* o) { seen.push_back(o->id); });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST_F(SafeObserverSetTest, OrderedSetIteratesByAscendingAddress) {
  Observer many[6];
  SafeObserverSet<Observer, true> set;
  for (int i : {4, 1, 5, 0, 3, 2}) set.add(&many[i]);
  std::vector<Observer*> seen;
  set.forEach([&](Observer* o) { seen.push_back(o); });
  ASSERT_EQ(6u, seen.size());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// The owner of a set releases itself (and its hold on the set) from inside a
// callback; the notification keeps the set alive through its own hold and
// still reaches the remaining observers.
TEST_F(SafeObserverSetTest, SetSurvivesItsOwnerReleasedInsideACallback) {
  struct Owner {
    std::shared_ptr<Set> observers = std::make_shared<Set>();
  };
  auto owner = std::make_unique<Owner>();
  owner->observers->add(&a_, releaseA);
  owner->observers->add(&b_, releaseB);

  int calls = 0;
  {
    const std::shared_ptr<Set> hold = owner->observers;
    hold->notify([&](Observer*) {
      ++calls;
      owner.reset();
    });
    EXPECT_TRUE(gReleased.empty());  // the set lives until the hold ends
  }
  EXPECT_EQ(2, calls);
  EXPECT_EQ(2u, gReleased.size());
}

TEST_F(SafeObserverSetTest, ConcurrentWritersAndReadersKeepTheSetConsistent) {
  Set set;
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<Observer> observers(kThreads);
  std::atomic<bool> stop{false};
  std::atomic<long> visits{0};
  std::thread reader([&] {
    while (!stop) {
      set.notify([&](Observer* o) {
        EXPECT_NE(nullptr, o);
        ++visits;
      });
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        set.add(&observers[t]);
        set.remove(&observers[t]);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(0, set.count());
}

}  // namespace
}  // namespace zorva::rtc
