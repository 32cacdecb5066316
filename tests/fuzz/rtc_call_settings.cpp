// The call's outside inputs as arbitrary bytes: debug-command documents, the
// configuration file's text, proxy triples and port lists. The first byte
// picks the reader; the rest is its text. Each reader's own promises are
// checked: no empty parameter name, defaults in place of empty texts, a
// configuration text that parses is one object and survives a round trip,
// proxy hosts are addresses the text carried, and every port is 1-65535.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/address.h"
#include "commons/json_value.h"
#include "rtc/call/call_debug_commands.h"
#include "rtc/call/call_network_settings.h"

namespace {

void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

void fuzzDebugCommand(const std::string& text) {
  const zorva::commons::JsonValue doc(text);
  const zorva::rtc::DebugCommand command = zorva::rtc::makeDebugCommand(doc);
  if (zorva::rtc::isCollectLogCommand(command)) fuzzCheck(command.parameters.empty());
  const zorva::commons::JsonValue parameters =
      doc.isObject() ? doc.getObject("parameters") : zorva::commons::JsonValue();
  for (const auto& [name, value] : command.parameters) {
    fuzzCheck(!name.empty());
    fuzzCheck(parameters.has(name.c_str()));
  }
  fuzzCheck(command.number == 1 && command.text.empty());
}

void fuzzFrameDump(const std::string& text) {
  const zorva::rtc::DebugCommand command =
      zorva::rtc::makeFrameDumpCommand(zorva::commons::JsonValue(text));
  fuzzCheck(command.command == "dump.audio.pcm" && !command.uuid.empty());
  fuzzCheck(command.parameters.size() == 4);
  for (const auto& [name, value] : command.parameters) fuzzCheck(!value.empty());
}

void fuzzConfigText(const std::string& text) {
  zorva::commons::JsonValue out;
  if (!zorva::rtc::parseCallConfigText(text, out)) {
    fuzzCheck(!out.isValid());
    return;
  }
  fuzzCheck(out.isObject());
  zorva::commons::JsonValue again;
  fuzzCheck(zorva::rtc::parseCallConfigText(out.toString(), again));
  fuzzCheck(again.arraySize() == out.arraySize());
  fuzzCheck(again.toString() == out.toString());
}

void fuzzProxyTriple(const std::string& text) {
  const zorva::commons::JsonValue value(text);
  const auto triple = zorva::rtc::parseProxyTriple(value);
  if (!triple) return;
  fuzzCheck(triple->port >= 1 && triple->type >= 0);
  const zorva::rtc::ProxyPredefinedHosts none;
  const transport::ProxyConfig config =
      zorva::rtc::buildProxyConfig(triple->type, triple->host, triple->port, 0, none);
  fuzzCheck(config.port == triple->port);
  const zorva::commons::JsonValue hosts(triple->host);
  if (config.servers.size() == 1 && config.servers[0] == triple->host) return;
  fuzzCheck(static_cast<int>(config.servers.size()) <= hosts.arraySize());
  for (const std::string& server : config.servers) fuzzCheck(::ip::isIpAddress(server));
}

void fuzzPorts(const std::string& text) {
  const zorva::commons::JsonValue value(text);
  const auto ports = zorva::rtc::callPortsOf(value);
  fuzzCheck(static_cast<int>(ports.size()) <= value.arraySize());
  for (uint16_t port : ports) fuzzCheck(port >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      fuzzDebugCommand(text);
      break;
    case 1:
      fuzzFrameDump(text);
      break;
    case 2:
      fuzzConfigText(text);
      break;
    case 3:
      fuzzProxyTriple(text);
      break;
    default:
      fuzzPorts(text);
      break;
  }
  return 0;
}
