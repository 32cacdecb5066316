// The settings that point a client at fake-service, in one place: the
// examples take them from the command line as fake-service prints them,
// fake-service prints them from here, and call-demo applies them from here.
//
// Only the standard library: an application copies this file as it is.
#ifndef ZORVA_EXAMPLES_EXAMPLE_SETTINGS_H
#define ZORVA_EXAMPLES_EXAMPLE_SETTINGS_H

#include <string>

namespace zorva_example {

// Any 32 characters: fake-service accepts every app id.
inline constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";

inline std::string hostPort(const std::string& host, int port) {
  return "[\"" + host + "\"," + std::to_string(port) + "]";
}

// The messaging client's parameters (IPyxClient::setParameters): the access
// point at `apPort`, both links to the edge at `edgePort`, no link
// encryption (fake-service has no certificate). Over UDP (protocol type 0)
// `apPort` is the access point's UDP port and `edgePort` the edge's UDP
// port; over TCP (protocol type 1) both are TCP ports.
inline std::string messagingParameters(const std::string& host, int apPort, int edgePort) {
  return "{\"pyx.reg_ap_address\":" + hostPort(host, apPort) +
         ",\"pyx.link_address0\":" + hostPort(host, edgePort) +
         ",\"pyx.link_address1\":" + hostPort(host, edgePort) + ",\"pyx.link_encryption\":false}";
}

// The engine's parameters (IZorvaService::getZorvaParameter) for a call: the
// media lookup asks the access point's UDP port `apPort` in plain UDP (not
// the default link type) and names no DNS; `multipathEdge` picks the media
// edge client over the library's own transport, else the classic one.
inline std::string callParameters(const std::string& host, int apPort, bool multipathEdge) {
  return "{\"rtc.enable_dns\":false,\"rtc.vocs_list\":[\"" + host + "\"],\"rtc.vocs_port\":" +
         std::to_string(apPort) + ",\"rtc.ap_link_type\":0,\"rtc.net.multipath_edge_client\":" +
         (multipathEdge ? "true" : "false") + "}";
}

}  // namespace zorva_example

#endif  // ZORVA_EXAMPLES_EXAMPLE_SETTINGS_H
