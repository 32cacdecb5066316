/*
 * Runs the connection below a link environment: it picks a transport by protocol type, gets the
 * login bytes to the server and cuts the received stream into frames. After connect, control comes
 * back through OnConnect, OnData and OnError, which pass the outcome to the observer. The observer
 * may delete this object during such a call, so those methods copy the remote address beforehand
 * and touch no member afterwards.
 */
#include "pyx/link/link_transport.h"

#include <algorithm>
#include <optional>

#include "base/log/log.h"
#include "base/packer.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "pyx/core/config_keys.h"
#include "transport/nyt/nyt_transport.h"
#include "transport/stream_transport.h"
#include "transport/transport_facility.h"

namespace zorva::pyx {

namespace {

constexpr char kLinkTransportTag[] = "[pyx-trans]";
// Service id and uri after the length field.
constexpr uint32_t kServiceAndUri = 4;
// The registrar's name on the TLS link: this prefix, then "pyx.reg_domain" or
// the built-in domain. Deployment settings.
constexpr char kRegNamePrefix[] = "pyxreg.";
constexpr char kDefaultRegDomain[] = "edges.invalid";
// sizeof counts the closing NUL, so the seven visible characters give 8 - 1 = 7.
static_assert(sizeof(kRegNamePrefix) - 1 == 7);

// OnData consumes nothing until a whole frame is present. A frame larger than the buffer could
// never become complete, and the link would stall.
static_assert(::commons::kMaxLength <= ::transport::TcpTlsTransport::kBufferCapacity,
              "a frame must fit the stream transport's buffer");

// Builds the TLS settings for either transport kind. With an edge host name, that name is sent and
// verified, and the registrar name is added as an extra accepted host. Without one, the registrar
// name fills both roles, for example "pyxreg.edges.invalid" when no domain is configured.
transport::TlsOptions makeTlsOptions(bool linkEncryption, const std::string& hostName,
                                     int64_t paramHandle) {
  ::transport::TlsOptions options(linkEncryption ? 1 : 0);
  // Without encryption the name fields stay unset and the domain parameter is not read.
  if (!linkEncryption) return options;
  std::string domain = commons::readParamString(config::kRegDomain.key(), paramHandle);
  if (domain.empty()) domain = kDefaultRegDomain;
  const std::string regName = std::string(kRegNamePrefix) + domain;
  if (!hostName.empty()) {
    options.serverName = hostName;
    options.verifyDomain = hostName;
    options.extraVerifyHosts.push_back(regName);
  } else {
    options.serverName = regName;
    options.verifyDomain = regName;
  }
  return options;
}

}  // namespace

IPyxLinkObserver::~IPyxLinkObserver() = default;
IPyxLinkTransportContext::~IPyxLinkTransportContext() = default;

PyxLinkTransport::PyxLinkTransport(IPyxLinkObserver* observer, IPyxLinkTransportContext& context,
                                   uint8_t protocolType, bool linkEncryption,
                                   const std::string& tlsHostName)
    : protocolType_(protocolType), observer_(observer) {
  base::log(base::kLogInfo, "%s create pyx transport with protocol type %hhu", kLinkTransportTag, protocolType);
  const int64_t params = context.linkParameterHandle();
  // A negative keep-alive would shorten the timeout below the heartbeat, and
  // a zero timeout would switch the idle check off.
  const int keepAliveMs = std::max(0, config::kLinkKeepAliveTimeout.read(params));
  // The sum is in whole seconds: a heartbeat of 10 and a keep-alive of 2500 ms give 12, the odd
  // 500 ms being dropped. It is computed in 64 bits and clamped before narrowing, so a huge
  // heartbeat setting cannot wrap.
  const int64_t timeout = int64_t{context.linkHeartbeatInterval()} + keepAliveMs / 1000;
  connectTimeout_ =
      static_cast<int32_t>(std::clamp<int64_t>(timeout, kMinConnectTimeout, kMaxConnectTimeout));

  ::transport::TransportFacility* facility = context.linkTransportFacility();
  // Type 0 gets the universal transport. Every other type shares the TCP branch, where
  // linkEncryption, not the type number, decides on TLS.
  if (protocolType == 0) {
    bool disableHeartbeat = true;
    if (const std::optional<bool> remote =
            commons::getConfigBool(config::kRegNytDisableHeartbeat.key())) {
      disableHeartbeat = *remote;
      base::log(base::kLogInfo, "%s will use tds value to create nyt with heartbeat enable: %d",
                kLinkTransportTag, disableHeartbeat ? 0 : 1);
    } else {
      disableHeartbeat = config::kRegNytDisableHeartbeat.read(params);
      base::log(base::kLogInfo, "%s will use configuration to create nyt with heartbeat enable: %d",
                kLinkTransportTag, disableHeartbeat ? 0 : 1);
    }
    // The session's proof is checked against the same name as the TLS link's.
    if (facility) {
      ::transport::NytTransportConfig nytConfig;
      nytConfig.config = ::transport::nyt::linkNytConfig();
      transport_ = facility->CreateNytTransport(
          this, false, 0, makeTlsOptions(linkEncryption, tlsHostName, params), &nytConfig);
    }
  } else if (facility) {
    transport_ = facility->CreateTcpTransport(this, false,
                                              makeTlsOptions(linkEncryption, tlsHostName, params));
  }
  // The object stays usable without a transport: connect and both send methods then return
  // kErrorNotConnected.
  if (!transport_) {
    base::log(base::kLogError, "%s no transport for protocol type %hhu", kLinkTransportTag, protocolType);
  }
}

// The observer is cleared first, so a callback made while the transport shuts down finds null and
// reports nothing to the environment.
PyxLinkTransport::~PyxLinkTransport() {
  observer_ = nullptr;
  transport_.reset();
  earlyData_.clear();
}

// Returns a copy, because the transport's own address may go away with it during an observer call.
// The result is a zeroed address when there is no transport or no known peer.
ip::sockaddr_t PyxLinkTransport::remoteAddress() const {
  if (!transport_) return ip::sockaddr_t{};
  const ip::sockaddr_t* remote = transport_->GetRemoteAddress();
  return remote ? *remote : ip::sockaddr_t{};
}

int PyxLinkTransport::connect(const ip::sockaddr_t& address, std::span<const uint8_t> bytes) {
  const std::string text = ip::addressToString(address);
  base::log(base::kLogInfo, "%s begin to connect with address %s", kLinkTransportTag, text.c_str());
  if (!transport_) return kErrorNotConnected;
  if (protocolType_ != 0) {
    // The bytes are copied because the span need only be valid during this call, while OnConnect
    // sends them later. A further connect replaces them.
    earlyData_.assign(bytes.begin(), bytes.end());
    const bool started = transport_->Connect(address, ip::sockaddr_t{});
    base::log(base::kLogInfo, "%s set tcp timeout after connect operation: %u", kLinkTransportTag,
              static_cast<unsigned>(connectTimeout_));
    // The connect outcome is never reported from inside Connect, so the
    // transport is still ours here.
    if (transport_) transport_->SetIdleTimeout(connectTimeout_);
    return started ? 1 : 0;
  }
  // The transport's own result is returned unchanged, not reduced to 1 or 0 as on the TCP path.
  return transport_->ConnectWithEarlyData(address, bytes);
}

int PyxLinkTransport::sendPacket(const ::commons::packet& packet) {
  // The check asks the transport itself rather than connected_, which only follows the callbacks.
  if (!transport_ || !transport_->IsConnected()) return kErrorNotConnected;
  return transport_->SendPacket(packet);
}

int PyxLinkTransport::sendData(const uint8_t* data, size_t length) {
  if (!transport_ || !transport_->IsConnected()) return kErrorNotConnected;
  return transport_->Send(data, length);
}

void PyxLinkTransport::logRefusedCertificate() const {
  if (!transport_) return;
  const int result = transport_->GetCertVerifyResult();
  // 1 to 11: the peer's certificate was refused (0 is none, 12 and on are
  // not certificate results).
  if (result < 1 || result > 11) return;
  const std::string text = ip::addressToString(remoteAddress());
  base::log(base::kLogError, "%s certificate of %s refused: %s (%d)", kLinkTransportTag,
            text.c_str(), ::transport::certVerifyResultName(static_cast<uint32_t>(result)), result);
}

// The order matters: connected_ is set first, so the observer sees the new state, and the kept
// login request goes out before OnLinkReady, so nothing the observer sends can precede it.
void PyxLinkTransport::OnConnect(::transport::INetworkTransport* /*transport*/, bool ok) {
  connected_ = ok;
  if (!ok) logRefusedCertificate();
  if (ok && protocolType_ != 0 && transport_) {
    base::log(base::kLogInfo, "%s tcp link has connected, begin to send early data", kLinkTransportTag);
    transport_->Send(earlyData_.data(), earlyData_.size());
  }
  const ip::sockaddr_t remote = remoteAddress();
  if (observer_) observer_->OnLinkReady(ok, remote);
}

// The refusal is logged before the observer is told, while the transport holding the verify result
// still exists.
void PyxLinkTransport::OnError(::transport::INetworkTransport* /*transport*/, int code) {
  base::log(base::kLogWarning, "%s link error type %d", kLinkTransportTag, code);
  logRefusedCertificate();
  connected_ = false;
  const ip::sockaddr_t remote = remoteAddress();
  if (observer_) observer_->OnLinkError(code, remote);
}

// Handles at most one frame per call and returns the number of bytes used up; 0 means that more
// bytes are needed. With 50 bytes waiting and a first frame of 30, it returns 30 and leaves 20
// unconsumed.
int PyxLinkTransport::OnData(::transport::INetworkTransport* /*transport*/, const uint8_t* data,
                             size_t n) {
  if (data == nullptr || n == 0) return 0;
  // The count is returned as int, so a larger size is capped instead of turning negative.
  const int all = n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
  // The same reader as every other transport's splitter: the packer's form,
  // so a frame is parsed as soon as its length field and all of it are here.
  const ::transport::FrameHead head = ::transport::readFrameHead({data, n});
  if (head.status == ::transport::FrameHead::kIncomplete) return 0;
  if (head.status == ::transport::FrameHead::kMalformed) {
    // A frame that cannot hold its own header: nothing after it can be
    // trusted to start a frame, so the link is given up.
    base::log(base::kLogError, "%s malformed frame, length %u, field %u, closing link", kLinkTransportTag,
              head.total, head.prefix);
    connected_ = false;
    const ip::sockaddr_t remote = remoteAddress();
    if (observer_) observer_->OnLinkError(::transport::kErrorSocket, remote);
    // Reports all the bytes as consumed, so the broken data is not parsed again.
    return all;
  }
  const uint32_t length = head.total;
  const uint32_t field = head.prefix;
  const ip::sockaddr_t remote = remoteAddress();
  const int consumed = static_cast<int>(length);
  // The length form ends at 0x7fffff, so this matches only a frame of 8388607 bytes. It is tested
  // before the service id, so such a frame goes up raw whatever its service.
  if (length > kLargeFrame) {
    base::log(base::kLogInfo, "%s receive large packet from sync server, length %ld", kLinkTransportTag,
              static_cast<long>(length));
    if (observer_) observer_->onData(data + field, length - field, remote);
    return consumed;
  }
  if (head.service == kSyncService) {
    // Only the length field is cut off; service and uri stay in front of the data. A 20-byte frame
    // with a 2-byte length field hands up 18 bytes.
    if (observer_) observer_->onData(data + field, length - field, remote);
    return consumed;
  }
  ::commons::unpacker up(data, length);
  // Puts the reader at the position onPacket promises, just after the length field.
  up.rewind();
  // The handled flag is not used: an unknown packet is consumed too, so the stream moves on to the
  // next frame.
  if (observer_) observer_->onPacket(up, head.service, head.uri, remote);
  return consumed;
}

}  // namespace zorva::pyx
