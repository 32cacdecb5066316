/*
 * Holds the parameter keys, their defaults and their typed readers to one generated table. The
 * four writers fill a store and the table tells which keys must be there and with what raw JSON
 * text, so writers and table have to change together. Further tests use ad hoc keys to pin how
 * each typed kind is written, how it reads a text of the wrong shape, and which keys are marked as
 * secret or closed to remote change.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_param_store.h"
#include "rtc/params/call_param_defaults.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/params/call_params.h"

namespace zorva::rtc {
namespace {

using testing::CallParamStore;

// The block names the writer responsible for the key: audio, video, network or general. The text
// is raw JSON, so a string default includes its quotes.
struct ExpectedParam {
  const char* name;
  const char* block;
  const char* text;
};

// Generated from the key table alongside the key constants, with each
// default already in the text the store must hold.
const ExpectedParam kExpectedParams[] = {
#include "call_param_expected.inc"
};

void writeAllDefaults(int64_t store) {
  writeAudioParameterDefaults(store);
  writeVideoParameterDefaults(store);
  writeNetworkParameterDefaults(store);
  writeGeneralParameterDefaults(store);
}

// A repeated name makes insert report false, and the message names it. The block counts add up to
// the total, 85 + 203 + 225 + 55 = 568, so a key under a misspelt block name shows up as a short
// count. Adding or removing a key means changing both its block's number and the total.
TEST(CallParameterKeys, TableHasEveryKeyOnceInItsBlock) {
  std::set<std::string> names;
  std::map<std::string, int> blocks;
  for (const auto& p : kExpectedParams) {
    EXPECT_TRUE(names.insert(p.name).second) << p.name;
    ++blocks[p.block];
  }
  EXPECT_EQ(568u, names.size());
  EXPECT_EQ(85, blocks["audio"]);
  EXPECT_EQ(203, blocks["video"]);
  EXPECT_EQ(225, blocks["network"]);
  EXPECT_EQ(55, blocks["general"]);
  EXPECT_NE(std::string(kMultipathSwitchName), kServerNotifiedSwitchName);
  EXPECT_EQ(kMultipathSwitchName, kMultipathSwitch.key());
}

TEST(CallParameterKeys, FourWritersLeaveEveryDefaultAsItsJsonText) {
  CallParamStore store;
  ASSERT_GT(store.handle(), 0);
  writeAllDefaults(store.handle());
  for (const auto& p : kExpectedParams) {
    // Read as raw text and not through a typed key, so that a difference in number format or
    // spacing also fails.
    const auto text = store.text(p.name);
    ASSERT_TRUE(text.has_value()) << p.name;
    EXPECT_EQ(p.text, *text) << p.name;
  }
}

TEST(CallParameterKeys, EachWriterWritesExactlyItsBlock) {
  struct Case {
    const char* block;
    void (*writer)(int64_t);
  };
  const Case cases[] = {{"audio", &writeAudioParameterDefaults},
                        {"video", &writeVideoParameterDefaults},
                        {"network", &writeNetworkParameterDefaults},
                        {"general", &writeGeneralParameterDefaults}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    CallParamStore store;
    c.writer(store.handle());
    for (const auto& p : kExpectedParams) {
      const bool mine = std::string(p.block) == c.block;
      // Comparing presence with ownership works both ways: it fails when a key of the block is
      // missing and also when the writer touches a key of another block.
      EXPECT_EQ(mine, store.text(p.name).has_value()) << p.name;
    }
  }
}

// A typed read falls back to the kind's zero value when the text has another shape. Values such as
// 12.5, {30, false} or {-1, -1} therefore show that the default was really parsed by the type its
// key declares.
TEST(CallParameterKeys, DefaultsReadBackThroughTypedKeys) {
  CallParamStore store;
  const int64_t h = store.handle();
  writeAllDefaults(h);
  EXPECT_DOUBLE_EQ(12.5, kRtcTrendlineEstimatorOverusingThreshold.read(h));
  EXPECT_DOUBLE_EQ(1.0, kRtcMultipathCellularPreference.read(h));
  EXPECT_EQ(2147483647, kRtcVideoQoeHighReportTimes.read(h));
  EXPECT_EQ(5000u, kRtcLastmileProbeLimit.read(h));
  EXPECT_EQ(0u, kRtcVosForgedProtocolType.read(h));
  EXPECT_EQ(-1, kCheAudioUseMediaVolumeInSolo.read(h));
  EXPECT_EQ((commons::PortList{1080, 8000, 25000}), kRtcProxyApPorts.read(h));
  EXPECT_EQ((commons::PortList{8443}), kRtcProxyApNytPorts.read(h));
  EXPECT_EQ((commons::PortList{443}), kRtcProxyTls443Ports.read(h));
  EXPECT_EQ((commons::Int32List{0}), kRtcVideoMarketPlaceImageUploadRate.read(h));
  EXPECT_TRUE(kRtcVideoContentInspectVendor.read(h).empty());
  EXPECT_EQ((commons::IntBoolPair{30, false}), kRtcVideoProfile.read(h));
  EXPECT_EQ((commons::IntPair{-1, -1}), kRtcUdpPortRange.read(h));
  EXPECT_EQ((commons::IntStringInt{1, "", 0}), kRtcProxyServer.read(h));
  EXPECT_EQ((commons::IntStringPair{1, ""}), kRtcFallbackOption.read(h));
  EXPECT_EQ((commons::ServerPath{"", "", 80}), kRtcAutoUploadServerPath.read(h));
  EXPECT_EQ("aes-128-gcm", kRtcChannelEncryptionMode.read(h));
  EXPECT_EQ("", kRtcEncryptionMasterKey.read(h));
  EXPECT_FALSE(kRtcCapabilities.read(h).isValid());
  EXPECT_TRUE(kServerNotifiedSwitch.read(h));
  EXPECT_FALSE(kMultipathSwitch.read(h));
}

// For each kind a value is written through its key and then either read back or compared as raw
// text. The raw comparisons fix the form other readers see: a compact array without spaces, with
// numbers and booleans unquoted.
TEST(CallParameterKeys, StructuredKindsRoundTripAndRefuseOtherShapes) {
  CallParamStore store;
  const int64_t h = store.handle();
  const commons::ConfigKey<commons::StringList> list("rtc.test.list");
  const commons::ConfigKey<commons::AddressList> addresses("rtc.test.addresses");
  const commons::ConfigKey<commons::Int32List> ints("rtc.test.ints");
  const commons::ConfigKey<commons::IntBoolPair> int_bool("rtc.test.int_bool");
  const commons::ConfigKey<commons::IntPair> pair("rtc.test.pair");
  const commons::ConfigKey<commons::IntStringInt> triple("rtc.test.triple");
  const commons::ConfigKey<commons::IntStringPair> int_text("rtc.test.int_text");
  const commons::ConfigKey<double> number("rtc.test.number");

  // The quote inside the second element has to be escaped on writing and restored on reading;
  // otherwise it would end the string early.
  ASSERT_TRUE(list.write(h, {"a", "b\"c"}));
  EXPECT_EQ((commons::StringList{"a", "b\"c"}), list.read(h));
  ASSERT_TRUE(addresses.write(h, commons::AddressList{"10.0.0.1"}));
  EXPECT_EQ("[\"10.0.0.1\"]", store.text("rtc.test.addresses"));
  ASSERT_TRUE(ints.write(h, {-2147483647 - 1, 7}));
  EXPECT_EQ((commons::Int32List{-2147483647 - 1, 7}), ints.read(h));
  ASSERT_TRUE(int_bool.write(h, {-3, true}));
  EXPECT_EQ("[-3,true]", store.text("rtc.test.int_bool"));
  ASSERT_TRUE(pair.write(h, {5, 4}));
  EXPECT_EQ((commons::IntPair{5, 4}), pair.read(h));
  ASSERT_TRUE(triple.write(h, {1, "host", 8080}));
  EXPECT_EQ("[1,\"host\",8080]", store.text("rtc.test.triple"));
  ASSERT_TRUE(int_text.write(h, {2, "x"}));
  EXPECT_EQ((commons::IntStringPair{2, "x"}), int_text.read(h));
  ASSERT_TRUE(number.write(h, -0.25));
  EXPECT_DOUBLE_EQ(-0.25, number.read(h));

  // A value of another shape reads as the kind's zero value.
  store.write("rtc.test.pair", "[5,4,3]");
  // The store held [5,4] until the line above, so {0, 0} comes from the refused shape and not from
  // a value left over. An array that is too long is not cut down to its first two elements.
  EXPECT_EQ((commons::IntPair{0, 0}), pair.read(h));
  // The second element is the number 1, which does not count as a boolean here, so the whole pair
  // falls back, its valid first element included.
  store.write("rtc.test.int_bool", "[1,1]");
  EXPECT_EQ((commons::IntBoolPair{}), int_bool.read(h));
  store.write("rtc.test.triple", "[1,2,3]");
  EXPECT_EQ((commons::IntStringInt{}), triple.read(h));
  store.write("rtc.test.number", "\"12.5\"");
  EXPECT_DOUBLE_EQ(0.0, number.read(h));
  // A string list is more lenient than the fixed-size kinds: the element of the wrong type is
  // dropped and its neighbours are kept in order.
  store.write("rtc.test.list", "[\"a\",1,\"b\"]");
  EXPECT_EQ((commons::StringList{"a", "b"}), list.read(h));
}

// The text is parsed as JSON, so surrounding white space and a leading UTF-8 byte order mark do no
// harm, while the number 1, the quoted word and an array around true all read as false. An absent
// key reads as false too, so a caller cannot tell it from a stored false.
TEST(CallParameterKeys, BoolReadsAreTrueOnlyForJsonTrue) {
  CallParamStore store;
  struct Case {
    const char* text;
    bool value;
  };
  const Case cases[] = {{"true", true},      {" \n\ttrue", true}, {"true ", true},
                        {"false", false},    {"tru", false},       {"\"true\"", false},
                        {"1", false},        {"", false},          {"[true]", false},
                        {"\xEF\xBB\xBFtrue", true}};
  for (const auto& c : cases) {
    store.write("rtc.test.flag", c.text);
    EXPECT_EQ(c.value, commons::readParamBool("rtc.test.flag", store.handle())) << c.text;
  }
  EXPECT_FALSE(commons::readParamBool("rtc.test.absent", store.handle()));
}

TEST(CallParameterKeys, DefaultWithEmptyNameIsSkippedAndNextWritten) {
  CallParamStore store;
  const commons::ConfigKey<int> nameless("");
  const commons::ConfigKey<int> next("rtc.test.after_nameless");
  // The nameless entry stands first on purpose: a writer that stopped at it, rather than skipping
  // it, would never reach the second.
  const CallParamDefault<int, int> table[] = {{&nameless, 1}, {&next, 2}};
  writeCallParamDefaults(store.handle(), table);
  EXPECT_EQ("2", store.text("rtc.test.after_nameless"));
  EXPECT_FALSE(store.text("").has_value());
}

// Refusing remote change and being secret are separate marks. The empty name carries no remote
// refusal, and the encryption mode is not secret although the master key is.
TEST(CallParameterKeys, SecuritySwitchesAreMarkedForRemoteRefusal) {
  for (const auto* key : {&kRtcIgnoreCertificate, &kRtcDisableDomainVerificationForTestPurpose,
                          &kRtcEnableCryptoAccess, &kRtcEnableSecureTokenValidation}) {
    EXPECT_TRUE(isRemoteRefusedCallParameter(key->key())) << key->key();
  }
  EXPECT_TRUE(isRemoteRefusedCallParameter(kRtcMediaRelayWmIpForTestPurpose.key()));
  EXPECT_FALSE(isRemoteRefusedCallParameter(kRtcClientRole.key()));
  EXPECT_FALSE(isRemoteRefusedCallParameter(""));
  EXPECT_TRUE(isSecretCallParameter(kRtcEncryptionMasterKey.key()));
  EXPECT_FALSE(isSecretCallParameter(kRtcChannelEncryptionMode.key()));
}

}  // namespace
}  // namespace zorva::rtc
