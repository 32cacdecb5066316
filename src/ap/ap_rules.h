// Small rules and tables shared by the access-point request clients, the
// access-point manager, the transport manager and the other access-point
// users: server kinds and their default ports, the attempt table, the split of
// response codes, the per-key request rate limiter, address conversions and
// the filling of access-point event records.
//
// Everything here is a pure function of its arguments except
// ApRequestRateLimiter, which belongs to the queue of its manager.
#ifndef ZP_AP_AP_RULES_H
#define ZP_AP_AP_RULES_H

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ap/ap_protocol.h"
#include "base/address.h"

namespace zorva::ap {

struct ApResponse;
struct ApServerRecord;

// Kinds of access-point servers; index of the port lists and server lists.
enum ApServerKind : int {
  kApServerDefault = 0,  // UDP and TCP
  kApServerNyt = 1,
  kApServerTls = 2,
  kApServerObfuscatedUdp = 3,
  kApServerObfuscatedNyt = 4,
};

// The port a request without a port list falls back to: kind 1 -> 6443 with
// long connection, else 8443; 2 -> 8443; 3 -> 9001; 4 -> 8073; other -> 8000.
uint16_t defaultApPort(int kind, bool longConnection);

// How many transports one attempt opens over each family.
struct ApAttemptCounts {
  int datagram = 0;  // universal transport or UDP
  int stream = 0;    // TCP (with or without TLS)

  bool operator==(const ApAttemptCounts&) const = default;
  // (0, 0) ends the request.
  bool ends() const { return datagram == 0 && stream == 0; }
};

// The attempt policy modes the table covers; mode 5 (custom numbers) is
// applied by the request client itself.
inline constexpr int kApPolicyCustom = 5;

// The attempt table, for attempts already made `tries`:
//   mode 0: (3, 1) when tries is 0, else (1, 1)
//   mode 1: (3, 1) while tries <= 10, then (0, 0)
//   mode 2: (3, 1) while tries <= 10, then (1, 1)
//   mode 3: always (1, 1)
//   mode 4: (3, 1) while tries < 3, then (0, 0)
// Any other mode, 5 included: (0, 0).
ApAttemptCounts apAttemptCounts(int mode, int tries);

// class = code / 10000, detail = code % 10000. Writes nothing and returns
// false unless both outputs are given.
bool splitApResponseCode(uint32_t code, uint32_t* cls, uint32_t* detail);

// Per-key request limits: at most maxRequests sends within windowMs.
//
// Not thread-safe; belongs to the queue of the access-point manager that owns
// it. Times are monotonic ms.
class ApRequestRateLimiter {
 public:
  ApRequestRateLimiter() = default;

  // Creates or replaces the key's limit. The key's history is kept.
  void setLimit(uint16_t key, uint64_t windowMs, uint32_t maxRequests);
  // A key without a limit is never allowed. Otherwise drops from the key's
  // history every send time t with t + windowMs < now, then allows when fewer
  // than maxRequests sends remain.
  bool allow(uint64_t now, uint16_t key);
  // Appends a send at `now` to the key's history.
  void record(uint64_t now, uint16_t key);

  // Sends kept in the key's history.
  size_t historySizeForTest(uint16_t key) const;

 private:
  struct Limit {
    uint64_t windowMs = 0;
    uint32_t maxRequests = 0;
  };
  std::unordered_map<uint16_t, Limit> limits_;
  std::unordered_map<uint16_t, std::deque<uint64_t>> history_;  // oldest first
};

// 4 bytes -> IPv4 text, 16 bytes -> IPv6 text (no port), else "".
std::string addressBytesToText(std::string_view bytes);

// The NAT64 prefix a response reveals: the first 12 address bytes of the
// server's IPv6 address when the server is IPv6 and `wanIp` is not an IPv6
// text; empty otherwise.
std::string nat64PrefixOfResponse(const ip::sockaddr_t& server, const std::string& wanIp);

// Appends {ip text, port, text} for every server whose ip has 4 or 16 bytes;
// others are skipped. Nothing when `out` is null.
void convertEdgeServiceAddresses(std::vector<ApServerRecord>* out,
                                 const std::vector<EdgeServiceAddress>& servers,
                                 const std::string& text);

// The report event code of a response detail: details 0..13 map to 0, 105,
// 105, 105, 105, 101, 105, 102, 105, 110, 109, 101, 110, 109; others to 105.
int32_t apEventCodeOfDetail(uint32_t detail);

// Link types 1 (tcp) and 4 (tcp-tcpproxy).
bool isStreamLinkType(int linkType);

// What the event functions need of the transport that carried an answer.
struct ApTransportInfo {
  ip::sockaddr_t remote{};
  int linkType = 0;
};

// Fills `event` from one answer: lbsValue and uid of `lbs`, the transport's
// remote address, the full code, service id, apDomain, elapsedMs, success
// mark 1, domain kind (1 known, 2 not), long-connection flag, the event code
// of the detail and the link class (2 stream, 1 datagram). Nothing unless
// `event` and `transport` are given.
void fillApResponseEvent(ApResponse* event, const UniLbsResponse& lbs,
                         const AccessPointGenericResponse& response,
                         const ApTransportInfo* transport);

// Marks `event` as a waiting timeout (event code 104, attempt count 1) with
// the unanswered servers. Nothing when `event` is null or the list is empty.
void setApWaitingTimeoutEvent(ApResponse* event, const std::vector<ip::sockaddr_t>& addresses);

}  // namespace zorva::ap

#endif  // ZP_AP_AP_RULES_H
