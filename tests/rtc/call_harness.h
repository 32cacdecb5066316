// A connection's call on the virtual clock: its parameter store registered
// under the connection's path, a call context wired to recording doubles of
// the engine event forwarder, call manager, packet encryption, pre-allocation
// and user-account client, and a manual timer factory.
#ifndef ZP_TESTS_RTC_CALL_HARNESS_H
#define ZP_TESTS_RTC_CALL_HARNESS_H

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "call_param_store.h"
#include "rtc/call/call_context.h"
#include "rtc/params/call_params.h"
#include "service/engine_environment.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {

// The doubles write down what a call context asks of its collaborators in public fields, and hand
// back results that a test sets beforehand. CallHarness owns them, puts them into the context's
// services and builds the context on a virtual clock with a parameter store filled with defaults.
// The call manager and packet encryption belong to the code under test, so their records sit in
// separate logs owned by the harness. Timers and account requests do not complete by themselves: a
// test runs the stored callbacks by hand.
struct RecordingEngineEvents : rtc::CallEngineEvents {
  std::vector<int> errors;
  std::vector<std::pair<uint32_t, std::string>> registered;
  std::vector<bool> uplinkStopped;
  int binds = 0;
  int unbinds = 0;
  void onError(int code) override { errors.push_back(code); }
  void forwardLocalUserRegistered(uint32_t uid, const std::string& account) override {
    registered.emplace_back(uid, account);
  }
  void forwardAudioUplinkStopped(bool stopped) override { uplinkStopped.push_back(stopped); }
  void bindCallSignals(rtc::CallSignals&) override { ++binds; }
  void unbindCallSignals(rtc::CallSignals&) override { ++unbinds; }
  // The call manager's events, in order: "state:<state>/<reason>" and "lost".
  std::vector<std::string> stateEvents;
  std::vector<std::pair<uint32_t, std::string>> accountUpdates;
  // Not owned. It is null unless a test sets it, and it is handed out as it stands.
  rtc::IEngineEventHandler* handler = nullptr;
  // State 3 with reason 1 is kept as "state:3/1", in the same list as "lost", so that the order of
  // the two kinds can be checked.
  void onConnectionStateChanged(int state, int reason) override {
    stateEvents.push_back("state:" + std::to_string(state) + "/" + std::to_string(reason));
  }
  void onConnectionLost() override { stateEvents.push_back("lost"); }
  void onUserAccountUpdated(uint32_t uid, const std::string& account) override {
    accountUpdates.emplace_back(uid, account);
  }
  rtc::IEngineEventHandler* engineEventHandler() override { return handler; }
  // (old role, new role, audience latency level)
  std::vector<std::tuple<int, int, int>> roleChanges;
  void forwardClientRoleChanged(int oldRole, int newRole, int level) override {
    roleChanges.emplace_back(oldRole, newRole, level);
  }
};

// What the call-manager double saw; outlives the doubles.
struct CallManagerLog {
  int created = 0;
  int destroyed = 0;
  std::vector<rtc::protocol::CmdJoinChannel> joins;
  int leaves = 0;
  std::vector<int> failures;
  // Returned by joinChannel, which records the command whether or not this is a failure code.
  int joinResult = 0;
  int leaveResult = 0;
  // Reported by connectionState; the double never changes it, so a test moves it by hand.
  int state = 2;
  // The operations the call context passes on, in order: "heavy:<reason>",
  // "role", "localAp:<hasAddresses>/<resultFlag>".
  std::vector<std::string> passed;
  int heavyResult = 0;
};

// Holds nothing but a reference to the log, which must outlive it because the destructor still
// writes there.
class CallManagerDouble : public rtc::ICallManager {
 public:
  explicit CallManagerDouble(CallManagerLog& log) : log_(log) { ++log_.created; }
  ~CallManagerDouble() override { ++log_.destroyed; }
  int joinChannel(const rtc::protocol::CmdJoinChannel& command) override {
    log_.joins.push_back(command);
    return log_.joinResult;
  }
  int leaveChannel() override {
    ++log_.leaves;
    return log_.leaveResult;
  }
  void failConnection(int reason) override { log_.failures.push_back(reason); }
  int connectionState() const override { return log_.state; }
  // There are no statistics behind this double, so callers get null.
  rtc::ICallStats* getCallStats() override { return nullptr; }
  int heavyReconnect(int reason) override {
    log_.passed.push_back("heavy:" + std::to_string(reason));
    return log_.heavyResult;
  }
  int changeClientRole() override {
    log_.passed.push_back("role");
    return 0;
  }
  // The flags are printed as digits: addresses present with a false result flag gives
  // "localAp:1/0".
  void applyLocalAccessPoint(bool hasAddresses, bool resultFlag) override {
    log_.passed.push_back("localAp:" + std::to_string(hasAddresses) + "/" +
                          std::to_string(resultFlag));
  }

 private:
  CallManagerLog& log_;
};

struct EncryptionLog {
  // Read at each activation, so a test can change it between two attempts.
  bool canStart = true;
  int created = 0;
  std::vector<bool> activations;
};

class PacketEncryptionDouble : public rtc::IPacketEncryption {
 public:
  explicit PacketEncryptionDouble(EncryptionLog& log) : log_(log) { ++log_.created; }
  // The request is logged even when it is refused. With canStart false, activate(true) adds true
  // to activations but isActive stays false.
  void activate(bool active) override {
    log_.activations.push_back(active);
    active_ = active && log_.canStart;
  }
  bool isActive() const override { return active_; }

 private:
  EncryptionLog& log_;
  bool active_ = false;
};

struct PreAllocatorDouble : rtc::IPreAllocator {
  // Empty means that nothing was pre-allocated, and the caller's item is then left untouched. A
  // set item is not used up: repeated requests get it again.
  std::optional<rtc::PreAllocatedItem> item;
  std::vector<std::tuple<std::string, std::string, std::string, bool>> requests;
  void getPreAllocateItem(rtc::PreAllocatedItem& out, const std::string&, const std::string&,
                          bool) override {
    if (item) {
      out = *item;
      // Set after the copy, so a test need not mark its item as valid.
      out.valid = true;
    }
  }
  void preAllocate(const std::string& token, const std::string& channel, const std::string& user,
                   bool stringUid) override {
    requests.emplace_back(token, channel, user, stringUid);
  }
};

// Answers from the cache at once, or queues a request whose callbacks the test calls when it wants
// the answer to arrive.
struct UserAccountDouble : rtc::IUserAccountService {
  struct Pending {
    std::string account;
    OutcomeFunction onOutcome;
    ResultFunction onResult;
  };
  // Maps an account to its uid and the text returned along with it. On a miss the output arguments
  // keep their values.
  std::map<std::string, std::pair<uint32_t, std::string>> cache;
  std::vector<Pending> pending;
  int requestResult = 0;
  std::vector<uint32_t> cancelled;
  bool getCachedUid(const std::string&, const std::string& account, uint32_t& uid,
                    std::string& text) override {
    auto it = cache.find(account);
    if (it == cache.end()) return false;
    uid = it->second.first;
    text = it->second.second;
    return true;
  }
  int requestUid(const std::string&, const std::string&, const std::string& account, uint32_t,
                 OutcomeFunction onOutcome, ResultFunction onResult) override {
    // The length check comes before requestResult, so a bad account gives -134 whatever result is
    // set. 255 characters pass and 256 do not.
    if (account.empty() || account.size() >= 256) return -134;
    // A refused request is not queued, and its callbacks are destroyed without being called.
    if (requestResult != 0) return requestResult;
    pending.push_back({account, std::move(onOutcome), std::move(onResult)});
    return 0;
  }
  // Records the id and leaves pending as it is, so a test can still deliver an answer after the
  // cancellation.
  void cancelRequests(uint32_t connectionId) override { cancelled.push_back(connectionId); }
};

// Timers the context made; fire() runs one by hand.
struct ManualTimers {
  // Shared between the handle and the list, so it can still be examined after the context has
  // dropped the timer.
  struct Entry {
    std::function<void()> callback;
    uint32_t intervalMs = 0;
    bool alive = true;
  };
  struct Handle : rtc::CallTimer {
    explicit Handle(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
    // Destroying the handle is what stops a timer; the entry stays in the list with alive set to
    // false.
    ~Handle() override { entry->alive = false; }
    std::shared_ptr<Entry> entry;
  };
  std::vector<std::shared_ptr<Entry>> entries;
  // The interval is only noted. Moving the virtual clock runs no callback from here.
  std::unique_ptr<rtc::CallTimer> make(std::function<void()> callback, uint32_t ms) {
    auto e = std::make_shared<Entry>();
    e->callback = std::move(callback);
    e->intervalMs = ms;
    entries.push_back(e);
    return std::make_unique<Handle>(e);
  }
};

struct CallHarnessOptions {
  uint32_t connectionId = 7;
  bool withUserAccounts = true;
};

// Adds or replaces services before the context is made.
using CallServicesCustomizer = std::function<void(rtc::CallContextServices&)>;

// Harnesses that live at the same time need different connection ids, because the parameter store
// is registered in a process-wide manager under a path made from the id.
class CallHarness {
 public:
  explicit CallHarness(const CallHarnessOptions& options = {},
                       CallServicesCustomizer customize = {})
      : options_(options), customize_(std::move(customize)) {
    // The clock is switched on, the defaults are written and the store is registered before
    // make(), so the context finds all three from its first moment.
    xpal_vclock_enable(1000000, 1700000000000);
    rtc::writeAudioParameterDefaults(store_.handle());
    rtc::writeVideoParameterDefaults(store_.handle());
    rtc::writeNetworkParameterDefaults(store_.handle());
    rtc::writeGeneralParameterDefaults(store_.handle());
    vfsId_ = std::make_shared<rtc::ParameterVfsId>();
    vfsId_->id = store_.handle();
    rtc::ParameterVfsIdManager::instance().add(rtc::connConfigPath(options.connectionId), vfsId_);
    make();
  }
  ~CallHarness() {
    // The context has to go first. The members are destroyed in reverse order, so without this
    // line store_ would be gone before the context that uses its handle.
    context.reset();
    rtc::ParameterVfsIdManager::instance().remove(rtc::connConfigPath(options_.connectionId));
    xpal_vclock_disable();
  }

  // Can be called again for a further context over the same store. The logs, timers and uuid
  // numbering carry on. The new context is built before the old one is destroyed, so reset context
  // first if the two must not overlap.
  void make() {
    rtc::CallContextServices s;
    s.connectionId = options_.connectionId;
    s.parameterStore = store_.handle();
    s.events = &events;
    s.preAllocator = &preAllocator;
    s.userAccounts = options_.withUserAccounts ? &accounts : nullptr;
    // The factories capture this, so the harness must stay at its address for as long as a context
    // holds them.
    s.createCallManager = [this](rtc::CallContext&) {
      return std::make_unique<CallManagerDouble>(managerLog);
    };
    s.createPacketEncryption = [this](rtc::CallContext&) {
      return std::make_unique<PacketEncryptionDouble>(encryptionLog);
    };
    s.createTimer = [this](std::function<void()> cb, uint32_t ms) {
      return timers.make(std::move(cb), ms);
    };
    s.appId = [] { return std::string("appid0123456789"); };
    s.serviceCallId = [] { return std::string("service-sid"); };
    s.newUuid = [this] { return "uuid-" + std::to_string(++uuids_); };
    // Runs after the defaults are in place, so it can replace any of them.
    if (customize_) customize_(s);
    context = std::make_unique<rtc::CallContext>(std::move(s));
  }

  static rtc::protocol::CmdJoinChannel command(std::string account = "42") {
    rtc::protocol::CmdJoinChannel c;
    // Equal to the tick the clock is started with, so a time measured from the join start equals
    // the sum of the advances made since.
    c.joinStartTick = 1000000;
    c.token = "token-a";
    c.channelName = "room";
    c.userAccount = std::move(account);
    return c;
  }

  const CallParamStore& store() const { return store_; }

  RecordingEngineEvents events;
  CallManagerLog managerLog;
  EncryptionLog encryptionLog;
  PreAllocatorDouble preAllocator;
  UserAccountDouble accounts;
  ManualTimers timers;
  std::unique_ptr<rtc::CallContext> context;

 private:
  CallHarnessOptions options_;
  CallServicesCustomizer customize_;
  CallParamStore store_;
  std::shared_ptr<rtc::ParameterVfsId> vfsId_;
  int uuids_ = 0;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_CALL_HARNESS_H
