// The messaging context's channel module: one PyxMessageChannel per
// subscribed message channel, with the message-channel count limit, the
// dispatch of the join responses and kick-outs, the rejoin after a
// reconnection and the leave of every channel at logout; and the registry
// of joined stream channels with the stream-channel count limit.
//
// Stream channels run over an engine connection of their own, made through
// the stream-channel host; without that host no stream channel is made.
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
#include "pyx/channel/stream_channel_host.h"
#include "pyx/core/pyx_context_ports.h"

namespace zorva::pyx {

class IPyxChannelHost;
class PyxChannelKickedOutPacket;
class PyxJoinChannelResponsePacket;

class PyxStreamChannel;

class PyxChannelManager final : public IPyxChannelManager,
                                public IPyxModule,
                                public IPyxStreamChannelRegistry {
 public:
  static constexpr int kDefaultChannelLimit = 50;
  static constexpr int kDefaultStreamChannelLimit = 10;

  // `host` and `streamHost` must outlive the manager; without `streamHost`
  // no stream channel is made.
  explicit PyxChannelManager(IPyxChannelHost& host, IPyxStreamChannelHost* streamHost = nullptr);
  // Destroys every stream channel (each disconnects) and leaves every
  // message channel (answering waiting subscribes -11034).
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
  // The channel already created under this name, or a new one; null when
  // the service makes no connection.
  IStreamChannel* createStreamChannel(const std::string& channel) override;
  // The joined message channels.
  std::vector<std::string> messageChannelNames() override;
  void onLoggedOut() override;

  bool isJoined(const std::string& channel) const;
  // Every message channel, joined or not.
  std::vector<std::string> channelNames() const;
  PyxMessageChannel* channelForTest(const std::string& channel) const;

  // ---- IPyxStreamChannelRegistry ----
  // True when `name` is not joined and the limit is reached.
  bool isStreamChannelOverLimit(const std::string& name) override;
  void registerJoinedStreamChannel(PyxStreamChannel* channel) override;
  void unregisterJoinedStreamChannel(PyxStreamChannel* channel) override;
  void releaseStreamChannel(PyxStreamChannel* channel) override;
  size_t streamChannelCountForTest() const { return streamChannels_.size(); }

  // ---- IPyxModule ----
  // Rejoins the channels joining or joined with messages.
  void onSessionStart() override;
  // Leaves every channel.
  void onSessionStop(uint8_t& flags) override;
  bool onPacket(::commons::unpacker& packet, uint16_t serviceId, uint16_t uri, int linkIndex,
                const std::string& source) override;

 private:
  void leaveAll();
  // Ordinary leaves (results delivered) of the joined stream channels.
  void leaveStreamChannels();
  int limitOf(const char* key, int fallback);
  void onJoinResponse(const PyxJoinChannelResponsePacket& response,
                      const std::string& source);
  void onKickedOut(const PyxChannelKickedOutPacket& kicked, const std::string& source);

  IPyxChannelHost& host_;
  IPyxStreamChannelHost* const streamHost_;
  // Main queue only.
  std::map<std::string, PyxStreamChannel*> joinedStreamChannels_;
  std::map<PyxStreamChannel*, std::unique_ptr<PyxStreamChannel>> streamChannels_;
  std::map<std::string, std::unique_ptr<PyxMessageChannel>> messageChannels_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_CHANNEL_MANAGER_H
