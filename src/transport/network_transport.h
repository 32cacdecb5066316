// The one connection-oriented transport interface behind which every
// signalling client talks to the network (UDP, TCP, TLS, HTTP CONNECT proxy,
// cloud-proxy links, the universal transport), its observer, the link-type
// codes, the TLS option record of stream transports, and the default frame
// splitter that turns a byte stream of framed packets into OnPacket calls.
//
// Threading: a transport and its observer belong to the task queue of the
// platform objects that serve them (the xpal main queue); no transport takes a
// lock. Callbacks may re-enter the transport, including Release.
#ifndef ZP_TRANSPORT_NETWORK_TRANSPORT_H
#define ZP_TRANSPORT_NETWORK_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/address.h"

namespace commons {
class packer;
class packet;
class unpacker;
}  // namespace commons

namespace transport {

struct ObfuscatorSettings;
class INetworkTransport;

// ---- link types ------------------------------------------------------------------------

enum LinkType : int {
  kLinkUdp = 0,           // "udp": UDP without UDP proxy
  kLinkTcp = 1,           // "tcp": TCP, also the TLS wrapper over it
  kLinkUdpProxy = 2,      // "udp-proxy": UDP through a UDP proxy
  kLinkUdpTcpProxy = 3,   // "udp-tcpproxy": cloud TCP proxy link, datagram mode
  kLinkTcpTcpProxy = 4,   // "tcp-tcpproxy": cloud TCP proxy link, stream mode
  kLinkNyt = 5,           // "nyt": universal-transport adapter
  kLinkTcpHttpProxy = 6,  // "tcp-httpproxy": HTTP CONNECT proxy transport
  kLinkTcpSocks5 = 7,     // "tcp-socks5": reported by no transport
  kLinkUdpSocks5 = 8,     // "udp-socks5": reported by no transport
};

// The text of a link type; "unknown" for any other value. Never null.
const char* linkTypeName(int type);
// The same texts for 0 to 5; "" for every other value. Never null.
const char* linkTypeShortName(int type);
// True for 0, 2, 3 and 5.
bool isUdpLinkType(int type);
// True for 1 and 4 only (the HTTP proxy, 6, counts as neither).
bool isTcpLinkType(int type);

// ---- results ---------------------------------------------------------------------------

// Send / SendPacket on a transport that is not connected or not writable.
inline constexpr int kSendNotConnected = -14;
// SendPacket of a message too large for the length form: nothing was sent.
inline constexpr int kSendTooLarge = -15;
// Send on an HTTP proxy transport whose tunnel is not established.
inline constexpr int kSendTunnelNotReady = -101;
// Send on a cloud-proxy link without link or proxy client.
inline constexpr int kSendNoProxyLink = -3;

// Codes of INetworkTransportObserver::OnError.
enum TransportError : int {
  kErrorSocket = 0,             // socket error or close (UDP, TCP)
  kErrorProxyLinkClosed = 1,    // the cloud-proxy link was closed
  kErrorProxyDestroyed = 2,     // the cloud TCP proxy client was destroyed
  kErrorProxyDisconnected = 3,  // the cloud TCP proxy client lost its server
  kErrorNytClosed = 4,          // the universal transport's session ended
  kErrorHttpProxyRefused = 5,   // the CONNECT answer was not 200
  kErrorTlsWriteFailed = 6,     // the TLS layer refused a write
};

// ---- TLS options -----------------------------------------------------------------------

// What a caller asks of a stream transport's TLS session. Copied or moved into
// the TLS-capable wrapper; a move leaves the source's strings and lists empty
// and its scalar fields unchanged.
struct TlsOptions {
  TlsOptions() = default;
  explicit TlsOptions(uint8_t tlsMode) : mode(tlsMode) {}
  TlsOptions(const TlsOptions&) = default;
  TlsOptions& operator=(const TlsOptions&) = default;
  TlsOptions(TlsOptions&& other) noexcept;
  TlsOptions& operator=(TlsOptions&& other) noexcept;

  // 0: plain stream, bytes pass through; non-zero: a TLS client session.
  uint8_t mode = 0;
  // Non-zero: every peer certificate is accepted.
  uint8_t acceptAnyCertificate = 0;
  // Non-zero: the facility clears verifyDomain, so no host name is checked.
  uint8_t skipHostCheck = 0;
  // 1 selects TLS 1.3 as the lowest version; anything else TLS 1.2.
  uint32_t minVersion = 0;
  // The same selector for the highest version.
  uint32_t maxVersion = 1;
  // Server name sent in the handshake; empty: none.
  std::string serverName;
  // Host name the peer certificate must match; empty: none.
  std::string verifyDomain;
  // Further acceptable host names.
  std::vector<std::string> extraVerifyHosts;
  // PEM texts trusted besides the built-in roots.
  std::vector<std::string> extraRootCertificates;
  // Cipher suite names; empty: the TLS layer's default list.
  std::vector<std::string> cipherSuites;
};

// ---- observer --------------------------------------------------------------------------

// Everything a transport reports. Called on the transport's queue only; every
// callback may release the transport (see INetworkTransport::Release).
class INetworkTransportObserver {
 public:
  virtual ~INetworkTransportObserver();

  // Outcome of Connect. False also after a refused or failed attempt; never
  // called from inside the Connect call of a TCP or TLS transport.
  virtual void OnConnect(INetworkTransport* transport, bool ok) = 0;
  // The established transport failed or was closed; `code` is a
  // TransportError (wrappers pass their inner transport's codes through).
  virtual void OnError(INetworkTransport* transport, int code) = 0;
  // Received bytes, valid during the call only. Returns how many were
  // consumed: stream transports keep the unconsumed rest and offer it again,
  // with more bytes, later; UDP requires the whole datagram to be consumed.
  // The default is the frame splitter below: it consumes at most one whole
  // frame per call (the stream transport calls again for the next), returns 0
  // for an incomplete frame, and discards the whole buffer when its first
  // frame is malformed (the stream cannot be resynchronised).
  virtual int OnData(INetworkTransport* transport, const uint8_t* data, size_t length);
  // The transport accepts sends again after a refused one. Default: nothing.
  virtual void OnWritable(INetworkTransport* transport);
  // One framed packet found by the default OnData. `up` covers exactly that
  // frame and is rewound (positioned after the length prefix), so that the
  // message's unmarshall reads service and uri again. Valid during the call
  // only. Default: nothing.
  virtual void OnPacket(INetworkTransport* transport, commons::unpacker& up, uint16_t service,
                        uint16_t uri);
};

// ---- frame splitting -------------------------------------------------------------------

// What the front of a received byte stream holds.
struct FrameHead {
  enum Status {
    kIncomplete,  // fewer bytes than the frame needs: wait for more
    kMalformed,   // the length prefix cannot belong to a message
    kComplete,    // a whole frame: total, service and uri are set
  };
  Status status = kIncomplete;
  // Whole frame length, prefix included (2-byte form: 6..0x7fff; 3-byte
  // form: 7..0x7fffff).
  uint32_t total = 0;
  // Size of the length prefix: 2 or 3.
  uint32_t prefix = 0;
  uint16_t service = 0;
  uint16_t uri = 0;
};

// Reads the frame at the front of `bytes` (length prefix in either form,
// then service and uri). Reads nothing past `bytes`.
FrameHead readFrameHead(std::span<const uint8_t> bytes);

// ---- transport -------------------------------------------------------------------------

// A connection-oriented transport. Owned by whoever asked the facility for
// it; ownership ends with Release (TransportPtr does that).
//
// Send results: see each implementation; kSendNotConnected when the transport
// is not connected or not writable.
class INetworkTransport {
 public:
  // Starts opening the transport towards `remote`, binding `local` (an unset
  // address means any). True: started, the outcome arrives as OnConnect. UDP
  // also reports OnConnect(false) after returning false.
  virtual bool Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) = 0;
  // Universal transport only: connects and carries `data` in the first
  // flight. Every other transport returns 0 and does nothing.
  virtual int ConnectWithEarlyData(const ip::sockaddr_t& remote, std::span<const uint8_t> data) = 0;
  // Asks the socket to add this transport's bytes to the I/O engine's
  // flagged byte totals as well.
  virtual void FlagTrafficStats() = 0;
  // Packs `p` with its length prefix into the transport's own packer and
  // sends it with Send; returns what Send returns, or kSendTooLarge when the
  // message does not fit the length form (nothing sent).
  virtual int SendPacket(const commons::packet& p) = 0;
  // Universal transport only: the packed packet on a newly opened stream.
  // Every other transport returns 0.
  virtual int SendPacketOnStream(const commons::packet& p) = 0;
  // Sends raw bytes.
  virtual int Send(const void* data, size_t length) = 0;
  // Universal transport only: its early-data flag; others false.
  virtual bool HasEarlyData() const = 0;
  // TCP: inactivity timeout in seconds; wrappers forward it; others ignore.
  virtual void SetIdleTimeout(int seconds) = 0;
  // True when data can flow.
  virtual bool IsConnected() const = 0;
  // The transport's copy of the addresses given to Connect; never null, valid
  // as long as the transport.
  virtual const ip::sockaddr_t* GetRemoteAddress() const = 0;
  virtual const ip::sockaddr_t* GetLocalAddress() const = 0;
  // A LinkType code.
  virtual int GetLinkType() const = 0;
  // UDP: the socket's descriptor; others as documented; -1 when none.
  virtual int GetNativeHandle() const = 0;
  // Ends the caller's ownership. Called inside one of the transport's own
  // callbacks, the transport only silences its observer and is deleted when
  // the outermost callback returns; otherwise it is deleted at once. No
  // callback reaches the observer after Release.
  virtual void Release() = 0;
  // Replaces the observer (not owned; must outlive its use); null silences
  // the transport.
  virtual void SetObserver(INetworkTransportObserver* observer) = 0;
  // UDP: type of service 160 when on, 0 when off; others ignore it.
  virtual void SetTosPriority(bool on) = 0;
  // Text supplied by the proxy in use; empty when none.
  virtual std::string GetProxyInfo() const = 0;
  // TLS wrapper: the certificate verify result of the last handshake (0..11);
  // others 0.
  virtual int GetCertVerifyResult() const = 0;
  // True when a Send would be accepted now.
  virtual bool IsWritable() const = 0;
  // UDP: installs an obfuscator made from `settings`; universal transport:
  // keeps a copy; others ignore it.
  virtual void SetObfuscator(const ObfuscatorSettings& settings) = 0;
  // Universal transport only: replaces its feature ids; others ignore it.
  virtual void SetFeatureIds(const std::vector<uint32_t>& ids) = 0;

 protected:
  // Destroyed only through Release.
  virtual ~INetworkTransport();
};

// Releases a transport when its owner lets go of it.
struct TransportReleaser {
  void operator()(INetworkTransport* t) const {
    if (t) t->Release();
  }
};
using TransportPtr = std::unique_ptr<INetworkTransport, TransportReleaser>;

// The common SendPacket of every transport: resets `pk`, packs `p` into it and
// sends the message (from the prefix's first byte, two- or three-byte form)
// through `t.Send`. Returns Send's result, or kSendTooLarge when the message
// does not fit the length form.
int sendPacketThrough(INetworkTransport& t, commons::packer& pk, const commons::packet& p);

}  // namespace transport

#endif  // ZP_TRANSPORT_NETWORK_TRANSPORT_H
