// The application's presence interface: argument checks and rate limits on
// the caller's thread, the body on the main queue (waited for), and one
// answer per request: from the presence manager, or from a failure task
// that reports the refusal. Keeps the own states accepted per channel to
// enforce the state-count and cache limits before anything is written.
//
// Thread: the IPyxPresence operations on any application thread; the rest
// (bodies, module slots, the cache) on the main queue.
#ifndef ZP_PYX_PRESENCE_PRESENCE_IMPL_H
#define ZP_PYX_PRESENCE_PRESENCE_IMPL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "pyx/core/pyx_context_ports.h"
#include "zorva/pyx_presence.h"

namespace zorva::pyx {

class PyxContext;
class PyxEventNotifier;

class PyxPresenceImpl final : public IPyxModule, public IPyxPresence {
 public:
  static constexpr size_t kMaxStateKeyLength = 32;
  static constexpr size_t kMaxCachedChannels = 100;

  // `context` owns this object and outlives it; its modules are reached per
  // call.
  explicit PyxPresenceImpl(PyxContext& context);
  ~PyxPresenceImpl() override;
  PyxPresenceImpl(const PyxPresenceImpl&) = delete;
  PyxPresenceImpl& operator=(const PyxPresenceImpl&) = delete;

  // ---- IPyxPresence ----
  void whoNow(const char* channelName, int32_t channelType, const PresenceOptions* options,
              uint64_t& requestId) override;
  void whereNow(const char* userId, uint64_t& requestId) override;
  void setState(const char* channelName, int32_t channelType, const StateItem* items,
                size_t count, uint64_t& requestId) override;
  void removeState(const char* channelName, int32_t channelType, const char** keys, size_t count,
                   uint64_t& requestId) override;
  void getState(const char* channelName, int32_t channelType, const char* userId,
                uint64_t& requestId) override;
  void getOnlineUsers(const char* channelName, int32_t channelType, const PresenceOptions* options,
                      uint64_t& requestId) override;
  void getUserChannels(const char* userId, uint64_t& requestId) override;

  // ---- IPyxModule ----
  void onSessionStart() override {}
  // Forgets the own states accepted so far.
  void onSessionStop(uint8_t& flags) override;
  bool onPacket(::commons::unpacker&, uint16_t, uint16_t, int, const std::string&) override {
    return false;
  }

  // Channel key -> own states accepted. Main queue.
  const std::map<std::string, std::map<std::string, std::string>>& stateCacheForTest() const {
    return stateCache_;
  }

 private:
  using Report = std::function<void(PyxEventNotifier& notifier)>;

  void queryMembers(const char* channelName, int32_t channelType, const PresenceOptions* options,
                    uint64_t& requestId, bool onlineUsers);
  void queryChannels(const char* userId, uint64_t& requestId, bool userChannels);
  // 0 or -10022 when the private service lacks presence.
  int32_t checkService() const;
  // The body's code; 0 when it could not be posted (nobody can answer).
  // `preferInline`: an idle main queue lends itself to the caller for a body
  // that never waits (see main_queue_lend.h).
  int32_t runBody(const char* taskName, const std::function<int32_t()>& body,
                  bool preferInline = false);
  // Posts the refusal's answer to the main queue.
  void fail(const char* taskName, Report report);
  int32_t applyStates(const std::string& channelName, int32_t channelType,
                      const StateItem* items, size_t count, uint64_t requestId);
  int32_t applyRemoval(const std::string& channelName, int32_t channelType, const char** keys,
                       size_t count, uint64_t requestId);

  PyxContext& context_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
  // Main queue only.
  std::map<std::string, std::map<std::string, std::string>> stateCache_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_PRESENCE_PRESENCE_IMPL_H
