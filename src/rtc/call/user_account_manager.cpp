#include "rtc/call/user_account_manager.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <utility>

#include "base/log/log.h"
#include "base/packer.h"
#include "rtc/params/call_switch_keys.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr char kUamTag[] = "[UAM]";

// Step 2 of the validity check without its log lines: the exact decimal
// form of a number, and that number.
bool uamParseDecimal(const std::string& text, uint64_t& value) {
  std::istringstream in(text);
  uint64_t n = 0;
  in >> n;
  if (in.fail()) return false;
  char printed[32];
  std::snprintf(printed, sizeof printed, "%" PRIu64, n);
  if (text != printed) return false;
  value = n;
  return true;
}

}  // namespace

UserAccountManager::UserAccountManager(UserAccountCallView& call, bool server_notified)
    : call_(call), configured_server_notified_(server_notified), timer_factory_(&makeMainQueueTimer) {
  call_.userInfoSignal().connect(this, [this](uint32_t uid, const std::string& account) {
    if (!string_uid_mode_) onUserAccountInfo(uid, account, false);
  });
  reset();
}

UserAccountManager::~UserAccountManager() { sync_timer_.reset(); }

void UserAccountManager::reset() {
  base::XpalWriteGuard guard(lock_);
  accounts_by_uid_.clear();
  uids_by_account_.clear();
  local_uid_.store(0);
  local_account_.clear();
  local_user_version_.fetch_add(1, std::memory_order_release);
  string_uid_mode_ = call_.stringUidMode();
  server_notified_ = configured_server_notified_ && kMultipathSwitch.read(call_.parameterStore());
}

void UserAccountManager::setSyncFunctions(SendFunction send, AccountUpdatedFunction updated) {
  send_ = std::move(send);
  account_updated_ = std::move(updated);
  if (!join_connected_) {
    call_.joinSuccessSignal().connect(this, [this](int) { startSync(); });
    join_connected_ = true;
  }
}

void UserAccountManager::stop() {
  sync_timer_.reset();
  call_.joinSuccessSignal().disconnect(this);
  join_connected_ = false;
  send_ = nullptr;
  account_updated_ = nullptr;
}

void UserAccountManager::startSync() {
  if (!string_uid_mode_) return;
  if (sync_timer_) {
    base::log(base::kLogDebug, "%s: timer already started", kUamTag);
    return;
  }
  if (timer_factory_) sync_timer_ = timer_factory_([this] { syncTick(); }, kSyncIntervalMs);
  if (send_ && call_.clientRole() == 1) sendRecord(kAnnounceAndAsk);
}

void UserAccountManager::syncTick() {
  if (!send_) {
    sync_timer_.reset();
    return;
  }
  if (call_.clientRole() == 1) sendRecord(kAnnounce);
}

void UserAccountManager::sendRecord(uint32_t kind) {
  DataStreamPacket packet;
  packet.sentTime = xpal_tick_now();
  packet.seq = next_sync_seq_++;
  packet.streamWord = kStreamWordAccountSync;
  ::commons::packer out;
  out.pushMapU32({{kind, local_account_}});
  if (!out.pack()) return;
  packet.payload.assign(reinterpret_cast<const char*>(out.message()), out.length());
  packet.length = static_cast<uint16_t>(packet.payload.size());
  send_(packet);
}

int UserAccountManager::onDataStreamPacket(DataStreamPacket& packet) {
  return receive(packet, true);
}

int UserAccountManager::onLegacyDataStreamPacket(DataStreamPacket& packet) {
  return receive(packet, false);
}

int UserAccountManager::receive(DataStreamPacket& packet, bool parse_records) {
  if ((packet.streamWord & kStreamWordAccountSync) == 0) {
    if (accounts_by_uid_.count(packet.uid) != 0) return 0;
    base::log(base::kLogDebug, "%s: user not synced yet, ignore data stream packet\n", kUamTag);
    return 1;
  }
  if (!parse_records || local_uid_.load() == 0) return 1;
  std::map<uint32_t, std::string> records;
  if (packet.payload.size() > 2) {
    ::commons::unpacker in(packet.payload.data() + 2, packet.payload.size() - 2);
    records = in.popMapU32();
  }
  if (auto it = records.find(kAnnounceAndAsk); it != records.end()) {
    onUserAccountInfo(packet.uid, it->second, false);
    syncTick();
  }
  if (auto it = records.find(kAnnounce); it != records.end()) {
    onUserAccountInfo(packet.uid, it->second, false);
  }
  return 1;
}

bool UserAccountManager::isUserSynced(uint32_t uid) { return accounts_by_uid_.count(uid) != 0; }

void UserAccountManager::onUserAccountInfo(uint32_t uid, const std::string& account,
                                           bool from_server) {
  if (uid == 0 || from_server != server_notified_) return;
  if (from_server) {
    const std::string name = account.empty() ? uidToText(uid) + "*" : account;
    if (isValidUserId(name, string_uid_mode_)) addOrUpdate(uid, name, false);
    return;
  }
  // Peers speak for themselves only: their account must be well formed and
  // not already someone else's.
  if (!isValidUserId(account, string_uid_mode_)) return;
  addOrUpdate(uid, account, true);
}

void UserAccountManager::addOrUpdate(uint32_t uid, const std::string& account, bool check_owner) {
  std::string line;
  uint32_t owner_uid = 0;
  {
    base::XpalWriteGuard guard(lock_);
    auto owner = uids_by_account_.find(account);
    if (check_owner && owner != uids_by_account_.end() && owner->second != uid) {
      owner_uid = owner->second;
    } else {
      auto it = accounts_by_uid_.find(uid);
      if (it == accounts_by_uid_.end()) {
        accounts_by_uid_.emplace(uid, account);
        uids_by_account_.emplace(account, uid);
        line = std::string(kUamTag) + ": user account added:" + account + ", uid:" +
               uidToText(uid);
      } else if (it->second == account) {
        return;
      } else {
        const std::string old = it->second;
        // Only this uid's own reverse entry goes; another uid's stays.
        auto reverse = uids_by_account_.find(old);
        if (reverse != uids_by_account_.end() && reverse->second == uid) {
          uids_by_account_.erase(reverse);
        }
        it->second = account;
        uids_by_account_.emplace(account, uid);
        line = std::string(kUamTag) + ": user account updated from:" + old + ", to:" + account +
               ", uid:" + uidToText(uid);
      }
    }
  }
  if (owner_uid != 0) {
    base::log(base::kLogWarning, "%s: user account of uid %u claimed by uid %u, refused", kUamTag,
              owner_uid, uid);
    return;
  }
  base::log(base::kLogInfo, "%s", line.c_str());
  if (account_updated_) account_updated_(uid, account);
}

void UserAccountManager::setLocalUser(uint32_t uid, const std::string& account) {
  local_uid_.store(uid);
  base::XpalWriteGuard guard(lock_);
  local_account_ = account.empty() && !string_uid_mode_ ? uidToText(uid) : account;
  local_user_version_.fetch_add(1, std::memory_order_release);
}

std::string UserAccountManager::getLocalUserAccount() {
  base::XpalReadGuard guard(lock_);
  return local_account_;
}

uint32_t UserAccountManager::getUidByUserAccount(const std::string& account) {
  base::XpalReadGuard guard(lock_);
  if (account.empty() || account == local_account_) return local_uid_.load();
  if (string_uid_mode_) {
    auto it = uids_by_account_.find(account);
    return it == uids_by_account_.end() ? 0 : it->second;
  }
  uint64_t n = 0;
  return uamParseDecimal(account, n) && n <= 0xFFFFFFFFu ? static_cast<uint32_t>(n) : 0;
}

std::string UserAccountManager::getUserAccountByUid(uint32_t uid) {
  base::XpalReadGuard guard(lock_);
  if (uid == 0 || uid == local_uid_.load()) return local_account_;
  if (!string_uid_mode_) return uidToText(uid);
  auto it = accounts_by_uid_.find(uid);
  return it == accounts_by_uid_.end() ? std::string() : it->second;
}

bool UserAccountManager::isValidUserId(const std::string& text, bool string_uid_mode) {
  if (string_uid_mode) return !text.empty() && text.size() < 256;
  uint64_t n = 0;
  if (!uamParseDecimal(text, n)) {
    base::log(base::kLogError, "%s: Invalid user account:%s", kUamTag, text.c_str());
    return false;
  }
  if (n > 0xFFFFFFFFu) {
    base::log(base::kLogError, "%s: Invalid user account:%s, too big", kUamTag, text.c_str());
    return false;
  }
  return true;
}

bool UserAccountManager::isUidDerivedAccount(const std::string& account) {
  if (account.size() <= 1 || account.back() != '*') return false;
  uint64_t n = 0;
  return uamParseDecimal(account.substr(0, account.size() - 1), n) && n <= 0xFFFFFFFFu;
}

std::string UserAccountManager::uidToText(uint32_t uid) {
  return uid == 0 ? std::string() : std::to_string(uid);
}

}  // namespace zorva::rtc
