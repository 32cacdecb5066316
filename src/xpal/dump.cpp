// Crash and hang dumps: fatal-signal handlers, the dump writer, the dump
// thread that calls the owner's callback, and the shared-object registry.
//
// Everything the signal handler touches is preallocated here: the directory,
// the event slot with its path and module texts, the text buffer of the dump
// and four pipe ends made once per process and never closed (so no handler
// can ever see a closed or reused descriptor). The handler only calls
// async-signal-safe functions: open, write, close, poll, read, getrandom,
// sigaction, clock_gettime, getpid, gettid, raise.
//
// Who may change the shared state is decided by g_busy:
//   0 free; 1 an event is being handled (by a signal handler or the test
//   hook); 2 attach or detach is reconfiguring.
// The holder of g_busy owns the directory, the event slot and the thread
// fields; the dump thread reads the event slot while the handler that
// raised it waits.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#include "xpal/runtime.h"
#include "xpal/xpal.h"
#include "xpal/xpal_dump.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kSignalCount = static_cast<int>(sizeof(kFatalSignals) / sizeof(kFatalSignals[0]));

// How long a crashing thread waits for the callback, and for another crash
// or test dump being handled to finish first.
constexpr int kCallbackWaitMs = 5000;
constexpr int kBusyWaitMs = kCallbackWaitMs + 1000;
constexpr size_t kAltStackSize = 64 * 1024;

constexpr int kMaxModules = 8;
constexpr size_t kModuleNameSize = 64;
// "/" + 36-character UUID + ".dmp" + NUL.
constexpr size_t kDumpNameRoom = 1 + 36 + 4 + 1;

enum Busy : int { kFree = 0, kHandling = 1, kReconfiguring = 2 };

struct Module {
  char name[kModuleNameSize];
  uint64_t begin;
  uint64_t end;
  uint64_t build;
};

// ---- shared state -------------------------------------------------------------------

// Registered modules: entries below g_module_count are complete; registration
// (load time, normal context) is serialised by g_module_mu.
Module g_modules[kMaxModules];
std::atomic<int> g_module_count{0};
std::mutex g_module_mu;

std::atomic<int> g_busy{kFree};
std::atomic<bool> g_attached{false};
std::atomic<xpal_xdump_fn> g_callback{nullptr};

// Owned by the g_busy holder.
char g_directory[PATH_MAX];
struct sigaction g_old_actions[kSignalCount];

// Pipes: requests to the dump thread, and its answers. Made once; never closed.
std::once_flag g_pipes_once;
int g_pipe_error = 0;
int g_request_rd = -1;
int g_request_wr = -1;
int g_done_rd = -1;
int g_done_wr = -1;

// The dump thread. It ends on a "q" request, which only a detach sends, to a
// thread it then joins; or after the callback during which it was detached.
pthread_t g_thread{};
bool g_thread_joinable = false;  // owned by the g_busy holder
std::atomic<int64_t> g_dump_tid{0};

// The event being handled, with the storage of its texts.
xpal_xdump_event_t g_event;
char g_event_path[PATH_MAX];
char g_event_module[kModuleNameSize];

// Text of the dump file.
char g_text[2048];

// Counter mixed into dump names when the kernel gives no random bytes.
std::atomic<uint64_t> g_name_counter{0};

// Control calls (attach, detach) of normal threads, one at a time.
std::mutex g_control_mu;

thread_local bool t_has_alt_stack = false;
// Set on the dump thread when its callback detached.
thread_local bool t_detached_in_callback = false;

// ---- async-signal-safe helpers ----------------------------------------------------

int64_t currentTid() { return static_cast<int64_t>(syscall(SYS_gettid)); }

size_t textLength(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Appends to a fixed buffer, always NUL-terminated; what does not fit is cut.
class TextBuf {
 public:
  TextBuf(char* data, size_t capacity) : data_(data), capacity_(capacity) { data_[0] = '\0'; }

  TextBuf& str(const char* s) {
    while (*s != '\0' && len_ + 1 < capacity_) data_[len_++] = *s++;
    if (*s != '\0') overflow_ = true;
    data_[len_] = '\0';
    return *this;
  }
  TextBuf& chr(char c) {
    const char s[2] = {c, '\0'};
    return str(s);
  }
  TextBuf& dec(uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    return str(out);
  }
  TextBuf& sdec(int64_t v) {
    if (v < 0) {
      chr('-');
      return dec(static_cast<uint64_t>(-(v + 1)) + 1);
    }
    return dec(static_cast<uint64_t>(v));
  }
  TextBuf& hex(uint64_t v, int min_digits = 1) {
    static const char kDigits[] = "0123456789abcdef";
    char tmp[17];
    int n = 0;
    do {
      tmp[n++] = kDigits[v & 0xf];
      v >>= 4;
    } while (v != 0 || n < min_digits);
    char out[17];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    return str(out);
  }
  TextBuf& line(const char* name, uint64_t v) { return str(name).chr(' ').dec(v).chr('\n'); }
  TextBuf& lineHex(const char* name, uint64_t v) { return str(name).str(" 0x").hex(v).chr('\n'); }

  size_t size() const { return len_; }
  bool overflow() const { return overflow_; }
  const char* c_str() const { return data_; }

 private:
  char* data_;
  size_t capacity_;
  size_t len_ = 0;
  bool overflow_ = false;
};

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// 16 random bytes from the kernel; without them a mix of the process, the
// thread, the time and a counter, which is enough for a unique file name.
void randomBytes(uint8_t* out) {
  ssize_t got = ::getrandom(out, 16, GRND_NONBLOCK);
  if (got == 16) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t state = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(currentTid()) ^
                   (static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec) ^
                   (g_name_counter.fetch_add(1, std::memory_order_relaxed) << 48);
  const uint64_t a = splitmix64(state);
  const uint64_t b = splitmix64(state);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(a >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
}

// g_directory + "/" + a fresh version-4 UUID + ".dmp" into g_event_path.
void makeDumpPath() {
  uint8_t bytes[16];
  randomBytes(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  TextBuf path(g_event_path, sizeof(g_event_path));
  path.str(g_directory).chr('/');
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) path.chr('-');
    path.hex(bytes[i], 2);
  }
  path.str(".dmp");
}

// Fills the module fields of g_event for the module holding `pc`, else the
// first registered one.
void fillModule(uint64_t pc) {
  const int count = g_module_count.load(std::memory_order_acquire);
  const Module* found = nullptr;
  for (int i = 0; i < count; ++i) {
    if (pc >= g_modules[i].begin && pc < g_modules[i].end) {
      found = &g_modules[i];
      break;
    }
  }
  if (found == nullptr && count > 0) found = &g_modules[0];
  if (found == nullptr) {
    g_event.module_name = nullptr;
    g_event.module_build = 0;
    g_event.load_begin = 0;
    g_event.load_end = 0;
    return;
  }
  TextBuf name(g_event_module, sizeof(g_event_module));
  name.str(found->name);
  g_event.module_name = g_event_module;
  g_event.module_build = found->build;
  g_event.load_begin = found->begin;
  g_event.load_end = found->end;
}

struct Fault {
  int type = XPAL_XDUMP_CRASH;
  int signo = 0;
  int code = 0;
  uint64_t pc = 0;
  uint64_t sp = 0;
  uint64_t fault_addr = 0;
  uint32_t flags = 0;
};

// Fills g_event from `fault` and writes the dump file; g_event.dump_path is
// null when no file could be written. Caller holds g_busy (or, for a fault
// on the dump thread, its event's holder is parked).
void writeDump(const Fault& fault) {
  g_event.type = fault.type;
  g_event.signo = fault.signo;
  g_event.crash_address = fault.pc;
  g_event.flags = fault.flags;
  g_event.dump_path = nullptr;
  fillModule(fault.pc);

  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    makeDumpPath();
    fd = ::open(g_event_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return;

  TextBuf text(g_text, sizeof(g_text));
  text.line("XPALDUMP", 1)
      .line("type", static_cast<uint64_t>(fault.type))
      .line("signal", static_cast<uint64_t>(fault.signo))
      .str("code ")
      .sdec(fault.code)
      .chr('\n')
      .line("pid", static_cast<uint64_t>(::getpid()))
      .line("tid", static_cast<uint64_t>(currentTid()))
      .str("time_ms ")
      .sdec(xpal_time_ms())
      .chr('\n')
      .lineHex("pc", fault.pc)
      .lineHex("sp", fault.sp)
      .lineHex("fault_addr", fault.fault_addr)
      .str("module ")
      .str(g_event.module_name != nullptr ? g_event.module_name : "-")
      .chr('\n')
      .lineHex("module_begin", g_event.load_begin)
      .lineHex("module_end", g_event.load_end)
      .line("module_build", g_event.module_build)
      .lineHex("flags", fault.flags);
  const bool written = writeAll(fd, text.c_str(), text.size());
  ::close(fd);
  if (written) g_event.dump_path = g_event_path;
}

void drainDone() {
  char buf[16];
  while (::read(g_done_rd, buf, sizeof(buf)) > 0) {
  }
}

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Hands g_event to the dump thread and waits for its answer; `wait_ms` < 0
// waits without limit. False when the request could not be sent or the wait
// ran out.
bool runCallback(int wait_ms) {
  drainDone();
  std::atomic_thread_fence(std::memory_order_release);
  const char request = 'e';
  if (!writeAll(g_request_wr, &request, 1)) return false;
  const int64_t deadline = wait_ms < 0 ? 0 : monotonicMs() + wait_ms;
  for (;;) {
    int timeout = -1;
    if (wait_ms >= 0) {
      const int64_t left = deadline - monotonicMs();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    pollfd pfd{g_done_rd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc == 0) continue;  // re-checks the deadline
    char answer = 0;
    const ssize_t n = ::read(g_done_rd, &answer, 1);
    if (n == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return false;
  }
}

void restoreOldActions() {
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &g_old_actions[i], nullptr);
}

bool acquireBusyForFault(int wait_ms) {
  const int64_t deadline = monotonicMs() + wait_ms;
  for (;;) {
    int expected = kFree;
    if (g_busy.compare_exchange_strong(expected, kHandling, std::memory_order_acq_rel)) return true;
    if (monotonicMs() >= deadline) return false;
    ::poll(nullptr, 0, 10);
  }
}

void onFatalSignal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  Fault fault;
  fault.signo = signo;
  if (info != nullptr) {
    fault.code = info->si_code;
    fault.fault_addr = reinterpret_cast<uint64_t>(info->si_addr);
  }
  if (context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    fault.pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    fault.sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
  }

  if (currentTid() == g_dump_tid.load(std::memory_order_acquire) &&
      g_busy.load(std::memory_order_acquire) == kHandling) {
    // The callback itself faulted: the event's holder waits for this thread,
    // so the slot and the directory stay put. No thread is left to call back.
    fault.flags |= XPAL_XDUMP_FLAG_CALLBACK_THREAD;
    writeDump(fault);
  } else if (acquireBusyForFault(kBusyWaitMs)) {
    if (g_attached.load(std::memory_order_acquire)) {
      if (currentTid() == g_dump_tid.load(std::memory_order_acquire)) {
        fault.flags |= XPAL_XDUMP_FLAG_CALLBACK_THREAD;
        writeDump(fault);
      } else {
        writeDump(fault);
        runCallback(kCallbackWaitMs);
      }
    }
    // The process is going down: g_busy stays taken.
  }

  // Give the signal to the action found at attach time: a fault caused by an
  // instruction repeats when the handler returns; a sent signal is sent again
  // and delivered once the handler returns.
  g_attached.store(false, std::memory_order_release);
  restoreOldActions();
  if (info == nullptr || info->si_code <= 0 || signo == SIGTRAP) ::raise(signo);
  errno = saved_errno;
}

// ---- the dump thread -----------------------------------------------------------

void* dumpThreadMain(void*) {
  // Faults of the callback must reach the handler, not kill the process.
  sigset_t fatal;
  sigemptyset(&fatal);
  for (int s : kFatalSignals) sigaddset(&fatal, s);
  pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
  g_dump_tid.store(currentTid(), std::memory_order_release);

  for (;;) {
    char request = 0;
    const ssize_t n = ::read(g_request_rd, &request, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || request == 'q') break;
    std::atomic_thread_fence(std::memory_order_acquire);
    const xpal_xdump_fn fn = g_callback.load(std::memory_order_acquire);
    if (fn != nullptr) fn(&g_event);
    std::atomic_thread_fence(std::memory_order_release);
    const char answer = 'd';
    writeAll(g_done_wr, &answer, 1);
    if (t_detached_in_callback) break;
  }
  return nullptr;
}

void makePipes() {
  int request[2];
  int done[2];
  if (::pipe2(request, O_CLOEXEC) != 0) {
    g_pipe_error = errno;
    return;
  }
  if (::pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe_error = errno;
    ::close(request[0]);
    ::close(request[1]);
    return;
  }
  g_request_rd = request[0];
  g_request_wr = request[1];
  g_done_rd = done[0];
  g_done_wr = done[1];
}

// Gives the calling thread an alternate signal stack unless it has one. The
// stack stays mapped for the life of the process: the thread may keep using
// it after a detach.
void ensureAltStack() {
  if (t_has_alt_stack) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
    t_has_alt_stack = true;
    return;
  }
  void* mem =
      ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, kAltStackSize);
    return;
  }
  t_has_alt_stack = true;
}

// Takes g_busy for reconfiguring, waiting for an event being handled.
void acquireBusyForControl() {
  for (;;) {
    int expected = kFree;
    if (g_busy.compare_exchange_strong(expected, kReconfiguring, std::memory_order_acq_rel)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void releaseBusy() { g_busy.store(kFree, std::memory_order_release); }

// Needs g_busy. Uninstalls the handlers and ends the dump thread.
void detachLocked() {
  g_attached.store(false, std::memory_order_release);
  restoreOldActions();
  if (g_thread_joinable) {
    const char quit = 'q';
    writeAll(g_request_wr, &quit, 1);
    pthread_join(g_thread, nullptr);
    g_thread_joinable = false;
  }
  g_dump_tid.store(0, std::memory_order_release);
  g_callback.store(nullptr, std::memory_order_release);
}

struct PhdrSearch {
  uint64_t address;
  uint64_t begin;
  uint64_t end;
  bool found;
};

int findObject(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<PhdrSearch*>(data);
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uint64_t start = info->dlpi_addr + ph.p_vaddr;
    const uint64_t stop = start + ph.p_memsz;
    if (start < lo) lo = start;
    if (stop > hi) hi = stop;
    if (search->address >= start && search->address < stop) holds = true;
  }
  if (!holds) return 0;
  search->begin = lo;
  search->end = hi;
  search->found = true;
  return 1;
}

int fail(int err) {
  errno = err;
  return -err;
}

}  // namespace

namespace xpal_impl {

ThreadAltStack::ThreadAltStack() {
  if (t_has_alt_stack) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* mem =
      ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, kAltStackSize);
    return;
  }
  mem_ = mem;
  t_has_alt_stack = true;
}

ThreadAltStack::~ThreadAltStack() {
  if (mem_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(mem_, kAltStackSize);
  t_has_alt_stack = false;
}

}  // namespace xpal_impl

extern "C" {

int xpal_xdump_attach(const char* directory, xpal_xdump_fn fn) {
  if (directory == nullptr || directory[0] == '\0' || fn == nullptr) return fail(EINVAL);
  if (textLength(directory) + kDumpNameRoom > sizeof(g_directory)) return fail(EINVAL);
  if (currentTid() == g_dump_tid.load(std::memory_order_acquire)) return fail(EBUSY);
  std::call_once(g_pipes_once, makePipes);
  if (g_pipe_error != 0) return fail(g_pipe_error);

  std::lock_guard<std::mutex> control(g_control_mu);
  acquireBusyForControl();
  if (g_attached.load(std::memory_order_acquire)) detachLocked();

  TextBuf dir(g_directory, sizeof(g_directory));
  dir.str(directory);
  g_callback.store(fn, std::memory_order_release);

  // The dump thread starts with every signal blocked but the fatal ones, so
  // that the process's other signals never land on it.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int rc = pthread_create(&g_thread, nullptr, dumpThreadMain, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) {
    g_callback.store(nullptr, std::memory_order_release);
    releaseBusy();
    return fail(rc);
  }
  g_thread_joinable = true;
  // The thread's id must be known before a fault can come in.
  while (g_dump_tid.load(std::memory_order_acquire) == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  ensureAltStack();
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    ::sigaction(kFatalSignals[i], &action, &g_old_actions[i]);
  }
  g_attached.store(true, std::memory_order_release);
  releaseBusy();
  return 0;
}

int xpal_xdump_detach(void) {
  if (currentTid() == g_dump_tid.load(std::memory_order_acquire)) {
    // From inside a callback: the event's holder owns g_busy and waits for
    // this thread, which ends by itself after the callback.
    if (!g_attached.exchange(false, std::memory_order_acq_rel)) return fail(ENOENT);
    restoreOldActions();
    t_detached_in_callback = true;
    g_callback.store(nullptr, std::memory_order_release);
    pthread_detach(pthread_self());
    g_thread_joinable = false;
    g_dump_tid.store(0, std::memory_order_release);
    return 0;
  }
  std::lock_guard<std::mutex> control(g_control_mu);
  acquireBusyForControl();
  if (!g_attached.load(std::memory_order_acquire)) {
    // A thread left behind by a detach from its own callback has ended or is
    // ending; nothing else to do.
    releaseBusy();
    return fail(ENOENT);
  }
  detachLocked();
  releaseBusy();
  return 0;
}

int xpal_xdump_attached(void) { return g_attached.load(std::memory_order_acquire) ? 1 : 0; }

int xpal_so_register(const char* name, const void* address, uint64_t build) {
  if (name == nullptr || name[0] == '\0' || address == nullptr) return fail(EINVAL);
  if (textLength(name) >= kModuleNameSize) return fail(EINVAL);
  PhdrSearch search{reinterpret_cast<uint64_t>(address), 0, 0, false};
  dl_iterate_phdr(findObject, &search);
  if (!search.found) return fail(ENOENT);

  std::lock_guard<std::mutex> lock(g_module_mu);
  const int count = g_module_count.load(std::memory_order_acquire);
  int slot = count;
  for (int i = 0; i < count; ++i) {
    if (strcmp(g_modules[i].name, name) == 0) slot = i;
  }
  if (slot == kMaxModules) return fail(ENOSPC);
  Module& m = g_modules[slot];
  // A replaced entry is rewritten in place; a handler reading it meanwhile
  // sees a name that belongs to it and a range of either registration.
  TextBuf text(m.name, sizeof(m.name));
  text.str(name);
  m.begin = search.begin;
  m.end = search.end;
  m.build = build;
  if (slot == count) g_module_count.store(count + 1, std::memory_order_release);
  return 0;
}

int xpal_xdump_raiseForTest(int type) {
  if (type != XPAL_XDUMP_CRASH && type != XPAL_XDUMP_HANG) return fail(EINVAL);
  if (currentTid() == g_dump_tid.load(std::memory_order_acquire)) return fail(EBUSY);
  int expected = kFree;
  if (!g_busy.compare_exchange_strong(expected, kHandling, std::memory_order_acq_rel)) {
    return fail(EBUSY);
  }
  if (!g_attached.load(std::memory_order_acquire)) {
    releaseBusy();
    return fail(ENOENT);
  }
  Fault fault;
  fault.type = type;
  fault.pc = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  fault.sp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  writeDump(fault);
  const bool ran = runCallback(-1);
  releaseBusy();
  return ran ? 0 : fail(EIO);
}

}  // extern "C"
