/*
 * Prints a configuration, merges one over another, and converts it to and from a compact byte
 * form, driven by constant key tables. A row ties a number and a name to a member pointer, and
 * std::visit selects the code for that member's type; rows without a pointer are handled by number
 * in each walk. Serialize fills an OptionsMap from the members that are set and writes it out;
 * Parse reads a map and lays it over an existing configuration. Of the groups, only the probe
 * options have a compact form.
 */
#include "nyt/config/nyt_config.h"

#include <array>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <variant>

#include "nyt/config/options_map.h"

namespace zorva::nyt {
namespace {

// ---- one description of every numbered key ------------------------------------
//
// Each record (the configuration and its groups) lists its numbered keys
// once, in field-number order; the text form, MergeFrom and the compact form
// all walk these tables. Members that are not scalar (groups, lists,
// sub-records) have no member pointer and are handled by field number.

template <class R>
using ConfigMember =
    std::variant<std::monostate, std::optional<bool> R::*, std::optional<uint8_t> R::*,
                 std::optional<uint16_t> R::*, std::optional<uint32_t> R::*,
                 std::optional<uint64_t> R::*, std::optional<int32_t> R::*,
                 std::optional<float> R::*, std::optional<TimeDelta> R::*,
                 std::optional<Bandwidth> R::*>;

// One table row. When member holds std::monostate the scalar helpers do nothing for the row and
// report no error, so the walk itself has to deal with such a row.
template <class R>
struct ConfigKey {
  // Becomes the low byte of the compact key (prefix * 256 + number), so it has to stay below 256
  // or it would run into the keys of another prefix.
  uint32_t number;
  const char* name;
  // Tells apart values that share a C++ type: both enum kinds are int32_t members, but they print
  // and encode differently.
  NytKeyType type;
  ConfigMember<R> member;
};

// Name text and member pointer come from the same token, so they cannot drift apart, and renaming
// a member also renames it in the text form. A member whose type is not among the ConfigMember
// alternatives does not compile.
#define NYT_CONFIG_KEY(R, number, name, type) \
  ConfigKey<R> { number, #name, NytKeyType::type, &R::name }
// Used for lists as well as for groups; both are reported as kGroup.
#define NYT_CONFIG_SUB(R, number, name) \
  ConfigKey<R> { number, #name, NytKeyType::kGroup, std::monostate{} }

// The array size has to match the rows. Too many fail to compile, but missing ones are filled
// silently with number 0, a null name and no member. Row order is also the order of the text form.
const std::array<ConfigKey<NytConfig>, 65> kNytConfigKeys = {
    NYT_CONFIG_KEY(NytConfig, 0, congestion_control_type, kEnumSignExtended),
    NYT_CONFIG_KEY(NytConfig, 1, congestion_control_priv_flag, kUint32),
    NYT_CONFIG_KEY(NytConfig, 2, handshake_protection_rate, kUint64),
    NYT_CONFIG_KEY(NytConfig, 3, default_ack_delay, kDuration),
    NYT_CONFIG_KEY(NytConfig, 4, loss_detection_type, kEnumSignExtended),
    NYT_CONFIG_KEY(NytConfig, 5, congestion_window_compensation_jitter_gain, kFloat),
    NYT_CONFIG_KEY(NytConfig, 6, initial_congestion_window_in_packets, kUint32),
    NYT_CONFIG_KEY(NytConfig, 7, enable_traffic_policing_detection, kBool),
    NYT_CONFIG_KEY(NytConfig, 8, lda_max_random_loss_rate, kUint16),
    NYT_CONFIG_KEY(NytConfig, 9, max_packet_size, kUint32),
    NYT_CONFIG_KEY(NytConfig, 10, mtu_discover_target, kUint32),
    NYT_CONFIG_KEY(NytConfig, 11, padding_bandwidth, kBandwidth),
    NYT_CONFIG_KEY(NytConfig, 12, ping_interval, kDuration),
    NYT_CONFIG_KEY(NytConfig, 13, congestion_feedback_interval, kDuration),
    NYT_CONFIG_KEY(NytConfig, 14, enable_stream_traffic_stats, kBool),
    NYT_CONFIG_KEY(NytConfig, 15, remote_timeout, kDuration),
    NYT_CONFIG_KEY(NytConfig, 16, debug_stats_interval, kDuration),
    NYT_CONFIG_KEY(NytConfig, 17, update_stats_interval, kDuration),
    NYT_CONFIG_KEY(NytConfig, 18, low_resolution_timer_interval, kDuration),
    NYT_CONFIG_KEY(NytConfig, 19, high_resolution_timer_interval, kDuration),
    NYT_CONFIG_KEY(NytConfig, 20, enable_dynamic_ack_delay, kBool),
    NYT_CONFIG_KEY(NytConfig, 21, ack_delay_type, kEnumZeroExtended),
    NYT_CONFIG_KEY(NytConfig, 22, default_ack_ack, kBool),
    NYT_CONFIG_KEY(NytConfig, 23, enable_dynamic_ack_ack, kBool),
    NYT_CONFIG_KEY(NytConfig, 24, enable_ack_aggregation_when_piggybacking, kBool),
    NYT_CONFIG_KEY(NytConfig, 25, enable_dynamic_loss_detection_type, kBool),
    NYT_CONFIG_KEY(NytConfig, 26, min_reordering_threshold, kUint64),
    NYT_CONFIG_KEY(NytConfig, 27, max_reordering_threshold, kUint64),
    NYT_CONFIG_KEY(NytConfig, 28, max_inflight_expired_delay, kDuration),
    NYT_CONFIG_KEY(NytConfig, 29, loss_delay_multiplier, kFloat),
    NYT_CONFIG_KEY(NytConfig, 30, enable_congestion_control_limit, kBool),
    NYT_CONFIG_KEY(NytConfig, 31, initial_bandwidth_estimation, kBandwidth),
    NYT_CONFIG_KEY(NytConfig, 32, pacing_granularity, kDuration),
    NYT_CONFIG_KEY(NytConfig, 33, min_pacing_rate, kBandwidth),
    NYT_CONFIG_KEY(NytConfig, 34, min_congestion_window, kUint32),
    NYT_CONFIG_KEY(NytConfig, 35, adaptive_choosing_congestion_control, kBool),
    NYT_CONFIG_KEY(NytConfig, 36, enable_connection_migration, kBool),
    NYT_CONFIG_KEY(NytConfig, 37, enable_header_overhead_optimization, kBool),
    NYT_CONFIG_KEY(NytConfig, 38, priority_type, kEnumZeroExtended),
    NYT_CONFIG_SUB(NytConfig, 39, crypto_config),
    NYT_CONFIG_SUB(NytConfig, 40, certificate_options),
    NYT_CONFIG_SUB(NytConfig, 41, server_options),
    NYT_CONFIG_SUB(NytConfig, 42, probe_options),
    NYT_CONFIG_KEY(NytConfig, 43, max_pto_count, kUint16),
    NYT_CONFIG_KEY(NytConfig, 44, enable_loss_differentiation, kBool),
    NYT_CONFIG_KEY(NytConfig, 45, enable_abnormal_network_detection, kBool),
    NYT_CONFIG_KEY(NytConfig, 46, enable_bandwidth_limit_detection, kBool),
    NYT_CONFIG_KEY(NytConfig, 47, reserved_memory_in_head, kUint32),
    NYT_CONFIG_KEY(NytConfig, 48, max_probe_bandwidth_in_slow_start, kBandwidth),
    NYT_CONFIG_KEY(NytConfig, 49, congestion_window_compensation_mode, kEnumSignExtended),
    NYT_CONFIG_KEY(NytConfig, 50, enable_stream_frame_aggregation, kBool),
    NYT_CONFIG_KEY(NytConfig, 51, enable_traffic_shaping_detection, kBool),
    NYT_CONFIG_KEY(NytConfig, 52, expire_time_to_reset_shaping_detector, kDuration),
    NYT_CONFIG_KEY(NytConfig, 53, expire_time_to_reset_shaping_estimate, kDuration),
    NYT_CONFIG_KEY(NytConfig, 54, initial_unpaced_burst_packets, kUint32),
    NYT_CONFIG_KEY(NytConfig, 55, link_stats_packet_count, kUint32),
    NYT_CONFIG_KEY(NytConfig, 56, enable_dynamic_ack_frequency, kBool),
    NYT_CONFIG_KEY(NytConfig, 57, allow_quit_slowstart_in_applimited, kBool),
    NYT_CONFIG_KEY(NytConfig, 58, enable_trendline_estimator, kBool),
    NYT_CONFIG_KEY(NytConfig, 59, trendline_estimator_overusing_threshold, kFloat),
    NYT_CONFIG_KEY(NytConfig, 60, trendline_estimator_congestion_threshold, kFloat),
    NYT_CONFIG_KEY(NytConfig, 61, enable_application_data_for_padding, kBool),
    NYT_CONFIG_KEY(NytConfig, 62, enable_conservative_probe_rtt_mode, kBool),
    NYT_CONFIG_KEY(NytConfig, 63, path_scheduling_strategy, kUint8),
    NYT_CONFIG_KEY(NytConfig, 64, default_disable_config_sets, kUint64),
};

// Walked by ToString alone: MergeFrom replaces the crypto group whole, and the compact form does
// not carry it.
const std::array<ConfigKey<CryptoConfig>, 6> kCryptoConfigKeys = {
    NYT_CONFIG_KEY(CryptoConfig, 0, authenticated_encryption_algorithm, kUint32),
    NYT_CONFIG_KEY(CryptoConfig, 1, key_exchange_algorithm, kUint32),
    NYT_CONFIG_KEY(CryptoConfig, 2, enforce_crypto, kBool),
    NYT_CONFIG_KEY(CryptoConfig, 3, key_updating_interval, kDuration),
    NYT_CONFIG_KEY(CryptoConfig, 4, key_exchange_thread_num, kUint32),
    NYT_CONFIG_KEY(CryptoConfig, 5, key_exchange_backlog_timeout, kDuration),
};

// Rows 0 and 3 are lists, which configAppendCertificateOptions prints entry by entry. The table
// serves both the top-level certificate options and those inside the server options.
const std::array<ConfigKey<CertificateOptions>, 4> kCertificateOptionsKeys = {
    NYT_CONFIG_SUB(CertificateOptions, 0, certificates),
    NYT_CONFIG_KEY(CertificateOptions, 1, signing_thread_num, kUint32),
    NYT_CONFIG_KEY(CertificateOptions, 2, signing_backlog_timeout, kDuration),
    NYT_CONFIG_SUB(CertificateOptions, 3, client_cached_ceritificates),
};

// Walked by the text form and by ServerOptions::MergeFrom. Both treat rows 7 and 8 by number, so
// renumbering those rows means changing both functions.
const std::array<ConfigKey<ServerOptions>, 11> kServerOptionsKeys = {
    NYT_CONFIG_KEY(ServerOptions, 0, max_syn_backlog, kUint64),
    NYT_CONFIG_KEY(ServerOptions, 1, max_session_count, kUint64),
    NYT_CONFIG_KEY(ServerOptions, 2, enable_silent_refusal, kBool),
    NYT_CONFIG_KEY(ServerOptions, 3, enable_strictly_handshake_check, kBool),
    NYT_CONFIG_KEY(ServerOptions, 4, enable_debug_stats, kBool),
    NYT_CONFIG_KEY(ServerOptions, 5, enable_connection_stats, kBool),
    NYT_CONFIG_KEY(ServerOptions, 6, server_handshake_timeout, kDuration),
    NYT_CONFIG_SUB(ServerOptions, 7, rate_limit),
    NYT_CONFIG_SUB(ServerOptions, 8, certificate_options),
    NYT_CONFIG_KEY(ServerOptions, 9, enable_multipath, kBool),
    NYT_CONFIG_KEY(ServerOptions, 10, enable_active_rexfer_for_server_hello, kBool),
};

// The one group table the compact form also walks, so these numbers are part of the byte form. Row
// 0, the bandwidth range, has a key level of its own.
const std::array<ConfigKey<ProbeOptions>, 8> kProbeOptionsKeys = {
    NYT_CONFIG_SUB(ProbeOptions, 0, probe_bandwidth_range),
    NYT_CONFIG_KEY(ProbeOptions, 1, inter_probe_interval, kDuration),
    NYT_CONFIG_KEY(ProbeOptions, 2, intra_probe_interval, kDuration),
    NYT_CONFIG_KEY(ProbeOptions, 3, initial_probe_delay, kDuration),
    NYT_CONFIG_KEY(ProbeOptions, 4, max_intra_probe_count, kUint32),
    NYT_CONFIG_KEY(ProbeOptions, 5, max_inter_probe_count, kUint32),
    NYT_CONFIG_KEY(ProbeOptions, 6, enable_probe_in_slow_start, kBool),
    NYT_CONFIG_KEY(ProbeOptions, 7, use_probed_bandwidth_in_slow_start, kBool),
};

#undef NYT_CONFIG_KEY
#undef NYT_CONFIG_SUB

// Compact-form key numbers below the probe group.
constexpr uint64_t kProbeOptionsKey = 42;
// Each nesting level multiplies by 256 and adds the row number. The range is row 0 of group 42, so
// its key is 42 * 256 + 0 = 10752; row 1 of the group has 10753.
constexpr uint64_t kProbeRangeKey = kProbeOptionsKey * 256;
// The three range members take 10752 * 256 = 2752512 and the two numbers after it.
constexpr uint64_t kProbeRangeMembersKey = kProbeRangeKey * 256;

// ---- value texts -----------------------------------------------------------------

std::string configValueText(NytKeyType, bool v) { return v ? "true" : "false"; }
std::string configValueText(NytKeyType, uint8_t v) { return std::to_string(v); }
std::string configValueText(NytKeyType, uint16_t v) { return std::to_string(v); }
std::string configValueText(NytKeyType, uint32_t v) { return std::to_string(v); }
std::string configValueText(NytKeyType, uint64_t v) { return std::to_string(v); }
// A sign-extended enum is cut to 16 bits for display, so -1 prints as 65535; other int32_t values
// print signed.
std::string configValueText(NytKeyType type, int32_t v) {
  if (type == NytKeyType::kEnumSignExtended) return std::to_string(static_cast<uint16_t>(v));
  return std::to_string(v);
}
std::string configValueText(NytKeyType, float v) {
  char text[64];
  // %g keeps six significant digits: 0.1f prints as 0.1, and 1234567 as 1.23457e+06.
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(v));
  return text;
}
// Whole milliseconds without a unit, so 1500 microseconds prints as 1. The bandwidth text below
// carries its own unit.
std::string configValueText(NytKeyType, TimeDelta v) { return v.ToString(); }
std::string configValueText(NytKeyType, Bandwidth v) { return v.ToString(); }

// Each item ends in a comma and a space, the last one too. Values are not escaped, so a path that
// contains the separator cannot be told from two items.
void configAppendItem(std::string& out, const char* name, const std::string& text) {
  out += name;
  out += ':';
  out += text;
  out += ", ";
}

template <class R>
void configAppendScalar(const ConfigKey<R>& key, const R& record, std::string& out) {
  std::visit(
      [&](auto member) {
        // Has to be a compile-time test: the lambda is instantiated for each alternative, and
        // record.*member does not compile for std::monostate.
        if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
          const auto& value = record.*member;
          if (value) configAppendItem(out, key.name, configValueText(key.type, *value));
        }
      },
      key.member);
}

template <class R>
void configMergeScalar(const ConfigKey<R>& key, R& record, const R& other) {
  std::visit(
      [&](auto member) {
        if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
          // Being set is what counts, not the value: an explicit false or 0 in other overrides,
          // while an unset member leaves the record's value alone.
          if (other.*member) record.*member = other.*member;
        }
      },
      key.member);
}

void configAppendCertificateOptions(const CertificateOptions& c, std::string& out) {
  for (const ConfigKey<CertificateOptions>& key : kCertificateOptionsKeys) {
    if (key.number == 0) {
      // Each certificate gives a pair of items under fixed names, so the pairs can be matched by
      // their order alone.
      for (const CertificateFiles& f : c.certificates) {
        configAppendItem(out, "cert_file_path", f.cert_file_path);
        configAppendItem(out, "key_file_path", f.key_file_path);
      }
    } else if (key.number == 3) {
      for (const std::string& s : c.client_cached_ceritificates) configAppendItem(out, key.name, s);
    } else {
      configAppendScalar(key, c, out);
    }
  }
}

void configAppendServerOptions(const ServerOptions& s, std::string& out) {
  for (const ConfigKey<ServerOptions>& key : kServerOptionsKeys) {
    if (key.number == 7) {
      // The group's own name is not printed, just its two members.
      if (s.rate_limit) {
        configAppendItem(out, "allowed_count_within_interval",
                         std::to_string(s.rate_limit->allowed_count_within_interval));
        configAppendItem(out, "interval", s.rate_limit->interval.ToString());
      }
    } else if (key.number == 8) {
      // Printed flat, without a mark of the nesting: signing_thread_num from here looks the same
      // as the one from the top-level certificate options.
      if (s.certificate_options) configAppendCertificateOptions(*s.certificate_options, out);
    } else {
      configAppendScalar(key, s, out);
    }
  }
}

void configAppendProbeOptions(const ProbeOptions& p, std::string& out) {
  for (const ConfigKey<ProbeOptions>& key : kProbeOptionsKeys) {
    if (key.number == 0) {
      // The range members are plain values, not optionals, so a present range prints all three,
      // zeros included.
      if (p.probe_bandwidth_range) {
        configAppendItem(out, "min_probe_bandwidth", p.probe_bandwidth_range->min_probe_bandwidth.ToString());
        configAppendItem(out, "max_probe_bandwidth", p.probe_bandwidth_range->max_probe_bandwidth.ToString());
        configAppendItem(out, "start_probe_bandwidth",
                         p.probe_bandwidth_range->start_probe_bandwidth.ToString());
      }
    } else {
      configAppendScalar(key, p, out);
    }
  }
}

// ---- compact values ----------------------------------------------------------------

// Values without a compact form come out as 2^64 - 1, which OptionsMap::Set
// refuses.
constexpr uint64_t kNoCompactForm = std::numeric_limits<uint64_t>::max();

uint64_t configEncode(NytKeyType, bool v) { return v ? 1 : 0; }
uint64_t configEncode(NytKeyType, uint8_t v) { return v; }
uint64_t configEncode(NytKeyType, uint16_t v) { return v; }
uint64_t configEncode(NytKeyType, uint32_t v) { return v; }
// The largest uint64_t equals kNoCompactForm, so a member holding it makes Serialize fail.
uint64_t configEncode(NytKeyType, uint64_t v) { return v; }
uint64_t configEncode(NytKeyType type, int32_t v) {
  // Widened with its sign, so -1 becomes 2^64 - 1, the refused value, and cannot be serialized. A
  // zero-extended -1 becomes 4294967295 and can.
  if (type == NytKeyType::kEnumSignExtended) return static_cast<uint64_t>(static_cast<int64_t>(v));
  return static_cast<uint32_t>(v);
}
uint64_t configEncode(NytKeyType, float v) {
  // Floats travel as hundredths, truncated: 0.125 gives 12 and comes back as 0.12.
  const double scaled = static_cast<double>(v) * 100.0;
  // The negated test catches NaN along with negative values. The upper bound is 2^64, from where
  // the cast below would be undefined.
  if (!(scaled >= 0.0) || scaled >= 18446744073709551616.0) return kNoCompactForm;
  return static_cast<uint64_t>(scaled);
}
uint64_t configEncode(NytKeyType, TimeDelta v) {
  // Whole milliseconds: 1500 microseconds gives 1 and comes back as 1000. Bandwidth loses its part
  // below 1 kbps in the same way.
  return static_cast<uint64_t>(v.ToMicroseconds() / 1000);
}
uint64_t configEncode(NytKeyType, Bandwidth v) {
  return static_cast<uint64_t>(v.ToBitsPerSecond() / 1000);
}

// value * 1000, saturating at the largest value.
int64_t configTimesThousand(uint64_t value) {
  // The largest value whose product still fits, 9223372036854775. It is tested before multiplying
  // because a decoded number can be any uint64_t; anything larger becomes the infinite span or
  // rate.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  if (value > kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value * 1000);
}

// The inverse of configEncode, chosen by the member's type alone. No key type is needed, as the
// int32_t branch serves both enum kinds.
template <class T>
T configDecode(uint64_t v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    // Takes the low 32 bits, which are the same for both enum encodings: a sign-extended -2 and a
    // zero-extended 4294967294 both give -2.
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(v) / 100.0f;
  } else if constexpr (std::is_same_v<T, TimeDelta>) {
    return TimeDelta::FromMicroseconds(configTimesThousand(v));
  } else if constexpr (std::is_same_v<T, Bandwidth>) {
    return Bandwidth::FromBitsPerSecond(configTimesThousand(v));
  } else {
    return static_cast<T>(v);
  }
}

// False when the present value has no compact form.
template <class R>
bool configWriteScalar(const ConfigKey<R>& key, const R& record, uint64_t prefix,
                       OptionsMap& map) {
  // Stays true for an unset member and for a row without a member pointer, so a group that has no
  // compact form is left out without failing the whole write.
  bool ok = true;
  std::visit(
      [&](auto member) {
        if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
          const auto& value = record.*member;
          // With prefix 0 the key is the row number itself, such as 6; with prefix 42, row 1 gives
          // 10753.
          if (value) ok = map.Set(prefix * 256 + key.number, configEncode(key.type, *value));
        }
      },
      key.member);
  return ok;
}

template <class R>
void configReadScalar(const ConfigKey<R>& key, R& record, uint64_t prefix, const OptionsMap& map) {
  std::visit(
      [&](auto member) {
        if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
          auto [found, value] = map.Find(prefix * 256 + key.number);
          // A key the map lacks leaves the member as it was, which is what lets Parse lay values
          // over an existing configuration.
          if (!found) return;
          using T = typename std::remove_reference_t<decltype(record.*member)>::value_type;
          record.*member = configDecode<T>(value);
        }
      },
      key.member);
}

// Stops at the first value the map refuses. The map may then be partly filled; Serialize drops it
// unwritten.
bool configBuildMap(const NytConfig& config, OptionsMap& map) {
  for (const ConfigKey<NytConfig>& key : kNytConfigKeys) {
    if (key.number != kProbeOptionsKey) {
      // Rows 39 to 41 pass through here too and write nothing, having no member pointer.
      if (!configWriteScalar(key, config, 0, map)) return false;
      continue;
    }
    if (!config.probe_options) continue;
    const ProbeOptions& probe = *config.probe_options;
    // A presence mark: without it, a probe group with no member set would come back as no group at
    // all.
    if (!map.Set(kProbeOptionsKey, 1)) return false;
    for (const ConfigKey<ProbeOptions>& pkey : kProbeOptionsKeys) {
      if (pkey.number != 0) {
        if (!configWriteScalar(pkey, probe, kProbeOptionsKey, map)) return false;
        continue;
      }
      if (!probe.probe_bandwidth_range) continue;
      const ProbeBandwidthRange& range = *probe.probe_bandwidth_range;
      // The range gets its own mark, followed by its three members. They are written even when
      // zero, as they are not optional.
      if (!map.Set(kProbeRangeKey, 1) ||
          !map.Set(kProbeRangeMembersKey + 0, configEncode(NytKeyType::kBandwidth, range.min_probe_bandwidth)) ||
          !map.Set(kProbeRangeMembersKey + 1, configEncode(NytKeyType::kBandwidth, range.max_probe_bandwidth)) ||
          !map.Set(kProbeRangeMembersKey + 2,
                   configEncode(NytKeyType::kBandwidth, range.start_probe_bandwidth))) {
        return false;
      }
    }
  }
  return true;
}

void configApplyMap(const OptionsMap& map, NytConfig& config) {
  for (const ConfigKey<NytConfig>& key : kNytConfigKeys) {
    if (key.number != kProbeOptionsKey) {
      configReadScalar(key, config, 0, map);
      continue;
    }
    // The mark decides by being there; its value is not looked at. Probe keys that come without it
    // are ignored.
    if (!map.Find(kProbeOptionsKey).first) continue;
    // Built from scratch, so a probe group in the map replaces the old one whole. Members the map
    // lacks take their defaults, not the previous values, unlike the top-level scalars.
    ProbeOptions probe;
    if (map.Find(kProbeRangeKey).first) {
      ProbeBandwidthRange range;
      range.min_probe_bandwidth = configDecode<Bandwidth>(map.Find(kProbeRangeMembersKey + 0).second);
      range.max_probe_bandwidth = configDecode<Bandwidth>(map.Find(kProbeRangeMembersKey + 1).second);
      range.start_probe_bandwidth = configDecode<Bandwidth>(map.Find(kProbeRangeMembersKey + 2).second);
      probe.probe_bandwidth_range = range;
    }
    // Includes row 0, which does nothing here; the range was handled above.
    for (const ConfigKey<ProbeOptions>& pkey : kProbeOptionsKeys) {
      configReadScalar(pkey, probe, kProbeOptionsKey, map);
    }
    config.probe_options = probe;
  }
}

}  // namespace

// ---- NytConfig -----------------------------------------------------------------------

std::string NytConfig::ToString() const {
  std::string out;
  for (const ConfigKey<NytConfig>& key : kNytConfigKeys) {
    // The cases are the numbers of the rows without a member pointer. A new group row needs a case
    // here and in MergeFrom: left to the default branch, it would be skipped without any error.
    switch (key.number) {
      case 39:
        if (crypto_config) {
          for (const ConfigKey<CryptoConfig>& ckey : kCryptoConfigKeys) {
            configAppendScalar(ckey, *crypto_config, out);
          }
        }
        break;
      case 40:
        if (certificate_options) configAppendCertificateOptions(*certificate_options, out);
        break;
      case 41:
        if (server_options) configAppendServerOptions(*server_options, out);
        break;
      case 42:
        if (probe_options) configAppendProbeOptions(*probe_options, out);
        break;
      default:
        configAppendScalar(key, *this, out);
    }
  }
  return out;
}

// Scalars merge one by one, but a group set in other replaces the whole group here. If this one
// sets server_options.max_session_count and other sets just server_options.enable_multipath, the
// session count is not kept. ServerOptions::MergeFrom is the member-by-member alternative.
void NytConfig::MergeFrom(const NytConfig& other) {
  for (const ConfigKey<NytConfig>& key : kNytConfigKeys) {
    switch (key.number) {
      case 39:
        if (other.crypto_config) crypto_config = other.crypto_config;
        break;
      case 40:
        if (other.certificate_options) certificate_options = other.certificate_options;
        break;
      case 41:
        if (other.server_options) server_options = other.server_options;
        break;
      case 42:
        if (other.probe_options) probe_options = other.probe_options;
        break;
      default:
        configMergeScalar(key, *this, other);
    }
  }
}

// Keeps members that other leaves unset. The rate limit and the certificate options are still
// replaced as a unit, not merged inside.
void ServerOptions::MergeFrom(const ServerOptions& other) {
  for (const ConfigKey<ServerOptions>& key : kServerOptionsKeys) {
    if (key.number == 7) {
      if (other.rate_limit) rate_limit = other.rate_limit;
    } else if (key.number == 8) {
      if (other.certificate_options) certificate_options = other.certificate_options;
    } else {
      configMergeScalar(key, *this, other);
    }
  }
}

// Returns false for a null argument, for a set value without a compact form, and when the map
// cannot be written. The crypto, certificate and server groups are left out without an error, so
// true does not mean that the whole configuration was carried.
bool NytConfig::Serialize(const NytConfig* config, std::vector<uint8_t>* out) {
  if (config == nullptr || out == nullptr) return false;
  OptionsMap map;
  if (!configBuildMap(*config, map)) return false;
  // Written to a local first, so out keeps its old content on failure.
  std::vector<uint8_t> bytes;
  if (!map.Write(bytes)) return false;
  *out = std::move(bytes);
  return true;
}

// Overlays and does not reset: members whose keys are absent keep their values, so pass a fresh
// configuration to get just what the bytes hold.
bool NytConfig::Parse(NytConfig* config, const std::vector<uint8_t>& bytes) {
  if (config == nullptr) return false;
  OptionsMap map;
  // The bytes are read completely before anything is applied, so a failed read leaves config
  // untouched.
  if (!map.Read(bytes.data(), bytes.size())) return false;
  configApplyMap(map, *config);
  return true;
}

// Lists the top-level rows, groups included as kGroup, but not the rows inside the groups.
std::span<const NytKeyInfo> NytConfig::NumberedKeys() {
  // Built once, on the first call, with the thread-safe initialisation of a local static. Being
  // static, it also keeps the returned span valid after the function returns.
  static const std::array<NytKeyInfo, kNytConfigKeys.size()> kInfos = [] {
    std::array<NytKeyInfo, kNytConfigKeys.size()> infos{};
    for (size_t i = 0; i < kNytConfigKeys.size(); ++i) {
      infos[i] = {kNytConfigKeys[i].number, kNytConfigKeys[i].name, kNytConfigKeys[i].type};
    }
    return infos;
  }();
  return kInfos;
}

}  // namespace zorva::nyt
