/*
 * Lists the addresses of the interfaces and asks the kernel, over a netlink route socket, which
 * interface leads to a destination and what the default gateways are. A route query is one request
 * and one reply, while a gateway query is a dump whose datagrams go through DefaultRouteChooser
 * until it reports the end. Both walk the messages with forEachMessage and their attributes with
 * collectAttrs, which check each length before using it. fillNetworkInfo joins the address list
 * and the gateways into one description. The dump sequence counter is the only state kept between
 * calls.
 */
#include "commons/network_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/address.h"
#include "base/log/log.h"

namespace zorva::commons {
namespace {

// Netlink layouts, little-endian host order:
//   message header  (16): u32 length | u16 type | u16 flags | u32 seq | u32 pid
//   route header    (12): u8 family | u8 dst_len | u8 src_len | u8 tos |
//                         u8 table | u8 protocol | u8 scope | u8 type | u32 flags
//   attribute (4 + n, padded to 4): u16 length (4 + n) | u16 type | n bytes
constexpr size_t kMsgHeaderSize = 16;
constexpr size_t kRouteHeaderSize = 12;
constexpr size_t kAttrHeaderSize = 4;
// Offsets into the messages are computed from these constants while the system structs are copied
// in and out whole, so the two sizes must agree.
static_assert(sizeof(nlmsghdr) == kMsgHeaderSize);
static_assert(sizeof(rtmsg) == kRouteHeaderSize);
static_assert(sizeof(rtattr) == kAttrHeaderSize);

constexpr uint16_t kMsgError = 2;   // NLMSG_ERROR
constexpr uint16_t kMsgDone = 3;    // NLMSG_DONE
constexpr uint16_t kNewRoute = 24;  // RTM_NEWROUTE
constexpr uint16_t kGetRoute = 26;  // RTM_GETROUTE
constexpr uint8_t kUnicastRoute = 1;
constexpr uint16_t kAttrDst = 1;
constexpr uint16_t kAttrOif = 4;
constexpr uint16_t kAttrGateway = 5;
constexpr uint16_t kAttrPriority = 6;
// Attribute types above this are ignored.
constexpr uint16_t kMaxAttrType = 26;

constexpr size_t kDumpBufferSize = 16384;
constexpr size_t kRouteQueryBufferSize = 1052;
constexpr uint32_t kRouteQuerySeq = 999;

// Sequence numbers of the gateway dumps.
std::atomic<uint32_t> g_dumpSeq{0};

// Adds 3 and clears the two low bits: 5 becomes 8, and 8 stays 8.
constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

struct MsgHeader {
  uint32_t length = 0;
  uint16_t type = 0;
};

// The payloads of the attributes of one message, by type; first one wins.
struct Attrs {
  std::span<const uint8_t> byType[kMaxAttrType + 1];
  // An attribute with an empty payload still counts as present, because its span points into the
  // message; users of the payload check its size as well.
  bool has(uint16_t type) const { return byType[type].data() != nullptr; }
};

// Collects the attributes in `bytes`. False on a malformed attribute or
// leftover bytes; the good attributes before it are kept. `deficit` and
// `attrLength` describe the fault.
bool collectAttrs(std::span<const uint8_t> bytes, Attrs& attrs, size_t& deficit,
                  uint16_t& attrLength) {
  while (bytes.size() >= kAttrHeaderSize) {
    uint16_t length = 0;
    uint16_t type = 0;
    memcpy(&length, bytes.data(), 2);
    memcpy(&type, bytes.data() + 2, 2);
    // A length below 4 would make the payload size wrap around, and 0 would never advance the
    // loop; one above what is left would read past the message.
    if (length < kAttrHeaderSize || length > bytes.size()) {
      deficit = bytes.size();
      attrLength = length;
      return false;
    }
    if (type <= kMaxAttrType && !attrs.has(type)) {
      attrs.byType[type] = bytes.subspan(kAttrHeaderSize, length - kAttrHeaderSize);
    }
    // The last attribute may come without its padding: with 5 bytes left and a length of 5 the
    // aligned step is 8, which is cut to 5.
    bytes = bytes.subspan(std::min(align4(length), bytes.size()));
  }
  deficit = bytes.size();
  attrLength = 0;
  return bytes.empty();
}

// Walks the messages of one datagram; `visit` gets each header and the
// message's bytes after it, and returns false to stop.
template <typename Visit>
void forEachMessage(std::span<const uint8_t> datagram, Visit visit) {
  while (datagram.size() >= kMsgHeaderSize) {
    MsgHeader header;
    memcpy(&header.length, datagram.data(), 4);
    memcpy(&header.type, datagram.data() + 4, 2);
    // A broken length stops the walk without a sign to the caller; the messages before it have
    // been visited.
    if (header.length < kMsgHeaderSize || header.length > datagram.size()) return;
    if (!visit(header, datagram.subspan(kMsgHeaderSize, header.length - kMsgHeaderSize))) return;
    datagram = datagram.subspan(std::min(align4(header.length), datagram.size()));
  }
}

// Owns a bound route socket; after a failed socket or bind call ok() is false and the descriptor
// is -1. Copies are forbidden since both would close the same descriptor.
class NetlinkSocket {
 public:
  NetlinkSocket() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Repeats the send only when a signal interrupts it. A short count is returned as it is, so
// callers compare it with the size.
ssize_t sendAll(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = send(fd, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

void putMsgHeader(uint8_t* at, uint32_t length, uint16_t type, uint16_t flags, uint32_t seq) {
  nlmsghdr header{};
  header.nlmsg_len = length;
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = seq;
  memcpy(at, &header, sizeof(header));
}

bool hasAddressOfFamily(const std::string& text, int family) {
  return family == AF_INET6 ? ip::isIpv6Address(text) : ip::isIpv4Address(text);
}

}  // namespace

// ---- addresses ----

std::vector<std::string> filterLocalAddresses(const std::vector<InterfaceAddress>& all,
                                              std::string_view prefix) {
  std::vector<std::string> out;
  for (const InterfaceAddress& a : all) {
    const std::string_view name = a.interfaceName;
    if (name.substr(0, 2) == "lo") continue;
    if (!prefix.empty() && name.substr(0, prefix.size()) != prefix) continue;
    if (!ip::isIpAddress(a.address) || ip::isLoopbackIp(a.address)) continue;
    out.push_back(a.address);
  }
  return out;
}

namespace {

// The machine's interface addresses; nullopt when they cannot be listed.
std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address can be listed with a null ifa_addr.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    // Only the address bytes are converted, so a link-local IPv6 address comes out without its
    // scope.
    if (inet_ntop(family, address, text, sizeof(text)) == nullptr) continue;
    out.push_back(InterfaceAddress{it->ifa_name, text});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<std::string> getLocalIpAddresses(std::string_view prefix) {
  const auto all = listInterfaceAddresses();
  // A failed listing looks like no addresses here; getNetworkInfo keeps the two apart.
  if (!all) return {};
  return filterLocalAddresses(*all, prefix);
}

// ---- route to an address ----

bool isTunnelInterfaceName(std::string_view name) {
  for (std::string_view marker : {"tun", "ppp", "ipsec", "tap"}) {
    // The marker may stand anywhere in the name: "utun3" matches as well as "tun0".
    if (name.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool parseRouteReplyInterface(std::span<const uint8_t> reply, int& interfaceIndex) {
  bool found = false;
  forEachMessage(reply, [&](const MsgHeader& header, std::span<const uint8_t> body) {
    if (header.type != kNewRoute || body.size() < kRouteHeaderSize) return false;
    Attrs attrs;
    size_t deficit = 0;
    uint16_t attrLength = 0;
    // The fault is only logged: an output interface found before the broken attribute still
    // counts.
    if (!collectAttrs(body.subspan(kRouteHeaderSize), attrs, deficit, attrLength)) {
      fprintf(stderr, "!!!Deficit %d, rta_len=%d\n", static_cast<int>(deficit),
              static_cast<int>(attrLength));
    }
    const auto oif = attrs.byType[kAttrOif];
    if (oif.data() != nullptr && oif.size() >= sizeof(int)) {
      memcpy(&interfaceIndex, oif.data(), sizeof(int));
      found = true;
    }
    return false;  // only the first message answers the query
  });
  return found;
}

// Sends one request that carries the destination as an attribute, reads one reply into the same
// buffer, and turns the interface index found there into a name to judge. Each early return gives
// true, so a caller cannot tell a failure from a tunnel.
bool queryRouteToAddress(const ip::sockaddr_t& destination, ip::sockaddr_t* local) {
  NetlinkSocket nl;
  if (!nl.ok()) return true;

  const int family = destination.sa.sa_family == 0 ? AF_INET : destination.sa.sa_family;
  alignas(4) uint8_t buffer[kRouteQueryBufferSize] = {};
  // Starts at 16 + 12 = 28 and grows with the attribute: to 36 with an IPv4 address (4 + 4 bytes),
  // to 48 with an IPv6 one (4 + 16 bytes).
  size_t length = kMsgHeaderSize + kRouteHeaderSize;
  rtmsg route{};
  route.rtm_family = static_cast<uint8_t>(family);
  memcpy(buffer + kMsgHeaderSize, &route, sizeof(route));

  const void* address = nullptr;
  size_t addressLength = 0;
  if (family == AF_INET) {
    address = &destination.v4.sin_addr;
    addressLength = 4;
  } else if (family == AF_INET6) {
    address = &destination.v6.sin6_addr;
    addressLength = 16;
  }
  if (address != nullptr) {
    const size_t attrLength = kAttrHeaderSize + addressLength;
    if (align4(length) + align4(attrLength) > sizeof(buffer)) {
      fprintf(stderr, "addattr_l ERROR: message exceeded bound of %d\n",
              static_cast<int>(sizeof(buffer)));
    } else {
      // The length in an attribute counts its own 4-byte header but not the padding.
      const uint16_t attrHeader[2] = {static_cast<uint16_t>(attrLength), kAttrDst};
      memcpy(buffer + align4(length), attrHeader, sizeof(attrHeader));
      memcpy(buffer + align4(length) + kAttrHeaderSize, address, addressLength);
      length = align4(length) + align4(attrLength);
    }
  }
  putMsgHeader(buffer, static_cast<uint32_t>(length), kGetRoute, NLM_F_REQUEST, kRouteQuerySeq);
  if (sendAll(nl.fd(), buffer, length) != static_cast<ssize_t>(length)) return true;

  iovec io{buffer, sizeof(buffer)};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(nl.fd(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  // MSG_TRUNC tells that the reply did not fit; parsing only its beginning could miss attributes.
  if (n < 0 || (msg.msg_flags & MSG_TRUNC) != 0) return true;

  int interfaceIndex = 0;
  if (!parseRouteReplyInterface(std::span<const uint8_t>(buffer, static_cast<size_t>(n)),
                                interfaceIndex)) {
    return true;
  }
  char name[IF_NAMESIZE + 1] = {};
  if (if_indextoname(static_cast<unsigned>(interfaceIndex), name) == nullptr) return true;

  if (local != nullptr) {
    std::string last;
    for (const std::string& text : getLocalIpAddresses(name)) {
      if (hasAddressOfFamily(text, family)) last = text;
    }
    // `local` is left unchanged when no address of the family is found, and it is written for
    // tunnels too.
    if (!last.empty()) *local = ip::parseAddress(last, 0);
  }
  base::log(base::kLogInfo, "index from ifindex is %d \n", interfaceIndex);
  base::log(base::kLogInfo, "dev %s ", name);
  return isTunnelInterfaceName(name);
}

// ---- default gateway ----

bool DefaultRouteChooser::feed(std::span<const uint8_t> datagram) {
  bool over = false;
  forEachMessage(datagram, [&](const MsgHeader& header, std::span<const uint8_t> body) {
    // An error message ends the dump just as a done message does; a route taken before it stays
    // chosen.
    if (header.type == kMsgDone || header.type == kMsgError) {
      over = true;
      return false;
    }
    if (header.type != kNewRoute || body.size() < kRouteHeaderSize) return true;
    rtmsg route{};
    memcpy(&route, body.data(), sizeof(route));
    if (route.rtm_type != kUnicastRoute) return true;
    if (route.rtm_family != AF_INET && route.rtm_family != AF_INET6) return true;
    // A destination prefix of length 0 matches every address, which is what makes a route the
    // default one.
    if (route.rtm_dst_len != 0) return true;

    Attrs attrs;
    size_t deficit = 0;
    uint16_t attrLength = 0;
    collectAttrs(body.subspan(kRouteHeaderSize), attrs, deficit, attrLength);
    const auto gateway = attrs.byType[kAttrGateway];
    if (!attrs.has(kAttrOif) || !attrs.has(kAttrGateway)) return true;
    if (gateway.empty() || gateway.size() > sizeof(gateway_)) return true;

    const auto priority = attrs.byType[kAttrPriority];
    bool take = false;
    if (priority.data() != nullptr && priority.size() >= sizeof(uint32_t)) {
      uint32_t value = 0;
      memcpy(&value, priority.data(), sizeof(value));
      // The lowest value wins, and the strict comparison keeps the first of equals: of 600, 100
      // and 100 the second route is chosen.
      if (value < lowestPriority_) {
        lowestPriority_ = value;
        take = true;
      }
    } else {
      // Without a usable priority a route is taken only while none has been chosen.
      take = !taken_;
    }
    if (take) {
      // A 4-byte gateway may replace a 16-byte one, whose other bytes must not remain.
      memset(gateway_, 0, sizeof(gateway_));
      memcpy(gateway_, gateway.data(), gateway.size());
      gatewayLength_ = gateway.size();
      taken_ = true;
    }
    return true;
  });
  return over;
}

int DefaultRouteChooser::result(int family, std::string& gateway) const {
  if (!taken_) return 0;
  // The bytes are read as an address of the asked family; a shorter payload
  // leaves the rest zero.
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, gateway_, text, sizeof(text)) == nullptr) return -1;
  gateway = text;
  return 1;
}

int getDefaultGateway(int family, std::string& gateway) {
  NetlinkSocket nl;
  if (!nl.ok()) return -1;

  alignas(4) uint8_t request[kMsgHeaderSize + kRouteHeaderSize] = {};
  // NLM_F_DUMP asks for the whole table rather than one route; the atomic counter gives each dump
  // a new number, also when several threads ask at once.
  putMsgHeader(request, sizeof(request), kGetRoute, NLM_F_REQUEST | NLM_F_DUMP, ++g_dumpSeq);
  rtmsg route{};
  route.rtm_family = static_cast<uint8_t>(family);
  memcpy(request + kMsgHeaderSize, &route, sizeof(route));
  if (sendAll(nl.fd(), request, sizeof(request)) < static_cast<ssize_t>(sizeof(request))) {
    return -1;
  }

  // The answer to a dump is many messages, perhaps spread over several datagrams, so the chooser
  // keeps its best route across the reads.
  DefaultRouteChooser chooser;
  std::vector<uint8_t> buffer(kDumpBufferSize);
  for (;;) {
    const ssize_t n = recv(nl.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (chooser.feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)))) break;
  }
  return chooser.result(family, gateway);
}

// ---- network information ----

bool fillNetworkInfo(NetworkInfo& info, const std::vector<InterfaceAddress>* interfaces,
                     const GatewayQuery& queryGateway) {
  // Everything is reset before the first check, so a false return leaves no addresses or gateways
  // from an earlier call.
  info.networkType = 1;
  info.rssi = -1;
  info.asu = -1;
  info.ipv4Address.clear();
  info.ipv4Gateway.clear();
  info.ipv6Address.clear();
  info.ipv6Gateway.clear();
  info.ipv6Addresses.clear();
  info.otherAddresses.clear();

  if (interfaces == nullptr) {
    base::log(base::kLogError, "get_interface_info failed");
    return false;
  }
  // The first IPv4 address is kept, while the IPv6 addresses are all collected for the choice made
  // after the loop.
  for (const std::string& text : filterLocalAddresses(*interfaces, {})) {
    if (ip::isIpv6Address(text)) {
      info.ipv6Addresses.push_back(text);
    } else if (info.ipv4Address.empty()) {
      info.ipv4Address = text;
    }
  }
  info.ipv6Address = ip::pickGlobalIpv6Address(info.ipv6Addresses);

  struct Query {
    int family;
    std::string* out;
    const char* missing;
    const char* failed;
  };
  const Query queries[] = {
      {AF_INET, &info.ipv4Gateway, "get_default_route ipv4 not exist",
       "get_default_route ipv4 failed"},
      {AF_INET6, &info.ipv6Gateway, "get_default_route ipv6 not exist",
       "get_default_route ipv6 failed"},
  };
  for (const Query& q : queries) {
    std::string text;
    // A missing route (0) leaves that gateway empty and goes on to the next family; a failure,
    // which an empty function counts as, ends the fill. When the IPv6 query fails, an IPv4 gateway
    // already written stays in `info`.
    const int rc = queryGateway ? queryGateway(q.family, text) : -1;
    if (rc == 0) {
      base::log(base::kLogInfo, "%s", q.missing);
    } else if (rc < 0) {
      base::log(base::kLogError, "%s", q.failed);
      base::log(base::kLogError, "get_gatway_info failed");
      return false;
    } else {
      *q.out = text;
    }
  }
  base::log(base::kLogInfo, "localIp4:%s localIp6:%s gw4:%s gw6:%s", info.ipv4Address.c_str(),
            info.ipv6Address.c_str(), info.ipv4Gateway.c_str(), info.ipv6Gateway.c_str());
  return true;
}

bool getNetworkInfo(NetworkInfo& info) {
  const auto interfaces = listInterfaceAddresses();
  // Null stands for a failed listing; a machine that lists no address passes an empty vector and
  // still gets its gateways queried.
  return fillNetworkInfo(info, interfaces ? &*interfaces : nullptr, getDefaultGateway);
}

}  // namespace zorva::commons
