#include "commons/helpers.h"

#include <fcntl.h>
#include <jansson.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "xpal/xpal.h"

namespace zorva::commons {
namespace {

// Two 32-bit draws of the system's random device, first one high. Zero when
// the device cannot be read; the tick count still varies the seed then.
uint64_t randomDeviceSeed() {
  uint32_t words[2] = {0, 0};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(words);
  while (got < sizeof words) {
    const ssize_t n = ::read(fd, p + got, sizeof words - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof words) return 0;
  return (static_cast<uint64_t>(words[0]) << 32) | words[1];
}

// The engine behind randomEngine(). Guarded by `mutex`.
struct EngineState {
  EngineState() : mt(randomDeviceSeed() + xpal_tick_now()) {}
  std::mutex mutex;
  std::mt19937_64 mt;
};

EngineState& engineState() {
  static EngineState state;
  return state;
}

// A process-wide record kept for a background worker: built at load time and
// torn down at exit. Nothing in the library starts its thread or adds objects
// at present; the teardown is written so that it stays correct once something
// does.
class SharedWorker {
 public:
  // Objects the worker keeps alive until exit.
  struct Owned {
    virtual ~Owned() = default;
  };

  SharedWorker() : wake_(signalEventCreate(false, false)) {}

  ~SharedWorker() {
    if (wake_ != nullptr) signalEventSet(wake_);
    {
      std::lock_guard<std::mutex> lock(threadMutex_);
      if (running_ && thread_.joinable()) {
        thread_.join();
        running_ = false;
      }
    }
    signalEventDestroy(wake_);
    // The thread object, the thread mutex, the owned objects and their mutex
    // go in that order, as members are destroyed in reverse declaration.
  }

  SharedWorker(const SharedWorker&) = delete;
  SharedWorker& operator=(const SharedWorker&) = delete;

 private:
  std::mutex objectsMutex_;
  std::map<int, std::unique_ptr<Owned>> objects_;  // guarded by objectsMutex_
  std::mutex threadMutex_;
  bool running_ = false;  // guarded by threadMutex_
  std::thread thread_;
  SignalEvent* wake_;
};

SharedWorker g_sharedWorker;

}  // namespace

// ---- randomness ---------------------------------------------------------------------

RandomEngine::result_type RandomEngine::operator()() {
  EngineState& s = engineState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.mt();
}

RandomEngine& randomEngine() {
  static RandomEngine engine;
  return engine;
}

void seedRandomEngineForTest(uint64_t seed) {
  EngineState& s = engineState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.mt.seed(seed);
}

uint64_t randomInRange(uint64_t min, uint64_t max) {
  if (min >= max) return min;
  EngineState& s = engineState();
  std::uniform_int_distribution<uint64_t> dist(min, max);
  std::lock_guard<std::mutex> lock(s.mutex);
  return dist(s.mt);
}

// ---- time ------------------------------------------------------------------------------

int64_t steadyClockMs() { return static_cast<int64_t>(xpal_tick_now()); }

// ---- strings and paths --------------------------------------------------------------

bool stringSetContains(const std::set<std::string>& set, const std::string& text) {
  return set.find(text) != set.end();
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (name.empty()) return directory;
  const char last = directory.back();
  if (last == '/' || last == '\\') return directory + name;
  return directory + "/" + name;
}

// ---- Jansson -------------------------------------------------------------------------

json_t* jsonLoadText(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  json_error_t error;
  return json_loads(text, 0, &error);
}

int64_t jsonObjectGetInt(const json_t* root, const char* key) {
  if (root == nullptr || !json_is_object(root) || key == nullptr) return -1;
  const json_t* member = json_object_get(root, key);
  if (member == nullptr || !json_is_integer(member)) return -1;
  return static_cast<int64_t>(json_integer_value(member));
}

bool jsonObjectGetBool(const json_t* root, const char* key) {
  if (root == nullptr || !json_is_object(root) || key == nullptr) return false;
  const json_t* member = json_object_get(root, key);
  return member != nullptr && json_is_true(member);
}

void jsonRelease(json_t* root) { json_decref(root); }

// ---- events, mutexes and conditions -------------------------------------------------------

SignalEvent* signalEventCreate(bool signalled, bool autoReset) {
  auto* event = static_cast<SignalEvent*>(std::malloc(sizeof(SignalEvent)));
  if (event == nullptr) return nullptr;
  event->mutex = mutexCreate();
  event->cond = condCreate();
  if (event->mutex == nullptr || event->cond == nullptr) {
    mutexDestroy(event->mutex);
    condDestroy(event->cond);
    std::free(event);
    return nullptr;
  }
  event->signalled = signalled ? 1 : 0;
  event->autoReset = autoReset ? 1 : 0;
  return event;
}

void signalEventSet(SignalEvent* event) {
  if (event == nullptr) return;
  pthread_mutex_lock(event->mutex);
  event->signalled = 1;
  if (event->autoReset != 0) {
    pthread_cond_signal(event->cond);
  } else {
    pthread_cond_broadcast(event->cond);
  }
  pthread_mutex_unlock(event->mutex);
}

void signalEventDestroy(SignalEvent* event) {
  if (event == nullptr) return;
  mutexDestroy(event->mutex);
  condDestroy(event->cond);
  std::free(event);
}

pthread_mutex_t* mutexCreate() {
  auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (m == nullptr) return nullptr;
  if (pthread_mutex_init(m, nullptr) != 0) {
    std::free(m);
    return nullptr;
  }
  return m;
}

int mutexLock(pthread_mutex_t* mutex) { return mutex != nullptr ? pthread_mutex_lock(mutex) : -1; }

int mutexUnlock(pthread_mutex_t* mutex) {
  return mutex != nullptr ? pthread_mutex_unlock(mutex) : -1;
}

void mutexDestroy(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(mutex);
  std::free(mutex);
}

pthread_cond_t* condCreate() {
  auto* c = static_cast<pthread_cond_t*>(std::malloc(sizeof(pthread_cond_t)));
  if (c == nullptr) return nullptr;
  if (pthread_cond_init(c, nullptr) != 0) {
    std::free(c);
    return nullptr;
  }
  return c;
}

int condSignal(pthread_cond_t* cond) { return cond != nullptr ? pthread_cond_signal(cond) : -1; }

int condBroadcast(pthread_cond_t* cond) {
  return cond != nullptr ? pthread_cond_broadcast(cond) : -1;
}

void condDestroy(pthread_cond_t* cond) {
  if (cond == nullptr) return;
  pthread_cond_destroy(cond);
  std::free(cond);
}

}  // namespace zorva::commons
