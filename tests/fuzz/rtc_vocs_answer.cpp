// Access-point answers to the edge-server lookup client, from arbitrary
// bytes: the first byte picks the service id, the second the uri, the third
// the obfuscation-detail flavour; the rest is the body (or, for the odd
// flavours, configured address texts split at newlines and a detail-36
// text). Contracts: at most one event per answer; its list holds exactly
// the 4- and 16-byte addresses of the answer that are not all zero, each an
// address text with the answer's ticket; a retry never ends the request; converted address texts
// are addresses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ap/ap_protocol.h"
#include "fuzz/fuzz_support.h"
#include "rtc/signaling/vocs_client.h"
#include "rtc/vocs_call_record.h"

namespace {

using zorva::fuzz::check;
using zorva::rtc::VocsClient;

size_t vocsFuzzUsableAddresses(const std::string& body) {
  zorva::ap::UniLbsResponse lbs;
  if (!zorva::ap::unpackApMessage(body, lbs)) return 0;
  size_t n = 0;
  for (const auto& s : lbs.servers) {
    const bool allZero = s.ip.find_first_not_of('\0') == std::string::npos;
    n += (s.ip.size() == 4 || s.ip.size() == 16) && !allZero ? 1 : 0;
  }
  return n;
}

void vocsFuzzAnswer(uint32_t service, uint16_t uri, const std::string& body) {
  zorva::rtc::vocs_test::VocsCallRecord call(-1);
  zorva::rtc::VocsEventSignal events;
  std::vector<zorva::rtc::signal::VocsEventData> seen;
  events.connect(nullptr,
                 [&seen](const zorva::rtc::signal::VocsEventData& e) { seen.push_back(e); });
  VocsClient::Context context;
  context.vocsEvent = &events;
  VocsClient client(call, context, nullptr, zorva::rtc::VocsEnvironment{});
  client.onFindVos();

  zorva::ap::AccessPointGenericResponse response;
  response.serviceId = service;
  response.uri = uri;
  response.body = body;
  bool done = true;
  client.OnPacket(nullptr, response, &done);
  check(seen.size() <= 1, "one event per answer");
  if (seen.empty()) return;
  const zorva::rtc::signal::VocsEventData& e = seen[0];
  check(e.vosList.size() == vocsFuzzUsableAddresses(body), "list holds the usable addresses");
  for (const auto& v : e.vosList) {
    check(ip::isIpAddress(v.ip), "element is an address");
    check(v.ticket == e.ticket, "element carries the answer's ticket");
  }
  if (e.code == zorva::rtc::vocs_code::kNoServer) check(!done, "a retry keeps the request");
  if (e.code == zorva::rtc::vocs_code::kOk) check(!e.vosList.empty(), "success has servers");
}

void vocsFuzzTexts(std::span<const uint8_t> bytes, bool clientKind) {
  const std::string text(bytes.begin(), bytes.end());
  std::vector<std::string> lines;
  std::string detail;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos
                                                                        : end - start);
    if (end == std::string::npos) {
      detail = line;
      break;
    }
    lines.push_back(line);
    start = end + 1;
  }
  zorva::rtc::protocol::vos_address_list out;
  VocsClient::parseAddressStrings(out, lines, "fuzz", 5, std::nullopt, 0);
  check(out.size() <= lines.size(), "at most one element per text");
  for (const auto& v : out) check(ip::isIpAddress(v.ip), "converted text is an address");
  const std::vector<uint16_t> before = [&] {
    std::vector<uint16_t> ports;
    for (const auto& v : out) ports.push_back(v.port);
    return ports;
  }();
  VocsClient::applyObfuscationDetail(out, detail, clientKind);
  for (size_t i = 0; i < out.size(); ++i) check(out[i].port == before[i], "ports untouched");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const uint32_t kServices[] = {1, 6, 17, 0, 5};
  static const uint16_t kUris[] = {2, 7, 11, 12, 3};
  const uint32_t service = kServices[data[0] % 5];
  const uint16_t uri = kUris[data[1] % 5];
  const std::span<const uint8_t> rest(data + 3, size - 3);
  if (data[2] % 4 == 3) {
    vocsFuzzTexts(rest, (data[2] & 4) != 0);
    return 0;
  }
  vocsFuzzAnswer(service, uri, std::string(rest.begin(), rest.end()));
  return 0;
}
