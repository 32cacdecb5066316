// The paths of a multipath connection that are being opened but are not
// validated yet: one dangling path per pair of local and remote endpoints.
// The acceptor gives each a free 4-bit path id (on the client side), routes
// the datagrams that match no established path to them, keeps the closing
// ones until they are gone, and hands a validated one to the connection.
#ifndef ZP_NYT_NETWORK_PATH_ACCEPTOR_H
#define ZP_NYT_NETWORK_PATH_ACCEPTOR_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/config/endpoint.h"
#include "nyt/network/dangling_path.h"

namespace zorva::nyt {

class Path;
class PathRoute;

// Implemented by the connection.
class PathAcceptorVisitor {
 public:
  virtual ~PathAcceptorVisitor() = default;
  // `path` is owned by the receiver from now on; `opened_here` when this
  // side asked for it (CreatePath).
  virtual void OnPathAccepted(Path* path, DanglingPackets cached, bool opened_here) = 0;
  virtual void OnDanglingPathClosed(DanglingPath* path, int source, int error, const std::string& detail) = 0;
  // The 24-bit syn for a new dangling path, from `random` (24 bits); false
  // when no path may start under the current key.
  virtual bool ChooseSyn(uint32_t random, uint32_t* syn) = 0;
  // A dangling path's syn and its Abandon reply number are taken.
  virtual void OnSynUsed(const void* owner, uint32_t syn) = 0;
};

struct PathAcceptorParams {
  std::optional<uint64_t> connection_id;
  uint8_t perspective = 0;  // only the client (0) allocates path ids
  std::string name;
};

class PathAcceptor final : public DanglingPathOwner {
 public:
  // Ids 0 to 14; 15 means none.
  static constexpr uint8_t kPathIds = 15;

  // `route` is taken over; `paths` and `closing_paths` are the connection's
  // maps, which outlive the acceptor, as do owner, path visitor and
  // platform.
  PathAcceptor(PathAcceptorVisitor* owner, PathVisitor* path_visitor, const PathAcceptorParams& params,
               std::unique_ptr<PathRoute> route, const std::map<uint8_t, Path*>& paths,
               const std::map<uint8_t, Path*>& closing_paths, const CrypterPair& cipher, Platform* platform,
               LifecycleObserver* observer);
  ~PathAcceptor() override;

  // True when a dangling path was made for the pair.
  bool CreateDanglingPath(const Endpoint& local, const Endpoint& remote, bool initiator);
  DanglingPath* OpenPath(const Endpoint& local, const Endpoint& remote);
  DanglingPath* FindDanglingPath(const Endpoint& local, const Endpoint& remote) const;
  // A datagram (already opened, plaintext) whose path nibble names no
  // established path. True when a dangling path took it.
  bool ProcessDatagram(const Endpoint& local, const Endpoint& remote, const BufferSlice& datagram);
  // Every dangling path is told closed ("destroy").
  void CloseAll();
  void SetFromConfig(const NytConfig& config);
  void SetRoute(std::unique_ptr<PathRoute> route);

  size_t dangling_count() const { return dangling_.size(); }
  size_t closing_count() const { return closing_.size(); }
  uint8_t path_id_counter() const { return counter_; }

  // ---- DanglingPathOwner ----
  void OnEstablished(DanglingPath* dangling, Path* path, DanglingPackets cached) override;
  void OnClosed(DanglingPath* dangling, int source, int error, const std::string& detail) override;
  void OnGone(DanglingPath* dangling) override;

 private:
  struct Entry {
    Endpoint local;
    Endpoint remote;
    DanglingPath* path;
  };
  bool InUse(uint8_t id) const;
  DanglingPath* FindByOwnSyn(PacketNumber word) const;

  PathAcceptorVisitor* owner_;
  PathVisitor* path_visitor_;
  std::unique_ptr<PathRoute> route_;
  std::unique_ptr<CrypterPair> cipher_;
  Platform* platform_;
  LifecycleObserver* observer_;
  const std::string name_;
  const std::optional<uint64_t> connection_id_;
  uint8_t counter_ = 0;
  const uint8_t perspective_;
  std::vector<Entry> dangling_;
  // By the syn word (24 bits) of the closing path.
  std::map<uint32_t, DanglingPath*> closing_;
  const std::map<uint8_t, Path*>& paths_;
  const std::map<uint8_t, Path*>& closing_paths_;
  std::optional<NytConfig> config_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PATH_ACCEPTOR_H
