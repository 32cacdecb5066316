// The public face of one path, as sessions and hosts see it, and the handle
// through which they reach it. A path points its handle at itself when it is
// created and away again when it is destroyed, so that a handle kept by the
// host never reaches a deleted path.
#ifndef ZP_NYT_NETWORK_PATH_HANDLE_H
#define ZP_NYT_NETWORK_PATH_HANDLE_H

#include <cstdint>
#include <string>

#include "nyt/config/endpoint.h"

namespace zorva::nyt {

struct NytConfig;
struct PathStats;

class PathInterface {
 public:
  // Who asked for a preference ratio: this side, or the peer (which then
  // hears it in an options event).
  enum class Source : uint8_t { kPeer = 0, kSelf = 1 };

  virtual ~PathInterface() = default;
  // Starts closing; nothing on a path already closing or closed.
  virtual void Close(int error_code, const std::string& detail) = 0;
  virtual void SetFromConfig(const NytConfig& config) = 0;
  // The same ratio for both sources.
  virtual void SetPreferenceRatios(double ratio) = 0;
  // Clamped to [0.01, 1].
  virtual void SetPreferenceRatio(Source source, double ratio) = 0;
  virtual const Endpoint& GetRemoteEndpoint() const = 0;
  virtual const Endpoint& GetLocalEndpoint() const = 0;
  virtual const Endpoint& GetLocalPublicAddress() const = 0;
  // Never null: without statistics, one empty record shared by every path.
  virtual const PathStats& GetStats() const = 0;
};

// Owned by the path's owner; the target is borrowed and may be null.
class PathHandle {
 public:
  PathHandle() = default;
  PathHandle(const PathHandle&) = delete;
  PathHandle& operator=(const PathHandle&) = delete;
  virtual ~PathHandle() = default;

  void set_target(PathInterface* target) { target_ = target; }
  // Null once the path is gone.
  PathInterface* target() const { return target_; }

 private:
  PathInterface* target_ = nullptr;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PATH_HANDLE_H
