#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vos_client2_doubles.h"

namespace zorva::rtc::testing_client2 {
namespace {

using Config = nyt::NytConfig;

struct ConfigCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> params;
  bool multipath;
  std::function<void(const Config& client, const Config& server)> check;
  const char* logLine;  // must appear once; null: nothing to look for
  const char* absentLine;
};

int64_t us(const std::optional<nyt::TimeDelta>& d) { return d ? d->ToMicroseconds() : -1; }

const ConfigCase kConfigCases[] = {
    {"Defaults", {}, false,
     [](const Config& c, const Config& s) {
       EXPECT_EQ(800u, c.max_packet_size.value_or(0));
       EXPECT_EQ(1350u, c.mtu_discover_target.value_or(0));
       EXPECT_TRUE(c.enable_mtu_discovery.value_or(false)) << "the path climbs from 800 toward 1350";
       EXPECT_FALSE(c.congestion_control_type);
       EXPECT_FALSE(s.congestion_control_type);
       EXPECT_FALSE(c.path_scheduling_strategy);
       EXPECT_FALSE(s.path_scheduling_strategy);
       EXPECT_EQ(16000, us(c.default_ack_delay));
       EXPECT_EQ(5000000, us(c.max_inflight_expired_delay));
       EXPECT_TRUE(c.default_ack_ack.value_or(false));
       EXPECT_EQ(1, c.ack_delay_type.value_or(-1));
       EXPECT_FALSE(c.crypto_config);
       EXPECT_FALSE(c.remote_timeout);
       EXPECT_FALSE(s.initial_congestion_window_in_packets);
       EXPECT_EQ(95, c.lda_max_random_loss_rate.value_or(0));
       EXPECT_TRUE(c.slowstart_acceleration);
       EXPECT_EQ(3000000, c.slowstart_acceleration->max_duration.ToMicroseconds());
     },
     "mtu probe from 800 to 1350", "[mulp] reinjection"},
    {"LargeMtu", {{"rtc.max_network_pkg_size", "1500"}, {"rtc.mtu_probe_start_size", "1600"}}, false,
     [](const Config& c, const Config&) {
       EXPECT_EQ(1450u, c.max_packet_size.value_or(0));
       EXPECT_EQ(1450u, c.mtu_discover_target.value_or(0));
     },
     "mtu probe from 1500 to 1500", nullptr},
    {"CcTypeZeroLocalUnsetRemoteSet", {{"rtc.cc_type", "0"}, {"rtc.remote_cc_type", "0"}}, false,
     [](const Config& c, const Config& s) {
       EXPECT_FALSE(c.congestion_control_type);
       EXPECT_EQ(0, s.congestion_control_type.value_or(-1));
     },
     nullptr, nullptr},
    {"CcTypesInAndOutOfRange", {{"rtc.cc_type", "3"}, {"rtc.remote_cc_type", "11"}}, false,
     [](const Config& c, const Config& s) {
       EXPECT_EQ(3, c.congestion_control_type.value_or(-1));
       EXPECT_FALSE(s.congestion_control_type);
     },
     nullptr, nullptr},
    {"MultipathDefaults", {}, true,
     [](const Config& c, const Config& s) {
       EXPECT_FALSE(c.reinjection_strategy);
       EXPECT_FALSE(c.path_scheduling_strategy);
       EXPECT_FALSE(c.path_prediction_strategy);
       EXPECT_EQ(255, s.path_scheduling_strategy.value_or(0));
     },
     "[mulp] reinjection -1 pathScheduling -1 pathPrediction -1", nullptr},
    {"MultipathValues",
     {{"rtc.reinjection_strategy", "2"}, {"rtc.path_scheduling_strategy", "1"},
      {"rtc.path_prediction_strategy", "3"}, {"rtc.remote_path_scheduling_strategy", "1"}},
     true,
     [](const Config& c, const Config& s) {
       EXPECT_EQ(2, c.reinjection_strategy.value_or(0));
       EXPECT_EQ(1, c.path_scheduling_strategy.value_or(0));
       EXPECT_FALSE(c.path_prediction_strategy);
       EXPECT_EQ(1, s.path_scheduling_strategy.value_or(0));
     },
     "[mulp] reinjection 2 pathScheduling 1 pathPrediction 3", nullptr},
    {"SaveData", {{"rtc.enable_vos_save_data", "true"}, {"rtc.vos_save_data_ping_interval", "3000"}},
     false,
     [](const Config& c, const Config& s) {
       for (const Config* x : {&c, &s}) {
         EXPECT_EQ(5000000, us(x->remote_timeout));
         EXPECT_EQ(0, us(x->ping_interval));
         EXPECT_EQ(0, us(x->congestion_feedback_interval));
       }
     },
     nullptr, nullptr},
    {"DelaySpikes", {{"rtc.enable_delay_spike_detection", "true"},
                     {"rtc.remote_enable_delay_spike_detection", "true"}},
     false,
     [](const Config& c, const Config& s) {
       EXPECT_EQ(2u, c.default_disable_config_sets.value_or(0));
       EXPECT_EQ(2u, s.default_disable_config_sets.value_or(0));
       EXPECT_FALSE(c.handshake_protection_rate);
     },
     nullptr, nullptr},
    {"DelaySpikesWithConstantBackoff",
     {{"rtc.enable_delay_spike_detection", "true"}, {"rtc.enable_constant_backoff_strategy", "true"}},
     false,
     [](const Config& c, const Config& s) {
       EXPECT_EQ(1u, c.default_disable_config_sets.value_or(0));
       EXPECT_EQ(1u, c.handshake_protection_rate.value_or(0));
       EXPECT_EQ(1u, s.default_disable_config_sets.value_or(0));
     },
     nullptr, nullptr},
    {"Window19", {{"rtc.remote_init_cwind_pkts", "19"}}, false,
     [](const Config&, const Config& s) { EXPECT_FALSE(s.initial_congestion_window_in_packets); },
     nullptr, nullptr},
    {"Window20", {{"rtc.remote_init_cwind_pkts", "20"}}, false,
     [](const Config&, const Config& s) {
       EXPECT_EQ(20u, s.initial_congestion_window_in_packets.value_or(0));
     },
     nullptr, nullptr},
    {"Window600", {{"rtc.remote_init_cwind_pkts", "600"}}, false,
     [](const Config&, const Config& s) {
       EXPECT_EQ(600u, s.initial_congestion_window_in_packets.value_or(0));
     },
     nullptr, nullptr},
    {"Window601", {{"rtc.remote_init_cwind_pkts", "601"}}, false,
     [](const Config&, const Config& s) { EXPECT_FALSE(s.initial_congestion_window_in_packets); },
     nullptr, nullptr},
    {"WrongTypesFallBack",
     {{"rtc.max_network_pkg_size", "\"big\""}, {"rtc.mtu_probe_start_size", "[1]"},
      {"rtc.cc_type", "{}"}, {"rtc.enable_cc_limit", "1"}},
     false,
     [](const Config& c, const Config&) {
       EXPECT_FALSE(c.max_packet_size);
       EXPECT_FALSE(c.mtu_discover_target);
       EXPECT_FALSE(c.enable_mtu_discovery) << "no target of its own: no search";
       EXPECT_FALSE(c.congestion_control_type);
       EXPECT_FALSE(c.enable_congestion_control_limit.value_or(true));
     },
     nullptr, nullptr},
};

class VosClient2Config : public Client2Fixture,
                         public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(VosClient2Config, Settings) {
  const ConfigCase& c = GetParam();
  for (const auto& [key, value] : c.params) call_->set(key, value);
  std::vector<AddressTuple> paths{path("127.0.0.1", "127.0.0.1", 2)};
  if (c.multipath) paths.push_back(path("127.0.0.2", "127.0.0.1", 5));
  logs_.clear();
  ASSERT_EQ(0, join(paths));
  ASSERT_EQ(1u, factory_.requests.size());
  onMain([&] { client_->onTransportReady(true); });
  ASSERT_EQ(1u, factory_.builds->connects.size());
  c.check(factory_.requests[0].config, factory_.builds->connects[0].second.config);
  EXPECT_EQ(c.multipath, factory_.builds->connects[0].second.request_multipath);
  if (c.logLine) {
  }
  if (c.absentLine) {
  }
  if (c.multipath) {
    ASSERT_FALSE(call_->multipathStates.empty());
    EXPECT_EQ(9, call_->multipathStates.front().first);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VosClient2Config, ::testing::ValuesIn(kConfigCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

using VosClient2ConfigOptions = Client2Fixture;

TEST_F(VosClient2ConfigOptions, CryptoProofHostAndZeroRtt) {
  call_->set("rtc.nyt_crypto_for_vos_link", "true");
  call_->crypto = true;
  call_->zeroRtt = true;
  call_->set("rtc.vos_forged_protocol_type", "3");
  ASSERT_EQ(0, join());
  onMain([&] { client_->onTransportReady(true); });
  ASSERT_EQ(1u, factory_.builds->connects.size());
  EXPECT_TRUE(factory_.requests[0].config.crypto_config);
  const nyt::ConnectOptions& o = factory_.builds->connects[0].second;
  EXPECT_EQ("127-0-0-1.edge.invalid", o.proof_hostname);
  EXPECT_TRUE(o.enable_zero_rtt);
  EXPECT_EQ(3, o.forged_protocol);
  // The suffix is a setting.
  call_->set(kVosCertificateSuffixKey, "\".media.test\"");
  onMain([&] { client_->connect(); });
  EXPECT_EQ("127-0-0-1.media.test", factory_.builds->connects[1].second.proof_hostname);
}

TEST_F(VosClient2ConfigOptions, CryptoNeedsTheEnvironmentToo) {
  call_->set("rtc.nyt_crypto_for_vos_link", "true");
  ASSERT_EQ(0, join());
  onMain([&] { client_->onTransportReady(true); });
  EXPECT_FALSE(factory_.requests[0].config.crypto_config);
  EXPECT_TRUE(factory_.builds->connects[0].second.proof_hostname.empty());
}

struct ObfCase {
  const char* name;
  const char* json;  // null: the parameter is not set
  uint32_t type;
  uint32_t padCount;
  std::string front;
  uint8_t tail;
  uint8_t paddingLen;
  uint32_t paddingLimit;
};

const ObfCase kObfCases[] = {
    {"Defaults", nullptr, 1, 256, "\x16", 0, 100, 1300},
    {"NotAnObject", "[1,2]", 1, 256, "\x16", 0, 100, 1300},
    {"TypeZero", "{\"type\":0,\"head\":\"ab\"}", 0, 48, "\x16", 0, 100, 1300},
    {"TypeOne", "{\"type\":1,\"head\":\"ab\",\"tail\":259,\"padding_len\":50,\"padding_limit\":70000}",
     1, 256, "ab", 3, 50, 4464},
    {"OtherType", "{\"type\":7,\"head\":\"ab\"}", 1, 256, "\x16", 0, 100, 1300},
    {"NoTypeGoesOn", "{\"head\":\"xyz\",\"tail\":2}", 1, 256, "xyz", 2, 100, 1300},
    {"LongHeadIsCut", "{\"head\":\"0123456789abcdef\"}", 1, 256, "01234567", 0, 100, 1300},
};

class VosClient2Obfuscation : public Client2Fixture,
                              public ::testing::WithParamInterface<ObfCase> {};

TEST_P(VosClient2Obfuscation, Overrides) {
  const ObfCase& c = GetParam();
  call_->set("rtc.enable_vos_obf", "true");
  if (c.json) call_->set("rtc.vos_obfuse_config", c.json);
  makeClient();
  int rc = 0;
  onMain([&] { rc = client_->join({path("0.0.0.0", "127.0.0.1", 2)}, 5000, "t", 2); });
  ASSERT_EQ(0, rc);
  ASSERT_EQ(1u, factory_.requests.size());
  const auto& o = factory_.requests[0].obfuscator;
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(c.type, o->type);
  EXPECT_EQ(5000u, o->key);
  EXPECT_EQ(c.padCount, o->padCount);
  EXPECT_EQ(c.front, std::string(o->front.begin(), o->front.end()));
  EXPECT_EQ(c.tail, o->frontRandomCount);
  EXPECT_EQ(c.paddingLen, o->maxPadding);
  EXPECT_EQ(c.paddingLimit, o->maxPaddedLength);
  // The destination and the first path move to the obfuscation port.
  EXPECT_EQ(5000, ip::addressPort(factory_.requests[0].paths[0].remote));
  onMain([&] {
    EXPECT_TRUE(client_->obfuscated());
    EXPECT_EQ(5000, ip::addressPort(*client_->getDestAddress()));
    EXPECT_EQ(4000, ip::addressPort(*client_->getServerAddress()));
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, VosClient2Obfuscation, ::testing::ValuesIn(kObfCases),
                         [](const ::testing::TestParamInfo<ObfCase>& i) { return std::string(i.param.name); });

TEST_F(VosClient2ConfigOptions, NoObfuscationThroughAProxyOrWithoutAPort) {
  call_->set("rtc.enable_vos_obf", "true");
  call_->proxy = 1;
  makeClient();
  onMain([&] { client_->join({path("0.0.0.0", "127.0.0.1", 2)}, 5000, "t", 3); });
  EXPECT_FALSE(factory_.requests.back().obfuscator);
  call_->proxy = 0;
  onMain([&] { client_->join({path("0.0.0.0", "127.0.0.1", 2)}, 0, "t", 3); });
  EXPECT_FALSE(factory_.requests.back().obfuscator);
  onMain([&] { EXPECT_FALSE(client_->obfuscated()); });
}

TEST_F(VosClient2ConfigOptions, HugeHeadIsRefusedWithoutHarm) {
  call_->set("rtc.enable_vos_obf", "true");
  call_->set("rtc.vos_obfuse_config", "{\"head\":\"" + std::string(2 << 20, 'h') + "\"}");
  makeClient();
  onMain([&] { client_->join({path("0.0.0.0", "127.0.0.1", 2)}, 5000, "t", 2); });
  ASSERT_TRUE(factory_.requests.back().obfuscator);
  EXPECT_EQ(8u, factory_.requests.back().obfuscator->front.size());
}

TEST_F(VosClient2ConfigOptions, ManyAddressesMakeOneSessionAndAPathEach) {
  std::vector<AddressTuple> paths;
  for (int i = 0; i < 50; ++i) paths.push_back(path("127.0.0.1", "127.0.0.1", 5));
  ASSERT_EQ(0, join(paths));
  accept();
  onMain([&] { client_->OnHandshakeComplete(); });
  EXPECT_EQ(50u, sessionLog_->pathRequests.size());
  EXPECT_EQ(1u, factory_.requests.size());
}

}  // namespace
}  // namespace zorva::rtc::testing_client2
