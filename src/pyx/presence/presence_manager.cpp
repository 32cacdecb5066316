/*
 * Starts, watches and tears down the sync client behind the presence database, and keeps the
 * console's interval and occupancy within bounds. startSyncClient builds the client from local and
 * remote configuration, logs it in and connects the database; onDatabaseConnected and
 * onDatabaseEvent then mirror the connection into syncState_ and pass it on to the session.
 * onSessionStop undoes this while session_ is still set, because the transport is reached through
 * it. Timer and connect callbacks reach the manager through a weak handle on self_, which the
 * destructor blanks.
 */
#include "pyx/presence/presence_manager.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "pyx/core/config_keys.h"
#include "pyx/core/pyx_context.h"
#include "pyx/link/session_config.h"
#include "sync/sync_client.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

constexpr char kPresenceTag[] = "[pyx-sync]";

uint32_t presenceClampTimeout(uint32_t seconds) {
  return std::clamp(seconds, PyxPresenceManager::kMinPresenceTimeout,
                    PyxPresenceManager::kMaxPresenceTimeout);
}

}  // namespace

PyxPresenceManager::PyxPresenceManager(PyxContext& context, uint32_t presenceTimeout)
    : context_(context),
      presenceTimeout_(presenceClampTimeout(presenceTimeout)),
      self_(std::make_shared<PyxPresenceManager*>(this)) {}

PyxPresenceManager::~PyxPresenceManager() {
  // Completions still queued in the client find no manager.
  *self_ = nullptr;
  resetChannels();
  releaseSyncClient();
}

void PyxPresenceManager::shakeHand() {
  if (syncClient_ == nullptr) {
    base::log(base::kLogError, "%s try to shake hand without init sync client", kPresenceTag);
    return;
  }
  syncClient_->shakehandInternal();
}

void PyxPresenceManager::updateTicket(const std::string& ticket) {
  // A ticket that arrives while no client runs is not kept here; startSyncClient reads the
  // context's ticket when it builds the next client.
  if (syncClient_ != nullptr) syncClient_->renewTicketInternal(kPresenceTicketKey, ticket.c_str());
}

void PyxPresenceManager::setInterval(uint32_t seconds) {
  intervalSeconds_ = std::clamp<uint32_t>(seconds, 5, 300);
}

void PyxPresenceManager::applyIntervalOccupancy(int32_t occupancy) {
  const int64_t params = context_.configHandle();
  const int32_t most = config::kPresenceIntervalMaxOccupancy.read(params);
  const int32_t least = config::kPresenceIntervalMinOccupancy.read(params);
  base::log(base::kLogInfo, "%s max interval occupancy: %d, min interval occupancy: %d",
            kPresenceTag, most, least);
  // The upper bound is tested first, so it wins if the two parameters are configured the wrong way
  // round: with most 10 and least 20, an occupancy of 15 gives 10. std::clamp would be undefined
  // for such bounds.
  if (occupancy > most) {
    intervalOccupancy_ = most;
  } else if (occupancy < least) {
    intervalOccupancy_ = least;
  } else {
    intervalOccupancy_ = occupancy;
  }
}

void PyxPresenceManager::onConsoleConfig(uint32_t occupancy, uint32_t interval) {
  setInterval(interval);
  // Capped before the cast so that a huge value stays positive: 4000000000 becomes 2147483647 and
  // ends at the upper bound, where a negative number would have ended at the lower one.
  applyIntervalOccupancy(static_cast<int32_t>(std::min<uint32_t>(occupancy, INT32_MAX)));
}

void PyxPresenceManager::releaseSyncClient() {
  if (syncClient_ == nullptr) return;
  base::SyncClient* client = syncClient_;
  // Cleared before the calls below, so code they re-enter sees no client and a nested release
  // returns at once.
  syncClient_ = nullptr;
  client->unregisterSyncClientObserverInternal(this);
  client->release();
}

// ---- starting and stopping ----

void PyxPresenceManager::onRegistrarSuccess(IPyxSession& session) {
  base::log(base::kLogInfo, "%s on login registrar success", kPresenceTag);
  // Compared by address. onSessionStop clears session_, so a session that was stopped gets a new
  // client here even if it is the same object.
  if (&session == session_) {
    shakeHand();
    return;
  }
  startSyncClient(session);
}

void PyxPresenceManager::startSyncClient(IPyxSession& session) {
  const int64_t params = context_.configHandle();
  const uint32_t heartbeat = context_.sessionConfig().getHeartbeatInterval();
  int keepAliveMs = config::kLinkKeepAliveTimeout.read(params);
  if (const std::optional<int32_t> remote =
          commons::getConfigInt32(config::kLinkKeepAliveTimeout.key())) {
    keepAliveMs = *remote;
  }
  // Decoupled sync needs the retry timer. It is made once and kept if a later start finds it, and
  // it holds the weak handle because it may fire after the manager is gone.
  if (context_.sessionConfig().isSyncDecoupled() && backoffTimer_ == nullptr) {
    std::weak_ptr<PyxPresenceManager*> weak = self_;
    backoffTimer_ = std::make_unique<base::XpalTimer>(
        [weak](uint64_t) {
          const std::shared_ptr<PyxPresenceManager*> alive = weak.lock();
          if (alive && *alive != nullptr) (*alive)->retryPendingAttends();
        },
        1000, xpal_mpq_main(), true);
  }

  base::SyncClientConfig config;
  config.heartbeatIntervalMs = 0;
  // Whole seconds of the keep-alive plus the heartbeat interval: 45500 ms and a heartbeat of 20
  // give 45 + 20 = 65.
  config.connectionTimeoutSec = static_cast<uint32_t>(keepAliveMs / 1000) + heartbeat;
  config.singleObserver = 1;
  config.compactIntervalMs = kDefaultCompactIntervalMs;
  // A local value of 0 means not set and leaves the default; a remote value, read next, overrides
  // both.
  if (const int local = config::kSyncCompactInterval.read(params); local != 0) {
    config.compactIntervalMs = static_cast<uint32_t>(local);
    base::log(base::kLogInfo, "%s use sync compact interval value from config: %d", kPresenceTag,
              local);
  }
  if (const std::optional<int32_t> remote =
          commons::getConfigInt32(config::kSyncCompactInterval.key())) {
    config.compactIntervalMs = static_cast<uint32_t>(*remote);
    base::log(base::kLogInfo, "%s use sync compact interval value from tds: %d", kPresenceTag,
              *remote);
  }
  lastConfig_ = config;

  // A new session may arrive without a stop of the previous one; the old client must give up its
  // reference before the pointer is overwritten.
  releaseSyncClient();
  syncClient_ = new base::RefCountedSyncClient(config);
  base::SyncClient* client = syncClient_;
  client->setTicketInternal(kPresenceTicketKey, context_.getTicket().c_str());
  base::ISyncTransport* transport = session.syncTransport();
  client->registerExternalTransportInternal(transport);
  client->registerSyncClientObserverInternal(this, nullptr);
  client->loginInternal([](int code) {
    base::log(base::kLogInfo, "%s sync client login return with error code: %d", kPresenceTag,
              code);
  });
  // Set before the database is connected, since onDatabaseConnected tells the session only through
  // this pointer.
  session_ = &session;
  if (transport != nullptr) transport->setObserver(client);

  int seconds = 0;
  if (const std::optional<int32_t> remote =
          commons::getConfigInt32(config::kSyncRequestTimeout.key())) {
    seconds = *remote;
    base::log(base::kLogInfo, "%s use sync request timeout value from tds: %d", kPresenceTag,
              seconds);
  } else {
    seconds = config::kSyncRequestTimeout.read(params);
    base::log(base::kLogInfo, "%s use sync request timeout value from config: %d", kPresenceTag,
              seconds);
  }
  // Kept within 1 to 15 seconds whatever the source: 0 becomes 1 and 60 becomes 15.
  requestTimeout_ = static_cast<uint32_t>(
      std::clamp(seconds, 1, static_cast<int>(kMaxRequestTimeout)));
  client->setRequestTimeout(static_cast<int>(requestTimeout_));

  std::weak_ptr<PyxPresenceManager*> weak = self_;
  // The captured client pointer is only compared, never dereferenced, so it may outlive the
  // client's last reference.
  client->connectDatabaseInternal(kPresenceDatabase, [weak, client](int code) {
    const std::shared_ptr<PyxPresenceManager*> alive = weak.lock();
    // A completion of a client already replaced or released changes nothing.
    if (!alive || *alive == nullptr || (*alive)->syncClient_ != client) return;
    (*alive)->onDatabaseConnected(code);
  });
}

void PyxPresenceManager::onDatabaseConnected(int code) {
  // On failure syncState_ stays as it was and the session is not told.
  if (code != 0) {
    base::log(base::kLogError, "%s sync client connect database failed", kPresenceTag);
    return;
  }
  base::log(base::kLogInfo, "%s connect database succeed, change database status to connected",
            kPresenceTag);
  syncState_ = 1;
  if (session_ != nullptr) session_->onSyncDatabaseStatus(true);
}

void PyxPresenceManager::onSessionStop(uint8_t& /*flags*/) {
  if (session_ == nullptr) return;
  // Fetched first, because session_ is cleared below while the transport is still needed.
  base::ISyncTransport* transport = session_->syncTransport();
  if (syncClient_ != nullptr) {
    syncClient_->logoutInternal();
    syncClient_->unregisterSyncClientObserverInternal(this);
    syncClient_->unregisterExternalTransportInternal(transport);
  }
  // The transport was given the bare client pointer as its observer, so it must let go before
  // releaseSyncClient drops the reference.
  if (transport != nullptr) transport->setObserver(nullptr);
  session_ = nullptr;
  syncState_ = 0;
  resetChannels();
  releaseSyncClient();
}

// ---- ISyncClientObserver ----

void PyxPresenceManager::onDatabaseEvent(const char* database, int error) {
  // A null name stands for every database, so it has to be handled before the name is turned into
  // a string.
  if (database == nullptr) {
    base::log(base::kLogError, "%s all databases disconnected due to network error!",
              kPresenceTag);
    syncState_ = 0;
    if (session_ != nullptr) session_->onSyncDatabaseStatus(false);
    return;
  }
  if (std::string(database) != kPresenceDatabase) {
    base::log(base::kLogError, "%s ignore unknown event with error %d from database: %s",
              kPresenceTag, error, database);
    return;
  }
  if (error != 0) {
    base::log(base::kLogInfo, "%s reconnect database failed", kPresenceTag);
    syncState_ = 0;
    if (session_ != nullptr) session_->onSyncDatabaseStatus(false);
    return;
  }
  base::log(base::kLogInfo, "%s reconnect database succeed, change database status to connected",
            kPresenceTag);
  syncState_ = 1;
  if (session_ != nullptr) session_->onSyncDatabaseStatus(true);
  shakeHand();
}

}  // namespace zorva::pyx
