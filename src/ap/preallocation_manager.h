// PreAllocateApManager: asks the access points, before a channel is joined,
// for what the join needs (the voice edge servers, the integer uid of a
// string account, the call's remote configuration), keeps the answers as one
// item per (channel, uid, uid kind), refreshes them while they wait, and
// hands a completed item to the join. Log tag "[pam]".
//
// Main queue only: calls, access-point answers, the network-change signal
// and the refresh timer all run there.
#ifndef ZP_AP_PREALLOCATION_MANAGER_H
#define ZP_AP_PREALLOCATION_MANAGER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_protocol.h"
#include "ap/ap_report_events.h"
#include "ap/ap_timer.h"
#include "base/address.h"
#include "base/signal.h"

namespace zorva::ap {

class AccessPointManager;
class ApBase;

// preAllocate results besides 0.
inline constexpr int kPreAllocateRepeated = -2;
inline constexpr int kPreAllocateNoHold = -4;
// The request-rate window refused the request: nothing was kept.
inline constexpr int kPreAllocateRateLimited = -5;
inline constexpr int kPreAllocateInvalidToken = -101;
inline constexpr int kPreAllocateInvalidChannel = -102;

// Answer flags of an item.
inline constexpr uint16_t kPreAllocateVos = 1;
inline constexpr uint16_t kPreAllocateSua = 2;
inline constexpr uint16_t kPreAllocateTds = 4;

// The edge-server answer in the form a call's vos controller consumes.
struct PreAllocateVosEvent {
  std::vector<std::string> addresses;  // "ip:port" of each edge server
  std::string ticket;                  // a secret: never logged
  uint32_t lbsValue = 0;
  uint32_t uid = 0;
  uint32_t vendorId = 0;
  int32_t errorCode = 0;
  uint32_t responseCode = 0;
  int32_t listUpdateMode = 0;
  bool modeFlag = true;
  int32_t furtherMarker = 0;
  std::string nat64Prefix;
  uint8_t flagByte = 0;
  // Points at the owning item's server address (or is null).
  const ip::sockaddr_t* server = nullptr;
};

struct PreAllocateItem {
  PreAllocateItem() = default;
  PreAllocateItem(PreAllocateItem&&) noexcept;
  PreAllocateItem& operator=(PreAllocateItem&&) noexcept;

  ApClientPtr client;
  std::string sessionId;
  std::string token;  // a secret: never logged
  std::string channelName;
  std::string uidText;
  bool isUserAccount = false;
  std::vector<AccessPointGenericRequest> requests;
  uint32_t intUid = 0;
  std::vector<std::pair<std::string, std::string>> configuration;
  PreAllocateVosEvent vosEvent;
  uint64_t startTimeMs = 0;
  uint64_t requestTimeMs = 0;
  uint64_t responseTimeMs = 0;
  uint16_t received = 0;
  uint16_t expected = 0;
  ip::sockaddr_t server{};
  bool completed = false;
};


// What the manager takes from the service environment. Defaults come from
// getServiceEnvironment() (with a private access-point manager and base
// list); tests replace them.
struct PreAllocateEnvironment {
  // A client on the private manager with request kind 1.
  std::function<ApClientPtr(IAccessPointVisitor* visitor, const std::string& sid)> createClient;
  // Sets the private manager's window for request kind 1.
  std::function<void(uint64_t windowMs, uint32_t maxRequests)> setRateLimit;
  // The environment's session id; a fresh one is left behind.
  std::function<std::string()> takeSessionId;
  std::function<std::string()> areaName;
  std::function<std::string()> sdkVersion;
  std::function<std::string()> systemText;
  std::function<std::string()> deviceText;
  std::function<std::string()> customizedTag;
  std::function<std::string()> installId;
  std::function<std::string()> serviceIdText;
  std::function<uint32_t()> vendorId;
  std::function<std::vector<std::pair<std::string, std::string>>()> clientInfo;
  // Voice over the universal transport: service 17 in place of 1.
  bool useNytVoice = false;
  // The user account client's cache (may be empty).
  std::function<void(const std::string& appId, const std::string& account, uint32_t uid)> cacheUid;
  std::function<void(const PreAllocateReportEvent&)> report;
  base::Signal<>* networkChanged = nullptr;
  // Tick ms for the rate window; wall ms for item times.
  std::function<uint64_t()> tickNow;
  std::function<uint64_t()> timeMs;
  ApTimerFactory timers;
  // Owned parts of the default environment, kept alive with it.
  std::shared_ptr<AccessPointManager> privateManager;
  std::shared_ptr<ApBase> privateBase;
};
PreAllocateEnvironment defaultPreAllocateEnvironment();

class PreAllocateApManager : public base::SignalReceiver, public IAccessPointVisitor {
 public:
  static constexpr uint32_t kRefreshTimerMs = 1000;

  explicit PreAllocateApManager(PreAllocateEnvironment env = defaultPreAllocateEnvironment());
  ~PreAllocateApManager() override;
  PreAllocateApManager(const PreAllocateApManager&) = delete;
  PreAllocateApManager& operator=(const PreAllocateApManager&) = delete;

  // 0 when the request was started; kPreAllocate* otherwise.
  int preAllocate(const std::string& token, const std::string& channelName,
                  const std::string& uidText, bool isUserAccount);
  // Moves a completed matching item into `*out`; false (nothing moved)
  // otherwise or for a null `out`.
  bool getPreAllocateItem(PreAllocateItem* out, const std::string& channelName,
                          const std::string& uidText, bool isUserAccount);

  // ---- IAccessPointVisitor ----
  void OnPacket(transport::INetworkTransport* transport, const AccessPointGenericResponse& response,
                bool* done) override;

  size_t itemCount() const { return items_.size(); }
  const PreAllocateItem* itemForTest(size_t index) const;
  int32_t refreshIntervalMs() const { return refreshIntervalMs_; }

 private:
  void requestServers(const std::string& token, const std::string& channelName,
                      const std::string& uidText, bool isUserAccount);
  bool admitRequest();
  void resetItem(PreAllocateItem& item);
  void report(const PreAllocateItem& item, int32_t code);
  void onRefreshTimer();
  void onNetworkChanged();
  uint64_t timeMs() const;

  PreAllocateEnvironment env_;
  std::list<PreAllocateItem> items_;  // oldest first; nodes keep addresses stable
  int32_t refreshIntervalMs_ = 120000;
  std::deque<uint64_t> sendTimes_;  // tick ms, oldest first
  int32_t ratePeriodMs_ = 60000;
  int32_t rateLimit_ = 120;
  std::unique_ptr<ApTimer> refreshTimer_;
};

}  // namespace zorva::ap

#endif  // ZP_AP_PREALLOCATION_MANAGER_H
