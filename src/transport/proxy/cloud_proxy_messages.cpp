#include "transport/proxy/cloud_proxy_messages.h"

#include "base/packer.h"

namespace transport::proxy {

using commons::packer;
using commons::unpacker;

void TcpProxyLogin::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(version);
  pk.pushString(sessionId);
  pk.pushString(loginText);
  pk.pushMapU32(detail);
}
void TcpProxyLogin::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  version = up.popUint32();
  sessionId = up.popString();
  loginText = up.popString();
  detail = up.popMapU32();
}

void TcpProxyJoinResponse::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(code);
  pk.pushMapU32(detail);
}
void TcpProxyJoinResponse::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  code = up.popUint32();
  detail = up.popMapU32();
}

void TcpProxyCreateChannel::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(requestId);
  pk.pushUint8(channelType);
  pk.pushUint32(ipv4);
  pk.pushUint16(port);
}
void TcpProxyCreateChannel::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  requestId = up.popUint32();
  channelType = up.popUint8();
  ipv4 = up.popUint32();
  port = up.popUint16();
}

void TcpProxyCreateChannelResponse::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(requestId);
  pk.pushUint16(code);
  pk.pushUint16(linkId);
}
void TcpProxyCreateChannelResponse::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  requestId = up.popUint32();
  code = up.popUint16();
  linkId = up.popUint16();
}

void TcpProxyReleaseLink::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint16(linkId);
}
void TcpProxyReleaseLink::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  linkId = up.popUint16();
}

void TcpProxyLinkStatus::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint16(linkId);
  pk.pushUint16(status);
  pk.pushString(text);
}
void TcpProxyLinkStatus::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  linkId = up.popUint16();
  status = up.popUint16();
  text = up.popString();
}

void TcpProxyUdpData::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(ipv4);
  pk.pushUint16(port);
  pk.pushUint16(linkId);
  pk.pushString(payload);
}
void TcpProxyUdpData::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  ipv4 = up.popUint32();
  port = up.popUint16();
  linkId = up.popUint16();
  payload = up.popString();
}

void TcpProxyTcpData::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint16(linkId);
  pk.pushString(payload);
}
void TcpProxyTcpData::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  linkId = up.popUint16();
  payload = up.popString();
}

void TcpProxyTime::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint64(timeMs);
}
void TcpProxyTime::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  timeMs = up.popUint64();
}

void TcpProxyConfig::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint16(linkId);
  pk.pushMapU32(detail);
}
void TcpProxyConfig::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  linkId = up.popUint16();
  detail = up.popMapU32();
}

void UdpProxyLogin::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(version);
  pk.pushString(sessionId);
  pk.pushString(loginText);
  pk.pushString(identityText);
  pk.pushMapU32(detail);
}
void UdpProxyLogin::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  version = up.popUint32();
  sessionId = up.popString();
  loginText = up.popString();
  identityText = up.popString();
  detail = up.popMapU32();
}

void UdpProxyStatus::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(code);
  pk.pushUint32(connectionId);
  pk.pushMapU32(detail);
}
void UdpProxyStatus::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  code = up.popUint32();
  connectionId = up.popUint32();
  detail = up.popMapU32();
}

void UdpProxyTime::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint64(timeMs);
  pk.pushMapU32(detail);
}
void UdpProxyTime::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  timeMs = up.popUint64();
  detail = up.popMapU32();
}

void UdpProxyConfig::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushMapU32(detail);
}
void UdpProxyConfig::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  detail = up.popMapU32();
}

void UdpProxyConfigResponse::marshall(packer& pk) const {
  packet::marshall(pk);
  pk.pushUint16(code);
  pk.pushString(sequence);
}
void UdpProxyConfigResponse::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  code = up.popUint16();
  sequence = up.popString();
}

}  // namespace transport::proxy
