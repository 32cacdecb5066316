// Small free functions used all over the library: the process-wide random
// engine, the steady millisecond clock, sorted-set lookup, path joining, a few
// helpers over Jansson for the transport configuration watcher, and a
// malloc-based event object with plain mutex and condition helpers.
#ifndef ZP_COMMONS_HELPERS_H
#define ZP_COMMONS_HELPERS_H

#include <pthread.h>

#include <cstdint>
#include <set>
#include <string>

struct json_t;

namespace zorva::commons {

// ---- randomness ---------------------------------------------------------------------

// The process-wide pseudo-random engine: one 64-bit Mersenne Twister
// (mt19937_64), created on first use and seeded with the two first 32-bit
// draws of /dev/urandom (high word, low word) plus xpal_tick_now(). Meets the
// standard's uniform random bit generator requirements, so it can drive the
// standard distributions and std::shuffle.
//
// Thread-safe: every draw takes the engine's mutex, so threads never see a
// torn state or the same draw twice.
class RandomEngine {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }
  // One draw.
  result_type operator()();
};

RandomEngine& randomEngine();

// Reseeds the process-wide engine with `seed` (as mt19937_64(seed) would be),
// so that tests get a known sequence. Thread-safe.
void seedRandomEngineForTest(uint64_t seed);

// A uniformly distributed integer in [min, max], both ends included, from
// randomEngine() through the standard uniform integer distribution. Requires
// min <= max; min == max returns min without drawing. Thread-safe.
uint64_t randomInRange(uint64_t min, uint64_t max);

// ---- time ------------------------------------------------------------------------------

// The steady (monotonic) clock in ms: xpal_tick_ns() / 1,000,000. Follows the
// xpal virtual clock. Thread-safe.
int64_t steadyClockMs();

// ---- strings and paths --------------------------------------------------------------

// True when `set` holds an element equal to `text` (byte-wise).
bool stringSetContains(const std::set<std::string>& set, const std::string& text);

// `name` when `directory` is empty; `directory` when `name` is empty;
// directory + name when the directory ends in '/' or '\'; else
// directory + "/" + name.
std::string joinPath(const std::string& directory, const std::string& name);

// ---- Jansson -------------------------------------------------------------------------

// Parses `text` (Jansson, flags 0). Null for a null or empty text or on a parse
// error. The caller owns one reference; drop it with jsonRelease.
json_t* jsonLoadText(const char* text);
// The integer member `key` of the object `root`; -1 when root is null or not
// an object, or the member is missing or not an integer.
int64_t jsonObjectGetInt(const json_t* root, const char* key);
// True only when `root` is an object whose member `key` is JSON true.
bool jsonObjectGetBool(const json_t* root, const char* key);
// Drops one reference of `root` (null is ignored; static values are never
// freed).
void jsonRelease(json_t* root);

// ---- events, mutexes and conditions -------------------------------------------------------

// A heap event: its own heap mutex and condition, the signalled flag and the
// auto-reset flag (both 0 or 1). Fields are read and written under `mutex`.
struct SignalEvent {
  pthread_mutex_t* mutex;
  pthread_cond_t* cond;
  int signalled;
  int autoReset;
};

// A new event in the given state; null when memory runs out. Free it with
// signalEventDestroy.
SignalEvent* signalEventCreate(bool signalled, bool autoReset);
// Under the event's mutex: sets signalled and wakes one waiter (auto reset) or
// all of them. Nothing for null.
void signalEventSet(SignalEvent* event);
// Destroys and frees the mutex, the condition and the record. Nothing for null.
void signalEventDestroy(SignalEvent* event);

// Plain POSIX operations on heap objects. Create returns null when memory runs
// out; lock, unlock, signal and broadcast return the POSIX result, -1 for a
// null pointer; destroy ignores null.
pthread_mutex_t* mutexCreate();
int mutexLock(pthread_mutex_t* mutex);
int mutexUnlock(pthread_mutex_t* mutex);
void mutexDestroy(pthread_mutex_t* mutex);
pthread_cond_t* condCreate();
int condSignal(pthread_cond_t* cond);
int condBroadcast(pthread_cond_t* cond);
void condDestroy(pthread_cond_t* cond);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_HELPERS_H
