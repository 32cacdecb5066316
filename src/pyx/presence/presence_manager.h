// The messaging client's presence keeps its documents in the document-sync
// client. This is the part of the presence manager that runs that client:
// it starts a sync client over the session's sync link at registrar success,
// connects the presence database and tells the session when that database
// is ready (which completes a login whose sync runs decoupled), follows the
// database's connection through the sync client's events and stops the
// client at logout.
//
// Thread: main queue only; the sync client delivers its completions and
// events there (single-observer mode).
#ifndef ZP_PYX_PRESENCE_PRESENCE_MANAGER_H
#define ZP_PYX_PRESENCE_PRESENCE_MANAGER_H

#include <cstdint>
#include <memory>
#include <string>

#include "pyx/core/pyx_context_ports.h"
#include "sync/sync_interfaces.h"

namespace zorva::base {
class SyncClient;
}

namespace zorva::pyx {

class PyxContext;

// The presence database.
inline constexpr char kPresenceDatabase[] = "vendor-state";
// The ticket key the sync service reads the login ticket under.
inline constexpr char kPresenceTicketKey[] = "_pyx_ticket";

class PyxPresenceManager final : public IPyxModule, public base::ISyncClientObserver {
 public:
  // Seconds.
  static constexpr uint32_t kMinPresenceTimeout = 5;
  static constexpr uint32_t kMaxPresenceTimeout = 300;
  static constexpr uint32_t kDefaultRequestTimeout = 5;
  static constexpr uint32_t kMaxRequestTimeout = 15;
  static constexpr uint32_t kDefaultCompactIntervalMs = 3600000;

  // `context` must outlive the manager. `presenceTimeout` in seconds is
  // clamped to 5..300.
  PyxPresenceManager(PyxContext& context, uint32_t presenceTimeout);
  ~PyxPresenceManager() override;
  PyxPresenceManager(const PyxPresenceManager&) = delete;
  PyxPresenceManager& operator=(const PyxPresenceManager&) = delete;

  // Heartbeats the sync session; logs and does nothing without a client.
  void shakeHand();
  // Renews the sync client's login ticket; nothing without a client.
  void updateTicket(const std::string& ticket);
  // Seconds, clamped to 5..300.
  void setInterval(uint32_t seconds);
  // Clamped to the "pyx.presence_interval_min_occupancy" and
  // "pyx.presence_interval_max_occupancy" parameters.
  void applyIntervalOccupancy(int32_t occupancy);
  uint32_t intervalSeconds() const { return intervalSeconds_; }
  int32_t intervalOccupancy() const { return intervalOccupancy_; }

  uint32_t presenceTimeout() const { return presenceTimeout_; }
  uint32_t requestTimeout() const { return requestTimeout_; }
  // 1 while the presence database is connected, else 0.
  uint32_t syncState() const { return syncState_; }
  // The running sync client (null when stopped); not owned by the caller.
  base::SyncClient* syncClientForTest() const { return syncClient_; }
  base::SyncClientConfig lastConfigForTest() const { return lastConfig_; }

  // ---- IPyxModule ----
  void onSessionStart() override {}
  // Stops the sync client when one was started for a session.
  void onSessionStop(uint8_t& flags) override;
  // The presence manager takes no messaging packets.
  bool onPacket(::commons::unpacker&, uint16_t, uint16_t, int, const std::string&) override {
    return false;
  }
  // Starts the sync client for a new session; shakes hands for the one it
  // runs for.
  void onRegistrarSuccess(IPyxSession& session) override;
  void onLoginTicket(const std::string& ticket) override { updateTicket(ticket); }
  void onSyncKeepAlive() override { shakeHand(); }
  // The console configuration's interval, then its occupancy.
  void onConsoleConfig(uint32_t occupancy, uint32_t interval) override;

  // ---- ISyncClientObserver ----
  void onCollectionEvent(const char* previousSnapshot, const char* currentSnapshot,
                         const char* collection, const char* docName,
                         const base::CollectionChange* changes, int count) override;
  void onDatabaseEvent(const char* database, int error) override;
  void onCollectionException(const char* database, const char* collection) override;

 private:
  void startSyncClient(IPyxSession& session);
  void releaseSyncClient();
  void onDatabaseConnected(int code);

  PyxContext& context_;
  const uint32_t presenceTimeout_;

  // Main queue only.
  uint32_t requestTimeout_ = kDefaultRequestTimeout;
  uint32_t intervalSeconds_ = 30;
  int32_t intervalOccupancy_ = 50;
  // The session the sync client runs for; null when stopped. Not owned:
  // the session stops its modules (onSessionStop) before it goes.
  IPyxSession* session_ = nullptr;
  // One counted reference, released when stopped.
  base::SyncClient* syncClient_ = nullptr;
  uint32_t syncState_ = 0;
  base::SyncClientConfig lastConfig_{};
  // Completions of a released client check it before touching the manager.
  std::shared_ptr<PyxPresenceManager*> self_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_PRESENCE_PRESENCE_MANAGER_H
