// A call as the downlink resend unit sees it: parameters from maps (with the
// call's default for "rtc.audio_resend") and a recorder of the requests.
#ifndef ZP_TESTS_AUDIO_REXFER_TEST_CONTEXT_H
#define ZP_TESTS_AUDIO_REXFER_TEST_CONTEXT_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio/transport/audio_dlink_rexfer.h"
#include "xpal/xpal.h"

namespace zorva::audio_test {

class RexferTestContext : public audio::AudioRexferContext {
 public:
  struct Request {
    uint64_t tick = 0;
    uint32_t uid = 0;
    uint32_t nowMs = 0;
    std::vector<uint16_t> seqs;
  };

  int readParamInt(const char* key) override {
    auto it = ints.find(key);
    return it == ints.end() ? 0 : it->second;
  }
  bool readParamBool(const char* key) override {
    auto it = bools.find(key);
    return it == bools.end() ? std::string(key) == "rtc.audio_resend" : it->second;
  }
  void sendAudioRexferReq(uint32_t uid, uint32_t nowMs, uint32_t count,
                          const uint16_t* seqs) override {
    requests.push_back(Request{xpal_tick_now(), uid, nowMs, std::vector<uint16_t>(seqs, seqs + count)});
    if (onRequest) onRequest();
  }

  std::map<std::string, int> ints;
  std::map<std::string, bool> bools;
  std::vector<Request> requests;
  std::function<void()> onRequest;
};

}  // namespace zorva::audio_test

#endif  // ZP_TESTS_AUDIO_REXFER_TEST_CONTEXT_H
