// The audio processing module's configuration and statistics records.
//
// The configuration is passed by value: the module keeps a copy of what it is
// given and hands copies back. Most of its fields mean something only to a
// processing module other than the engine's no-op one; they are carried with
// their defaults and copied. The fields the engine sets itself are named.
#ifndef ZP_AUDIO_AUDIO_PROCESSING_CONFIG_H
#define ZP_AUDIO_AUDIO_PROCESSING_CONFIG_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorva::audio {

// A presence flag, then the value. An absent field's value means nothing:
// copying copies the flag, and the value only when the flag is set, so the
// target of a copy from an absent field keeps whatever value bytes it held.
// Equal when both are absent, or both present with equal values.
template <typename T>
class ApmOptional {
 public:
  constexpr ApmOptional() = default;
  constexpr ApmOptional(T value) : present_(true), value_(value) {}  // NOLINT: implicit
  ApmOptional(const ApmOptional& other) { *this = other; }
  ApmOptional& operator=(const ApmOptional& other) {
    present_ = other.present_;
    if (other.present_) value_ = other.value_;
    return *this;
  }
  ApmOptional& operator=(T value) {
    present_ = true;
    value_ = value;
    return *this;
  }

  bool has_value() const { return present_; }
  // Only meaningful when has_value().
  const T& value() const { return value_; }
  void reset() { present_ = false; }

  bool operator==(const ApmOptional& other) const {
    return present_ == other.present_ && (!present_ || value_ == other.value_);
  }

  // The stored value bytes whatever the flag says, and a way to set both
  // independently: only for tests of the copy rule.
  const T& rawValueForTest() const { return value_; }
  void setRawForTest(bool present, T value) {
    present_ = present;
    value_ = value;
  }

 private:
  bool present_ = false;
  T value_{};
};

struct AudioProcessingConfig {
  // Section 1: plain fields. Unnamed fields are numbered in declaration order.
  int32_t plain_0 = 48000;
  uint8_t plain_1 = 0;
  uint8_t plain_2 = 0;
  bool bypass_apm = false;
  bool print_config_detail = false;
  bool enable_aec = false;
  int32_t plain_6 = 16000;
  int32_t plain_7 = 16000;
  uint8_t plain_8 = 0;
  uint8_t plain_9 = 0;
  uint8_t plain_10 = 0;
  int32_t plain_11 = 0;
  int32_t plain_12 = 3;
  int32_t plain_13 = 0;
  int32_t plain_14 = 0;
  int32_t plain_15 = 0;
  int32_t aec_fixed_delay = -1;
  int32_t aec_extra_delay_bias = 0;
  int32_t aec_delay_search_range_ms = 512;
  int32_t aec_delay_search_method = 0;
  int32_t aec_linear_filter_type = 0;
  int32_t plain_21 = 48;
  int32_t aec_complexity = 0;
  int32_t aec_nlp_aggressiveness = -1;
  int32_t aec_nlp_size = -1;
  int32_t aec_nlp_hop_size = 64;
  int32_t plain_26 = 0;
  int32_t plain_27 = 1;
  struct EchoCancellation {
    // Above 0 once the AI echo canceller is installed; enables music mode.
    int32_t nlp_working_mode = 0;
    bool operator==(const EchoCancellation&) const = default;
  } echo_cancellation;
  int32_t aec_ainlp_profile_method = 1;
  int32_t aec_ainlp_reset_period = 6400;
  int32_t aec_ainlp_reset_ratio = 90;
  int32_t aec_ainlp_fallback_period = 4000;
  int32_t aec_ainlp_postprocessing_method = 1;
  bool plain_34 = true;
  bool plain_35 = false;
  int32_t plain_36 = -1;
  int32_t plain_37 = -1;
  int32_t plain_38 = 3;
  int32_t plain_39 = 0;
  int32_t plain_40 = 1;
  int32_t plain_41 = 1;
  int32_t plain_42 = 0;
  int32_t plain_43 = 0;
  int32_t plain_44 = 0;
  int32_t plain_45 = 1000;
  int32_t plain_46 = 0;
  int32_t plain_47 = 0;
  int32_t plain_48 = 1000;
  int32_t plain_49 = 0;
  int32_t plain_50 = 0;
  bool enable_ns = false;
  int32_t plain_52 = -1;
  int32_t plain_53 = 3;
  bool plain_54 = false;
  int32_t plain_55 = 0;
  int32_t ns_complexity = 0;
  int32_t ns_noiseGateThres = 0;
  int32_t ains_mode = -1;
  bool enable_agc = false;
  int32_t agc_mode = 3;
  int32_t agc_target_level_dbfs = 6;
  int32_t agc_compression_gain_db = 12;
  int32_t agc_curve_slope = 17;
  bool plain_64 = false;
  int32_t plain_65 = 0;
  int32_t plain_66 = 255;
  bool plain_67 = false;
  int32_t plain_68 = 3;
  int32_t plain_69 = 0;
  int32_t plain_70 = 0;
  bool plain_71 = false;
  int32_t plain_72 = 127;
  bool plain_73 = false;
  bool plain_74 = false;
  int32_t plain_75 = 0;
  int32_t plain_76 = 10;
  bool enable_md = false;
  int32_t plain_78 = 0;
  bool plain_79 = false;
  int32_t plain_80 = 0;
  bool plain_81 = false;
  int32_t plain_82 = 0;
  int32_t plain_83 = 0;
  bool plain_84 = false;
  bool plain_85 = false;
  float plain_86 = 1.0f;
  bool plain_87 = false;
  bool plain_88 = true;
  int32_t plain_89 = 0;
  bool plain_90 = false;
  bool plain_91 = false;

  // Section 2: a plain block.
  struct Block {
    bool flag = false;
    int32_t a = 0;
    int32_t b = 1;
    int32_t c = 0;
    bool operator==(const Block&) const = default;
  } block;

  // Section 3: pairs of texts, copied entry by entry; never added to here.
  std::vector<std::pair<std::string, std::string>> entries;

  // Section 4: optional fields in four groups; {} is absent by default.
  // Group 1 (9 fields).
  ApmOptional<int32_t> g1_a[2] = {0, 0};
  ApmOptional<bool> g1_flag = false;
  ApmOptional<int32_t> aec_specify_suppression_step = 2;
  ApmOptional<int32_t> g1_b[5] = {1, -1, 1, 10, 3};
  // Group 2 (12 fields).
  ApmOptional<int32_t> g2[12] = {12, 50, 50, {}, 20, 50, 50, 30, 15, 0, 20, 0};
  // Group 3 (46 fields).
  ApmOptional<int32_t> g3_a = 0;
  ApmOptional<bool> g3_flag = true;
  ApmOptional<int32_t> g3_b[11] = {125, 31, 25, 8449, 9840, 110, 0, 55, 85, 18750, 1};
  // 1024 while the AI noise suppressor runs, else 512.
  ApmOptional<int32_t> ains_fft_size = 512;
  ApmOptional<int32_t> g3_c[29] = {5,    90,  85,  90,  100, 80, 50,  0,   0,    100,
                                   100,  0,   100, 200, 110, 5,  120, 100, 1600, 100,
                                   5000, 112, 30,  1,   0,   -1, 1,   1,   0};
  ApmOptional<int32_t> splitband_algroute = 1;
  ApmOptional<int32_t> g3_d[2] = {6, 3};
  // Group 4 (76 fields).
  ApmOptional<int32_t> g4_a[12] = {88, 0, 0, {}, 3, 2, {}, {}, {}, 0, 1, 1};
  // Set by the media player's local track while the AI echo canceller runs.
  ApmOptional<int32_t> aec_music_mode;
  // The echo canceller's linear filter length in ms; the module's own
  // choice while absent.
  ApmOptional<int32_t> aec_filter_length_ms;
  ApmOptional<int32_t> g4_b[22] = {{}, {}, {}, {}, {}, {}, {}, {}, 10, {}, {},
                                   {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  ApmOptional<int32_t> aec_specify_suppression_step_2 = 2;
  ApmOptional<int32_t> g4_c[39] = {11, 10, 85, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
                                   {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
                                   {}, {}, 90, 0,  {}, {}, {}, {}, {}, {}, {}, {}, 80};

  // Section 5: trailing plain fields.
  int32_t trailing_0 = -1;
  float trailing_1 = 1.0f;

  bool operator==(const AudioProcessingConfig&) const = default;
};

// Statistics of the processing module: 54 optional fields whose meaning is
// the module's own. All are absent by default except the last three.
struct AudioProcessingStats {
  ApmOptional<int32_t> s1[10];
  ApmOptional<int64_t> s2[5];
  ApmOptional<int32_t> s3[2];
  ApmOptional<int64_t> s4[2];
  ApmOptional<int32_t> s5[3];
  ApmOptional<bool> s6;
  ApmOptional<int32_t> s7[28];
  ApmOptional<int32_t> s8[3] = {-1, -1, 0};

  bool operator==(const AudioProcessingStats&) const = default;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_PROCESSING_CONFIG_H
