// The messaging context's channel module: one PyxMessageChannel per
// subscribed message channel, with the message-channel count limit, the
// dispatch of the join responses and kick-outs, the rejoin after a
// reconnection and the leave of every channel at logout; and the registry
// of joined stream channels with the stream-channel count limit.
//
// Stream channels run over a media connection of the engine; this build
// makes none, so createStreamChannel answers null.
//
// Thread: main queue only.
#ifndef ZP_PYX_CHANNEL_CHANNEL_MANAGER_H
#define ZP_PYX_CHANNEL_CHANNEL_MANAGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pyx/channel/message_channel.h"
#include "pyx/core/pyx_context_ports.h"

namespace zorva::pyx {

class IPyxChannelHost;
class PyxChannelKickedOutPacket;
class PyxJoinChannelResponsePacket;

class PyxChannelManager final : public IPyxChannelManager, public IPyxModule {
 public:
  static constexpr int kDefaultChannelLimit = 50;
  static constexpr int kDefaultStreamChannelLimit = 10;

  // `host` must outlive the manager.
  explicit PyxChannelManager(IPyxChannelHost& host);
  // Leaves every message channel (answering waiting subscribes -11034).
  ~PyxChannelManager() override;
  PyxChannelManager(const PyxChannelManager&) = delete;
  PyxChannelManager& operator=(const PyxChannelManager&) = delete;

  // ---- IPyxChannelManager ----
  // 0 (the answer follows), -10002 not logged in, -10025 link not
  // connected, -12019 metadata without storage, -14009 lock not enabled,
  // -11005 over the channel limit, or the channel's join code.
  int subscribe(const std::string& channel, const PyxSubscribeOptions& options,
                uint64_t requestId) override;
  // 0 (also for a channel never subscribed), -10002 not logged in.
  int unsubscribe(const std::string& channel) override;
  // Null: no media connection can be made here.
  IStreamChannel* createStreamChannel(const std::string& channel) override;
  // The joined message channels.
  std::vector<std::string> messageChannelNames() override;
  void onLoggedOut() override;

  bool isJoined(const std::string& channel) const;
  // Every message channel, joined or not.
  std::vector<std::string> channelNames() const;
  PyxMessageChannel* channelForTest(const std::string& channel) const;

  // ---- joined stream channels (not owned) ----
  void registerJoinedStreamChannel(const std::string& name, IStreamChannel* channel);
  void unregisterJoinedStreamChannel(const std::string& name);
  // True when `name` is not joined and the limit is reached.
  bool isStreamChannelOverLimit(const std::string& name);

  // ---- IPyxModule ----
  // Rejoins the channels joining or joined with messages.
  void onSessionStart() override;
  // Leaves every channel.
  void onSessionStop(uint8_t& flags) override;
  bool onPacket(::commons::unpacker& packet, uint16_t serviceId, uint16_t uri, int linkIndex,
                const std::string& source) override;

 private:
  void leaveAll();
  int limitOf(const char* key, int fallback);
  void onJoinResponse(const PyxJoinChannelResponsePacket& response,
                      const std::string& source);
  void onKickedOut(const PyxChannelKickedOutPacket& kicked, const std::string& source);

  IPyxChannelHost& host_;
  // Main queue only.
  std::map<std::string, IStreamChannel*> joinedStreamChannels_;
  std::map<std::string, std::unique_ptr<PyxMessageChannel>> messageChannels_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_CHANNEL_MANAGER_H
