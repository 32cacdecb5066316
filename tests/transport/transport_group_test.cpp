// The record CreateTransportGroup hands out: what it holds at creation.
#include <gtest/gtest.h>

#include <memory>

#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace transport {
namespace {

class TransportGroupTest : public testing::TransportFixture {
 protected:
  void cleanup() override { facility_.reset(); }
  std::unique_ptr<TransportFacility> facility_;
};

TEST_F(TransportGroupTest, HoldsTheFacilityItsShimAndTheValueAndStartsEmpty) {
  std::unique_ptr<TransportGroup> a;
  std::unique_ptr<TransportGroup> b;
  onMain([&] {
    facility_ = std::make_unique<TransportFacility>(shim_);
    a = facility_->CreateTransportGroup(42);
    b = facility_->CreateTransportGroup(0xFFFFFFFFFFull);
  });
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a.get(), b.get()) << "each call makes a record of its own";
  EXPECT_EQ(facility_.get(), a->facility);
  EXPECT_EQ(shim_, a->shim);
  EXPECT_EQ(42u, a->value);
  EXPECT_EQ(0xFFFFFFFFFFull, b->value);
  EXPECT_TRUE(a->transports.empty());
  EXPECT_EQ(0u, a->word);
  EXPECT_EQ(0u, a->field);
}

}  // namespace
}  // namespace transport
