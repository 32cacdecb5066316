// The configuration record the application passes to createZorvaPyxClient.
//
// The library copies the whole record before any use, never writes to it and
// keeps no pointer into it: texts it needs are copied. Pointers inside it
// (texts, the host list) must stay valid until createZorvaPyxClient returns;
// eventHandler and context for the life of the client.
//
// The layout is part of the binary interface (184 bytes on x86-64, natural
// alignment): fields are never reordered, resized or removed.
#ifndef ZORVA_PYX_CONFIG_H
#define ZORVA_PYX_CONFIG_H

#include <cstddef>
#include <cstdint>

namespace zorva::pyx {

class IPyxEventHandler;

enum PyxProtocolType : int32_t {
  kPyxProtocolUdp = 0,  // the library's own transport over UDP
  kPyxProtocolTcp = 1,
};

enum PyxProxyType : int32_t {
  kPyxProxyNone = 0,
  // The cloud proxy over TCP; the other proxy fields are ignored.
  kPyxProxyCloudTcp = 2,
  // Any other value is an HTTP proxy of that type.
};

enum PyxEncryptionMode : int32_t {
  // Messages are neither encrypted nor accepted encrypted.
  kPyxEncryptionNone = 0,
  kPyxEncryptionAes128Gcm = 1,
  kPyxEncryptionAes256Gcm = 2,
};

// Bits of PyxPrivateConfig::serviceType.
enum PyxPrivateServiceBits : int32_t {
  // Message channels, messaging login and presence.
  kPyxPrivateServiceMessaging = 1,
  kPyxPrivateServiceStreamChannel = 2,
};

struct PyxLogConfig {
  // Log file path; null keeps the library's default.
  const char* filePath = nullptr;
  uint32_t fileSizeInKB = 0;
  // 1 info, 2 warning, 4 error, 8 critical: each level enables itself and
  // the more severe ones; any other value turns logging off.
  int32_t level = 0;
};

struct PyxProxyConfig {
  // PyxProxyType, or the type of an HTTP proxy.
  int32_t proxyType = kPyxProxyNone;
  // Proxy host; null is taken as "".
  const char* server = nullptr;
  uint16_t port = 0;
  // Null is taken as "".
  const char* account = nullptr;
  // Null is taken as "". Never logged in clear.
  const char* password = nullptr;
};

// Message and topic encryption between clients that share a key text and
// salt. It speaks the format other clients use, which derives one key and
// one IV from the key text and salt and uses that IV for every message: with
// AES-GCM, anyone who captures two messages of a key learns the XOR of their
// plain texts and can forge authentication tags. Treat it as obscuring
// message payloads on the wire, not as authenticated encryption; the client
// logs a warning saying so when a GCM mode is configured.
struct PyxEncryptionConfig {
  // PyxEncryptionMode; any other value makes createZorvaPyxClient fail with
  // kPyxErrInvalidEncryptionParameter.
  int32_t encryptionMode = kPyxEncryptionNone;
  // Required unless the mode is kPyxEncryptionNone.
  const char* encryptionKey = nullptr;
  // Always read whole unless the mode is kPyxEncryptionNone.
  uint8_t encryptionSalt[32] = {};
};

struct PyxPrivateConfig {
  // 0: no private deployment (everything allowed, hosts ignored); otherwise
  // PyxPrivateServiceBits, an operation whose bit is missing being refused
  // with kPyxErrServiceNotSupported.
  int32_t serviceType = 0;
  // Private access-point hosts (IP literals or host names); required, at
  // least one, when serviceType is not 0.
  const char** accessPointHosts = nullptr;
  size_t accessPointHostsCount = 0;
};

struct PyxConfig {
  // Exactly 32 characters.
  const char* appId = nullptr;
  // At most 64 characters of the allowed name set, not starting with "_";
  // decimal digits only when useStringUserId is false.
  const char* userId = nullptr;
  uint32_t areaCode = 0;
  // PyxProtocolType; other values are taken as kPyxProtocolUdp.
  int32_t protocolType = kPyxProtocolUdp;
  // Seconds, clamped to 5..300.
  uint32_t presenceTimeout = 0;
  // Seconds of the link keep-alive: below 6 gives 5, above 1800 (or
  // negative) gives 1800.
  int32_t heartbeatInterval = 0;
  // Platform context handed to the engine's service object.
  void* context = nullptr;
  bool useStringUserId = false;
  bool multipath = false;
  // Required; not owned.
  IPyxEventHandler* eventHandler = nullptr;
  PyxLogConfig logConfig;
  PyxProxyConfig proxyConfig;
  PyxEncryptionConfig encryptionConfig;
  PyxPrivateConfig privateConfig;
};

static_assert(sizeof(PyxLogConfig) == 16, "PyxLogConfig layout changed");
static_assert(sizeof(PyxProxyConfig) == 40, "PyxProxyConfig layout changed");
static_assert(sizeof(PyxEncryptionConfig) == 48, "PyxEncryptionConfig layout changed");
static_assert(sizeof(PyxPrivateConfig) == 24, "PyxPrivateConfig layout changed");
static_assert(sizeof(PyxConfig) == 184, "PyxConfig layout changed");

}  // namespace zorva::pyx

#endif  // ZORVA_PYX_CONFIG_H
