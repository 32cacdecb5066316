/*
 * Checks the packet size limit that the controller announces through its callback. The limit
 * starts at 1200, drops by 41 with encryption, and follows a probed size less 36 when that is
 * lower. The tests feed inputs through a recording rig, so a needless repeat shows as an extra
 * entry in the list.
 */
#include "rtc/network_quality/mtu_controller.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

namespace zorva::rtc {
namespace {

// A controller whose announcements are recorded.
struct MtuRig {
  explicit MtuRig(int32_t fixed = -1)
      : controller(fixed, [this](int32_t mtu) { announced.push_back(mtu); }) {}
  // Declared before the controller because the controller's constructor already announces 1200
  // through the callback; in the other order it would push into a vector not yet constructed.
  std::vector<int32_t> announced;
  MtuController controller;
};

TEST(MtuController, StartsAtTheDefaultAndEncryptionTakesItsOverhead) {
  MtuRig rig;
  EXPECT_EQ(std::vector<int32_t>{1200}, rig.announced);
  rig.controller.setEncrypted(true);
  EXPECT_EQ((std::vector<int32_t>{1200, 1159}), rig.announced);
  // The same input again announces nothing.
  rig.controller.setEncrypted(true);
  rig.controller.update();
  EXPECT_EQ(2u, rig.announced.size());
}

TEST(MtuController, AProbeCanOnlyLowerTheLimit) {
  struct Case {
    int32_t probe;
    bool encrypted;
    int32_t mtu;
  };
  // A probe counts as itself minus 36, and encryption takes 41 more: 1000 gives 964, or 923
  // encrypted. Probe 37 leaves 1; 36 would leave 0, so it is ignored like the negative ones.
  const Case cases[] = {
      {1000, false, 964},  {1000, true, 923},     {1235, false, 1199}, {1236, false, 1200},
      {9000, false, 1200}, {37, false, 1},        {36, false, 1200},   {0, false, 1200},
      {-5, true, 1159},    {INT_MIN, false, 1200}, {INT_MAX, true, 1159},
  };
  for (const Case& c : cases) {
    MtuRig rig;
    rig.controller.setEncrypted(c.encrypted);
    rig.controller.setProbedMtu(c.probe);
    EXPECT_EQ(c.mtu, rig.controller.currentMtu()) << c.probe;
    EXPECT_EQ(c.mtu, rig.announced.back()) << c.probe;
  }
}

TEST(MtuController, AFixedSizeHoldsWhateverElseHappens) {
  MtuRig rig(MtuController::fixedMtuFromConfig(std::nullopt, 1400));
  rig.controller.setProbedMtu(1000);
  rig.controller.setEncrypted(true);
  rig.controller.reset();
  EXPECT_EQ(std::vector<int32_t>{1400}, rig.announced);
  EXPECT_EQ(-1, MtuController::fixedMtuFromConfig(std::nullopt, std::nullopt));
  // With both values given the second one wins; -1 stands for no fixed size.
  EXPECT_EQ(900, MtuController::fixedMtuFromConfig(1300, 900));
  EXPECT_EQ(1300, MtuController::fixedMtuFromConfig(1300, std::nullopt));
}

TEST(MtuController, ResetReturnsToTheDefault) {
  MtuRig rig;
  rig.controller.setEncrypted(true);
  rig.controller.setProbedMtu(1000);
  EXPECT_EQ(923, rig.controller.currentMtu());
  rig.controller.reset();
  // Reset clears the encryption state along with the probe: it lands on 1200, not 1159, in a
  // single announcement.
  EXPECT_EQ((std::vector<int32_t>{1200, 1159, 923, 1200}), rig.announced);
  // Already at the default: a reset announces nothing.
  rig.controller.reset();
  EXPECT_EQ(4u, rig.announced.size());
}

}  // namespace
}  // namespace zorva::rtc
