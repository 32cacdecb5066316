// The relay worker's messages from arbitrary bytes (the first byte picks the
// reader): each reader stays within the text, leaves its record at the
// defaults when the text is not a JSON object, and a read response or
// status feeds a destination name and reason into a command that must
// still print as JSON.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "rtc/media_relay/media_relay_messages.h"

namespace {

void relayCommandFrom(const std::string& name, const std::string& token) {
  using namespace zorva::rtc;  // NOLINT: fuzz entry only
  RelayConnectionInfo info;
  info.channelName = token;
  RelayDestinationMap dests;
  dests[name] = RelayDestination{name, token, token, 0};
  RelayMessageValues v;
  v.info = &info;
  v.sourceName = name;
  v.sourceToken = token;
  v.destinations = &dests;
  const RelayMessageText m = buildRelayMessage("StartMediaRelay", v, true);
  cJSON* again = cJSON_Parse(m.text.c_str());
  zorva::fuzz::check(again != nullptr, "a built command does not parse");
  cJSON_Delete(again);
  cJSON* masked = cJSON_Parse(m.masked.c_str());
  zorva::fuzz::check(masked != nullptr, "a masked command does not parse");
  cJSON_Delete(masked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace zorva::rtc;  // NOLINT: fuzz entry only
  switch (data[0] % 3) {
    case 0: {
      RelayServerResponse r;
      if (!readRelayServerResponse(body, &r)) {
        zorva::fuzz::check(r.code == 0 && r.innerCommand.empty(), "unread response not default");
        break;
      }
      relayCommandFrom(r.innerCommand, r.reason);
      break;
    }
    case 1: {
      RelayServerStatus s;
      if (!readRelayServerStatus(body, &s)) {
        zorva::fuzz::check(s.code == 0 && s.channelName.empty(), "unread status not default");
        break;
      }
      relayCommandFrom(s.channelName, s.reason);
      break;
    }
    default: {
      RelayPong p;
      if (!readRelayPong(body, &p)) {
        zorva::fuzz::check(p.command.empty() && p.requestId == 0, "unread pong not default");
      }
      break;
    }
  }
  return 0;
}
