// What the channel manager and its message channels need of the messaging
// context: login and link state, switches, parameters, the request tracker,
// the session's packet path, the outcomes they report, and the presence,
// lock and channel-metadata subscriptions a joined channel is enlisted in.
// An interface so that tests drive the channels with a double.
//
// Thread: main queue only, for every member.
#ifndef ZP_PYX_CHANNEL_CHANNEL_HOST_H
#define ZP_PYX_CHANNEL_CHANNEL_HOST_H

#include <cstdint>
#include <functional>
#include <string>

namespace zorva::pyx {

class PyxPacket;
class PyxRequestTracker;

class IPyxChannelHost {
 public:
  virtual ~IPyxChannelHost() = default;

  // ---- state ----
  virtual bool isLoggedIn() const = 0;
  // The messaging link is connected (link state 2).
  virtual bool isLinkConnected() const = 0;
  virtual bool isStorageEnabled() const = 0;
  virtual bool isChannelStorageEnabled() const = 0;
  virtual bool isLockEnabled() const = 0;
  virtual bool isSyncDecoupled() = 0;
  // The presence database of the sync client is connected.
  virtual bool isPresenceReady() = 0;
  // A registered parameter; the remote configuration's value wins where the
  // key is read global first.
  virtual int64_t readParamInt64(const char* key) = 0;
  virtual uint64_t newRequestId() = 0;
  // Lives as long as the host.
  virtual PyxRequestTracker& requestTracker() = 0;
  // Out on the session while one exists; dropped otherwise.
  virtual void sendPacket(const PyxPacket& packet) = 0;

  // ---- outcomes ----
  // The application's one answer to a subscribe.
  virtual void onSubscribeResult(const std::string& channel, int32_t code,
                                 uint64_t requestId) = 0;
  // The context's listener lists: subscribe started (flags: bit 0 lock, 1
  // metadata, 2 presence, 3 message, 4 quiet), join result and left or
  // kicked.
  virtual void onSubscribeStarted(const std::string& channel, uint64_t requestId,
                                  uint32_t flags) = 0;
  virtual void onJoinResult(const std::string& channel, uint64_t seq, uint32_t serverCode,
                            int32_t result) = 0;
  virtual void onChannelLeft(const std::string& channel, uint32_t code) = 0;

  // ---- presence, locks, channel metadata (message channels, type 1) ----
  using AttendCompletion = std::function<void(bool ready)>;
  // The completion may come during the call, later, or (when refused) from
  // a timer after it.
  virtual void attendPresence(const std::string& channel, AttendCompletion completion,
                              bool beQuiet, bool withPresence) = 0;
  // Absents with its data cleared.
  virtual void absentPresence(const std::string& channel) = 0;
  virtual void subscribePresence(const std::string& channel) = 0;
  virtual void unsubscribePresence(const std::string& channel) = 0;
  virtual void setLocksSubscribed(const std::string& channel, bool subscribed) = 0;
  virtual void setChannelMetadataSubscribed(const std::string& channel, bool subscribed) = 0;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_CHANNEL_HOST_H
