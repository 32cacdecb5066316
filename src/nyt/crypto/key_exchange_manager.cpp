/*
 * Answers shared-key requests from a table of key exchanges built from the current private-key
 * source. Without workers the caller's thread computes the key and runs the callback before
 * returning. With workers a job goes round-robin into one worker's request queue, is computed
 * against that worker's own table, and comes back through its result queue and sentinel. A key
 * refresh rebuilds the manager's table, which serves public values and tags, and then queues the
 * new source to the workers, so jobs queued earlier still use the old keys.
 */
#include "nyt/crypto/key_exchange_manager.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "nyt/base/logging.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {

KeyExchangeTable::KeyExchangeTable(const PrivateKeySourceRef& source) {
  if (!source) return;
  // The last entry wins if a tag appears twice. A null source leaves the table empty, so lookups
  // report absence.
  for (const auto& [tag, key] : source->keys) {
    if (!key) continue;
    std::unique_ptr<KeyExchange> kx = key->CreateKeyExchange();
    if (kx) table_[tag] = std::move(kx);
  }
}

bool KeyExchangeTable::Compute(uint32_t tag, std::string_view peer, SharedKey* out) const {
  auto it = table_.find(tag);
  return it != table_.end() && it->second->CalculateSharedKeySync(peer, out);
}

std::string KeyExchangeTable::GetPublicValue(uint32_t tag) const {
  auto it = table_.find(tag);
  // The value is copied because a refresh destroys the key exchange that the view points into.
  return it == table_.end() ? std::string() : std::string(it->second->public_value());
}

// Map order gives "P256" (0x36353250), "MECC" (0x4343454D), "TIDH" (0x48444954) when all are
// present, the reverse of the source's order.
std::vector<uint32_t> KeyExchangeTable::GetTags() const {
  std::vector<uint32_t> tags;
  for (const auto& entry : table_) tags.push_back(entry.first);
  return tags;
}

// One thread with its own table. Requests go in under `request_mutex_`,
// results come out under `result_mutex_`; the two are never held together.
class KeyExchangeManager::Worker {
 public:
  Worker(Platform* platform, const PrivateKeySourceRef& source, uint64_t timeout_ms)
      : table_(std::make_unique<KeyExchangeTable>(source)),
        clock_(platform->GetClock()),
        timeout_ms_(timeout_ms),
        sentinel_(platform->CreateThreadSafeSentinel()) {
    if (sentinel_) sentinel_->SetCallback([this] { Deliver(); });
    // Started in the body, once every member is initialized: thread_ is declared before the
    // mutexes and queues that Loop uses. The sentinel's callback is already set by then, so the
    // first result can be delivered.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Worker() {
    {
      // Setting the flag under the mutex keeps the worker from missing the wakeup between testing
      // its condition and going to sleep. A batch already taken is still finished before join
      // returns.
      std::lock_guard<std::mutex> lock(request_mutex_);
      stop_ = true;
    }
    request_cv_.notify_all();
    thread_.join();
    // Queued requests and results are dropped without their callbacks.
  }

  void EnqueueSource(const PrivateKeySourceRef& source) {
    Request request;
    request.source = source;
    Enqueue(std::move(request));
  }
  void EnqueueJob(uint32_t tag, std::string_view peer, std::unique_ptr<SharedKeyCallback> callback) {
    Request request;
    // The peer value is copied since the caller's view may end before the worker reads it. The
    // enqueue time starts the timeout.
    request.job.emplace(Job{clock_->Now(), tag, std::string(peer), std::move(callback)});
    Enqueue(std::move(request));
  }

 private:
  struct Job {
    int64_t enqueue_time;
    uint32_t tag;
    std::string peer;
    std::unique_ptr<SharedKeyCallback> callback;
  };
  // Carries either a new key source or a job. Sharing one queue keeps refreshes and jobs in the
  // order they were enqueued.
  struct Request {
    PrivateKeySourceRef source;
    std::optional<Job> job;
  };
  struct Result {
    bool ok;
    std::unique_ptr<SharedKey> key;
    std::unique_ptr<SharedKeyCallback> callback;
  };

  void Enqueue(Request request) {
    pending_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(request_mutex_);
      requests_.push_back(std::move(request));
    }
    request_cv_.notify_one();
  }

  void Loop() {
    while (true) {
      std::deque<Request> taken;
      {
        std::unique_lock<std::mutex> lock(request_mutex_);
        request_cv_.wait(lock, [this] { return stop_ || !requests_.empty(); });
        if (stop_) return;
        // Takes the whole queue at once, so key computations run without the lock and callers can
        // keep enqueuing.
        taken.swap(requests_);
      }
      for (Request& request : taken) {
        if (request.source) table_ = std::make_unique<KeyExchangeTable>(request.source);
        if (request.job) Run(std::move(*request.job));
        pending_.fetch_sub(1);
      }
    }
  }

  void Run(Job job) {
    Result result{false, nullptr, std::move(job.callback)};
    // The clock counts microseconds and the division truncates: with a timeout of 100, a wait of
    // 99,999 gives 99 and is computed, while 100,000 gives 100 and fails. A timeout of 0 therefore
    // computes nothing.
    const int64_t waited_ms = (clock_->Now() - job.enqueue_time) / 1000;
    if (waited_ms < static_cast<int64_t>(timeout_ms_)) {
      auto key = std::make_unique<SharedKey>();
      result.ok = table_->Compute(job.tag, job.peer, key.get());
      if (result.ok) result.key = std::move(key);
    }
    {
      std::lock_guard<std::mutex> lock(result_mutex_);
      results_.push_back(std::move(result));
    }
    if (sentinel_) sentinel_->Notify();
  }

  // Library thread, from the sentinel.
  void Deliver() {
    std::deque<Result> taken;
    {
      std::lock_guard<std::mutex> lock(result_mutex_);
      taken.swap(results_);
    }
    // Callbacks run outside the lock, so the worker can go on storing results. A notification
    // whose results were taken by an earlier delivery finds an empty queue and does nothing.
    for (Result& result : taken) {
      result.callback->Run(result.ok, std::move(result.key));
      result.callback.reset();
    }
  }

  std::unique_ptr<KeyExchangeTable> table_;  // worker thread only (after start)
  TransportClock* clock_;
  uint64_t timeout_ms_;
  bool stop_ = false;  // guarded by request_mutex_
  std::thread thread_;
  std::mutex request_mutex_;
  std::condition_variable request_cv_;
  std::deque<Request> requests_;  // guarded by request_mutex_
  std::unique_ptr<ThreadSafeSentinel> sentinel_;
  std::mutex result_mutex_;
  std::deque<Result> results_;  // guarded by result_mutex_
  std::atomic<int> pending_{0};
};

namespace {
// Shared by every manager of the process, used on the library thread.
std::atomic<size_t> kx_manager_next_worker{0};
}  // namespace

KeyExchangeManager::KeyExchangeManager(Platform* platform, int thread_count, uint64_t timeout_ms,
                                       KeyExchangeSource* source) {
  if (thread_count > 0) {
    // Only tests for support; each worker creates its own sentinel.
    std::unique_ptr<ThreadSafeSentinel> probe = platform != nullptr ? platform->CreateThreadSafeSentinel() : nullptr;
    if (!probe) {
      NYT_LOG(2) << "[Config] The provided platform interface does not "
                    "support thread safe sentinel, back to single thread";
      thread_count = 0;
    }
  }
  if (source != nullptr) {
    nonce_ = source->GetNonce();
    source->SetObserver(this);
  }
  const PrivateKeySourceRef keys = source != nullptr ? source->GetPrivateKeySource() : nullptr;
  table_ = std::make_unique<KeyExchangeTable>(keys);
  for (int i = 0; i < thread_count; ++i) workers_.push_back(std::make_unique<Worker>(platform, keys, timeout_ms));
}

// Each removal joins that worker's thread, while the manager's other members still exist.
KeyExchangeManager::~KeyExchangeManager() {
  while (!workers_.empty()) workers_.pop_back();
}

void KeyExchangeManager::ComputeSharedKey(uint32_t tag, std::string_view peer_public_value,
                                          std::unique_ptr<SharedKeyCallback> callback) {
  if (workers_.empty()) {
    auto key = std::make_unique<SharedKey>();
    const bool ok = table_->Compute(tag, peer_public_value, key.get());
    if (callback) callback->Run(ok, ok ? std::move(key) : nullptr);
    return;
  }
  // With 3 workers, a counter of 2 picks worker 2 and stores 3, and the next job gets 3 % 3 = 0.
  // The modulo also keeps the index in range when another manager with more workers stored the
  // counter.
  const size_t index = kx_manager_next_worker.load() % workers_.size();
  kx_manager_next_worker.store(index + 1);
  workers_[index]->EnqueueJob(tag, peer_public_value, std::move(callback));
}

std::string KeyExchangeManager::GetPublicValue(uint32_t tag) const { return table_->GetPublicValue(tag); }

std::vector<uint32_t> KeyExchangeManager::GetTags() const { return table_->GetTags(); }

void KeyExchangeManager::OnPrivateKeySourceChanged(const PrivateKeySourceRef& source) {
  // Replaced before the observers are told, so they read the new public values from the manager.
  table_ = std::make_unique<KeyExchangeTable>(source);
  for (auto& worker : workers_) worker->EnqueueSource(source);
  // Iterates over a copy because an observer may add or remove itself during the call, which would
  // invalidate iteration over the member set.
  const std::set<KeyExchangeManagerObserver*> observers = observers_;
  for (KeyExchangeManagerObserver* observer : observers) observer->OnPrivateKeySourceChanged(this);
}

void KeyExchangeManager::OnNonceChanged(std::string_view nonce) {
  nonce_.assign(nonce);
  const std::set<KeyExchangeManagerObserver*> observers = observers_;
  for (KeyExchangeManagerObserver* observer : observers) observer->OnNonceChanged(this);
}

}  // namespace zorva::nyt
