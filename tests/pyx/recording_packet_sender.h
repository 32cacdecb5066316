// The managers' packet sender in tests: keeps every packet sent, framed, and
// decodes them again by uri.
#ifndef ZP_TESTS_PYX_RECORDING_PACKET_SENDER_H
#define ZP_TESTS_PYX_RECORDING_PACKET_SENDER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "packet_test_support.h"
#include "pyx/link/pyx_packet.h"
#include "pyx/lock/lock_ports.h"

namespace zorva::pyx::testing {

struct RecordingPacketSender : IPyxPacketSender {
  void sendPacket(const PyxPacket& packet) override { sent.push_back({packet.uri(), packed(packet)}); }
  std::vector<std::pair<uint16_t, Bytes>> sent;

  // Every packet of `uri` sent so far, decoded.
  template <class T>
  std::vector<T> of(uint16_t uri) const {
    std::vector<T> out;
    for (const auto& [u, bytes] : sent) {
      if (u != uri) continue;
      ::commons::unpacker up(bytes.data(), bytes.size());
      uint16_t service = 0, readUri = 0;
      EXPECT_TRUE(up.readHeader(service, readUri));
      T packet;
      packet.unmarshall(up);
      EXPECT_TRUE(up.ok());
      out.push_back(std::move(packet));
    }
    return out;
  }
};

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_PYX_RECORDING_PACKET_SENDER_H
