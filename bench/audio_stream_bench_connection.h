// A connection for the stream manager's benchmarks: a joined call (state 3)
// whose every user has an account and no setting, and no network below.
#ifndef ZP_BENCH_AUDIO_STREAM_BENCH_CONNECTION_H
#define ZP_BENCH_AUDIO_STREAM_BENCH_CONNECTION_H

#include <optional>
#include <string>

#include "rtc/audio_stream_manager.h"

class BenchConnection final : public zorva::rtc::IAudioStreamConnection {
 public:
  uint32_t localUid() override { return 1; }
  bool userAccountByUid(uint32_t uid, std::string& account) override {
    account = "user" + std::to_string(uid);
    return true;
  }
  bool uidByUserAccount(const std::string&, uint32_t&) override { return false; }
  uint32_t channelNumericId() override { return 7; }
  int connectionState() override { return 3; }
  uint32_t connectionId() override { return 1; }
  int ccType() override { return 3; }
  std::optional<bool> parameterBool(const char*) override { return std::nullopt; }
  std::optional<int> parameterInt(const char*) override { return std::nullopt; }
  void setParameterBool(const char*, bool) override {}
  int64_t ssrcOf(uint32_t, uint16_t) override { return 0; }
  zorva::audio::IAudioNetworkConnection* networkConnection() override { return nullptr; }
};

#endif  // ZP_BENCH_AUDIO_STREAM_BENCH_CONNECTION_H
