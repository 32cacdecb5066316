// A channel connection as the messaging client's stream channels drive it:
// connect, disconnect and token renewal, observer registration, engine
// parameters and the media edge to use, and the local user's data-channel
// operations. Narrow on purpose: the messaging library does not link the
// engine's connection class, which installs the adapter below at service
// start (the same start hook that installs the connection class).
//
// Thread: main queue for every member. Observer callbacks arrive on the main
// queue too.
#ifndef ZP_SERVICE_STREAM_CONNECTION_H
#define ZP_SERVICE_STREAM_CONNECTION_H

#include <cstdint>
#include <memory>
#include <string>

#include "zorva/data_channel.h"
#include "zorva/rtc_connection_observer.h"
#include "zorva/zorva_refptr.h"

namespace zorva::service {

class IServiceConnection;

// The engine parameter (bool) that selects the multipath media edge client
// for a connection, and with it the multipath edge lookup; data channels
// travel only over that client. The engine's own name for its switch.
inline constexpr char kMultipathClientParameter[] = "rtc.net.multipath_edge_client";

class IStreamConnection {
 public:
  // Drops the adapter's reference to the connection; does not disconnect.
  virtual ~IStreamConnection() = default;

  // 0, or the engine's code. The observer is not owned and must be
  // unregistered before it dies.
  virtual int registerObserver(rtc::IRtcConnectionObserver* observer) = 0;
  virtual int unregisterObserver(rtc::IRtcConnectionObserver* observer) = 0;
  // The connect checks' result: 0 (the outcome follows as onConnected,
  // onConnectionFailure or onDisconnected), -2 invalid argument, -3 not
  // ready, -7 not initialised, -17 not disconnected, -102 invalid channel
  // name, -121 invalid user id.
  virtual int connect(const std::string& token, const std::string& channel,
                      const std::string& userId) = 0;
  // Leaves the channel; onDisconnected follows when the connection was
  // connecting or connected.
  virtual int disconnect() = 0;
  // 0, -2 no token, -113 not in a channel, -110 a token of another app.
  virtual int renewToken(const std::string& token) = 0;
  // Applies a JSON object of engine parameters; 0 or the engine's code.
  virtual int setParameters(const std::string& json) = 0;
  // The media edge server to join.
  virtual void setVos(const std::string& host, int port) = 0;

  // ---- the local user's data channels ----
  // 0 on success; ids outside 0 to 7 and a second publish are refused.
  virtual int publishDataChannel(rtc::ILocalDataChannel* channel) = 0;
  virtual int unpublishDataChannel(rtc::ILocalDataChannel* channel) = 0;
  virtual int subscribeDataChannel(const std::string& userId, int32_t channelId) = 0;
  virtual int unsubscribeDataChannel(const std::string& userId, int32_t channelId) = 0;
  virtual int registerDataChannelObserver(rtc::IDataChannelObserver* observer) = 0;
  virtual int unregisterDataChannelObserver(rtc::IDataChannelObserver* observer) = 0;
};

// Wraps a connection the service made; null for a connection of a class the
// adapter does not know.
using StreamConnectionAdapter =
    std::unique_ptr<IStreamConnection> (*)(const zorva_refptr<IServiceConnection>& connection);

// Installed by the connection subsystem; none: no stream connection is made.
// Any thread.
void setStreamConnectionAdapter(StreamConnectionAdapter adapter);
// Null without an adapter or a connection.
std::unique_ptr<IStreamConnection> adaptStreamConnection(
    const zorva_refptr<IServiceConnection>& connection);

}  // namespace zorva::service

#endif  // ZP_SERVICE_STREAM_CONNECTION_H
