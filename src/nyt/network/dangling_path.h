// A new path of a multipath connection (a new pair of local and remote
// endpoints) before the two ends have validated it: it exchanges Validate
// path events with the peer over the pair and becomes a real Path once the
// peer has answered, taking the data packets that arrived meanwhile. It
// closes when no answer came within 2 s or the peer refused, and then
// answers a few more Validates with an Abandon so that the peer stops.
//
// Made and owned by the path acceptor; single-threaded like the connection.
#ifndef ZP_NYT_NETWORK_DANGLING_PATH_H
#define ZP_NYT_NETWORK_DANGLING_PATH_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/base/safe_deletable.h"
#include "nyt/config/endpoint.h"
#include "nyt/config/nyt_config.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/path_handle.h"

namespace zorva::nyt {

class DanglingPath;
class Path;
class PathRoute;
class PathEventFrame;
class PathVisitor;
struct CrypterPair;

// Datagrams (opened, plaintext) that arrived before promotion.
using DanglingPackets = std::vector<std::vector<uint8_t>>;

// The path acceptor's side.
class DanglingPathOwner {
 public:
  virtual ~DanglingPathOwner() = default;
  // `path` is the new Path (owned by the receiver from now on).
  virtual void OnEstablished(DanglingPath* dangling, Path* path, DanglingPackets cached) = 0;
  // source: 0 peer, 1 self.
  virtual void OnClosed(DanglingPath* dangling, int source, int error, const std::string& detail) = 0;
  // 2 s after closing: the owner may delete it now.
  virtual void OnGone(DanglingPath* dangling) = 0;
};

struct DanglingPathParams {
  Endpoint local;
  Endpoint remote;
  std::optional<uint64_t> connection_id;
  std::optional<uint8_t> path_id;
  bool initiator = false;
  // 24 bits; bit 31 is added.
  uint32_t own_syn = 0;
  std::string name;
  int64_t creation_argument = 0;
};

class DanglingPath : public SafeDeletable, public PathInterface {
 public:
  enum State : uint8_t { kValidating = 0, kPromoted = 1, kClosed = 2, kFinished = 3 };
  static constexpr int64_t kValidationTimeout = 2000000;
  static constexpr int64_t kFirstResend = 100000;
  static constexpr uint8_t kMaxCloseReplies = 5;

  // `route` is cloned for the pair; `cipher` copied. Owner, platform and
  // path visitor outlive it; observer and config may be null.
  DanglingPath(DanglingPathOwner* owner, PathVisitor* path_visitor, const DanglingPathParams& params,
               const PathRoute& route, Platform* platform, const CrypterPair& cipher, LifecycleObserver* observer,
               const NytConfig* config);
  ~DanglingPath() override;

  // ---- PathInterface ----
  void Close(int error_code, const std::string& detail) override;
  void SetFromConfig(const NytConfig& config) override;
  void SetPreferenceRatios(double ratio) override;
  void SetPreferenceRatio(Source source, double ratio) override;
  const Endpoint& GetRemoteEndpoint() const override { return remote_; }
  const Endpoint& GetLocalEndpoint() const override { return local_; }
  const Endpoint& GetLocalPublicAddress() const override { return local_; }
  const PathStats& GetStats() const override;

  // A path event that the acceptor matched to this pair; true when handled.
  bool OnPathEvent(const PathEventFrame& frame);
  // A data packet (opened) of this pair with header number `number`; true
  // when taken.
  bool OnDataPacket(const BufferSlice& datagram, PacketNumber number);

  // Made on first use; a path opened here hands it out through CreatePath.
  std::shared_ptr<PathHandle> handle();
  // The handle if one was made; null otherwise.
  const std::shared_ptr<PathHandle>& current_handle() const { return handle_; }
  bool handle_given() const { return handle_given_; }
  uint8_t state() const { return state_; }
  bool validated() const { return validated_; }
  PacketNumber own_syn() const { return own_syn_; }
  std::optional<PacketNumber> peer_syn() const { return peer_syn_; }
  std::optional<uint8_t> path_id() const { return path_id_; }
  uint32_t attempts() const { return attempts_; }
  uint8_t close_replies() const { return close_replies_; }

 private:
  std::string LogPrefix() const;
  void SendValidate();
  void SendClosed();
  bool SendEvent(PacketNumber number, const PathEventFrame& frame);
  void Promote(bool confirm, const Endpoint& local_public_address);
  void CloseWith(int source, int error, const std::string& detail);

  DanglingPathOwner* owner_;
  PathVisitor* path_visitor_;
  const Endpoint local_;
  const Endpoint remote_;
  const std::optional<uint64_t> connection_id_;
  std::unique_ptr<PathRoute> route_;
  Platform* platform_;
  std::unique_ptr<CrypterPair> cipher_;
  LifecycleObserver* observer_;
  const std::string name_;
  std::optional<NytConfig> config_;
  std::unique_ptr<Alarm> resend_alarm_;
  std::unique_ptr<Alarm> validation_alarm_;
  const int64_t creation_time_;
  std::optional<uint8_t> path_id_;
  const PacketNumber own_syn_;
  std::optional<PacketNumber> peer_syn_;
  uint8_t state_ = kValidating;
  bool validated_ = false;
  uint8_t close_replies_ = 0;
  std::shared_ptr<PathHandle> handle_;
  DanglingPackets cached_;
  double self_ratio_ = 1.0;
  double peer_ratio_ = 1.0;
  const int64_t creation_argument_;
  uint32_t attempts_ = 0;
  bool handle_given_ = false;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_DANGLING_PATH_H
