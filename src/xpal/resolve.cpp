// Asynchronous name resolution: getaddrinfo on a small pool of worker
// threads, each result posted to the queue of its request.
//
// The workers are detached and the pool is never freed: a lookup can block
// for as long as the system resolver waits, and must neither hold up process
// exit nor touch freed state when it returns late. At exit the pool stops
// posting (the queues' globals go away after it): late results and jobs
// still waiting only release what they carry.
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "xpal/runtime.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_socket.h"

namespace xpal_impl {
namespace {

constexpr int kMaxWorkers = 4;

struct Job {
  std::string name;
  int socktype = 0;
  uint16_t port = 0;
  char* host = nullptr;
  xpal_ip_addr_rec_t* recs = nullptr;
  int max = 0;
  int qid = 0;
  xpal_ref_t ref = 0;
  xpal_resolve_fn fn = nullptr;
  Args args;
};

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  int workers = 0;
  int idle = 0;
  bool exiting = false;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// The completion of a job that will never be delivered: it frees the host
// copy and the records it was given, nothing else. No clock is read, since
// this also runs during process exit.
void releaseUndelivered(Job& job, int count) {
  job.fn(0, XPAL_REF_FREE_ONLY, job.host, job.recs, count, job.args.argc, job.args.argv);
}

struct ResolveExitGuard {
  ~ResolveExitGuard() {
    Pool& p = pool();
    std::deque<Job> abandoned;
    {
      std::lock_guard<std::mutex> lk(p.mu);
      p.exiting = true;
      abandoned.swap(p.jobs);
      p.cv.notify_all();
    }
    for (Job& job : abandoned) releaseUndelivered(job, -ESHUTDOWN);
  }
};

void resolveEnsureExitGuard() {
  // Constructed after the queue globals, so destroyed before them.
  static ResolveExitGuard guard;
}

int resolveSetErrno(int rc) {
  if (rc < 0) errno = -rc;
  return rc;
}

// The records of one lookup, duplicates left out; negative on failure.
int lookup(const Job& job) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = job.socktype;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(job.name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
        return -ENOENT;
      case EAI_AGAIN:
        return -EAGAIN;
      default:
        return -EIO;
    }
  }
  int count = 0;
  for (addrinfo* ai = res; ai && count < job.max; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    xpal_ip_addr_rec_t rec{};
    memcpy(&rec.addr, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&rec.addr)->sin_port = htons(job.port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&rec.addr)->sin6_port = htons(job.port);
    }
    rec.addr_len = static_cast<uint32_t>(ai->ai_addrlen);
    rec.socktype = ai->ai_socktype;
    rec.protocol = ai->ai_protocol;
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) {
      seen = job.recs[i].addr_len == rec.addr_len &&
             memcmp(&job.recs[i].addr, &rec.addr, rec.addr_len) == 0;
    }
    if (!seen) job.recs[count++] = rec;
  }
  freeaddrinfo(res);
  return count;
}

void finish(Job& job, int count) {
  Pool& p = pool();
  {
    // Posting under the pool's mutex: the exit guard cannot slip in between
    // its check and the post.
    std::unique_lock<std::mutex> lk(p.mu);
    if (p.exiting) {
      lk.unlock();
      releaseUndelivered(job, -ESHUTDOWN);
      return;
    }
    xpal_resolve_fn fn = job.fn;
    char* host = job.host;
    xpal_ip_addr_rec_t* recs = job.recs;
    Args args = job.args;
    const int rc = postInternal(job.qid, job.ref, "xpal_resolve",
                                [fn, host, recs, count, args](uint64_t ts, void* robj) mutable {
                                  fn(ts, robj, host, recs, count, args.argc, args.argv);
                                });
    if (rc == 0) return;
  }
  // The queue is gone: the completion only releases what it carries.
  releaseUndelivered(job, count);
}

void workerMain() {
  pthread_setname_np(pthread_self(), "xpal_resolve");
  const xpal_impl::ThreadAltStack altStack;
  Pool& p = pool();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lk(p.mu);
      p.idle++;
      p.cv.wait(lk, [&] { return p.exiting || !p.jobs.empty(); });
      p.idle--;
      if (p.exiting) {
        p.workers--;
        return;
      }
      job = std::move(p.jobs.front());
      p.jobs.pop_front();
    }
    finish(job, lookup(job));
  }
}

int submit(int socktype, xpal_ref_t ref, char* host, uint16_t port, xpal_ip_addr_rec_t* recs,
           int max, int qid, xpal_resolve_fn fn, uintptr_t argc, va_list ap) {
  if (!host || host[0] == '\0' || !recs || max < 1 || !fn || qid <= 0) return -EINVAL;
  Job job;
  if (!readArgs(job.args, argc, ap)) return -E2BIG;
  if (xpal_mpq_pending_count(qid) < 0) return -ENOENT;
  job.name = host;
  job.socktype = socktype;
  job.port = port;
  job.host = host;
  job.recs = recs;
  job.max = max;
  job.qid = qid;
  job.ref = ref;
  job.fn = fn;
  resolveEnsureExitGuard();
  Pool& p = pool();
  std::lock_guard<std::mutex> lk(p.mu);
  if (p.exiting) return -ESHUTDOWN;
  if (p.idle <= static_cast<int>(p.jobs.size()) && p.workers < kMaxWorkers) {
    try {
      std::thread(workerMain).detach();
      p.workers++;
    } catch (...) {
      if (p.workers == 0) return -EAGAIN;
    }
  }
  p.jobs.push_back(std::move(job));
  p.cv.notify_one();
  return 0;
}

}  // namespace
}  // namespace xpal_impl

using namespace xpal_impl;

extern "C" {

int xpal_tcp_resolve_host_async(xpal_ref_t ref, char* host, uint16_t port, xpal_ip_addr_rec_t* recs,
                                int max, int qid, xpal_resolve_fn fn, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  const int rc = submit(SOCK_STREAM, ref, host, port, recs, max, qid, fn, argc, ap);
  va_end(ap);
  return resolveSetErrno(rc);
}

int xpal_udp_resolve_host_async(xpal_ref_t ref, char* host, uint16_t port, xpal_ip_addr_rec_t* recs,
                                int max, int qid, xpal_resolve_fn fn, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  const int rc = submit(SOCK_DGRAM, ref, host, port, recs, max, qid, fn, argc, ap);
  va_end(ap);
  return resolveSetErrno(rc);
}

}  // extern "C"
