// The one implementation of IPyxClient. The facade owns nothing of the
// protocol: it checks arguments and rate limits on the caller's thread, takes
// request ids, and runs every operation as a named task on the main queue,
// where the context, the session and the modules do the work. It also takes
// and gives back the engine's service object the client rests on.
//
// Ownership: the client owns its context (built by the start task) and the
// session (built by the first login, deleted by logout and by stop). One
// client per process; createZorvaPyxClient hands out the existing one.
//
// Thread: public operations from any application thread; context, session
// and service binding are touched on the main queue only, except that the
// checks read the context pointer on the caller's thread. initialized_ and
// the current-client pointer are atomic.
#ifndef ZP_PYX_CORE_PYX_CLIENT_IMPL_H
#define ZP_PYX_CORE_PYX_CLIENT_IMPL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/xpal_wrappers.h"
#include "zorva/pyx_client.h"

namespace zorva::pyx {

class IPyxServiceBinding;
class IPyxSession;
class PyxContext;

// The longest message (custom type included) publish accepts, in bytes;
// 32768 at load, replaced by the limit the service announces at login.
uint32_t pyxMaxMessageLength();
void setPyxMaxMessageLength(uint32_t bytes);

// The result a login gets while no session implementation is present.
inline constexpr int32_t kPyxLoginNotReady = -10025;

class PyxClientImpl final : public IPyxClient {
 public:
  PyxClientImpl();
  ~PyxClientImpl() override;
  PyxClientImpl(const PyxClientImpl&) = delete;
  PyxClientImpl& operator=(const PyxClientImpl&) = delete;

  // The process's client; null when none exists.
  static PyxClientImpl* current();
  static void setCurrent(PyxClientImpl* client);

  // Main queue. 0, or -10003, -10006, -10004, -10024 for a bad
  // configuration, -10001 / -10007 when the service cannot start, -10020 for
  // a bad encryption configuration.
  int initialize(const PyxConfig& config);
  int startService(const PyxConfig& config);
  void stopService();

  // ---- IPyxClient ----
  int release() override;
  void login(const char* token, uint64_t* requestId) override;
  void logout(uint64_t* requestId) override;
  IPyxStorage* getStorage() override;
  IPyxLock* getLock() override;
  IPyxPresence* getPresence() override;
  IPyxHistory* getHistory() override;
  void renewToken(const char* token, uint64_t* requestId) override;
  void publish(const char* channelName, const char* message, uint64_t length,
               const PyxPublishOptions* options, uint64_t* requestId) override;
  void subscribe(const char* channelName, const PyxSubscribeOptions* options,
                 uint64_t* requestId) override;
  void unsubscribe(const char* channelName, uint64_t* requestId) override;
  IStreamChannel* createStreamChannel(const char* channelName, int* errorCode) override;
  int setParameters(const char* parameters) override;

  bool initializedForTest() const { return initialized_.load(); }
  // Main queue only.
  PyxContext* contextForTest() const { return context_; }
  bool hasSessionForTest() const { return session_ != nullptr; }

 private:
  // Runs `body` as task `name` on the main queue and waits (inline when
  // already there). False, with `body` never run, when the task could not
  // be posted or its client died first.
  bool runOnMain(const char* name, const std::function<int()>& body, int& result);
  // As runOnMain; an idle main queue lends itself to this thread for the
  // body (no hand-off and wake-up either way). For bodies that never wait.
  bool runOnMainPreferInline(const char* name, const std::function<int()>& body, int& result);
  // Posts `body` as task `name` without waiting, under the client's
  // reference (a released client answers nothing more: its handler is
  // detached). When the post fails the body runs on the caller's thread, so
  // the answer is never lost to a full or missing queue.
  void postAnswer(const char* name, std::function<void(PyxContext&)> body);
  // True when initialised and a context exists.
  bool ready() const;
  // The context when the client is ready, else null (logged).
  PyxContext* readyContext() const;

  std::atomic<bool> initialized_{false};
  // The reference every task of the client runs under. Fixed after
  // construction.
  base::XpalRefPtr<base::XpalRefObject> ref_;
  // Main queue only (the context pointer is also read by the checks).
  std::unique_ptr<IPyxServiceBinding> service_;
  std::atomic<PyxContext*> context_{nullptr};
  std::unique_ptr<IPyxSession> session_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_PYX_CLIENT_IMPL_H
