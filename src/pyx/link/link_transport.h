// The connection under one link environment: a network transport of the
// environment's protocol type from the transport facility, connected with the
// login request as early data, whose received byte stream is cut into frames
// and handed up as packets (or, for document-sync frames, as raw bytes).
//
// Frame layout on the link (little-endian):
//
//   | field   | size | meaning                                               |
//   |---------|------|-------------------------------------------------------|
//   | length  | 2, 3 | whole frame, this field included, in the packer's     |
//   |         |      | length form: u16, and when its top bit is set the low |
//   |         |      | 15 bits plus a u8 holding bits 15..22                 |
//   | service | 2    | 6379: document-sync bytes; else a packet              |
//   | uri     | 2    |                                                       |
//   | body    | ...  |                                                       |
//
// Thread: main queue only, where the transports deliver their callbacks.
#ifndef ZP_PYX_LINK_LINK_TRANSPORT_H
#define ZP_PYX_LINK_LINK_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/address.h"
#include "transport/network_transport.h"

namespace commons {
class packet;
class unpacker;
}  // namespace commons

namespace transport {
class TransportFacility;
}

namespace zorva::pyx {

// What a link transport reports to its environment. Every call may delete
// the link transport that makes it.
class IPyxLinkObserver {
 public:
  virtual ~IPyxLinkObserver();
  // The connect outcome; `address` is the server's.
  virtual void OnLinkReady(bool ready, const ip::sockaddr_t& address) = 0;
  // One packet; `up` covers the frame, positioned just after the length
  // field (so the message's unmarshall reads service and uri again). Valid
  // during the call only. True when the packet was handled.
  virtual bool onPacket(::commons::unpacker& up, uint16_t service, uint16_t uri,
                        const ip::sockaddr_t& address) = 0;
  // The bytes of a document-sync frame (or of a frame too long to parse)
  // after its length field; valid during the call only.
  virtual void onData(const uint8_t* data, size_t length, const ip::sockaddr_t& address) = 0;
  // The transport failed or was closed (a ::transport::TransportError code),
  // or the peer broke the framing (kErrorSocket).
  virtual void OnLinkError(int type, const ip::sockaddr_t& address) = 0;
};

// What the link transport takes from the messaging context.
class IPyxLinkTransportContext {
 public:
  virtual ~IPyxLinkTransportContext();
  // The service environment's facility; null: no transport is made.
  virtual ::transport::TransportFacility* linkTransportFacility() = 0;
  // Seconds: the session configuration's heartbeat interval.
  virtual uint32_t linkHeartbeatInterval() = 0;
  // The context's parameter directory (the "pyx." local parameters).
  virtual int64_t linkParameterHandle() = 0;
};

class PyxLinkTransport final : public ::transport::INetworkTransportObserver {
 public:
  static constexpr uint16_t kSyncService = 6379;
  // Frames longer than this (only the longest frame the length form can
  // describe) are handed to onData whole.
  static constexpr uint32_t kLargeFrame = 0x7ffffe;
  // Send and connect without a usable transport.
  static constexpr int kErrorNotConnected = -11027;
  // Bounds of the connect (idle) timeout, seconds.
  static constexpr int32_t kMinConnectTimeout = 1;
  static constexpr int32_t kMaxConnectTimeout = 3600;

  // `observer` and `context` are not owned and must outlive this object.
  // Protocol type: 0 universal transport, 1 TCP, 2 TLS over TCP;
  // `linkEncryption` switches TLS on for 1 and 2; `tlsHostName` is the name
  // the server certificate must carry (may be empty).
  PyxLinkTransport(IPyxLinkObserver* observer, IPyxLinkTransportContext& context,
                   uint8_t protocolType, bool linkEncryption, const std::string& tlsHostName);
  ~PyxLinkTransport() override;
  PyxLinkTransport(const PyxLinkTransport&) = delete;
  PyxLinkTransport& operator=(const PyxLinkTransport&) = delete;

  // Starts the connection; TCP-family links keep `bytes` (the login request)
  // and send it once connected, the universal transport carries it in its
  // connect. Returns the transport's connect result (TCP family: 1 started,
  // 0 not), or kErrorNotConnected when no transport could be made.
  int connect(const ip::sockaddr_t& address, std::span<const uint8_t> bytes);
  // The transport's send result, or kErrorNotConnected (nothing sent) when
  // there is no transport or it is not connected.
  int sendPacket(const ::commons::packet& packet);
  int sendData(const uint8_t* data, size_t length);

  bool connected() const { return connected_; }
  int32_t connectTimeout() const { return connectTimeout_; }
  uint8_t protocolType() const { return protocolType_; }
  bool hasTransport() const { return static_cast<bool>(transport_); }

  // INetworkTransportObserver
  void OnConnect(::transport::INetworkTransport* transport, bool ok) override;
  void OnError(::transport::INetworkTransport* transport, int code) override;
  int OnData(::transport::INetworkTransport* transport, const uint8_t* data,
             size_t length) override;

 private:
  ip::sockaddr_t remoteAddress() const;
  // Logs the peer certificate's refusal when the transport reports one.
  void logRefusedCertificate() const;

  // Fixed after construction.
  int32_t connectTimeout_ = 0;
  const uint8_t protocolType_;

  // Main queue only.
  bool connected_ = false;
  std::vector<uint8_t> earlyData_;
  ::transport::TransportPtr transport_;
  IPyxLinkObserver* observer_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_LINK_TRANSPORT_H
