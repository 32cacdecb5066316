// The messaging client as the application sees it: the factory, the client
// interface and the options of its operations.
//
// Every asynchronous operation writes a new request id into its out-parameter
// before anything else and is answered exactly once, through the matching
// result callback of the configured IPyxEventHandler, with that id: also when
// the operation is refused. Results are delivered on the library's event
// queue, never on the caller's thread. Every operation may be called from any
// application thread. The order of the virtual operations is part of the
// binary interface and must not change.
#ifndef ZORVA_PYX_CLIENT_H
#define ZORVA_PYX_CLIENT_H

#include <cstdint>

#include "zorva/pyx_config.h"
#include "zorva/pyx_event_handler.h"
#include "zorva/zorva_export.h"

namespace zorva::pyx {

class IPyxStorage;
class IPyxLock;
class IPyxPresence;
class IPyxHistory;
class IStreamChannel;

struct PyxPublishOptions {
  // kPyxChannelMessage or kPyxChannelUser (the channel name is then a user
  // id); any other value is refused with -10019.
  int32_t channelType = kPyxChannelMessage;
  // PyxMessageType.
  int32_t messageType = kPyxMessageBinary;
  // At most 32 bytes; may be null.
  const char* customType = nullptr;
  // Asks the service to keep the message in the channel's history.
  bool storeInHistory = false;
};

struct PyxSubscribeOptions {
  bool withMessage = true;
  bool withMetadata = false;
  bool withPresence = true;
  bool withLock = false;
  bool beQuiet = false;
};

class IPyxClient {
 public:
  // Releases the client and everything it owns; the pointer is invalid
  // afterwards. May be called from inside a result callback. Always 0.
  virtual int release() = 0;
  // Logs in to the messaging service; `token` may be null or empty (the app
  // id is then used). Answered by onLoginResult.
  virtual void login(const char* token, uint64_t* requestId) = 0;
  // Answered by onLogoutResult.
  virtual void logout(uint64_t* requestId) = 0;
  // The interfaces below belong to the client; null before initialisation.
  virtual IPyxStorage* getStorage() = 0;
  virtual IPyxLock* getLock() = 0;
  virtual IPyxPresence* getPresence() = 0;
  virtual IPyxHistory* getHistory() = 0;
  // Answered by onRenewTokenResult.
  virtual void renewToken(const char* token, uint64_t* requestId) = 0;
  // `message` is `length` bytes (not NUL-terminated); `options` must not be
  // null. Answered by onPublishResult.
  virtual void publish(const char* channelName, const char* message, uint64_t length,
                       const PyxPublishOptions* options, uint64_t* requestId) = 0;
  // Answered by onSubscribeResult.
  virtual void subscribe(const char* channelName, const PyxSubscribeOptions* options,
                         uint64_t* requestId) = 0;
  // Answered by onUnsubscribeResult.
  virtual void unsubscribe(const char* channelName, uint64_t* requestId) = 0;
  // Null (with the code in `errorCode`) when refused; 0 in `errorCode`
  // otherwise.
  virtual IStreamChannel* createStreamChannel(const char* channelName, int* errorCode) = 0;
  // A JSON object of "pyx." parameters. 0, -10014 or -10001.
  // "rtc.trusted_root_certificates" (a PEM file path; "" clears it) adds
  // roots that every TLS link of the process trusts, not only this client's,
  // until they are cleared; a file that cannot be used gives -10014 and
  // leaves no extra root trusted.
  virtual int setParameters(const char* parameters) = 0;

 protected:
  virtual ~IPyxClient() = default;
};

}  // namespace zorva::pyx

// The process's one messaging client, created on the first call; later calls
// return the same client (their configuration is ignored). `config` is
// copied; `errorCode` must point to writable storage and receives 0 or a
// negative code of pyx_error_codes.h. Null on failure.
ZORVA_API zorva::pyx::IPyxClient* createZorvaPyxClient(const zorva::pyx::PyxConfig* config,
                                                       int* errorCode);
// "sdk version: <version> | build number: <build>"; static text.
ZORVA_API const char* getVersion();
// The fixed English reason of a result code; static text.
ZORVA_API const char* getErrorReason(int code);

#endif  // ZORVA_PYX_CLIENT_H
