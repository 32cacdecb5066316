/*
 * Exercises the rules that choose between IPv4, IPv6 and both while it is not yet known which of
 * them connects, and then the adapter that feeds those rules from settings and a network signal.
 * Detection begins with IPv4 alone, or with both stacks on an IPv6-only network or when IPv6 is
 * preferred. An answer on the preferred stack decides at once, one on the other stack only after a
 * grace timer. Queries matter as well as answers, since selectStack can arm a timer. The timers
 * run on the virtual clock, so the tests stop one millisecond short of a deadline and then cross
 * it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/ipstack_selector_adapter.h"
#include "ap/ipstack_selector_impl.h"
#include "ap_test_support.h"
#include "base/address.h"
#include "base/signal.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using testing::LibraryLogCapture;
using testing::ScopedConfig;

const ip::sockaddr_t kV4Server = ip::parseAddress("127.0.0.1", 8443);
const ip::sockaddr_t kV6Server = ip::parseAddress("64:ff9b::7f00:1", 8443);

class RecordingObserver : public IIpstackObserver {
 public:
  // Copies the result, so later checks do not depend on how long the pointer stays valid.
  void onIpstackDecided(const IpstackResult* result) override { results.push_back(*result); }
  std::vector<IpstackResult> results;
};

struct SelectorOptions {
  bool ipv6Only = false;
};

class IpstackSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // Destroyed while the queue still exists, because the selector's timers come from the queue
    // timer factory.
    selector_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  IpstackSelectorImpl& make(const SelectorOptions& options = {}) {
    // Set before construction, because the constructor already asks the probe to choose the first
    // state. The lambda reads the member, so a test can change the answer later.
    ipv6Only_ = options.ipv6Only;
    selector_ = std::make_unique<IpstackSelectorImpl>(
        makeQueueTimerFactory(), [this] { return ipv6Only_; }, &observer_);
    return *selector_;
  }

  static void advance(uint64_t ms) { xpal_vclock_advance(ms); }

  LibraryLogCapture logs_;
  RecordingObserver observer_;
  bool ipv6Only_ = false;
  std::unique_ptr<IpstackSelectorImpl> selector_;
};

TEST_F(IpstackSelectorTest, WidensToBothStacksTenSecondsAfterTheFirstQuery) {
  IpstackSelectorImpl& s = make();
  EXPECT_EQ(kIpstackV4Detecting, s.state());
  EXPECT_EQ(1, logs_.count("[ipstack]: start ipv4 detecting"));
  advance(30000);  // the timer is armed by the first query, not at start
  EXPECT_EQ(kIpStackV4, s.selectStack());
  advance(9999);
  // Asking again must not re-arm the timer. If it did, the single millisecond below would not be
  // enough to widen the choice.
  EXPECT_EQ(kIpStackV4, s.selectStack());
  advance(1);
  EXPECT_EQ(kIpstackDualDetecting, s.state());
  EXPECT_EQ(kIpStackBoth, s.selectStack());
  EXPECT_EQ(1, logs_.count("[ipstack]: start dual stack detecting"));
  // Nobody answers: it stays on both stacks.
  advance(60000);
  // The second timer needs an answer to start it, so without one no decision is ever forced.
  EXPECT_EQ(kIpStackBoth, s.selectStack());
  EXPECT_TRUE(observer_.results.empty());
  IpstackResult r;
  EXPECT_FALSE(s.getResult(&r));
}

TEST_F(IpstackSelectorTest, PreferredStackAnswerDecidesAtOnce) {
  IpstackSelectorImpl& s = make();
  EXPECT_EQ(kIpStackV4, s.selectStack());
  EXPECT_TRUE(s.isPreferredAddress(kV4Server));
  EXPECT_FALSE(s.isPreferredAddress(kV6Server));
  s.reportConnected(kV4Server, "192.0.2.7");
  EXPECT_EQ(kIpstackDecided, s.state());
  EXPECT_EQ(1, logs_.count("[ipstack]: apply stack ipv4 same as preference"));
  EXPECT_EQ(kIpStackV4, s.selectStack());
  ASSERT_EQ(1u, observer_.results.size());
  // Detected stack 1 and preferred stack 1, not IPv6-only, and no NAT64 prefix.
  const IpstackResult expected{1, 1, false, ""};
  EXPECT_EQ(expected, observer_.results[0]);
  IpstackResult r;
  ASSERT_TRUE(s.getResult(&r));
  EXPECT_EQ(expected, r);
  // Decided: no address is "wanted" any more, and reports are ignored.
  EXPECT_FALSE(s.isPreferredAddress(kV4Server));
  // While detecting, an IPv6 server that saw an IPv4 client would teach a prefix, so the empty
  // prefix shows that the report was dropped.
  s.reportConnected(kV6Server, "192.0.2.7");
  EXPECT_TRUE(s.nat64PrefixBytes().empty());
  // The IPv4 timer was dropped with the decision.
  advance(20000);
  EXPECT_EQ(kIpstackDecided, s.state());
  EXPECT_EQ(1u, observer_.results.size());
}

TEST_F(IpstackSelectorTest, OtherStackDecidesAfterThePreferTimeout) {
  IpstackSelectorImpl& s = make();
  s.selectStack();
  advance(10000);
  ASSERT_EQ(kIpstackDualDetecting, s.state());
  advance(500);
  // The answer is on the stack that is not preferred, so it starts the 10000 ms grace period. The
  // deadline counts from here and not from the widening 500 ms earlier.
  s.reportConnected(kV6Server, "2001:db8::7");
  EXPECT_EQ(kIpstackDualDetecting, s.state());
  advance(9999);
  // This query falls inside the grace period and does not extend it, as the decision 1 ms later
  // shows.
  EXPECT_EQ(kIpStackBoth, s.selectStack());
  EXPECT_TRUE(observer_.results.empty());
  advance(1);
  EXPECT_EQ(kIpstackDecided, s.state());
  EXPECT_EQ(1, logs_.count("[ipstack]: apply stack ipv6 with preference ipv4"));
  EXPECT_EQ(kIpStackV6, s.selectStack());
  ASSERT_EQ(1u, observer_.results.size());
  EXPECT_EQ(2u, observer_.results[0].detectedIpStack);
  EXPECT_EQ(1, observer_.results[0].preferredIpStack);
  // The server saw an IPv6 client, so the connection was not translated and there is no prefix to
  // report.
  EXPECT_EQ("", observer_.results[0].nat64prefix);
}

TEST_F(IpstackSelectorTest, PreferTimerAlsoStartsFromAQueryAfterAnAnswer) {
  IpstackSelectorImpl& s = make();
  // The IPv4-only phase goes with an IPv4 preference; preferring IPv6 ends it without waiting for
  // its timer.
  s.setPreference(kIpStackV6);  // dual stack at once
  ASSERT_EQ(kIpstackDualDetecting, s.state());
  s.reportConnected(kV4Server, "192.0.2.1");  // starts the prefer timer
  advance(10000);
  EXPECT_EQ(kIpstackDecided, s.state());
  EXPECT_EQ(1, logs_.count("apply stack ipv4 with preference ipv6"));
  EXPECT_EQ(kIpStackV4, s.selectStack());
}

TEST_F(IpstackSelectorTest, PreferenceChangeWhileDecidedRestartsDualStackKeepingFacts) {
  IpstackSelectorImpl& s = make();
  s.selectStack();
  s.reportConnected(kV4Server, "192.0.2.7");
  ASSERT_EQ(kIpstackDecided, s.state());
  // IPv6 has not answered yet, so the old decision no longer holds and detection reopens. The
  // earlier IPv4 answer is remembered.
  s.setPreference(kIpStackV6);
  EXPECT_EQ(kIpstackDualDetecting, s.state());
  EXPECT_EQ(1, logs_.count("[ipstack]: set preference ipv6"));
  // IPv4 had answered: the query starts the prefer timer.
  EXPECT_EQ(kIpStackBoth, s.selectStack());
  advance(9999);
  EXPECT_EQ(kIpstackDualDetecting, s.state());
  advance(1);
  EXPECT_EQ(kIpstackDecided, s.state());
  EXPECT_EQ(1, logs_.count("apply stack ipv4 with preference ipv6"));
  ASSERT_EQ(2u, observer_.results.size());
  // Detected and preferred differ now: IPv4 (1) was found although IPv6 (2) was wanted.
  EXPECT_EQ(1u, observer_.results[1].detectedIpStack);
  EXPECT_EQ(2, observer_.results[1].preferredIpStack);
  EXPECT_EQ(kIpStackV4, s.selectStack());
  // Back to IPv4, which has answered: decided again at once.
  s.setPreference(kIpStackV4);
  EXPECT_EQ(kIpstackDecided, s.state());
  // Two in total: one from the first decision at the top of the test and one from this change,
  // which needed no new report.
  EXPECT_EQ(2, logs_.count("apply stack ipv4 same as preference"));
}

TEST_F(IpstackSelectorTest, Nat64PrefixIsLearnedOnce) {
  IpstackSelectorImpl& s = make();
  s.selectStack();
  advance(10000);
  ASSERT_EQ(kIpstackDualDetecting, s.state());
  // The server address is IPv6 but the client address it saw is IPv4, so a translator sits between
  // them. The first 96 bits of the server address are then taken as the prefix.
  s.reportConnected(kV6Server, "192.0.2.7");
  const std::string first = s.nat64PrefixBytes();
  // The length 4 is needed because the first byte is zero and would otherwise end the string. With
  // eight more zero bytes this makes the 12 bytes of a /96 prefix.
  EXPECT_EQ(std::string("\x00\x64\xff\x9b", 4) + std::string(8, '\0'), first);
  // This pair would give a different prefix, 2001:db8:1:2:3:4. The one learned first is kept.
  s.reportConnected(ip::parseAddress("2001:db8:1:2:3:4:5:6", 443), "192.0.2.8");
  EXPECT_EQ(first, s.nat64PrefixBytes());
  advance(10000);
  ASSERT_EQ(1u, observer_.results.size());
  EXPECT_EQ("64:ff9b::", observer_.results[0].nat64prefix);
  // An IPv6 answer that saw an IPv6 client teaches nothing.
  s.restartDetecting();
  EXPECT_TRUE(s.nat64PrefixBytes().empty());
  s.setPreference(kIpStackV6);
  s.reportConnected(ip::parseAddress("2001:db8::9", 443), "2001:db8::1");
  EXPECT_TRUE(s.nat64PrefixBytes().empty());
  // IPv6 is the preferred stack by now, so its answer decides without the grace period.
  EXPECT_EQ(kIpstackDecided, s.state());
}

TEST_F(IpstackSelectorTest, PreferredHostIgnoresTheState) {
  IpstackSelectorImpl& s = make();
  EXPECT_TRUE(s.isPreferredHost("127.0.0.1"));
  // The unspecified address is refused although it is valid IPv4 text, and a name such as
  // "ap.invalid" is refused because it is no literal.
  EXPECT_FALSE(s.isPreferredHost("0.0.0.0"));
  EXPECT_FALSE(s.isPreferredHost("::1"));
  EXPECT_FALSE(s.isPreferredHost("ap.invalid"));
  s.reportConnected(kV4Server, "127.0.0.1");
  ASSERT_EQ(kIpstackDecided, s.state());
  EXPECT_TRUE(s.isPreferredHost("127.0.0.1"));
  // Same address, opposite answer: isPreferredAddress also requires that detection is still
  // running, while isPreferredHost compares the family with the preference alone.
  EXPECT_FALSE(s.isPreferredAddress(kV4Server));
  s.setPreference(kIpStackV6);
  EXPECT_TRUE(s.isPreferredHost("::1"));
  EXPECT_FALSE(s.isPreferredHost("127.0.0.1"));
  EXPECT_TRUE(s.isPreferredAddress(kV6Server));
  EXPECT_FALSE(s.isPreferredAddress(kV4Server));
}

TEST_F(IpstackSelectorTest, SettingsAreValidated) {
  IpstackSelectorImpl& s = make();
  s.setPreference(kIpStackV6);
  // Setting the current value again does nothing and logs nothing, which the count below shows.
  s.setPreference(kIpStackV6);
  EXPECT_EQ(1, logs_.count("set preference ipv6"));
  logs_.clear();
  s.setPreference(0);
  s.setPreference(3);
  EXPECT_EQ(kIpStackV6, s.preference());
  s.setIpv4DetectingTimeout(-1);
  s.setPreferDetectingTimeout(-5);
  // 10000 is the value already in force, so like the negative ones it leaves no log line.
  s.setIpv4DetectingTimeout(10000);
  EXPECT_TRUE(logs_.lines().empty());
  s.setIpv4DetectingTimeout(3000);
  // Zero is accepted; the lower bound rejects negative timeouts only.
  s.setPreferDetectingTimeout(0);
  EXPECT_EQ(1, logs_.count("[ipstack]: set ipv4 detecting timeout 3000"));
  EXPECT_EQ(1, logs_.count("[ipstack]: set prefer detecting timeout 0"));
  EXPECT_EQ(3000, s.ipv4DetectingTimeout());
  EXPECT_EQ(0, s.preferDetectingTimeout());
}

TEST_F(IpstackSelectorTest, RunningTimerKeepsItsDelay) {
  IpstackSelectorImpl& s = make();
  s.selectStack();  // armed for 10000
  s.setIpv4DetectingTimeout(2000);
  // The delay was fixed when the timer was armed, so the new 2000 is not consulted until a timer
  // is armed again.
  advance(9999);
  EXPECT_EQ(kIpstackV4Detecting, s.state());
  advance(1);
  EXPECT_EQ(kIpstackDualDetecting, s.state());
  // The next restart uses the new value.
  s.restartDetecting();
  s.selectStack();
  advance(1999);
  EXPECT_EQ(kIpstackV4Detecting, s.state());
  advance(1);
  EXPECT_EQ(kIpstackDualDetecting, s.state());
}

TEST_F(IpstackSelectorTest, Ipv6OnlyNetworkStartsOnBothStacks) {
  IpstackSelectorImpl& s = make({.ipv6Only = true});
  EXPECT_EQ(kIpstackDualDetecting, s.state());
  EXPECT_EQ(kIpStackBoth, s.selectStack());
  // IPv4 is still preferred on this network, so even here the IPv6 answer has to wait for the full
  // grace period.
  s.reportConnected(kV6Server, "192.0.2.1");
  advance(10000);
  ASSERT_EQ(1u, observer_.results.size());
  EXPECT_TRUE(observer_.results[0].isIpv6Only);
  EXPECT_EQ(2u, observer_.results[0].detectedIpStack);
  // The probe is asked at each restart.
  ipv6Only_ = false;
  s.restartDetecting();
  EXPECT_EQ(kIpstackV4Detecting, s.state());
}

// ---- the adapter ----------------------------------------------------------------------

class IpstackAdapterTest : public IpstackSelectorTest {
 protected:
  std::unique_ptr<IpstackSelectorAdapter> makeAdapter() {
    auto adapter =
        std::make_unique<IpstackSelectorAdapter>(&networkChanged_, [this] { return ipv6Only_; });
    adapter->ipstackDecided.connect(&receiver_, [this](const IpstackResult* r) {
      // The copy is stored before the hook runs, because the hook may destroy the adapter that the
      // result came from.
      published_.push_back(*r);
      if (onPublish_) onPublish_();
    });
    return adapter;
  }

  base::Signal<> networkChanged_;
  base::SignalReceiver receiver_;
  std::vector<IpstackResult> published_;
  std::function<void()> onPublish_;
  ScopedConfig config_;
};

TEST_F(IpstackAdapterTest, ReadsItsSettingsInOrder) {
  config_.set(kIpv4DetectingTimeoutKey, "4000");
  config_.set(kPreferDetectingTimeoutKey, "1500");
  config_.set(kIpstackPreferenceKey, "2");
  auto adapter = makeAdapter();
  EXPECT_EQ(4000, adapter->impl().ipv4DetectingTimeout());
  EXPECT_EQ(1500, adapter->impl().preferDetectingTimeout());
  EXPECT_EQ(kIpStackV6, adapter->impl().preference());
  EXPECT_EQ(kIpstackDualDetecting, adapter->impl().state());
  const auto lines = logs_.lines();
  ASSERT_GE(lines.size(), 4u);
  // The order is part of the check: both timeouts are applied before the preference, so they are
  // in place when the preference switches to dual stack.
  EXPECT_NE(std::string::npos, lines[1].second.find("set ipv4 detecting timeout 4000"));
  EXPECT_NE(std::string::npos, lines[2].second.find("set prefer detecting timeout 1500"));
  EXPECT_NE(std::string::npos, lines[3].second.find("set preference ipv6"));

  adapter->reportConnected(kV4Server, "192.0.2.1");
  // 1499 + 1 shows that the configured 1500 ms is used, not the default of 10000.
  advance(1499);
  EXPECT_TRUE(published_.empty());
  advance(1);
  ASSERT_EQ(1u, published_.size());
  EXPECT_EQ(1u, published_[0].detectedIpStack);
  IpstackResult r;
  EXPECT_TRUE(adapter->getResult(&r));
  EXPECT_EQ(published_[0], r);
}

TEST_F(IpstackAdapterTest, AbsentOrInvalidSettingsKeepTheDefaults) {
  config_.set(kIpstackPreferenceKey, "7");
  // Three ways to keep a default: a preference out of range, a timeout that is no number, and a
  // prefer timeout that is not set at all.
  config_.set(kIpv4DetectingTimeoutKey, "\"soon\"");
  auto adapter = makeAdapter();
  EXPECT_EQ(kIpStackV4, adapter->impl().preference());
  EXPECT_EQ(IpstackSelectorImpl::kDefaultTimeoutMs, adapter->impl().ipv4DetectingTimeout());
  EXPECT_EQ(IpstackSelectorImpl::kDefaultTimeoutMs, adapter->impl().preferDetectingTimeout());
}

TEST_F(IpstackAdapterTest, NetworkChangeRestartsDetection) {
  auto adapter = makeAdapter();
  EXPECT_EQ(kIpStackV4, adapter->selectStack());
  adapter->reportConnected(kV4Server, "192.0.2.1");
  ASSERT_EQ(1u, published_.size());
  EXPECT_EQ(kIpstackDecided, adapter->impl().state());
  EXPECT_FALSE(adapter->isPreferredAddress(kV4Server));
  // The signal acts before emit() returns; the new state is visible without draining the queue.
  networkChanged_.emit();
  EXPECT_EQ(kIpstackV4Detecting, adapter->impl().state());
  EXPECT_TRUE(adapter->isPreferredAddress(kV4Server));
  EXPECT_TRUE(adapter->isPreferredHost("127.0.0.1"));
  IpstackResult r;
  EXPECT_FALSE(adapter->getResult(&r));
  // Run-time preference change goes to the rules.
  adapter->setPreference(kIpStackV6);
  EXPECT_EQ(kIpStackBoth, adapter->selectStack());
  // After the adapter is gone the network signal no longer reaches it.
  adapter.reset();
  // The destructor has to disconnect, because networkChanged_ outlives the adapter.
  EXPECT_EQ(0u, networkChanged_.connectionCount());
  networkChanged_.emit();
}

TEST_F(IpstackAdapterTest, ReceiverMayDestroyTheAdapterWhileItPublishes) {
  auto adapter = makeAdapter();
  onPublish_ = [&] { adapter.reset(); };
  // The decision is published inside this call and the receiver destroys the adapter there, so the
  // code that returns through it must not use its members any more.
  adapter->reportConnected(kV4Server, "192.0.2.1");
  EXPECT_EQ(nullptr, adapter);
  ASSERT_EQ(1u, published_.size());

  // The same from the prefer timer.
  adapter = makeAdapter();
  // Makes IPv4 the stack that is not preferred, so the report below starts the timer and the
  // adapter is destroyed from a timer callback instead of from reportConnected.
  adapter->setPreference(kIpStackV6);
  adapter->reportConnected(kV4Server, "192.0.2.1");
  advance(10000);
  EXPECT_EQ(nullptr, adapter);
  EXPECT_EQ(2u, published_.size());
}

}  // namespace
}  // namespace zorva::ap
