// Asynchronous file writes of the operating-system layer, for debug dumps
// written from audio threads that must not wait for the disk.
//
// Opening and closing are synchronous. Writes and seeks are queued on the
// layer's one file queue ("xpal_file") and run there in the order they were
// queued, so requests on one descriptor complete in request order (a header
// rewritten at the start after the data relies on it). Under the virtual
// clock the file queue drains with every other queue.
#ifndef ZP_XPAL_XPAL_FILE_H
#define ZP_XPAL_XPAL_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "xpal/xpal.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens `path` with open(2) `flags` (O_WRONLY | O_CREAT | O_TRUNC is 577).
// Never through a symbolic link (O_NOFOLLOW is added), never inherited by a
// child (O_CLOEXEC), and a created file is readable by its owner only: the
// group and other bits of `mode` are dropped. The descriptor, or a negative
// errno value.
int xpal_file_open(const char* path, int flags, int mode);

// Completion of a queued request, on the file queue: the bytes written or
// the new offset, or a negative errno value, with the request's arguments.
typedef void (*xpal_file_done_fn)(int fd, int64_t result, uintptr_t argc, uintptr_t* argv);

// Queues a write of `len` bytes (copied now) at the descriptor's position;
// short writes are continued. `done` may be NULL. 0: queued; -EBADF for a
// descriptor that is not open, -EINVAL for a null buffer with a length,
// -ENOMEM: nothing queued and `done` is not called.
int xpal_file_awrite(int fd, const void* data, size_t len, xpal_file_done_fn done, uintptr_t argc, ...);
// Queues an lseek(2); as xpal_file_awrite.
int xpal_file_alseek(int fd, int64_t offset, int whence, xpal_file_done_fn done, uintptr_t argc, ...);
// Closes at once; requests still queued for `fd` then fail with -EBADF, so
// close from the completion of the last request. 0 or a negative errno.
int xpal_file_close(int fd);

#ifdef __cplusplus
}
#endif

#endif  // ZP_XPAL_XPAL_FILE_H
