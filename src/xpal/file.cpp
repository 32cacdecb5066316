/*
 * Runs descriptor writes and seeks off the calling thread, on one task queue that is created on
 * demand. A submitting call checks its arguments, packs them into a heap request and posts it; the
 * queue's thread performs the system call, reports through the completion function and frees the
 * request. Requests therefore run one at a time in posting order, so a seek submitted after a
 * write sees the position that write left. Open and close run directly on the caller's thread and
 * do not wait for queued requests.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "xpal/runtime.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_file.h"

namespace {

// One queued request; a write carries its bytes behind the struct, so a
// request is one allocation.
struct FileRequest {
  int fd = -1;
  bool is_write = false;
  int64_t offset = 0;
  int whence = 0;
  size_t len = 0;
  xpal_file_done_fn done = nullptr;
  xpal_impl::Args args;
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

std::mutex g_queue_mu;
int g_queue = 0;  // guarded by g_queue_mu

// Failures reach the caller twice: as the negative code returned and as the positive value in
// errno.
int fileSetErrno(int rc) {
  if (rc < 0) errno = -rc;
  return rc;
}

void runRequest(uint64_t /*queued_ts*/, void* /*robj*/, uintptr_t argc, uintptr_t* argv) {
  if (argc < 1) return;
  FileRequest* req = reinterpret_cast<FileRequest*>(argv[0]);
  int64_t result = 0;
  if (req->is_write) {
    size_t written = 0;
    // One write may take fewer bytes than asked, so the loop resumes at the first unwritten byte:
    // with 10 bytes and a first write of 4, the next starts at byte 4 with 6 left.
    while (written < req->len) {
      const ssize_t n = ::write(req->fd, req->bytes() + written, req->len - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = -errno;
        break;
      }
      if (n == 0) break;
      written += static_cast<size_t>(n);
    }
    if (result == 0) result = static_cast<int64_t>(written);
  } else {
    const off_t pos = ::lseek(req->fd, static_cast<off_t>(req->offset), req->whence);
    result = pos < 0 ? -errno : static_cast<int64_t>(pos);
  }
  if (req->done) req->done(req->fd, result, req->args.argc, req->args.argv);
  // Placement new built the request in malloc memory, so it is destroyed by hand and then freed;
  // delete would not match.
  req->~FileRequest();
  std::free(req);
}

// Posts to the file queue, making it on first use and again when it was
// torn down.
int post(FileRequest* req) {
  std::lock_guard<std::mutex> lock(g_queue_mu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A negative count means the id no longer names a queue.
    if (g_queue <= 0 || xpal_mpq_pending_count(g_queue) < 0) {
      g_queue = xpal_mpq_create(0, 0, "xpal_file", nullptr, nullptr, nullptr);
      if (g_queue <= 0) return g_queue < 0 ? g_queue : -ENOMEM;
    }
    const int rc = xpal_mpq_run(g_queue, 0, 0, "xpal_file_io", &runRequest, 1, reinterpret_cast<uintptr_t>(req));
    if (rc == 0) return 0;
    // The queue can go away between the check and the post, so the id is forgotten and the second
    // attempt creates a new one. On failure the request still belongs to the caller.
    g_queue = 0;
  }
  return -ENOMEM;
}

FileRequest* makeRequest(int fd, size_t extra, xpal_file_done_fn done, uintptr_t argc, va_list ap, int* rc) {
  // Tests that the descriptor is open, so a bad one fails in the submitting call rather than later
  // on the queue.
  if (::fcntl(fd, F_GETFD) < 0) {
    *rc = -EBADF;
    return nullptr;
  }
  void* mem = std::malloc(sizeof(FileRequest) + extra);
  if (mem == nullptr) {
    *rc = -ENOMEM;
    return nullptr;
  }
  FileRequest* req = new (mem) FileRequest;
  req->fd = fd;
  req->done = done;
  if (!xpal_impl::readArgs(req->args, argc, ap)) {
    req->~FileRequest();
    std::free(mem);
    *rc = -EINVAL;
    return nullptr;
  }
  *rc = 0;
  return req;
}

// Takes ownership of the request: the queue's thread frees it after a successful post, this
// function after a failed one.
int submit(FileRequest* req) {
  const int rc = post(req);
  if (rc != 0) {
    req->~FileRequest();
    std::free(req);
  }
  return rc;
}

}  // namespace

extern "C" {

int xpal_file_open(const char* path, int flags, int mode) {
  if (path == nullptr || *path == '\0') return fileSetErrno(-EINVAL);
  int fd;
  do {
    // Masking leaves at most owner read and write: a mode of 0644 creates the file as 0600.
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode) & 0600);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? fileSetErrno(-errno) : fd;
}

int xpal_file_awrite(int fd, const void* data, size_t len, xpal_file_done_fn done, uintptr_t argc, ...) {
  if (data == nullptr && len > 0) return fileSetErrno(-EINVAL);
  int rc = 0;
  va_list ap;
  va_start(ap, argc);
  FileRequest* req = makeRequest(fd, len, done, argc, ap, &rc);
  va_end(ap);
  if (req == nullptr) return fileSetErrno(rc);
  req->is_write = true;
  req->len = len;
  // The bytes are copied before the post, so the caller may reuse its buffer as soon as this
  // returns.
  if (len > 0) std::memcpy(req->bytes(), data, len);
  return fileSetErrno(submit(req));
}

int xpal_file_alseek(int fd, int64_t offset, int whence, xpal_file_done_fn done, uintptr_t argc, ...) {
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return fileSetErrno(-EINVAL);
  int rc = 0;
  va_list ap;
  va_start(ap, argc);
  FileRequest* req = makeRequest(fd, 0, done, argc, ap, &rc);
  va_end(ap);
  if (req == nullptr) return fileSetErrno(rc);
  req->offset = offset;
  req->whence = whence;
  return fileSetErrno(submit(req));
}

int xpal_file_close(int fd) {
  if (fd < 0) return fileSetErrno(-EBADF);
  return ::close(fd) == 0 ? 0 : fileSetErrno(-errno);
}

}  // extern "C"
