#include "tracer/tracer_records.h"

#include <gtest/gtest.h>

namespace zorva::tracer {
namespace {

TEST(TracerRecords, CopyOwnsItsOwnPayload) {
  ApiTraceRecord record;
  record.lts = 5;
  record.sid = "s1";
  record.payload = std::make_unique<ApiInvocationRecord>();
  record.payload->param = "{\"a\":1}";
  record.payload->name = "A::b";

  ApiTraceRecord copy(record);
  ASSERT_NE(nullptr, copy.payload);
  EXPECT_NE(record.payload.get(), copy.payload.get());
  EXPECT_EQ("{\"a\":1}", copy.payload->param);
  record.payload->param = "changed";
  EXPECT_EQ("{\"a\":1}", copy.payload->param);

  ApiTraceRecord assigned;
  assigned = copy;
  EXPECT_EQ("s1", assigned.sid);
  EXPECT_EQ(5, assigned.lts);
  ASSERT_NE(nullptr, assigned.payload);
  EXPECT_NE(copy.payload.get(), assigned.payload.get());
  assigned = assigned;  // self-assignment keeps the payload
  ASSERT_NE(nullptr, assigned.payload);
  EXPECT_EQ("A::b", assigned.payload->name);

  ApiTraceRecord empty;
  ApiTraceRecord emptyCopy(empty);
  EXPECT_EQ(nullptr, emptyCopy.payload);
  EXPECT_EQ(kTraceRecordInvocation, emptyCopy.kind);
}

TEST(TracerRecords, ContextUpdateTakesOnlyWhatIsSet) {
  const MetadataContext start{"sid0", "svc0", "1.0", 7};
  struct Case {
    MetadataContext update;
    MetadataContext expected;
  };
  const Case cases[] = {
      {{"", "", "", 0}, start},
      {{"sid1", "", "", 0}, {"sid1", "svc0", "1.0", 7}},
      {{"", "svc1", "", 0}, {"sid0", "svc1", "1.0", 7}},
      {{"", "", "2.0", 0}, {"sid0", "svc0", "2.0", 7}},
      {{"", "", "", -3}, {"sid0", "svc0", "1.0", -3}},
      {{"a", "b", "c", 9}, {"a", "b", "c", 9}},
  };
  for (const Case& c : cases) {
    MetadataContext current = start;
    applyContextUpdate(current, c.update);
    EXPECT_EQ(c.expected, current) << c.update.sid << c.update.service_id << c.update.vid;
  }
}

}  // namespace
}  // namespace zorva::tracer
