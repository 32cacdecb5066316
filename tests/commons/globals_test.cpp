#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "commons/globals/process_globals.h"
#include "xpal/xpal.h"

namespace zorva::commons {
namespace {

void publishQid(int64_t handle, intptr_t qid) {
  ASSERT_EQ(0, xpal_value_set_pointer(handle, kEventQueueValue, reinterpret_cast<void*>(qid)));
}

TEST(EventQueueIdTest, ReadsThePublishedQueueAndZeroOtherwise) {
  xpal_kobj_rm(0, kEventQueuePath);
  EXPECT_EQ(0, getEventQueueId()) << "no object yet";

  const int64_t handle = xpal_kobj_open(0, kEventQueuePath, XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(0, getEventQueueId()) << "object without a qid value";

  publishQid(handle, 42);
  EXPECT_EQ(42, getEventQueueId());
  publishQid(handle, 7);
  EXPECT_EQ(7, getEventQueueId()) << "the current value, not a remembered one";
  xpal_kobj_close(handle);

  xpal_kobj_rm(0, kEventQueuePath);
  EXPECT_EQ(0, getEventQueueId()) << "removed with the service";
}

// The reader keeps its handle between calls: a removed object, or one made
// again by the next service, is still read afresh.
TEST(EventQueueIdTest, AnObjectRemovedAndMadeAgainIsReadAfresh) {
  xpal_kobj_rm(0, kEventQueuePath);
  for (intptr_t qid : {11, 12, 13}) {
    SCOPED_TRACE(qid);
    const int64_t handle = xpal_kobj_open(0, kEventQueuePath, XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    ASSERT_GT(handle, 0);
    publishQid(handle, qid);
    xpal_kobj_close(handle);
    EXPECT_EQ(qid, getEventQueueId());
    EXPECT_EQ(qid, getEventQueueId()) << "read again through the kept handle";
    ASSERT_EQ(0, xpal_kobj_rm(0, kEventQueuePath));
    EXPECT_EQ(0, getEventQueueId()) << "the removed object's value is not remembered";
  }
  // A value removed from a live object reads as none.
  const int64_t handle = xpal_kobj_open(0, kEventQueuePath, XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  ASSERT_GT(handle, 0);
  publishQid(handle, 21);
  EXPECT_EQ(21, getEventQueueId());
  ASSERT_EQ(0, xpal_value_rm(handle, kEventQueueValue));
  EXPECT_EQ(0, getEventQueueId());
  xpal_kobj_close(handle);
  xpal_kobj_rm(0, kEventQueuePath);
}

struct LimitCase {
  uint64_t soft;
  uint64_t hard;
  std::optional<uint64_t> target;
};

TEST(OpenFileLimitTest, SoftLimitTargetTable) {
  const LimitCase cases[] = {
      {1024, 65536, 4096},
      {1024, 2048, 2048},
      {8192, 65536, std::nullopt},
      {4096, 65536, std::nullopt},
      {4095, 65536, 4096},
      {256, RLIM_INFINITY, 4096},
      {0, 0, 0},
  };
  for (const LimitCase& c : cases) {
    EXPECT_EQ(c.target, openFileSoftLimitTarget(c.soft, c.hard))
        << "soft " << c.soft << " hard " << c.hard;
  }
}

// Records the writes of the limit.
struct FakeLimits {
  int getResult = 0;
  int setResult = 0;
  uint64_t soft = 1024;
  uint64_t hard = 65536;
  std::vector<std::pair<uint64_t, uint64_t>> writes;

  OpenFileLimitOps ops() {
    OpenFileLimitOps o;
    o.get = [this](uint64_t* s, uint64_t* h) {
      if (getResult != 0) return getResult;
      *s = soft;
      *h = hard;
      return 0;
    };
    o.set = [this](uint64_t s, uint64_t h) {
      writes.emplace_back(s, h);
      if (setResult == 0) soft = s;
      return setResult;
    };
    return o;
  }
};

TEST(OpenFileLimitTest, RaisesTheSoftLimitAndKeepsTheHardOne) {
  FakeLimits limits;
  EXPECT_EQ(std::optional<uint64_t>(4096), raiseOpenFileLimit(limits.ops()));
  ASSERT_EQ(1u, limits.writes.size());
  EXPECT_EQ(4096u, limits.writes[0].first);
  EXPECT_EQ(65536u, limits.writes[0].second);

  // Already high enough: nothing is written the second time.
  EXPECT_EQ(std::nullopt, raiseOpenFileLimit(limits.ops()));
  EXPECT_EQ(1u, limits.writes.size());
}

TEST(OpenFileLimitTest, FailuresLeaveTheLimitAlone) {
  FakeLimits unreadable;
  unreadable.getResult = -1;
  EXPECT_EQ(std::nullopt, raiseOpenFileLimit(unreadable.ops()));
  EXPECT_TRUE(unreadable.writes.empty()) << "a failed read must not write";

  FakeLimits refused;
  refused.setResult = -1;
  EXPECT_EQ(std::nullopt, raiseOpenFileLimit(refused.ops()));
  EXPECT_EQ(1u, refused.writes.size());
  EXPECT_EQ(1024u, refused.soft);
}

TEST(OpenFileLimitTest, RaisesTheProcessLimit) {
  rlimit before{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &before));
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 1024);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));

  raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &after));
  EXPECT_EQ(std::min<rlim_t>(before.rlim_max, 4096), after.rlim_cur);
  EXPECT_EQ(before.rlim_max, after.rlim_max);

  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &before));
}

}  // namespace
}  // namespace zorva::commons
