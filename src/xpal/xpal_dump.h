// Crash and hang dumps of the operating-system layer, and the registry of
// the shared objects whose address ranges a dump reports.
//
// Once attached, the layer catches the fatal signals (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP) of every thread. The signal handler runs
// on an alternate stack where the thread has one, does only what is
// async-signal-safe (no allocation, no lock, no stdio), writes a small dump
// file and hands the event to the layer's dump thread, which calls the
// attached callback. The handler waits for the callback for a bounded time,
// then gives the signal back to the action that was installed before the
// attach (the default one kills the process).
//
// Dump file: "<directory>/<uuid>.dmp", where uuid is a random lower-case
// dashed UUID (8-4-4-4-12 hex digits); created with
// O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600. Its content is text, one
// "name value" pair per line, numbers in decimal unless written 0x...:
//
//   | line            | value                                              |
//   |-----------------|----------------------------------------------------|
//   | XPALDUMP        | format version, 1                                  |
//   | type            | 0 crash, 1 thread hang                             |
//   | signal, code    | signal number and si_code (0 for hangs)            |
//   | pid, tid        | process and kernel thread id of the faulting thread|
//   | time_ms         | wall-clock ms (xpal_time_ms)                       |
//   | pc, sp          | instruction and stack pointer (0x)                 |
//   | fault_addr      | the faulting address of memory faults (0x)         |
//   | module          | registered name of the module holding pc, or of   |
//   |                 | the first registered module; "-" when none        |
//   | module_begin/end| its load range (0x)                                |
//   | module_build    | its build number                                   |
//   | flags           | event flags (0x)                                   |
//
// Nothing of the process's memory is copied into the file.
#ifndef ZP_XPAL_XPAL_DUMP_H
#define ZP_XPAL_XPAL_DUMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  XPAL_XDUMP_CRASH = 0,
  XPAL_XDUMP_HANG = 1,
};

// Event flag: the fault happened on the dump thread itself, while it ran a
// callback. Such an event is written to the dump file only: no thread is
// left to call the callback.
#define XPAL_XDUMP_FLAG_CALLBACK_THREAD (1u << 3)

// What the callback receives. Every pointer is valid during the call only.
typedef struct xpal_xdump_event {
  uint64_t module_build;    // build number of the reported module
  const char* module_name;  // its registered name; NULL when none registered
  const char* dump_path;    // the dump file; NULL when it could not be written
  int type;                 // XPAL_XDUMP_CRASH or XPAL_XDUMP_HANG
  int signo;                // the signal; 0 for hangs
  uint64_t crash_address;   // instruction pointer of the faulting thread
  uint64_t load_begin;      // load range of the reported module
  uint64_t load_end;
  uint32_t flags;  // XPAL_XDUMP_FLAG_*
} xpal_xdump_event_t;

// Runs on the layer's dump thread. During a crash the faulting thread is
// stopped wherever it was, holding whatever locks it held: a callback should
// save what matters first and stay short; the crashing thread waits for it at
// most a few seconds.
typedef void (*xpal_xdump_fn)(const xpal_xdump_event_t* event);

// Starts writing dumps into `directory` (an existing directory; its path must
// leave room for the file name within PATH_MAX) and calling `fn`: installs
// the signal handlers, gives the calling thread an alternate signal stack
// when it has none, and starts the dump thread. A second attach replaces the
// directory and the callback. 0, -EINVAL (null or empty directory, path too
// long, null fn), -EBUSY (called from inside a callback) or a negative errno
// when a resource could not be made.
int xpal_xdump_attach(const char* directory, xpal_xdump_fn fn);
// Restores the signal actions found at attach time and ends the dump thread,
// after a callback that runs. Safe from any thread, the callback included (the
// thread then ends by itself). 0, or -ENOENT when not attached.
int xpal_xdump_detach(void);
// 1 while attached, else 0.
int xpal_xdump_attached(void);

// Records the shared object that holds `address` under `name` (at most 63
// characters), with `build` as its build number, for the module fields of
// dumps. Registering a name again replaces its entry. Meant for load time; at
// most 8 modules. 0, -EINVAL (null or empty name, name too long, null
// address), -ENOENT (no loaded object holds the address), -ENOSPC (table
// full); errno is set to the positive value.
int xpal_so_register(const char* name, const void* address, uint64_t build);

// Test hook: writes a dump file of `type` for the calling thread and raises
// its event as a fault would, without a signal, and returns after the
// callback returned. 0, -EINVAL (unknown type), -ENOENT (not attached),
// -EBUSY (another dump is being handled, or called from the callback).
int xpal_xdump_raiseForTest(int type);

#ifdef __cplusplus
}
#endif

#endif  // ZP_XPAL_XPAL_DUMP_H
