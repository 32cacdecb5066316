// Pieces shared by the messaging loopback tests: a service binding that does nothing
// and the reply of a loopback edge server carrying one packet.
#ifndef ZP_TESTS_PYX_SESSION_TEST_SUPPORT_H
#define ZP_TESTS_PYX_SESSION_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "ap/ap_records.h"
#include "base/packer.h"
#include "base/packet.h"
#include "fakes/packet_server.h"
#include "pyx/core/pyx_service_binding.h"

namespace zorva::pyx::testing {

class NullBinding : public IPyxServiceBinding {
 public:
  bool acquire() override { return true; }
  int initializeForPyx(const PyxConfig&) override { return 0; }
  void setPyxClientActive(bool) override {}
  void release() override {}
  void setLogFilter(uint32_t) override {}
  std::string installId() override { return ""; }
  std::string predefinedDomain(int) override { return ""; }
  std::vector<std::string> predefinedIpList(int) override { return {}; }
  void applyProxyConfig(const ::transport::ProxyConfig&) override {}
  void applyLocalApConfig(const ap::LocalApConfig&) override {}
};

// `p` packed, sent back at once.
inline std::vector<zorva::testing::PacketServer::Reply> replyWith(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return {{std::vector<uint8_t>(pk.message(), pk.message() + pk.length()), {}}};
}

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_PYX_SESSION_TEST_SUPPORT_H
