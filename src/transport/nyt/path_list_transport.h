// The universal transport's packet transport: one UDP transport of the
// facility per pair of local and remote address, so that one session can
// send over several paths. Datagrams of every path go to the library's
// packet visitor; the owner hears when all paths are up and when the last
// one is gone.
//
// Threading: the shim's task queue (the main queue) only.
#ifndef ZP_TRANSPORT_NYT_PATH_LIST_TRANSPORT_H
#define ZP_TRANSPORT_NYT_PATH_LIST_TRANSPORT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "nyt/network/host_interfaces.h"
#include "transport/network_transport.h"
#include "transport/obfuscator_settings.h"
#include "transport/platform_shim.h"

namespace transport {
class TransportFacility;
}

namespace transport::nyt {

class PathListObserver {
 public:
  virtual ~PathListObserver() = default;
  virtual void OnAllPathsConnected(bool ok) = 0;
  // From a zero-delay timer, never inside a path's own callback.
  virtual void OnAllPathsFailed() = 0;
};

struct PathPair {
  ip::sockaddr_t local{};  // unset: any
  ip::sockaddr_t remote{};
  // Above 2: the path's bytes also count in the I/O engine's flagged totals.
  int32_t counting = -1;
};

struct PathOptions {
  uint8_t direct = 0;
  uint8_t reuseSocket = 0;
  std::optional<ObfuscatorSettings> obfuscator;
};

// "<local ip>+<remote ip>", ports left out; an unset address is empty.
std::string pathKey(const ip::sockaddr_t& local, const ip::sockaddr_t& remote);

class PathListTransport : public zorva::nyt::PacketTransport, public INetworkTransportObserver {
 public:
  // Null without facility or owner, or when no path could be opened.
  static PathListTransport* Create(TransportFacility* facility, PathListObserver* owner,
                                   const std::vector<PathPair>& pairs, const PathOptions& options);
  ~PathListTransport() override;

  // ---- PacketTransport ----
  void SetVisitor(zorva::nyt::PacketVisitor* visitor) override { visitor_ = visitor; }
  bool SendPacket(const zorva::nyt::Endpoint& local, const zorva::nyt::Endpoint& remote,
                  zorva::nyt::BufferChain packet) override;
  bool SendPacketDefault(const zorva::nyt::Endpoint& remote, zorva::nyt::BufferChain packet) override;

  // ---- INetworkTransportObserver (the paths) ----
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, int code) override;
  int OnData(INetworkTransport* transport, const uint8_t* data, size_t length) override;

  // The default path's transport; null when none.
  INetworkTransport* defaultTransport() const;
  const std::string& defaultKey() const { return defaultKey_; }
  std::vector<std::string> keys() const;
  // Forgets the owner: nothing reaches it any more.
  void ClearOwner() { owner_ = nullptr; }

 private:
  PathListTransport(TransportFacility* facility, PathListObserver* owner);
  bool WriteTo(INetworkTransport* transport, const zorva::nyt::BufferChain& packet);
  void OnFailureTimer();

  TransportFacility* facility_;
  PathListObserver* owner_;
  std::map<std::string, TransportPtr> paths_;
  std::string defaultKey_;
  PlatformTimerPtr failureTimer_;
  zorva::nyt::PacketVisitor* visitor_ = nullptr;
  // The pair of the last SendPacket and its path (null once that path left).
  ip::sockaddr_t lastLocal_{};
  ip::sockaddr_t lastRemote_{};
  INetworkTransport* lastPath_ = nullptr;
  bool allConnected_ = false;
};

}  // namespace transport::nyt

#endif  // ZP_TRANSPORT_NYT_PATH_LIST_TRANSPORT_H
