// Ranks the paths of a multipath connection: the best path gets new data
// first. Paths that are not best keep being measured through link-quality
// probing (a padding allowance for 2 s), and a path whose acknowledgements
// stalled is marked through aliveness probing so that it drops behind.
#ifndef ZP_NYT_NETWORK_PATH_SCHEDULER_H
#define ZP_NYT_NETWORK_PATH_SCHEDULER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zorva::nyt {

class Path;

class PathScheduler {
 public:
  static constexpr int64_t kRefreshInterval = 200000;       // µs
  static constexpr int64_t kLinkQualityDuration = 2000000;  // µs
  static constexpr int64_t kProbeMaxRate = 20000;           // bit/s
  static constexpr int64_t kProbeMinRate = 3000;            // bit/s
  static constexpr int64_t kReplacedMaxRate = 50000;        // bit/s

  // `paths` is the connection's map and outlives the scheduler; `prefix`
  // gives the connection's log prefix.
  PathScheduler(const std::map<uint8_t, Path*>& paths, std::function<std::string()> prefix);

  void Refresh(int64_t now);
  void OnTick(int64_t now);
  void OnPathAdded(int64_t now, Path* path);
  void StartAlivenessProbing(Path* path, int64_t now, bool tlp);
  void StopAlivenessProbing(Path* path, int64_t now, uint8_t mode);
  void OnAckStuck(Path* path, int64_t now, bool stuck);
  void SetBestPathPaddingRate(int64_t min_rate, int64_t max_rate);

  Path* best_path() const { return best_; }
  // Best first.
  const std::vector<Path*>& candidates() const { return candidates_; }
  int64_t last_refresh() const { return last_refresh_; }
  bool link_quality_probing(const Path* path) const;
  bool aliveness_probing(const Path* path) const;

 private:
  static uint8_t IdOf(const Path* path);
  void RebuildCandidates();
  void SelectBestPath(int64_t now);
  void StartLinkQualityProbing(Path* path, int64_t now, int64_t max_rate, int64_t min_rate);
  void StopLinkQualityProbing(Path* path, int64_t now);
  bool InPathSet(uint8_t id) const;
  std::string Describe(const Path* path) const;

  const std::map<uint8_t, Path*>& paths_;
  std::function<std::string()> prefix_;
  Path* best_ = nullptr;
  std::vector<Path*> candidates_;
  int64_t last_refresh_ = 0;
  std::map<uint8_t, int64_t> link_quality_;
  std::map<uint8_t, int64_t> aliveness_;
  int64_t best_min_ = 0;
  int64_t best_max_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PATH_SCHEDULER_H
