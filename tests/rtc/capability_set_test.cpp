/*
 * Checks how a call packs its declared capabilities, keeps the ids it shares with a remote set,
 * and exchanges packed sets by sequence number. CapFixture supplies the declared map through one
 * callback and records each negotiated map through the other. The sync tests put a
 * CapabilitySetSync over that same manager and record its outgoing sets and acks. Virtual time
 * drives the resend timer, so the millisecond steps are exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "rtc/call/capability_set.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

// The packed set of `entries` as a media server would send it.
std::string capPack(const std::vector<std::pair<uint8_t, std::string>>& entries) {
  ::commons::packer out;
  out.pushLength(static_cast<uint32_t>(entries.size()));
  for (const auto& [type, bytes] : entries) {
    out.pushUint8(type);
    out.pushString(bytes);
  }
  // pack() has to run before message() and length() are read. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  EXPECT_TRUE(out.pack());
  return std::string(reinterpret_cast<const char*>(out.message()), out.length());
}

struct CapFixture {
  CapabilityMap declared;
  std::vector<CapabilityMap> negotiated;
  // Both callbacks capture this, so a fixture must stay where it was built. The maps are declared
  // first and so outlive the manager.
  CapabilitySetManager manager{[this](CapabilityMap& m) { m = declared; },
                               [this](const CapabilityMap& m) { negotiated.push_back(m); }};
};

TEST(CapabilitySet, PackingsOfBitsets) {
  struct Case {
    std::vector<uint8_t> ids;
    std::string bytes;
  };
  // Id n is bit n % 8 of byte n / 8, and the bytes end at the highest id: 9 sets 0x02 in byte 1,
  // while 255 needs 31 zero bytes before 0x80.
  const Case cases[] = {
      {{0, 1, 9}, std::string("\x03\x02", 2)},
      {{0, 1, 2, 3, 4, 5, 6, 7}, std::string("\xFF", 1)},
      {{255}, std::string(31, '\0') + "\x80"},
  };
  for (const auto& c : cases) {
    CapFixture f;
    for (uint8_t id : c.ids) f.declared[4][id] = "label";
    EXPECT_EQ(capPack({{4, c.bytes}}), f.manager.packLocalCapabilities());
  }
  CapFixture f;
  // With nothing declared the result is an empty string, not a packed count of zero.
  EXPECT_EQ("", f.manager.packLocalCapabilities());
  f.declared[9] = {};  // a type without ids is not sent
  f.declared[2][3] = "x";
  EXPECT_EQ(capPack({{2, "\x08"}}), f.manager.packLocalCapabilities());
  CapabilitySetManager silent(nullptr, nullptr);
  EXPECT_EQ("", silent.packLocalCapabilities());
}

TEST(CapabilitySet, NegotiationKeepsExactlyTheSharedIds) {
  CapFixture f;
  f.declared[1] = {{0, "opus"}, {9, "aac"}};
  f.declared[2] = {{5, "only-local"}};
  f.declared[3] = {{1, "disjoint"}};
  f.manager.packLocalCapabilities();
  // The bits for type 1 are ids 0 and 9, both shared. Type 3 offers id 0 against the local id 1,
  // and type 7 is not declared here.
  f.manager.onRemoteCapabilitySetChanged(
      capPack({{1, "\x01\x02"}, {3, "\x01"}, {7, "\xFF"}}));
  ASSERT_EQ(1u, f.negotiated.size());
  // Types left without a shared id are absent, not mapped to an empty list, and the labels are the
  // local ones.
  const CapabilityMap expected = {{1, {{0, "opus"}, {9, "aac"}}}};
  EXPECT_EQ(expected, f.negotiated[0]);

  // A repeated type replaces the earlier entry; bytes past 32 are ignored.
  std::string long_bits(40, '\xFF');
  // The second entry for type 1 holds only id 9, so id 0 would survive if the two were merged.
  // Type 3 returns although the previous negotiation dropped it.
  f.manager.onRemoteCapabilitySetChanged(capPack({{1, "\x01"}, {1, std::string("\x00\x02", 2)}, {3, long_bits}}));
  const CapabilityMap second = {{1, {{9, "aac"}}}, {3, {{1, "disjoint"}}}};
  EXPECT_EQ(second, f.negotiated.back());
}

TEST(CapabilitySet, UnreadableRemoteSetsNegotiateNothing) {
  CapFixture f;
  f.declared[1] = {{0, "a"}};
  f.manager.packLocalCapabilities();
  const std::string good = capPack({{1, "\x01"}});
  const std::vector<std::string> bad = {
      "", "x", good.substr(0, good.size() - 1), std::string("\x00\x00\xFF\x7F", 4),
      std::string("\x00\x00\x02\x00\x01\x01\x00\x01", 8)};
  for (const auto& packed : bad) {
    f.negotiated.clear();
    f.manager.onRemoteCapabilitySetChanged(packed);
    // A set that cannot be read still reports once, with an empty map.
    ASSERT_EQ(1u, f.negotiated.size());
    EXPECT_TRUE(f.negotiated[0].empty());
  }
}

class CapabilitySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(5000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // The sync goes before the main queue and the virtual clock that its timer runs on.
    sync_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }
  void makeSync(bool with_timer = true) {
    CapabilitySetSync::TimerFunction timer;
    if (with_timer) {
      timer = [](std::function<void()> cb, uint64_t ms) {
        return makeMainQueueTimer(std::move(cb), static_cast<uint32_t>(ms));
      };
    }
    sync_ = std::make_unique<CapabilitySetSync>(
        &fixture_.manager, std::move(timer),
        [this](uint64_t seq, int value) { acks_.emplace_back(seq, value); },
        [this](uint64_t seq, const std::string& packed) { sends_.emplace_back(seq, packed); });
  }

  // Declared before sync_, which holds a pointer to its manager.
  CapFixture fixture_;
  std::unique_ptr<CapabilitySetSync> sync_;
  std::vector<std::pair<uint64_t, int>> acks_;
  std::vector<std::pair<uint64_t, std::string>> sends_;
};

TEST_F(CapabilitySyncTest, ResendsEvery200MsUntilTheMatchingAck) {
  makeSync();
  sync_->setCapabilitySet("A");
  // Setting the same set again neither sends it nor uses up a sequence number.
  sync_->setCapabilitySet("A");
  ASSERT_EQ(1u, sends_.size());
  EXPECT_EQ(1u, sends_[0].first);
  sync_->setCapabilitySet("B");
  ASSERT_EQ(2u, sends_.size());
  EXPECT_EQ(std::make_pair(uint64_t{2}, std::string("B")), sends_[1]);
  sync_->onCapabilitySetAck(1);  // stale: the resend goes on
  xpal_vclock_advance(199);
  EXPECT_EQ(2u, sends_.size());
  xpal_vclock_advance(1);
  ASSERT_EQ(3u, sends_.size());
  // A resend keeps its number, so the ack for 2 matches whichever copy arrived.
  EXPECT_EQ(2u, sends_[2].first);
  xpal_vclock_advance(200);
  EXPECT_EQ(4u, sends_.size());
  sync_->onCapabilitySetAck(2);
  EXPECT_FALSE(sync_->resending());
  xpal_vclock_advance(1000);
  EXPECT_EQ(4u, sends_.size());
}

TEST_F(CapabilitySyncTest, StaleRemoteSetsAreAckedNotAppliedUntilReset) {
  makeSync();
  fixture_.declared[1] = {{0, "a"}};
  fixture_.manager.packLocalCapabilities();
  const std::string remote = capPack({{1, "\x01"}});
  sync_->onCapabilitySet(7, remote);
  sync_->onCapabilitySet(5, remote);
  sync_->onCapabilitySet(7, remote);
  sync_->onCapabilitySet(8, remote);
  EXPECT_EQ((std::vector<std::pair<uint64_t, int>>{{7, 0}, {5, 0}, {7, 0}, {8, 0}}), acks_);
  // Only 7 and 8 are applied; 5 and the repeated 7 are just acked.
  EXPECT_EQ(2u, fixture_.negotiated.size());
  sync_->setCapabilitySet("A");
  sync_->reset();
  EXPECT_FALSE(sync_->resending());
  // After reset the highest remote number is forgotten, so 1 is accepted even though 8 came
  // before.
  sync_->onCapabilitySet(1, remote);
  EXPECT_EQ(3u, fixture_.negotiated.size());
  // The local count goes on after reset; the same set is sent again.
  sync_->setCapabilitySet("A");
  ASSERT_EQ(2u, sends_.size());
  EXPECT_EQ(2u, sends_[1].first);
}

TEST_F(CapabilitySyncTest, WithoutATimerTheSetIsSentOnce) {
  makeSync(false);
  sync_->setCapabilitySet("A");
  xpal_vclock_advance(1000);
  EXPECT_EQ(1u, sends_.size());
}

}  // namespace
}  // namespace zorva::rtc
