/*
 * Checks the NytConfig record and the OptionsMap that carries it as pairs of variable-length
 * integers, a key and then a value. Most tests build a record, serialise it and compare the bytes,
 * the text from ToString or the record that Parse makes of them. The map tests work one level
 * down, on encoded lengths, unit conversions and cut input. Several failing calls get an output or
 * target that is filled beforehand, so that a partial write shows up. The tests share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nyt/config/nyt_config.h"
#include "nyt/config/options_map.h"

namespace zorva::nyt {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes configSerialize(const NytConfig& config) {
  // The stray byte shows that Serialize replaces the buffer and does not append: an empty record
  // must come back as no bytes at all, so 0xEE may not survive.
  Bytes out = {0xEE};
  EXPECT_TRUE(NytConfig::Serialize(&config, &out));
  return out;
}

TEST(NytConfig, SerialisesTheGoldenForms) {
  NytConfig empty;
  EXPECT_EQ(configSerialize(empty), Bytes{});
  EXPECT_EQ(empty.ToString(), "");

  NytConfig config;
  config.max_packet_size = 1200;
  config.ping_interval = TimeDelta::FromSeconds(5);
  // Key 9 takes one byte. 1200 is 0x4B0 and above 63, so it takes the two-byte form whose top bits
  // are 01, giving 0x44B0. Key 12 follows with 5 s as 5000 ms, 0x1388, written 0x5388.
  EXPECT_EQ(configSerialize(config), (Bytes{0x09, 0x44, 0xB0, 0x0C, 0x53, 0x88}));

  NytConfig probe;
  probe.probe_options = ProbeOptions{};
  // A group that is present but empty still needs a mark on the wire to differ from an absent one:
  // key 42 (0x2A) with the value 1.
  EXPECT_EQ(configSerialize(probe), (Bytes{0x2A, 0x01}));
  NytConfig parsed;
  ASSERT_TRUE(NytConfig::Parse(&parsed, Bytes{0x2A, 0x01}));
  ASSERT_TRUE(parsed.probe_options.has_value());
  EXPECT_FALSE(parsed.probe_options->probe_bandwidth_range.has_value());
  EXPECT_FALSE(parsed.probe_options->inter_probe_interval.has_value());

  NytConfig range;
  range.probe_options = ProbeOptions{};
  range.probe_options->probe_bandwidth_range = ProbeBandwidthRange{};
  // Nested groups take longer keys built on the parent's 42: 0x2A00 with 1 marks the range as
  // present, and 0x2A0000 to 0x2A0002 carry its three rates, here all 0. The top two bits of the
  // first key byte only give the length, so 0x6A00 is 0x2A00 in two bytes.
  const Bytes range_bytes = {0x2A, 0x01, 0x6A, 0x00, 0x01, 0x80, 0x2A, 0x00, 0x00, 0x00,
                             0x80, 0x2A, 0x00, 0x01, 0x00, 0x80, 0x2A, 0x00, 0x02, 0x00};
  EXPECT_EQ(configSerialize(range), range_bytes);
  NytConfig range_back;
  ASSERT_TRUE(NytConfig::Parse(&range_back, range_bytes));
  ASSERT_TRUE(range_back.probe_options && range_back.probe_options->probe_bandwidth_range);
}

// Values travel as unsigned integers below 2^62, so a negative number or 2^62 itself has no
// encoding. Serialize must then fail as a whole: max_packet_size is valid in each case, yet its
// pair may not reach the buffer either.
TEST(NytConfig, ValuesWithoutACompactFormFailAndLeaveTheOutput) {
  struct Case {
    const char* what;
    void (*set)(NytConfig&);
  };
  const Case cases[] = {
      {"negative duration", [](NytConfig& c) { c.default_ack_delay = TimeDelta::FromMilliseconds(-1); }},
      {"negative rate", [](NytConfig& c) { c.min_pacing_rate = Bandwidth::FromKBitsPerSecond(-5); }},
      {"negative float", [](NytConfig& c) { c.loss_delay_multiplier = -0.5f; }},
      {"negative signed enum", [](NytConfig& c) { c.congestion_control_type = -1; }},
      {"uint64 of 2^62", [](NytConfig& c) { c.default_disable_config_sets = uint64_t{1} << 62; }},
      {"negative probe rate", [](NytConfig& c) {
         c.probe_options = ProbeOptions{};
         c.probe_options->probe_bandwidth_range = ProbeBandwidthRange{};
         c.probe_options->probe_bandwidth_range->max_probe_bandwidth = Bandwidth::FromKBitsPerSecond(-1);
       }},
  };
  for (const Case& c : cases) {
    NytConfig config;
    config.max_packet_size = 1200;
    c.set(config);
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(NytConfig::Serialize(&config, &out)) << c.what;
    EXPECT_EQ(out, (Bytes{1, 2, 3})) << c.what;
  }
  NytConfig config;
  EXPECT_FALSE(NytConfig::Serialize(&config, nullptr));
}

TEST(NytConfig, EncodingsRoundTripAsCarried) {
  NytConfig config;
  // Units on the wire are coarser than in memory and the rest is cut off, not rounded: 1.255
  // becomes 125 hundredths, 300999 bit/s becomes 300 kbit/s and 1999 us becomes 1 ms. A record
  // therefore need not equal its own round trip.
  config.loss_delay_multiplier = 1.255f;
  config.ack_delay_type = -1;
  config.padding_bandwidth = Bandwidth::FromBitsPerSecond(300999);
  config.remote_timeout = TimeDelta::FromMicroseconds(1999);
  const Bytes bytes = configSerialize(config);
  OptionsMap map;
  ASSERT_TRUE(map.Read(bytes.data(), bytes.size()));
  EXPECT_EQ(map.Find(29).second, 125u);
  // This enum is widened without its sign, so -1 goes out as 2^32 - 1 and fits, unlike
  // congestion_control_type, whose -1 has no encoding.
  EXPECT_EQ(map.Find(21).second, 4294967295u);
  EXPECT_EQ(map.Find(11).second, 300u);
  EXPECT_EQ(map.Find(15).second, 1u);
  NytConfig back;
  ASSERT_TRUE(NytConfig::Parse(&back, bytes));
  EXPECT_EQ(*back.loss_delay_multiplier, 1.25f);
  EXPECT_EQ(*back.ack_delay_type, -1);
  EXPECT_EQ(back.padding_bandwidth->ToBitsPerSecond(), 300000);
  EXPECT_EQ(back.remote_timeout->ToMicroseconds(), 1000);
  // A peer's value beyond the signed range saturates instead of wrapping.
  NytConfig huge;
  // Key 11 with eight 0xFF bytes: the top two bits are the length, leaving 2^62 - 1 kbit/s, which
  // overflows once multiplied by 1000.
  ASSERT_TRUE(NytConfig::Parse(&huge, Bytes{0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(huge.padding_bandwidth->IsInfinite());
}

TEST(NytConfig, TruncatedInputFailsWithTheRecordUntouched) {
  NytConfig source;
  source.max_packet_size = 1200;
  source.ping_interval = TimeDelta::FromSeconds(5);
  source.probe_options = ProbeOptions{};
  source.probe_options->max_inter_probe_count = 70000;
  const Bytes bytes = configSerialize(source);
  for (size_t n = 0; n < bytes.size(); ++n) {
    NytConfig target;
    target.mtu_discover_target = 1400;
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
    OptionsMap map;
    // The map decides which prefixes are well formed, so the test needs no list of offsets. With n
    // = 4 the max_packet_size pair is complete and only the key of ping_interval follows: Parse
    // must fail and must not have set max_packet_size.
    const bool pair_boundary = map.Read(prefix.data(), prefix.size());
    EXPECT_EQ(NytConfig::Parse(&target, prefix), pair_boundary) << n;
    if (!pair_boundary) {
      EXPECT_EQ(target.ToString(), "mtu_discover_target:1400, ") << n;
    }
  }
  NytConfig target;
  EXPECT_FALSE(NytConfig::Parse(&target, Bytes{0x09, 0x44}));
  EXPECT_EQ(target.ToString(), "");
}

TEST(NytConfig, ParseSetsOnlyPresentKeysAndTheLastOfRepeatedOnes) {
  NytConfig config;
  config.mtu_discover_target = 1400;
  ASSERT_TRUE(NytConfig::Parse(&config, Bytes{}));
  EXPECT_EQ(config.ToString(), "mtu_discover_target:1400, ");
  // Key 9 twice, an unknown key 100 and the never-sent group numbers.
  ASSERT_TRUE(NytConfig::Parse(&config, Bytes{0x09, 0x05, 0x09, 0x06, 0x40, 0x64, 0x01, 0x27, 0x01}));
  // The later value wins. 0x40 0x64 is key 100 in two bytes and is skipped without an error, and
  // key 39 (0x27) does not bring a crypto group into being.
  EXPECT_EQ(*config.max_packet_size, 6u);
  EXPECT_FALSE(config.crypto_config.has_value());
  EXPECT_EQ(*config.mtu_discover_target, 1400u);
}

// Every numbered key, walked from the record's own table: a value on the
// wire sets the key, prints under the key's name, merges and goes back out
// as the same bytes.
TEST(NytConfig, EveryNumberedKeyRoundTrips) {
  const auto keys = NytConfig::NumberedKeys();
  // The table index is the key number, so the list must have no gaps. Adding a key means changing
  // this count and, unless it is a group, the count of scalars at the end.
  ASSERT_EQ(keys.size(), 65u);
  int scalars = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const NytKeyInfo& key = keys[i];
    EXPECT_EQ(key.number, i);
    if (key.type == NytKeyType::kGroup) continue;
    ++scalars;
    uint64_t value = 0;
    std::string text;
    // Some values are picked to expose a wrong width or sign: 4294967294 must read back as -2, and
    // 70000 prints as 4464 (70000 - 65536) because only the text is cut to 16 bits, while the
    // bytes written below still carry 70000.
    switch (key.type) {
      case NytKeyType::kBool: value = 1; text = "true"; break;
      case NytKeyType::kUint8: value = 200; text = "200"; break;
      case NytKeyType::kUint16: value = 60000; text = "60000"; break;
      case NytKeyType::kUint32: value = 70000; text = "70000"; break;
      case NytKeyType::kUint64: value = uint64_t{1} << 40; text = "1099511627776"; break;
      case NytKeyType::kEnumZeroExtended: value = 4294967294u; text = "-2"; break;
      case NytKeyType::kEnumSignExtended: value = 70000; text = "4464"; break;
      case NytKeyType::kFloat: value = 150; text = "1.5"; break;
      case NytKeyType::kDuration: value = 7; text = "7"; break;
      case NytKeyType::kBandwidth: value = 9; text = "9 kbps"; break;
      case NytKeyType::kGroup: break;
    }
    OptionsMap map;
    ASSERT_TRUE(map.Set(key.number, value));
    Bytes bytes;
    ASSERT_TRUE(map.Write(bytes));
    NytConfig config;
    ASSERT_TRUE(NytConfig::Parse(&config, bytes)) << key.name;
    EXPECT_EQ(config.ToString(), std::string(key.name) + ":" + text + ", ");
    EXPECT_EQ(configSerialize(config), bytes) << key.name;
    NytConfig merged;
    merged.MergeFrom(config);
    EXPECT_EQ(merged.ToString(), config.ToString());
  }
  EXPECT_EQ(scalars, 61);
}

TEST(NytConfig, MergeFromReplacesGroupsWholeAndNeverLocalKeys) {
  NytConfig target;
  target.probe_options = ProbeOptions{};
  target.probe_options->inter_probe_interval = TimeDelta::FromMilliseconds(30);
  target.max_packet_size = 1000;
  target.enable_mtu_discovery = true;
  target.packet_number_sanity_window = 500;
  target.server_options = ServerOptions{};
  target.server_options->max_session_count = 10;

  NytConfig update;
  update.probe_options = ProbeOptions{};
  update.probe_options->enable_probe_in_slow_start = true;
  update.enable_mtu_discovery = false;
  update.reinjection_strategy = 2;
  update.ping_interval = TimeDelta::FromMilliseconds(15);
  // The update's probe group replaces the target's, so the 30 ms interval goes although the update
  // never mentions it. enable_mtu_discovery and reinjection_strategy are local: the target keeps
  // its true and gains no strategy. The server options stay because the update has none.
  target.MergeFrom(update);

  EXPECT_FALSE(target.probe_options->inter_probe_interval.has_value());
  EXPECT_EQ(target.probe_options->enable_probe_in_slow_start, true);
  EXPECT_EQ(*target.enable_mtu_discovery, true);
  EXPECT_FALSE(target.reinjection_strategy.has_value());
  EXPECT_EQ(*target.max_packet_size, 1000u);
  EXPECT_EQ(*target.server_options->max_session_count, 10u);
  EXPECT_EQ(target.ToString(),
            "max_packet_size:1000, ping_interval:15, max_session_count:10, "
            "enable_probe_in_slow_start:true, ");

  // Server options merge key by key; their sub-records go whole.
  ServerOptions server;
  server.max_syn_backlog = 5;
  server.rate_limit = RateLimit{3, TimeDelta::FromSeconds(1)};
  ServerOptions server_update;
  server_update.enable_multipath = true;
  server_update.rate_limit = RateLimit{9, TimeDelta::FromSeconds(2)};
  server.MergeFrom(server_update);
  EXPECT_EQ(*server.max_syn_backlog, 5u);
  EXPECT_EQ(server.rate_limit->allowed_count_within_interval, 9u);
  EXPECT_EQ(*server.enable_multipath, true);
  EXPECT_EQ(NytConfig().DisabledConfigSets(), 0u);
}

TEST(NytConfig, ToStringFollowsFieldNumbersWithGroupsInline) {
  NytConfig config;
  config.ping_interval = TimeDelta::FromSeconds(5);
  config.padding_bandwidth = Bandwidth::FromBitsPerSecond(300000);
  config.max_packet_size = 1200;
  EXPECT_EQ(config.ToString(), "max_packet_size:1200, padding_bandwidth:300 kbps, ping_interval:5000, ");

  NytConfig full;
  full.congestion_control_type = -1;
  full.path_scheduling_strategy = 1;
  full.default_ack_delay = TimeDelta::FromMicroseconds(-2500);
  full.crypto_config = CryptoConfig{};
  full.crypto_config->enforce_crypto = false;
  full.certificate_options = CertificateOptions{};
  full.certificate_options->certificates.push_back({"c.pem", "k.pem", uint8_t{1}});
  full.certificate_options->client_cached_ceritificates = {"x", "y"};
  full.server_options = ServerOptions{};
  full.server_options->rate_limit = RateLimit{4, TimeDelta::FromMilliseconds(250)};
  full.server_options->enable_multipath = true;
  full.probe_options = ProbeOptions{};
  full.probe_options->probe_bandwidth_range =
      ProbeBandwidthRange{Bandwidth::FromKBitsPerSecond(1), Bandwidth::FromKBitsPerSecond(2),
                          Bandwidth::FromKBitsPerSecond(3)};
  full.trendline_estimator_overusing_threshold = 0.125f;
  full.enable_mtu_discovery = true;  // local: never printed
  // Printing accepts what Serialize refuses: -1 shows as 65535 and -2500 us as -2, cut towards
  // zero. A list repeats its name for each entry, and a flag set to false is printed, since that
  // differs from an absent one.
  EXPECT_EQ(full.ToString(),
            "congestion_control_type:65535, default_ack_delay:-2, enforce_crypto:false, "
            "cert_file_path:c.pem, key_file_path:k.pem, client_cached_ceritificates:x, "
            "client_cached_ceritificates:y, allowed_count_within_interval:4, interval:250, "
            "enable_multipath:true, min_probe_bandwidth:1 kbps, max_probe_bandwidth:2 kbps, "
            "start_probe_bandwidth:3 kbps, trendline_estimator_overusing_threshold:0.125, "
            "path_scheduling_strategy:1, ");
}

TEST(NytConfig, OptionsMapKeepsItsEncodedLength) {
  OptionsMap map;
  EXPECT_TRUE(map.Set(1, 63));
  EXPECT_TRUE(map.Set(64, 16384));
  // Key 1 and 63 take one byte each, key 64 two and 16384 four, so 8 in all. The map keeps this
  // sum through Set and Erase: 64 as a value costs one byte more, erasing key 64 gives back 6, and
  // erasing a missing key changes nothing.
  EXPECT_EQ(map.encoded_length(), 1 + 1 + 2 + 4);
  EXPECT_TRUE(map.Set(1, 64));  // replaces, with its new length
  EXPECT_EQ(map.encoded_length(), 1 + 2 + 2 + 4);
  EXPECT_FALSE(map.Set(2, uint64_t{1} << 62));
  EXPECT_FALSE(map.Find(2).first);
  map.Erase(64);
  map.Erase(99);
  EXPECT_EQ(map.encoded_length(), 3);
  Bytes out = {9, 9, 9, 9, 9};
  ASSERT_TRUE(map.Write(out));
  EXPECT_EQ(out, (Bytes{0x01, 0x40, 0x40}));

  EXPECT_TRUE(map.SetMilliseconds(5, TimeDelta::FromMicroseconds(2999)));
  EXPECT_TRUE(map.SetMilliseconds(6, Bandwidth::FromBitsPerSecond(64999)));
  EXPECT_TRUE(map.SetPercent(7, 0.5f));
  EXPECT_FALSE(map.SetPercent(8, -0.5f));
  std::optional<TimeDelta> ms;
  std::optional<Bandwidth> kbps;
  std::optional<float> percent;
  EXPECT_TRUE(map.GetMilliseconds(5, ms));
  EXPECT_TRUE(map.GetKbps(6, kbps));
  EXPECT_TRUE(map.GetPercent(7, percent));
  // Key 8 was refused above, so this lookup fails and must leave the 0.5 from key 7 in place for
  // the last check.
  EXPECT_FALSE(map.GetPercent(8, percent));
  EXPECT_EQ(ms->ToMicroseconds(), 2000);
  EXPECT_EQ(kbps->ToBitsPerSecond(), 64000);
  EXPECT_EQ(*percent, 0.5f);

  // A key beyond the VarInt62 range is stored but cannot be written.
  OptionsMap bad;
  EXPECT_TRUE(bad.Set(uint64_t{1} << 62, 1));
  Bytes bad_out;
  EXPECT_FALSE(bad.Write(bad_out));
}

TEST(NytConfig, OptionsMapReadRejectsEveryCutPair) {
  const Bytes golden = {0x09, 0x44, 0xB0, 0x0C, 0x53, 0x88, 0x80, 0x2A, 0x00, 0x02, 0xC0,
                        0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};
  OptionsMap whole;
  ASSERT_TRUE(whole.Read(golden.data(), golden.size()));
  EXPECT_EQ(whole.size(), 3u);
  // 2^30 is the smallest value that no longer fits four bytes, hence the eight-byte form starting
  // with 0xC0.
  EXPECT_EQ(whole.Find(2752514).second, 1073741824u);
  Bytes again;
  ASSERT_TRUE(whole.Write(again));
  EXPECT_EQ(again, golden);
  // Ends of the pairs: 3 + 3 + 12 bytes, the last being a four-byte key and an eight-byte value.
  // The loop stops at 17, as the whole buffer was read above.
  const size_t boundaries[] = {0, 3, 6, 18};
  for (size_t n = 0; n < golden.size(); ++n) {
    OptionsMap map;
    const bool at_boundary = std::find(std::begin(boundaries), std::end(boundaries), n) !=
                             std::end(boundaries);
    EXPECT_EQ(map.Read(golden.data(), n), at_boundary) << n;
  }
  OptionsMap partial;
  EXPECT_FALSE(partial.Read(golden.data(), 5));
  EXPECT_EQ(partial.size(), 1u);  // pairs read before the cut stay
}

}  // namespace
}  // namespace zorva::nyt
