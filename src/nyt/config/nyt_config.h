// The transport's one settings record. Every key is optional: a new record
// has every key absent, and each reader keeps its own default for an absent
// key. 65 keys carry a field number (0 to 64; 39 to 42 are groups) that fixes
// the order of the text form, of MergeFrom and of the compact form; eight
// local keys are copied with the record but never printed, merged or sent.
#ifndef ZP_NYT_CONFIG_NYT_CONFIG_H
#define ZP_NYT_CONFIG_NYT_CONFIG_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nyt/base/units.h"

namespace zorva::nyt {

// How a numbered key is printed and carried in the compact form.
enum class NytKeyType : uint8_t {
  kBool,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kEnumZeroExtended,  // int32: sent as its 32 bits, printed signed
  kEnumSignExtended,  // int32: sent sign-extended, printed as its low 16 bits
  kFloat,             // sent as value * 100
  kDuration,          // sent and printed in ms
  kBandwidth,         // sent in kbps, printed "N kbps"
  kGroup,             // a sub-record
};

struct NytKeyInfo {
  uint32_t number;
  const char* name;
  NytKeyType type;
};

struct CryptoConfig {
  std::optional<uint32_t> authenticated_encryption_algorithm;  // 4 ASCII letters, little-endian
  std::optional<uint32_t> key_exchange_algorithm;
  std::optional<bool> enforce_crypto;
  std::optional<TimeDelta> key_updating_interval;
  std::optional<uint32_t> key_exchange_thread_num;
  std::optional<TimeDelta> key_exchange_backlog_timeout;
};

struct CertificateFiles {
  std::string cert_file_path;
  std::string key_file_path;
  std::optional<uint8_t> flag;  // not printed
};

struct CertificateOptions {
  std::vector<CertificateFiles> certificates;
  std::optional<uint32_t> signing_thread_num;
  std::optional<TimeDelta> signing_backlog_timeout;
  std::vector<std::string> client_cached_ceritificates;
};

struct RateLimit {
  uint32_t allowed_count_within_interval = 0;
  TimeDelta interval;
};

struct ServerOptions {
  std::optional<uint64_t> max_syn_backlog;
  std::optional<uint64_t> max_session_count;
  std::optional<bool> enable_silent_refusal;
  std::optional<bool> enable_strictly_handshake_check;
  std::optional<bool> enable_debug_stats;
  std::optional<bool> enable_connection_stats;
  std::optional<TimeDelta> server_handshake_timeout;
  std::optional<RateLimit> rate_limit;
  std::optional<CertificateOptions> certificate_options;
  std::optional<bool> enable_multipath;
  std::optional<bool> enable_active_rexfer_for_server_hello;

  // Key by key, in field order: a key present in `other` replaces this one;
  // rate_limit and certificate_options are taken whole.
  void MergeFrom(const ServerOptions& other);
};

struct ProbeBandwidthRange {
  Bandwidth min_probe_bandwidth;
  Bandwidth max_probe_bandwidth;
  Bandwidth start_probe_bandwidth;
};

struct ProbeOptions {
  std::optional<ProbeBandwidthRange> probe_bandwidth_range;
  std::optional<TimeDelta> inter_probe_interval;
  std::optional<TimeDelta> intra_probe_interval;
  std::optional<TimeDelta> initial_probe_delay;
  std::optional<uint32_t> max_intra_probe_count;
  std::optional<uint32_t> max_inter_probe_count;
  std::optional<bool> enable_probe_in_slow_start;
  std::optional<bool> use_probed_bandwidth_in_slow_start;
};

struct SlowstartAcceleration {
  uint32_t max_rtt_num = 0;
  TimeDelta max_duration;
};

// Field numbers are in the comments; unnumbered keys are local.
struct NytConfig {
  std::optional<uint32_t> max_packet_size;                           // 9
  std::optional<uint32_t> mtu_discover_target;                       // 10
  std::optional<bool> enable_mtu_discovery;                          // local
  std::optional<Bandwidth> padding_bandwidth;                        // 11
  std::optional<TimeDelta> ping_interval;                            // 12
  std::optional<TimeDelta> congestion_feedback_interval;             // 13
  std::optional<bool> enable_stream_traffic_stats;                   // 14
  std::optional<TimeDelta> remote_timeout;                           // 15
  std::optional<TimeDelta> debug_stats_interval;                     // 16
  std::optional<bool> enable_congestion_control_stats;               // local
  std::optional<TimeDelta> update_stats_interval;                    // 17
  std::optional<uint32_t> link_stats_packet_count;                   // 55
  std::optional<TimeDelta> low_resolution_timer_interval;            // 18
  std::optional<TimeDelta> high_resolution_timer_interval;           // 19
  std::optional<TimeDelta> default_ack_delay;                        // 3
  std::optional<bool> enable_dynamic_ack_delay;                      // 20
  std::optional<int32_t> ack_delay_type;                             // 21
  std::optional<bool> default_ack_ack;                               // 22
  std::optional<bool> enable_dynamic_ack_ack;                        // 23
  std::optional<bool> enable_dynamic_ack_frequency;                  // 56
  std::optional<bool> enable_ack_aggregation_when_piggybacking;      // 24
  std::optional<uint32_t> ack_eliciting_threshold;                   // local
  std::optional<int32_t> loss_detection_type;                        // 4
  std::optional<bool> enable_dynamic_loss_detection_type;            // 25
  std::optional<uint64_t> min_reordering_threshold;                  // 26
  std::optional<uint64_t> max_reordering_threshold;                  // 27
  std::optional<TimeDelta> max_inflight_expired_delay;               // 28
  std::optional<float> loss_delay_multiplier;                        // 29
  std::optional<int32_t> congestion_control_type;                    // 0
  std::optional<uint32_t> congestion_control_priv_flag;              // 1
  std::optional<bool> enable_congestion_control_limit;               // 30
  std::optional<Bandwidth> initial_bandwidth_estimation;             // 31
  std::optional<TimeDelta> pacing_granularity;                       // 32
  std::optional<Bandwidth> min_pacing_rate;                          // 33
  std::optional<uint32_t> min_congestion_window;                     // 34
  std::optional<uint32_t> initial_congestion_window_in_packets;      // 6
  std::optional<uint32_t> initial_unpaced_burst_packets;             // 54
  std::optional<bool> adaptive_choosing_congestion_control;          // 35
  std::optional<Bandwidth> max_probe_bandwidth_in_slow_start;        // 48
  std::optional<bool> enable_connection_migration;                   // 36
  std::optional<bool> enable_header_overhead_optimization;           // 37
  std::optional<int32_t> priority_type;                              // 38
  std::optional<uint64_t> handshake_protection_rate;                 // 2
  std::optional<CryptoConfig> crypto_config;                         // 39
  std::optional<CertificateOptions> certificate_options;             // 40
  std::optional<ServerOptions> server_options;                       // 41
  std::optional<float> congestion_window_compensation_jitter_gain;   // 5
  std::optional<int32_t> congestion_window_compensation_mode;        // 49
  std::optional<ProbeOptions> probe_options;                         // 42
  std::optional<uint16_t> max_pto_count;                             // 43
  std::optional<bool> enable_loss_differentiation;                   // 44
  std::optional<uint16_t> lda_max_random_loss_rate;                  // 8
  std::optional<bool> enable_abnormal_network_detection;             // 45
  std::optional<bool> enable_bandwidth_limit_detection;              // 46
  std::optional<bool> enable_traffic_policing_detection;             // 7
  std::optional<bool> enable_trendline_estimator;                    // 58
  std::optional<float> trendline_estimator_overusing_threshold;      // 59
  std::optional<float> trendline_estimator_congestion_threshold;     // 60
  std::optional<bool> enable_traffic_shaping_detection;              // 51
  std::optional<TimeDelta> expire_time_to_reset_shaping_detector;    // 52
  std::optional<TimeDelta> expire_time_to_reset_shaping_estimate;    // 53
  std::optional<uint32_t> reserved_memory_in_head;                   // 47
  std::optional<SlowstartAcceleration> slowstart_acceleration;       // local
  std::optional<bool> allow_quit_slowstart_in_applimited;            // 57
  std::optional<bool> enable_conservative_probe_rtt_mode;            // 62
  std::optional<uint8_t> reinjection_strategy;                       // local
  std::optional<uint8_t> path_scheduling_strategy;                   // 63
  std::optional<uint8_t> path_prediction_strategy;                   // local
  std::optional<uint32_t> packet_number_sanity_window;               // local
  std::optional<uint16_t> max_continuous_insane_packet_count;        // local
  std::optional<bool> enable_stream_frame_aggregation;               // 50
  std::optional<bool> enable_application_data_for_padding;           // 61
  std::optional<uint64_t> default_disable_config_sets;               // 64

  // "key:value, " for each present key in field-number order, groups inline
  // without their names; empty for a record without numbered keys.
  std::string ToString() const;
  // Every numbered key present in `other` replaces this record's key;
  // groups are taken whole; local keys are never touched.
  void MergeFrom(const NytConfig& other);
  // default_disable_config_sets, 0 when absent.
  uint64_t DisabledConfigSets() const { return default_disable_config_sets.value_or(0); }

  // The compact form of the numbered keys (groups 39 to 41 are never sent).
  // False when `out` is null or a value has no compact form (a negative
  // duration, rate, float or sign-extended enumeration, or a uint64 of 2^62
  // or more); `out` is then left as it was.
  static bool Serialize(const NytConfig* config, std::vector<uint8_t>* out);
  // Applies a compact form: keys present set the record's keys, others are
  // left as they were; probe_options is replaced whole when its marker is
  // present. False, record untouched, on truncated input.
  static bool Parse(NytConfig* config, const std::vector<uint8_t>& bytes);

  // The 65 numbered keys in field-number order.
  static std::span<const NytKeyInfo> NumberedKeys();
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONFIG_NYT_CONFIG_H
