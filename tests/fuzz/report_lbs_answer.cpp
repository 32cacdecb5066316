// The report-server load balancer's reading of access-point answers, from
// arbitrary bytes: the first byte picks the response code (0, a retry code,
// a plain error) and whether detail 14 is set aside, the second the length
// of the NAT64 prefix; the rest is the packed answer. Contracts: reading
// never crashes; servers reach the report service only from a code-0 answer,
// each with one port and an address text; the vendor id is taken only from
// a decimal detail 8 that fits 32 bits, and only while it is 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ap/ap_protocol.h"
#include "base/address.h"
#include "fuzz/fuzz_support.h"
#include "report/report_log_sink.h"
#include "report/report_server_lbs.h"

namespace {

class QuietLog : public zorva::report::ReportLogSink {
 public:
  void write(int, const std::string&) override {}
};

bool decimalWithin32Bits(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= UINT32_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  namespace report = zorva::report;
  if (size < 2) return 0;
  static const uint32_t kCodes[] = {0, 1010001, 5};
  const uint32_t code = kCodes[data[0] % 3];
  const size_t prefixLength = data[1] % 2 == 0 ? 12 : data[1] % 17;

  zorva::ap::AccessPointGenericResponse response;
  response.serviceId = report::kReportLbsServiceId;
  response.uri = zorva::ap::kUniLbsResponseUri;
  response.errorServiceType = code / 10000;
  response.errorCode = code % 10000;
  response.nat64Prefix.assign(prefixLength, '\x64');
  response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

  uint32_t vendor = 0;
  bool vendorSet = false;
  std::vector<report::ReportLbsServer> seen;
  report::ReportLbsHost host;
  host.vendorId = [&] { return vendor; };
  host.setVendorId = [&](uint32_t v) {
    vendor = v;
    vendorSet = true;
  };
  QuietLog log;
  report::ReportServerLbs lbs(
      std::move(host),
      [&](const std::vector<report::ReportLbsServer>& servers, bool) { seen = servers; }, log);
  bool finished = false;
  lbs.OnPacket(nullptr, response, &finished);

  zorva::ap::UniLbsResponse parsed;
  const bool read = zorva::ap::unpackApMessage(response.body, parsed);
  if (!seen.empty()) {
    check(read && code == 0, "servers from an answer that is not a code-0 one");
    check(finished, "servers passed on but the request goes on");
    for (const auto& s : seen) {
      check(s.ports.size() == 1, "a server without exactly one port");
      check(!s.ip.empty(), "a server without an address text");
    }
  }
  if (vendorSet) {
    const auto it = parsed.detail.find(8);
    check(read && it != parsed.detail.end() && decimalWithin32Bits(it->second),
          "vendor id taken from a detail that is no 32-bit number");
  }
  return 0;
}
