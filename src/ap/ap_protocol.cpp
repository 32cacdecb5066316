#include "ap/ap_protocol.h"

#include <algorithm>
#include <array>

namespace zorva::ap {

namespace {

using ::commons::packer;
using ::commons::unpacker;

void pushInner(packer& pk, const ApInnerMessage& m) {
  pk.pushUint16(m.uri);
  pk.pushString(m.body);
}

ApInnerMessage popInner(unpacker& up) {
  ApInnerMessage m;
  m.uri = up.popUint16();
  m.body = up.popString();
  return m;
}

// Elements are read one by one, each bounded by the bytes that remain, so a
// count larger than the bytes can hold stops at the first short element
// without allocating for it; the list then comes back empty.
std::vector<ApInnerMessage> popInnerList(unpacker& up) {
  std::vector<ApInnerMessage> out;
  const uint32_t count = up.popLength();
  for (uint32_t i = 0; i < count && up.ok(); ++i) {
    ApInnerMessage m = popInner(up);
    if (up.ok()) out.push_back(std::move(m));
  }
  if (!up.ok()) out.clear();
  return out;
}

}  // namespace

void ApMessage::marshall(packer& pk) const {
  packet::marshall(pk);
  marshallBody(pk);
}

void ApMessage::unmarshall(unpacker& up) {
  packet::unmarshall(up);
  unmarshallBody(up);
}

void AccessPointRequestPacket::marshallBody(packer& pk) const {
  pk.pushString(sid);
  pk.pushUint64(opid);
  pk.pushUint64(sendTs);
  pk.pushString(appId);
  pk.pushString(extraBytes);
  pk.pushMapU32(detail);
  pk.pushLength(static_cast<uint32_t>(std::min<size_t>(requests.size(), UINT32_MAX)));
  for (const ApInnerMessage& r : requests) pushInner(pk, r);
}

void AccessPointRequestPacket::unmarshallBody(unpacker& up) {
  sid = up.popString();
  opid = up.popUint64();
  sendTs = up.popUint64();
  appId = up.popString();
  extraBytes = up.popString();
  detail = up.popMapU32();
  requests = popInnerList(up);
}

void AccessPointResponsePacket::marshallBody(packer& pk) const {
  pk.pushUint64(opid);
  pk.pushUint32(serviceId);
  pk.pushUint64(reserved);
  pk.pushUint64(serverTs);
  pk.pushUint32(code);
  pk.pushString(wanIp);
  pk.pushMapU32(detail);
  pushInner(pk, response);
}

void AccessPointResponsePacket::unmarshallBody(unpacker& up) {
  opid = up.popUint64();
  serviceId = up.popUint32();
  reserved = up.popUint64();
  serverTs = up.popUint64();
  code = up.popUint32();
  wanIp = up.popString();
  detail = up.popMapU32();
  response = popInner(up);
}

void UniLbsRequest::marshallBody(packer& pk) const {
  pk.pushUint32Vector(serviceIds);
  pk.pushString(token);
  pk.pushString(channelName);
  pk.pushMapU32(detail);
  pk.pushUint32(uid);
}

void UniLbsRequest::unmarshallBody(unpacker& up) {
  serviceIds = up.popUint32Vector();
  token = up.popString();
  channelName = up.popString();
  detail = up.popMapU32();
  uid = up.popUint32();
}

void UniLbsResponse::marshallBody(packer& pk) const {
  pk.pushUint32(lbsValue);
  pk.pushUint32(uid);
  pk.pushString(lbsText);
  pk.pushUint8(lbsFlag);
  pk.pushString(ticket);
  pk.pushAddressTuples(servers);
  pk.pushMapU32(detail);
}

void UniLbsResponse::unmarshallBody(unpacker& up) {
  lbsValue = up.popUint32();
  uid = up.popUint32();
  lbsText = up.popString();
  lbsFlag = up.popUint8();
  ticket = up.popString();
  servers = up.popAddressTuples();
  detail = up.popMapU32();
}

// ---- codes and names -----------------------------------------------------------------

bool isApRetryLater(uint32_t errorServiceType, uint32_t errorCode) {
  return errorServiceType == 101 && (errorCode < 100 || errorCode > 104);
}

ApResponseClass classifyApResponseCode(uint32_t code) {
  if (code == 0) return ApResponseClass::kSuccess;
  return isApRetryLater(code / 10000, code % 10000) ? ApResponseClass::kRetryLater
                                                    : ApResponseClass::kTerminated;
}

const char* apResponseClassName(ApResponseClass cls) {
  switch (cls) {
    case ApResponseClass::kSuccess:
      return "success";
    case ApResponseClass::kRetryLater:
      return "retry later";
    case ApResponseClass::kTerminated:
      return "terminated";
  }
  return "terminated";
}

const char* apServiceTypeName(uint32_t serviceId) {
  static constexpr std::array<const char*, 26> kNames = {"unknown",
                                                         "voice",
                                                         "p2p",
                                                         "webrtc",
                                                         "cds",
                                                         "report",
                                                         "tds",
                                                         "sig",
                                                         "uap",
                                                         "voet",
                                                         "sua",
                                                         "webrtc2",
                                                         "img",
                                                         "resty",
                                                         "udp-proxy",
                                                         "tcp-proxy",
                                                         "tls-proxy",
                                                         "nyt-voice",
                                                         "web-proxy",
                                                         "ddd",
                                                         "unknown",
                                                         "ddd-staging",
                                                         "unknown",
                                                         "unknown",
                                                         "tls-autofallback",
                                                         "udp-autofallback"};
  return serviceId < kNames.size() ? kNames[serviceId] : "unknown";
}

const char* linkTypeName(int linkType) {
  static constexpr std::array<const char*, 9> kNames = {
      "udp", "tcp",           "udp-proxy",  "udp-tcpproxy", "tcp-tcpproxy",
      "nyt", "tcp-httpproxy", "tcp-socks5", "udp-socks5"};
  if (linkType < 0 || static_cast<size_t>(linkType) >= kNames.size()) return "unknown";
  return kNames[static_cast<size_t>(linkType)];
}

std::string packApMessage(const ::commons::packet& message) {
  ::commons::packer pk;
  message.pack(pk);
  if (!pk.ok() || pk.length() == 0) return {};
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

bool unpackApMessage(const std::string& bytes, ::commons::packet& message) {
  ::commons::unpacker up(bytes.data(), bytes.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri)) return false;
  message.unmarshall(up);
  return up.ok();
}

}  // namespace zorva::ap
