#include "pyx/channel/channel_packets.h"

namespace zorva::pyx {

using ::commons::packer;
using ::commons::unpacker;

void PyxJoinChannelRequestPacket::marshallBody(packer& pk) const {
  pk.pushUint64(seq);
  pk.pushString(channel);
}

void PyxJoinChannelRequestPacket::unmarshallBody(unpacker& up) {
  seq = up.popUint64();
  channel = up.popString();
}

void PyxJoinChannelResponsePacket::marshallBody(packer& pk) const {
  pk.pushUint64(seq);
  pk.pushString(channel);
  pk.pushUint32(code);
}

void PyxJoinChannelResponsePacket::unmarshallBody(unpacker& up) {
  seq = up.popUint64();
  channel = up.popString();
  code = up.popUint32();
}

void PyxChannelKickedOutPacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushUint32(code);
}

void PyxChannelKickedOutPacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  code = up.popUint32();
}

void PyxLeaveChannelRequestPacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushUint64(seq);
}

void PyxLeaveChannelRequestPacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  seq = up.popUint64();
}

}  // namespace zorva::pyx
