#include "transport/network_transport.h"

#include <climits>
#include <utility>

#include "base/packer.h"
#include "base/packet.h"

namespace transport {

namespace {

constexpr const char* kLinkTypeNames[] = {
    "udp", "tcp",           "udp-proxy",  "udp-tcpproxy", "tcp-tcpproxy",
    "nyt", "tcp-httpproxy", "tcp-socks5", "udp-socks5",
};
constexpr int kLinkTypeCount = static_cast<int>(sizeof(kLinkTypeNames) / sizeof(kLinkTypeNames[0]));

// Service id and uri follow the length prefix.
constexpr uint32_t kServiceAndUri = 4;

uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

const char* linkTypeName(int type) {
  return type >= 0 && type < kLinkTypeCount ? kLinkTypeNames[type] : "unknown";
}

const char* linkTypeShortName(int type) {
  return type >= kLinkUdp && type <= kLinkNyt ? kLinkTypeNames[type] : "";
}

bool isUdpLinkType(int type) {
  return type == kLinkUdp || type == kLinkUdpProxy || type == kLinkUdpTcpProxy || type == kLinkNyt;
}

bool isTcpLinkType(int type) { return type == kLinkTcp || type == kLinkTcpTcpProxy; }

// ---- TlsOptions ----------------------------------------------------------------------------

TlsOptions::TlsOptions(TlsOptions&& other) noexcept
    : mode(other.mode),
      acceptAnyCertificate(other.acceptAnyCertificate),
      skipHostCheck(other.skipHostCheck),
      minVersion(other.minVersion),
      maxVersion(other.maxVersion),
      serverName(std::exchange(other.serverName, {})),
      verifyDomain(std::exchange(other.verifyDomain, {})),
      extraVerifyHosts(std::exchange(other.extraVerifyHosts, {})),
      extraRootCertificates(std::exchange(other.extraRootCertificates, {})),
      cipherSuites(std::exchange(other.cipherSuites, {})) {}

TlsOptions& TlsOptions::operator=(TlsOptions&& other) noexcept {
  if (this != &other) {
    mode = other.mode;
    acceptAnyCertificate = other.acceptAnyCertificate;
    skipHostCheck = other.skipHostCheck;
    minVersion = other.minVersion;
    maxVersion = other.maxVersion;
    serverName = std::exchange(other.serverName, {});
    verifyDomain = std::exchange(other.verifyDomain, {});
    extraVerifyHosts = std::exchange(other.extraVerifyHosts, {});
    extraRootCertificates = std::exchange(other.extraRootCertificates, {});
    cipherSuites = std::exchange(other.cipherSuites, {});
  }
  return *this;
}

// ---- frame splitting -------------------------------------------------------------------------

FrameHead readFrameHead(std::span<const uint8_t> bytes) {
  FrameHead head;
  if (bytes.size() < 2) return head;
  const uint16_t first = loadU16(bytes.data());
  if ((first & 0x8000) == 0) {
    head.prefix = 2;
    head.total = first;
  } else {
    // Three-byte form: bits 15..22 follow in the third byte.
    if (bytes.size() < 3) return head;
    head.prefix = 3;
    head.total = static_cast<uint32_t>(first & 0x7fff) | (static_cast<uint32_t>(bytes[2]) << 15);
  }
  if (head.total < head.prefix + kServiceAndUri) {
    // Too short to hold its own header: no message has this prefix, and
    // trusting it would make the next frame start inside this one.
    head.status = FrameHead::kMalformed;
    return head;
  }
  if (head.total > bytes.size()) return head;
  head.service = loadU16(bytes.data() + head.prefix);
  head.uri = loadU16(bytes.data() + head.prefix + 2);
  head.status = FrameHead::kComplete;
  return head;
}

// ---- observer defaults ---------------------------------------------------------------------

INetworkTransportObserver::~INetworkTransportObserver() = default;

int INetworkTransportObserver::OnData(INetworkTransport* transport, const uint8_t* data,
                                      size_t length) {
  if (data == nullptr || length == 0) return 0;
  const FrameHead head = readFrameHead({data, length});
  switch (head.status) {
    case FrameHead::kIncomplete:
      return 0;
    case FrameHead::kMalformed:
      // Nothing after a malformed prefix can be trusted to start a frame.
      return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    case FrameHead::kComplete:
      break;
  }
  // The unpacker covers this frame only, so that a short message can never
  // read the bytes of the frame after it.
  commons::unpacker up(data, head.total);
  up.rewind();
  // The caller may release the transport (and this observer) inside OnPacket;
  // nothing is touched after it returns.
  OnPacket(transport, up, head.service, head.uri);
  return static_cast<int>(head.total);
}

void INetworkTransportObserver::OnWritable(INetworkTransport*) {}

void INetworkTransportObserver::OnPacket(INetworkTransport*, commons::unpacker&, uint16_t,
                                         uint16_t) {}

// ---- transport ---------------------------------------------------------------------------

INetworkTransport::~INetworkTransport() = default;

int sendPacketThrough(INetworkTransport& t, commons::packer& pk, const commons::packet& p) {
  pk.reset();
  p.pack(pk);
  if (!pk.ok() || pk.length() == 0) return kSendTooLarge;
  return t.Send(pk.message(), pk.length());
}

}  // namespace transport
