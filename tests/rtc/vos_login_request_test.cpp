/*
 * Builds login requests for the classic and the multipath client and checks their bytes, the
 * result code, the reported detail size and the log lines. The builder reads its input from a
 * double whose answers are plain fields, from parameters written to a call store, and from a link
 * record. The fixture's build() runs the builder and hands the bytes to vosLoginDecode, which
 * turns either wire form into one map of numbered texts, so the tests compare keys rather than
 * offsets. Fields and parameters have to be set before build(), as the request is made from their
 * values at that moment. One-change cases sit in a parameterised table, and a separate test pins
 * hand-written bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/packer.h"
#include "call_param_store.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "fakes/service_log_capture.h"
#include "rtc/params/call_params.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_login.h"

namespace zorva::rtc {
namespace {

// The call, its subscriptions and the process environment as the login reads
// them; every answer is a plain field a case may change.
class VosLoginDouble : public VosLoginCallView, public VosStreamStatusSource {
 public:
  explicit VosLoginDouble(int64_t store) : store_(store) {}

  // VosLoginCallView
  const char* logTag() const override { return "[call-t]"; }
  int32_t linkStatus() const override { return link; }
  uint32_t cid() const override { return cidValue; }
  uint32_t localUid() const override { return uid; }
  int32_t clientRole() const override { return role; }
  int32_t channelProfile() const override { return profile; }
  int32_t audioScenario() const override { return scenario; }
  int32_t networkType() const override { return network; }
  bool userAccountMode() const override { return accountMode; }
  bool suaSwitch() const override { return sua; }
  uint32_t instantAudioPeriod() const override { return instantPeriod; }
  std::string callId() const override { return callIdText; }
  std::string channelName() const override { return channel; }
  std::string info() const override { return infoText; }
  std::string token() const override { return tokenText; }
  std::string edgeLookupText() const override { return lookupText; }
  std::string localUserAccount() const override { return account; }
  std::string accountRegistrationText() const override { return registration; }
  std::optional<std::string> capabilityText() const override { return capabilities; }
  int64_t parameterStore() const override { return store_; }
  uint32_t subscribeFlags() const override { return flags; }
  // Only records the uid asked for, so a test can check both that a request was made and that it
  // was made once.
  void requestSelfAudioSubscription(uint32_t requested) override { selfSubscriptions.push_back(requested); }
  std::string systemInfo() const override { return system; }
  std::string localAddress() const override { return address; }
  std::string appConfigText() const override { return appConfig; }
  std::string processSessionId() const override { return sessionId; }
  int proxyType() const override { return proxy; }

  // VosStreamStatusSource
  uint32_t streamStatusVersion() const override { return streamVersion; }
  std::optional<std::string> streamTypeSummary() const override { return summary; }

  // The builder takes this as the login strategy. With 1 a request is built; 3, 0 and -1 make it
  // return -20.
  int32_t link = 1;
  uint32_t cidValue = 0;
  uint32_t uid = 4321;
  int32_t role = 1;
  int32_t profile = 1;
  int32_t scenario = 0;
  int32_t network = 2;
  bool accountMode = false;
  bool sua = false;
  uint32_t instantPeriod = 300;
  std::string callIdText = "call-1";
  std::string channel = "room";
  std::string infoText;
  // This text, the registration text and the link's ticket are distinct and easy to search for,
  // because the log test looks for each of them in the captured lines.
  std::string tokenText = "tok-secret-007";
  std::string lookupText;
  std::string account;
  std::string registration = "reg-secret-008";
  // An empty optional is the answer of a call without a capability manager, and key 30 is then
  // left out of the request.
  std::optional<std::string> capabilities = std::string("caps-text");
  uint32_t flags = 1;
  std::vector<uint32_t> selfSubscriptions;
  std::string system = "Linux version 6.1";
  std::string address = "192.0.2.10";
  std::string appConfig;
  std::string sessionId = "0123456789ABCDEF0123456789ABCDEF";
  int proxy = 0;
  uint32_t streamVersion = 17;
  std::optional<std::string> summary;

 private:
  int64_t store_;
};

// A request as the edge server reads it, with its detail map unscrambled.
struct VosLoginDecoded {
  uint16_t uri = 0;
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t version = 0;
  uint64_t ts = 0;
  // Both wire forms end up in this map, so a test can read a field by its number, such as 21 for
  // the token, without knowing how it travelled.
  std::map<uint32_t, std::string> detail;
  std::string ticket;
};

::testing::AssertionResult vosLoginDecode(const std::string& bytes, VosLoginDecoded& out) {
  ::commons::unpacker up(bytes.data(), bytes.size());
  uint16_t service = 0;
  if (!up.readHeader(service, out.uri) || service != 1) return ::testing::AssertionFailure() << "no header";
  // readHeader reports the service and the uri but leaves the reader in front of them. These two
  // pops step over those four bytes; without them cid would be read from the header.
  up.popUint16();
  up.popUint16();
  out.cid = up.popUint32();
  out.uid = up.popUint32();
  out.version = up.popUint32();
  out.ts = up.popUint64();
  // The uri decides how the fifth field is read: 71 carries the detail map directly, 74 carries it
  // as a string that must be unscrambled first. The ticket follows in both forms, so it is read
  // after the branches.
  if (out.uri == 71) {
    out.detail = up.popMapU32();
  } else if (out.uri == 74) {
    const std::string scrambled = up.popString();
    std::vector<uint8_t> frame;
    if (VosCipher::decrypt(scrambled, frame) != 0) return ::testing::AssertionFailure() << "empty field 5";
    ::commons::unpacker inner(frame.data(), frame.size());
    // The unscrambled field is a frame of its own whose length prefix counts itself. For the map
    // {1: "2.2.2"} the prefix says 15: 2 for the prefix, 2 for the count, 4 for the key, 2 for the
    // text length and 5 for the text.
    if (inner.popLength() != frame.size()) return ::testing::AssertionFailure() << "bad inner prefix";
    out.detail = inner.popMapU32();
    // Left-over bytes fail as well as missing ones, so a map that parses but does not fill its
    // frame is not accepted.
    if (!inner.ok() || inner.remaining() != 0) return ::testing::AssertionFailure() << "bad inner map";
  } else {
    return ::testing::AssertionFailure() << "uri " << out.uri;
  }
  out.ticket = up.popString();
  // The same strictness for the outer message: the ticket has to be its last field, with nothing
  // after it.
  if (!up.ok() || up.remaining() != 0) return ::testing::AssertionFailure() << "bad body";
  return ::testing::AssertionSuccess();
}

class VosLoginRequest : public ::testing::Test {
 protected:
  // Writes the four groups of defaults before a test body runs, so that a later param() call
  // changes one value on top of them and is not overwritten.
  void SetUp() override {
    ASSERT_GT(store_.handle(), 0);
    writeAudioParameterDefaults(store_.handle());
    writeVideoParameterDefaults(store_.handle());
    writeNetworkParameterDefaults(store_.handle());
    writeGeneralParameterDefaults(store_.handle());
    // Shows up as [ch3] in the log lines the tests look for.
    link_.channelIndex = 3;
    // The ticket is 17 characters long, which the log test expects as "ticket size:17".
    link_.ticket = "ticket-secret-009";
    link_.joinRetriesLeft = 2;
    link_.destination = "198.51.100.7:4001";
  }
  // The value is JSON text, so a switch is written as "true" and a number as "66". A failed write
  // ends just this helper, not the test that called it, but it still marks the test as failed.
  void param(const std::string& key, const std::string& json) {
    ASSERT_GE(store_.write(key, json), 0) << key;
  }
  // Builds, checks the result and decodes.
  VosLoginDecoded build(VosLoginClient client, uint32_t* size = nullptr) {
    std::string out;
    // call_ is passed twice because the double implements both the call view and the stream status
    // source.
    EXPECT_EQ(0, buildVosLoginRequest(client, call_, call_, link_, out, size));
    VosLoginDecoded d;
    EXPECT_TRUE(vosLoginDecode(out, d));
    return d;
  }

  // Has to stay declared before call_, whose initialiser reads store_.handle(); members are
  // constructed in the order of their declaration.
  testing::CallParamStore store_;
  VosLoginDouble call_{store_.handle()};
  VosLoginLink link_;
};

// A refused strategy must leave the caller's string as it was and log one line per attempt. Three
// strategies for two clients give the six lines counted below.
TEST_F(VosLoginRequest, StrategyOtherThanOneOrTwoBuildsNothing) {
  zorva::testing::ServiceLogCapture logs;
  for (int32_t strategy : {3, 0, -1}) {
    call_.link = strategy;
    for (VosLoginClient client : {VosLoginClient::kClassic, VosLoginClient::kMultipath}) {
      std::string out = "untouched";
      EXPECT_EQ(-20, buildVosLoginRequest(client, call_, call_, link_, out));
      EXPECT_EQ("untouched", out);
    }
  }
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(6u, lines.size());
  for (const std::string& line : lines) EXPECT_NE(std::string::npos, line.find("[call-t][ch3] login strategy="));
  EXPECT_TRUE(call_.selfSubscriptions.empty());
}

TEST_F(VosLoginRequest, DefaultsGoScrambledWithTheHiddenInfoBit) {
  for (VosLoginClient client : {VosLoginClient::kClassic, VosLoginClient::kMultipath}) {
    const VosLoginDecoded d = build(client);
    EXPECT_EQ(74, d.uri);
    EXPECT_EQ(0u, d.cid);
    EXPECT_EQ(4321u, d.uid);
    EXPECT_EQ(11u, d.version);
    EXPECT_GT(d.ts, 0u);
    EXPECT_EQ("ticket-secret-009", d.ticket);
    // The word travels as decimal text: stoul without a base reads decimal digits. Classic is
    // therefore sent as "42195", which is 0xA4D3.
    const uint32_t word = static_cast<uint32_t>(std::stoul(d.detail.at(29)));
    EXPECT_EQ(0x40u, word & 0x40);
    // Classic: 0xA493 | 0x40. Multipath: 0x292496 | 0x40 | 0x20000 (status
    // notices) | 0x200 (switch off); no 0x8000 without the sua switch.
    EXPECT_EQ(client == VosLoginClient::kClassic ? 0xA4D3u : 0x2B26D6u, word);
    EXPECT_EQ("2.2.2", d.detail.at(1));
    // The double's network code is 2, and the request carries its name rather than the number.
    EXPECT_EQ("WIFI", d.detail.at(2));
    EXPECT_EQ("6", d.detail.at(13));
    EXPECT_EQ("room", d.detail.at(14));
    EXPECT_EQ("17", d.detail.at(18));
    EXPECT_EQ("tok-secret-007", d.detail.at(21));
    EXPECT_EQ("1", d.detail.at(24));
    EXPECT_EQ("caps-text", d.detail.at(30));
    EXPECT_EQ("0", d.detail.at(31));
    EXPECT_EQ("0", d.detail.at(38));  // the default audience latency level is 2
    EXPECT_EQ("1", d.detail.at(47));
    EXPECT_EQ("300", d.detail.at(48));
    // These keys need a switch, a text or a mode that the defaults leave off or empty. The case
    // table turns several of them on one at a time, for example 10 by a bitrate limit and 16 by a
    // lookup text.
    for (uint32_t absent : {10u, 15u, 16u, 19u, 20u, 34u, 39u, 46u, 49u}) EXPECT_EQ(0u, d.detail.count(absent)) << absent;
    const bool multipath = client == VosLoginClient::kMultipath;
    // The four keys tell the two clients apart under defaults. Each must be present for multipath
    // and absent for classic, so a key that leaks into the wrong client fails too.
    for (uint32_t key : {32u, 33u, 43u, 50u}) EXPECT_EQ(multipath ? 1u : 0u, d.detail.count(key)) << key;
    EXPECT_EQ(0u, d.detail.count(40));  // "che.audio.filter_streams" defaults to -1
  }
}

// Undoes the scrambling by hand, without VosCipher::decrypt. The other tests decode through that
// function, so on their own they would not notice a change made alike to both directions of the
// cipher.
TEST_F(VosLoginRequest, ScrambledFieldUnscramblesToAPrefixedMap) {
  param("rtc.enable_userinfo_hidden", "true");
  std::string out;
  ASSERT_EQ(0, buildVosLoginRequest(VosLoginClient::kMultipath, call_, call_, link_, out));
  ::commons::unpacker up(out.data(), out.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  ASSERT_EQ(74, uri);
  // 24 bytes in all: service and uri with 2 each, cid, uid and version with 4 each, and ts with 8.
  // The length prefix is not among them, as the reader already stands behind it.
  for (int i = 0; i < 2 + 2 + 4 + 4 + 4 + 8; ++i) up.popUint8();  // header, fields 1-4
  const std::string field5 = up.popString();
  ASSERT_GE(field5.size(), 4u);
  std::string plain;
  // The same one-byte key applies at each position, so a second XOR with it restores the plain
  // frame, including its length prefix.
  for (char c : field5) plain += static_cast<char>(static_cast<uint8_t>(c) ^ vosCipherKey());
  ::commons::unpacker inner(plain.data(), plain.size());
  EXPECT_EQ(plain.size(), inner.popLength());
  const std::map<uint32_t, std::string> detail = inner.popMapU32();
  EXPECT_TRUE(inner.ok());
  EXPECT_EQ(0u, inner.remaining());
  EXPECT_EQ("room", detail.at(14));
}

// The switch changes two things together: the uri becomes 71 instead of 74, and the word under key
// 29 loses 0x40, which turns 0xA4D3 into 0xA493. The map itself still carries the token.
TEST_F(VosLoginRequest, PlainFormWhenHiddenInfoIsOff) {
  param("rtc.enable_userinfo_hidden", "false");
  const VosLoginDecoded d = build(VosLoginClient::kClassic);
  EXPECT_EQ(71, d.uri);
  EXPECT_EQ(0xA493u, std::stoul(d.detail.at(29)));
  EXPECT_EQ("tok-secret-007", d.detail.at(21));
}

// One change from the defaults and the keys it decides.
struct VosLoginCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  VosLoginClient client;
  // Runs before the build. The third argument writes a parameter to the fixture's store, which a
  // lambda in the table cannot reach by itself.
  std::function<void(VosLoginDouble&, VosLoginLink&, const std::function<void(const char*, const char*)>&)> setup;
  // Keys that are not listed here go unchecked, so a case names those it decides and, where it
  // matters, some that must survive.
  std::map<uint32_t, std::optional<std::string>> keys;  // nullopt: absent
  // Part of a line is enough. Null means that the case makes no claim about the log; otherwise the
  // text has to occur exactly once.
  const char* logLine = nullptr;  // a line that must be logged
};

// Longer than the 64 characters that key 3 may hold, so the case using it shows the cut rather
// than a text that happens to fit.
const std::string kVosHundredChars(100, 's');

// Several cases come in pairs that differ in one input, which shows what decides the key. Network
// -1 leaves key 2 out while 9 sends the unknown name; client type 66 adds key 46 for multipath but
// not for classic. The 1200-character ticket alone exceeds the budget of 1199, so key 30 goes
// while the token, the channel and the audio period stay.
const VosLoginCase kVosLoginCases[] = {
    {"FallbackOption5", VosLoginClient::kMultipath,
     [](auto&, auto&, auto&) {
       // This option is set through a global function and not through the case's param writer, so
       // the test puts it back to -1 after the build. The value 5 is not accepted and key 33 falls
       // back to "1"; the next case shows that 2 is passed on as it is.
       ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.remote_subscribe_fallback_option":5})", 50));
     },
     {{33, "1"}},
     "No Valid TDS value found for remote_subscribe_fallback_option, set default option to LOW"},
    {"FallbackOption2", VosLoginClient::kMultipath,
     [](auto&, auto&, auto&) {
       ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.remote_subscribe_fallback_option":2})", 50));
     },
     {{33, "2"}},
     "TDS value found for remote_subscribe_fallback_option : 2"},
    {"SystemTextCutTo64", VosLoginClient::kClassic,
     [](VosLoginDouble& c, auto&, auto&) { c.system = kVosHundredChars; }, {{3, std::string(64, 's')}}},
    {"EmptySystemTextLeftOut", VosLoginClient::kClassic, [](VosLoginDouble& c, auto&, auto&) { c.system.clear(); },
     {{3, std::nullopt}}},
    {"NetworkMinusOneLeftOut", VosLoginClient::kMultipath,
     [](VosLoginDouble& c, auto&, auto&) { c.network = -1; }, {{2, std::nullopt}}},
    {"NetworkNineUnknown", VosLoginClient::kClassic, [](VosLoginDouble& c, auto&, auto&) { c.network = 9; },
     {{2, "NETWORK_UNKOWN"}}},
    {"AudienceDualStreamProfile1", VosLoginClient::kMultipath,
     [](VosLoginDouble& c, auto&, auto& param) {
       // Role 2 with dual stream on gives key 12 the value "4" under profile 1 and "0" under
       // profile 0. The later case with role 0 sends no key 12, so the role matters as well as the
       // profile.
       c.role = 2;
       c.profile = 1;
       param("rtc.dual_stream_mode", "true");
     },
     {{12, "4"}}},
    {"AudienceDualStreamProfile0", VosLoginClient::kClassic,
     [](VosLoginDouble& c, auto&, auto& param) {
       c.role = 2;
       c.profile = 0;
       param("rtc.dual_stream_mode", "true");
     },
     {{12, "0"}}},
    {"UnknownRoleProfile1", VosLoginClient::kClassic, [](VosLoginDouble& c, auto&, auto&) { c.role = 0; },
     {{12, std::nullopt}}},
    {"LongTicketDropsCapabilities", VosLoginClient::kMultipath,
     [](auto&, VosLoginLink& l, auto&) { l.ticket = std::string(1200, 't'); },
     {{30, std::nullopt}, {21, "tok-secret-007"}, {14, "room"}, {48, "300"}}},
    {"NoCapabilityManager", VosLoginClient::kClassic,
     [](VosLoginDouble& c, auto&, auto&) { c.capabilities.reset(); }, {{30, std::nullopt}}},
    {"ClientType66Multipath", VosLoginClient::kMultipath,
     [](auto&, auto&, auto& param) { param("rtc.client_type", "66"); }, {{24, "66"}, {46, "3"}}},
    {"ClientType66Classic", VosLoginClient::kClassic,
     [](auto&, auto&, auto& param) { param("rtc.client_type", "66"); }, {{24, "66"}, {46, std::nullopt}}},
    {"NegativeClientType", VosLoginClient::kClassic,
     [](auto&, auto&, auto& param) { param("rtc.client_type", "-5"); }, {{24, "0"}}},
    {"BitrateLimit", VosLoginClient::kClassic,
     [](auto&, auto&, auto& param) { param("rtc.video.bitrate_limit", "800"); },
     {{10, "{\"bitrateLimit\":800}"}}},
    {"SecureTokenOffSendsLookupText", VosLoginClient::kMultipath,
     [](VosLoginDouble& c, auto&, auto& param) {
       // Both lines are needed for key 16. The next case sets the same text but leaves token
       // validation at its default, and the key stays out.
       c.lookupText = "lookup";
       param("rtc.enable_secure_token_validation", "false");
     },
     {{16, "lookup"}}},
    {"SecureTokenOnHidesLookupText", VosLoginClient::kMultipath,
     [](VosLoginDouble& c, auto&, auto&) { c.lookupText = "lookup"; }, {{16, std::nullopt}}},
    {"AccountWithRegistration", VosLoginClient::kClassic,
     [](VosLoginDouble& c, auto&, auto&) {
       // Account mode alone adds nothing: the next case has the mode without an account and
       // expects neither key 20 nor key 49, even though the double still holds a registration
       // text.
       c.accountMode = true;
       c.account = "alice";
     },
     {{20, "alice"}, {49, "reg-secret-008"}}},
    {"AccountModeWithoutAccount", VosLoginClient::kClassic,
     [](VosLoginDouble& c, auto&, auto&) { c.accountMode = true; }, {{20, std::nullopt}, {49, std::nullopt}}},
    {"EmptyTokenLeftOut", VosLoginClient::kMultipath, [](VosLoginDouble& c, auto&, auto&) { c.tokenText.clear(); },
     {{21, std::nullopt}}},
    {"ProxyTypes", VosLoginClient::kClassic, [](VosLoginDouble& c, auto&, auto&) { c.proxy = 10005; },
     {{31, "0x4"}}},
    {"ChorusScenario", VosLoginClient::kMultipath,
     [](VosLoginDouble& c, auto&, auto&) { c.scenario = 7; }, {{38, "1"}},
     "[call-t][ch3] vos2 login request: it is chorus"},
    {"LowAudienceLatency", VosLoginClient::kClassic,
     [](VosLoginDouble& c, auto&, auto& param) {
       // Scenario 7 by itself yields "1" under key 38, as the chorus case shows. Setting it here
       // as well proves that latency level 1 takes precedence and yields "2".
       c.scenario = 7;
       param("rtc.audience_latency_level", "1");
     },
     {{38, "2"}}},
    {"AudioCacheOff", VosLoginClient::kClassic,
     [](auto&, auto&, auto& param) { param("rtc.enable_audio_cache", "false"); },
     {{47, std::nullopt}, {48, std::nullopt}}},
    {"FilterStreamsAndFecMode", VosLoginClient::kMultipath,
     [](auto&, auto&, auto& param) {
       // Zero is a real setting here. The default of -1 leaves key 40 out, so a check for a
       // nonzero value would wrongly drop it.
       param("che.audio.filter_streams", "0");
       // The mode is not sent as written: 13 arrives as "5" under key 50.
       param("rtc.nyt_rx_video_fec_mode", "13");
     },
     {{40, "0"}, {50, "5"}}},
    {"SubscribeSelfAndSummary", VosLoginClient::kClassic,
     [](VosLoginDouble& c, auto&, auto& param) {
       // Two independent inputs in one case: the switch decides key 34, and the summary text is
       // copied to key 19.
       param("rtc.allow.subscribe_self", "true");
       c.summary = "{\"s\":1}";
     },
     {{34, "1"}, {19, "{\"s\":1}"}}},
};

// Adds the table parameter to the ordinary fixture, so each case gets its own store, call and link
// with fresh defaults.
class VosLoginRequestCases : public VosLoginRequest, public ::testing::WithParamInterface<VosLoginCase> {};

TEST_P(VosLoginRequestCases, DecidesItsKeys) {
  const VosLoginCase& c = GetParam();
  // Opened before the setup and the build so that the lines of both are captured.
  zorva::testing::ServiceLogCapture logs;
  c.setup(call_, link_, [this](const char* key, const char* json) { param(key, json); });
  const VosLoginDecoded d = build(c.client);
  for (const auto& [key, value] : c.keys) {
    if (value) {
      // Stops the test here when the key is absent, because at() on the next line would throw
      // instead of reporting which key is missing.
      ASSERT_EQ(1u, d.detail.count(key)) << key;
      EXPECT_EQ(*value, d.detail.at(key)) << key;
    } else {
      EXPECT_EQ(0u, d.detail.count(key)) << key;
    }
  }
  if (c.logLine != nullptr) {
    EXPECT_EQ(1, logs.count(c.logLine));
  }
  // The option does not live in the fixture's store, so a fresh fixture would not reset it and the
  // next test would start with this case's value.
  ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.remote_subscribe_fallback_option":-1})", 50));
}

INSTANTIATE_TEST_SUITE_P(VosLoginRequest, VosLoginRequestCases, ::testing::ValuesIn(kVosLoginCases),
                         [](const ::testing::TestParamInfo<VosLoginCase>& info) { return info.param.name; });

// The detail size counts the count and 6 + the value's length per entry that
// is in the map before the capability text, plus the capability text; the
// keys each client adds afterwards are not counted.
TEST_F(VosLoginRequest, DetailSizeCountsExactlyTheKeysBeforeTheCapabilityText) {
  // The switch, the client type and the summary bring in keys 34, 46 and 19, which the defaults
  // lack. Without them the lists of uncounted keys below would name keys that are not there.
  param("rtc.allow.subscribe_self", "true");
  param("rtc.client_type", "66");
  call_.summary = "{\"s\":1}";
  struct SizeCase {
    VosLoginClient client;
    std::vector<uint32_t> uncounted;
  };
  // The clients differ in order. Classic adds 34 and 19 before the capability text, so they count;
  // multipath adds them afterwards, so they do not. Moving a key across that point changes the
  // size.
  for (const SizeCase& c : {SizeCase{VosLoginClient::kClassic, {47, 48}},
                            SizeCase{VosLoginClient::kMultipath, {34, 19, 43, 46, 47, 48}}}) {
    zorva::testing::ServiceLogCapture logs;
    uint32_t size = 0;
    const VosLoginDecoded d = build(c.client, &size);
    // Starts with the 2 bytes of the map's count. The 6 per entry is a 4-byte key plus a 2-byte
    // text length, so {1: "2.2.2"} would add 11.
    uint32_t expected = 2;
    for (const auto& [key, value] : d.detail) {
      if (key == 30) {
        // The capability text adds just its own length, without the 6 of other entries:
        // "caps-text" adds 9, not 15.
        expected += static_cast<uint32_t>(value.size());
      } else if (std::find(c.uncounted.begin(), c.uncounted.end(), key) == c.uncounted.end()) {
        expected += 6 + static_cast<uint32_t>(value.size());
      }
    }
    // Proves that the excluded keys were really sent; otherwise leaving them out of the sum would
    // show nothing.
    for (uint32_t key : c.uncounted) EXPECT_EQ(1u, d.detail.count(key)) << key;
    EXPECT_EQ(1u, d.detail.count(30));
    EXPECT_EQ(expected, size);
    // The space at the end keeps a size such as 31 from matching a logged 312.
    EXPECT_EQ(1, logs.count("detail size:" + std::to_string(expected) + " "));
  }
}

// The capability text goes only while detail size + its length + the ticket's
// length stay within 1199.
TEST_F(VosLoginRequest, CapabilityTextFitsTheBudgetExactly) {
  uint32_t size = 0;
  // With an empty ticket the capability text fits, so the size returned below includes it and can
  // be taken apart again.
  link_.ticket.clear();
  build(VosLoginClient::kClassic, &size);
  const uint32_t withoutCaps = size - static_cast<uint32_t>(call_.capabilities->size());
  // This leaves 1199 minus the full size. If the size were 300, room would be 899: a ticket of 899
  // reaches exactly 1199 and keeps key 30, while one of 900 makes 1200 and drops it.
  const uint32_t room = 1199 - withoutCaps - static_cast<uint32_t>(call_.capabilities->size());
  link_.ticket = std::string(room, 't');
  EXPECT_EQ(1u, build(VosLoginClient::kClassic).detail.count(30));
  link_.ticket = std::string(room + 1, 't');
  EXPECT_EQ(0u, build(VosLoginClient::kClassic).detail.count(30));
}

// The whole vector is compared, so a second request or one for another uid fails.
TEST_F(VosLoginRequest, SelfSubscriptionIsRequestedForTheLocalUid) {
  param("rtc.allow.subscribe_self", "true");
  build(VosLoginClient::kMultipath);
  EXPECT_EQ(std::vector<uint32_t>{4321}, call_.selfSubscriptions);
}

TEST_F(VosLoginRequest, LogsSizesButNeverTheSecrets) {
  // Account mode with an account puts the registration text under key 49. Without this the search
  // for that secret would pass simply because it was not in the request.
  call_.accountMode = true;
  call_.account = "alice";
  for (VosLoginClient client : {VosLoginClient::kClassic, VosLoginClient::kMultipath}) {
    zorva::testing::ServiceLogCapture logs;
    build(client);
    const std::vector<std::string> lines = logs.lines();
    // The bracket after the name separates the two: "Login VOS (" does not match a line that says
    // "Login VOS2 (".
    const char* summary = client == VosLoginClient::kClassic ? "[call-t][ch3] Login VOS (proto:11, cid:0, uid:4321"
                                                              : "[call-t][ch3] Login VOS2 (proto:11, cid:0, uid:4321";
    EXPECT_EQ(1, logs.count(summary));
    EXPECT_EQ(1, logs.count("ticket size:17, "));
    for (const std::string& line : lines) {
      for (const char* secret : {"tok-secret-007", "reg-secret-008", "ticket-secret-009"}) {
        EXPECT_EQ(std::string::npos, line.find(secret)) << line;
      }
    }
  }
}

// Both forms written out by hand from their tables, with the default key.
TEST_F(VosLoginRequest, BothFormsMatchGoldenBytes) {
  // The scrambled bytes below are worked out for this key. A changed default stops the test here
  // rather than in a long byte comparison.
  ASSERT_EQ(0xA7, kVosCipherDefaultKey);
  protocol::VosLoginReq plain;
  plain.cid = 1;
  plain.uid = 2;
  plain.version = 11;
  plain.ts = 3;
  plain.detail = {{1, "2.2.2"}};
  plain.ticket = "tk";
  // The first field is the total of 43 = 0x2b: 6 for the header, 12 for three 4-byte numbers, 8
  // for ts, 13 for the map and 4 for the ticket. Numbers are written low byte first.
  const std::vector<uint8_t> plainBytes = {
      0x2b, 0x00, 0x01, 0x00, 0x47, 0x00,                          // 43 bytes, service 1, uri 71
      0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x0b, 0, 0, 0,                 // cid, uid, version 11
      0x03, 0, 0, 0, 0, 0, 0, 0,                                   // ts
      0x01, 0x00, 0x01, 0, 0, 0, 0x05, 0x00, '2', '.', '2', '.', '2',  // {1: "2.2.2"}
      0x02, 0x00, 't', 'k'};                                       // ticket
  ::commons::packer pk;
  plain.pack(pk);
  EXPECT_EQ(plainBytes, std::vector<uint8_t>(pk.message(), pk.message() + pk.length()));

  // The scrambled field can be assigned from a literal because it holds no zero byte, at which the
  // copy would stop: the zeros of the plain frame have become 0xA7.
  protocol::VosEncryptedLoginReq scrambled;
  scrambled.cid = 1;
  scrambled.uid = 2;
  scrambled.version = 11;
  scrambled.ts = 3;
  // The map {1: "2.2.2"} as its own 15-byte frame, each byte XOR 0xA7.
  scrambled.scrambledDetail = "\xa8\xa7\xa6\xa7\xa6\xa7\xa7\xa7\xa2\xa7\x95\x89\x95\x89\x95";
  scrambled.ticket = "tk";
  // Four bytes longer than the plain form, 47 against 43: the field adds its own 2-byte length and
  // the inner frame adds a 2-byte prefix. The first scrambled byte is 0x0f XOR 0xA7 = 0xa8, and
  // '2' (0x32) becomes 0x95.
  const std::vector<uint8_t> scrambledBytes = {
      0x2f, 0x00, 0x01, 0x00, 0x4a, 0x00,                          // 47 bytes, service 1, uri 74
      0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x0b, 0, 0, 0,                 // cid, uid, version 11
      0x03, 0, 0, 0, 0, 0, 0, 0,                                   // ts
      0x0f, 0x00,                                                  // 15 scrambled bytes
      0xa8, 0xa7, 0xa6, 0xa7, 0xa6, 0xa7, 0xa7, 0xa7, 0xa2, 0xa7, 0x95, 0x89, 0x95, 0x89, 0x95,
      0x02, 0x00, 't', 'k'};
  ::commons::packer pk2;
  scrambled.pack(pk2);
  EXPECT_EQ(scrambledBytes, std::vector<uint8_t>(pk2.message(), pk2.message() + pk2.length()));

  // The builder scrambles the same way: its field 5 for a map holding only
  // key 1 would be these bytes.
  ::commons::packer mapPk;
  mapPk.pushMapU32(plain.detail);
  // Completes the frame before its bytes are read. The expected text begins with the scrambled
  // length 15, so the prefix has to be in place by then.
  ASSERT_TRUE(mapPk.pack());
  std::string viaCipher;
  ASSERT_EQ(0, VosCipher::encrypt(mapPk.message(), static_cast<int>(mapPk.length()), viaCipher));
  EXPECT_EQ(scrambled.scrambledDetail, viaCipher);
}

// The position in the array is the code. The spelling NETWORK_UNKOWN is part of what is sent under
// key 2, so correcting it would change the request.
TEST_F(VosLoginRequest, NetworkTypeNamesEveryCode) {
  const char* names[] = {"DISCONNECTED", "LAN", "WIFI", "2G", "3G", "4G", "5G"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(names[i], networkTypeName(i));
  // 7 is the first code past the named ones. -1 has the unknown name here too, although the
  // builder leaves key 2 out for it.
  for (int other : {-1, 7, 9, 1000}) EXPECT_STREQ("NETWORK_UNKOWN", networkTypeName(other));
}

}  // namespace
}  // namespace zorva::rtc
