/*
 * Keeps the one process-wide track engine behind a mutex, with an unconditional setter and an
 * install and remove pair that respects an engine set by someone else.
 */
#include "audio/tracks/local_track_engine.h"

#include <mutex>
#include <utility>

namespace zorva::audio {
namespace {

std::mutex g_engine_mutex;
std::shared_ptr<ITrackEngine> g_engine;  // guarded by g_engine_mutex

}  // namespace

void setTrackEngine(std::shared_ptr<ITrackEngine> engine) {
  std::lock_guard<std::mutex> guard(g_engine_mutex);
  g_engine = std::move(engine);
}

std::shared_ptr<ITrackEngine> trackEngine() {
  std::lock_guard<std::mutex> guard(g_engine_mutex);
  // The copy keeps the engine alive for the caller even if it is removed meanwhile.
  return g_engine;
}

bool installTrackEngine(std::shared_ptr<ITrackEngine> engine) {
  std::lock_guard<std::mutex> guard(g_engine_mutex);
  if (g_engine) return false;
  g_engine = std::move(engine);
  return true;
}

void removeTrackEngine(const ITrackEngine* engine) {
  // Declared before the guard, so it is destroyed after the unlock; an engine destructor that
  // calls trackEngine() then does not deadlock.
  std::shared_ptr<ITrackEngine> gone;  // released outside the lock
  std::lock_guard<std::mutex> guard(g_engine_mutex);
  if (g_engine.get() == engine) gone = std::move(g_engine);
}

}  // namespace zorva::audio
