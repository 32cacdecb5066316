// Sockets of the operating-system layer: plain socket calls, stream and
// datagram sockets whose readiness is delivered on a queue, connect with a
// time-out on the xpal clock, address texts, and asynchronous name resolution.
//
// One reactor thread (epoll) watches every registered socket. It starts with
// the first registration and stops when the last registered socket is closed
// (or at process exit). It never runs user code: each readiness becomes a task
// on the socket's queue, where the socket is read and its functions are
// called, one task at a time per socket.
//
// Conventions are those of xpal.h: negative results are negated errno values
// (errno is set too); "argc, ..." are up to 8 uintptr_t arguments handed to
// the functions as an array.
#ifndef ZP_XPAL_XPAL_SOCKET_H
#define ZP_XPAL_XPAL_SOCKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "xpal/xpal.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- event codes ------------------------------------------------------------------
//
// Handed to a socket's event function. Negative codes are errors (a negated
// errno value, e.g. -ECONNREFUSED, -ETIMEDOUT for a connect that did not finish
// in time, -EBADMSG when the frame function rejected the stream, -EMSGSIZE for
// a frame above XPAL_STREAM_MAX_FRAME) or the hang-up code.
enum {
  // Stream socket: the connect finished (first time), or a send refused with
  // -EAGAIN can be retried (later times).
  XPAL_SOCK_EV_READY = 1,
  // The socket hung up without a more precise error.
  XPAL_SOCK_EV_HUP = -19999,
};

// Largest frame a stream socket buffers before giving up with -EMSGSIZE.
#define XPAL_STREAM_MAX_FRAME (16u * 1024u * 1024u)
// Unsent stream bytes the layer keeps for a socket whose kernel buffer is
// full; a send beyond it is refused with -EAGAIN (a single send made while
// nothing is kept is always taken whole).
#define XPAL_STREAM_MAX_BACKLOG (4u * 1024u * 1024u)

// ---- plain calls ------------------------------------------------------------------

// A new non-blocking, close-on-exec socket. Returns the descriptor or negative.
int xpal_socket(int family, int type, int protocol);
// Closes the descriptor. A registered socket is unregistered first: from then
// on none of its functions is called again (tasks already queued for it are
// dropped), and a close from a thread other than the socket's queue waits for
// a function of it that is running to return. Safe inside the socket's own
// functions.
int xpal_close(int fd);
int xpal_bind(int fd, const struct sockaddr* addr, socklen_t len);
// `*len` holds the room at `addr` and receives the address length.
int xpal_getsockname(int fd, struct sockaddr* addr, socklen_t* len);
int xpal_setsockopt(int fd, int level, int name, const void* value, socklen_t len);

// Sends on a stream socket; never raises SIGPIPE. On a registered stream
// socket the bytes the kernel does not take at once are kept and sent as it
// drains, so the result is `len` (all taken), or negative with nothing taken:
// -EAGAIN when the kept bytes would exceed XPAL_STREAM_MAX_BACKLOG (the event
// XPAL_SOCK_EV_READY follows once they are sent), or the socket's error. On
// other descriptors: the result of one send(2).
ssize_t xpal_send(int fd, const void* data, size_t len, int flags);
// One datagram; never raises SIGPIPE. Bytes sent or negative.
ssize_t xpal_sendto(int fd, const void* data, size_t len, int flags, const struct sockaddr* to,
                    socklen_t to_len);
// One datagram, sent with the others of the same turn. Called on a queue's
// thread (inside a task, a timer or a socket's function), the datagram is
// kept and the result is `len`; the datagrams kept go out together when the
// turn ends, before the thread sleeps or waits, or when xpal_dgram_flush is
// called: one sendmmsg(2) per socket, and consecutive datagrams of one size
// (the last may be shorter) to one address as segments of one UDP GSO send
// where the kernel offers it (a socket whose GSO send is refused with EIO,
// EINVAL, ENOPROTOOPT or EOPNOTSUPP sends them one by one from then on). A
// kept datagram the kernel refuses later is dropped and counted. Elsewhere,
// and for `len` above 65507, the same as xpal_sendto.
ssize_t xpal_sendto_batched(int fd, const void* data, size_t len, const struct sockaddr* to,
                            socklen_t to_len);
// Sends what the calling thread kept; nothing to do elsewhere.
void xpal_dgram_flush(void);

// Kernel offloads the layer may use (default: both).
enum {
  XPAL_DGRAM_OFFLOAD_GSO = 1,  // segmentation of batched sends
  XPAL_DGRAM_OFFLOAD_GRO = 2,  // coalesced receives (xpal_dgram_enable_gro)
};
// Sets the offloads allowed from now on; returns the previous set. Meant for
// tests and for hosts whose kernel or driver misbehaves with them.
int xpal_dgram_set_offload(int flags);
// Asks the kernel to coalesce the datagrams that arrive on `fd` (UDP GRO).
// Call before registering the socket: a registered socket then reads
// coalesced datagrams and hands them to its function one by one, as they
// were sent. 0 when on; -EOPNOTSUPP when the offload is not allowed, or the
// error of the kernel (the socket then stays as it was).
int xpal_dgram_enable_gro(int fd);

// Counters of the batched datagram path, process-wide since start.
typedef struct xpal_dgram_batch_stats {
  uint64_t datagrams;      // datagrams that went out through a batch
  uint64_t send_calls;     // sendmmsg calls made for them
  uint64_t gso_sends;      // messages sent as GSO segments
  uint64_t gso_fallbacks;  // sockets that fell back to one datagram per message
  uint64_t dropped;        // kept datagrams the kernel refused
  uint64_t gro_splits;     // coalesced datagrams read and handed out in pieces
} xpal_dgram_batch_stats;
void xpal_dgram_get_batch_stats(xpal_dgram_batch_stats* out);

// Called by a datagram socket's event function once it has taken what it
// wanted from the socket's error queue (MSG_ERRQUEUE): clears the pending
// socket error, so that a later queued error is reported as a new event. When
// an event function returns without calling it, the layer empties the error
// queue itself, so that an unread queue cannot repeat the event forever.
int xpal_fd_clear_err(int fd);

// ---- addresses -------------------------------------------------------------------

// The IP text (no port) of an AF_INET or AF_INET6 socket address; an IPv6
// address with a scope id gets "%<index>". Returns the text length, -EINVAL
// for a null argument, -EAFNOSUPPORT for another family, -ENOSPC when `size`
// is too small.
int xpal_ip_sk_addr_str(const struct sockaddr* addr, char* buf, size_t size);
// Fills `out` from an IPv4 or IPv6 text (an IPv6 zone "%name" or "%index" is
// taken as the scope id) and a port in host order. `*len` holds the room at
// `out` and receives the address length. -EINVAL when the text is no IP
// address, -ENOSPC when the room is too small.
int xpal_ip_sk_addr_from_string(const char* text, uint16_t port, struct sockaddr* out,
                                socklen_t* len);

// ---- sockets on queues ------------------------------------------------------------

// Frame function of a stream socket: looks at the buffered bytes (`data`,
// `len` > 0) and returns
//   n with 0 < n <= len: the first n bytes are one frame, handed to the data
//                        function (the rest stays buffered);
//   0:                   no complete frame yet, size unknown;
//   n > len:             no complete frame yet, the frame needs n bytes;
//   negative:            the stream is corrupt: event -EBADMSG, reading stops.
typedef int (*xpal_stream_frame_fn)(const void* data, uint32_t len, uintptr_t argc,
                                    uintptr_t* argv);
// One frame, or len 0 once when the peer closed its side (reading stops).
// The bytes are valid during the call only.
typedef void (*xpal_stream_data_fn)(const void* data, uint32_t len, uintptr_t argc,
                                    uintptr_t* argv);
// A datagram of at most the registered size (longer ones are dropped) and its
// source address. The bytes are valid during the call only.
typedef void (*xpal_dgram_recv_fn)(const void* data, uint32_t len, const struct sockaddr* from,
                                   socklen_t from_len, uintptr_t argc, uintptr_t* argv);
// An event code (see above) for the descriptor.
typedef void (*xpal_sock_event_fn)(int fd, int event, uintptr_t argc, uintptr_t* argv);

// Registers a stream socket with queue `qid`: its functions run there, under
// reference `ref` (0: none; once the reference is dead they are not called
// any more). `buf_size` is the initial receive buffer (it grows up to
// XPAL_STREAM_MAX_FRAME for larger frames). A null frame function hands over
// whatever was read. A socket that is already connected is read at once;
// otherwise reading starts when xpal_mpq_connect succeeds.
// Returns 0, -EINVAL, -E2BIG (argc), -EEXIST (already registered), -ENOENT
// (no such queue) or -ESHUTDOWN (process exit).
int xpal_mpq_add_stream_socket(int qid, int fd, xpal_ref_t ref, uint32_t buf_size,
                               xpal_stream_frame_fn frame, xpal_stream_data_fn data,
                               xpal_sock_event_fn event, uintptr_t argc, ...);
// Registers a datagram socket with queue `qid`; datagrams larger than
// `max_size` are dropped. Results as for stream sockets.
int xpal_mpq_add_dgram_socket(int qid, int fd, uint32_t max_size, xpal_dgram_recv_fn recv,
                              xpal_sock_event_fn event, uintptr_t argc, ...);
// Starts connecting a registered stream socket. 0: under way; the result
// arrives as an event on the socket's queue (never from inside this call):
// XPAL_SOCK_EV_READY when connected, a negative code when it failed, and
// -ETIMEDOUT when it has not finished `timeout_ms` after the call on the xpal
// clock (0: no limit). Negative: it failed at once (-EBADF: not a registered
// stream socket, -EALREADY: already connecting or connected).
int xpal_mpq_connect(int fd, const struct sockaddr* addr, socklen_t len, uint32_t timeout_ms);

// ---- name resolution --------------------------------------------------------------

// One resolved address: the socket address (first field: the 16-bit family,
// AF_INET or AF_INET6; the port is the one asked for, network order), its
// length, and the socket type and protocol it is meant for. 152 bytes.
typedef struct xpal_ip_addr_rec {
  struct sockaddr_storage addr;
  uint32_t addr_len;
  int32_t socktype;
  int32_t protocol;
  uint32_t reserved[3];
} xpal_ip_addr_rec_t;

// Completion of a resolution, on the queue given with the request, under its
// reference: the reference object as for queued functions (XPAL_REF_FREE_ONLY
// when the reference died: only release `host` and `recs` then), the host and
// record area given with the request (still owned by the caller), and the
// number of records written (0 when the name has no address; negative when
// the resolution failed: -ENOENT unknown name, -EAGAIN temporary failure,
// -EIO other). Called exactly once per accepted request, except at process
// exit.
typedef void (*xpal_resolve_fn)(uint64_t queued_ts, void* robj, char* host,
                                xpal_ip_addr_rec_t* recs, int count, uintptr_t argc,
                                uintptr_t* argv);
// Resolves `host` (a name or an IP text) for stream (tcp) or datagram (udp)
// sockets on a small pool of worker threads, writing at most `max` records to
// `recs`; both stay owned by the caller and must live until the completion.
// `port` is in host order. Returns 0 when the request was accepted; -EINVAL
// for a null or empty host, null records, `max` < 1 or a null function,
// -ENOENT when `qid` is no queue, -E2BIG (argc), -ESHUTDOWN at process exit.
int xpal_tcp_resolve_host_async(xpal_ref_t ref, char* host, uint16_t port, xpal_ip_addr_rec_t* recs,
                                int max, int qid, xpal_resolve_fn fn, uintptr_t argc, ...);
int xpal_udp_resolve_host_async(xpal_ref_t ref, char* host, uint16_t port, xpal_ip_addr_rec_t* recs,
                                int max, int qid, xpal_resolve_fn fn, uintptr_t argc, ...);

// Creates a queue (as xpal_mpq_create) whose thread waits in an epoll set of
// its own, as the main queue's does: sockets registered on it are read on
// its thread when they become ready, with no hand-off from the reactor
// thread and no task posted. For queues that mostly wait for their sockets.
int xpal_mpq_create_with_io(int capacity, const char* name, xpal_mpq_init_fn init,
                            xpal_mpq_init_fn fini, void* arg);

// Socket readiness events the reactor thread has handed on to queues since
// the process started. A queue that waits in epoll itself (the main queue)
// reads its own sockets without that hand-off.
uint64_t xpal_sock_reactor_handoffs_for_test(void);
// Socket deliveries posted to their queue as tasks since the process
// started. A queue that waits in epoll itself reads a ready socket on the
// spot, without such a task (unless the socket yielded the queue with bytes
// still unread).
uint64_t xpal_sock_posted_deliveries_for_test(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(xpal_ip_addr_rec_t) == 152, "xpal_ip_addr_rec_t is 152 bytes");
#else
_Static_assert(sizeof(xpal_ip_addr_rec_t) == 152, "xpal_ip_addr_rec_t is 152 bytes");
#endif

#endif  // ZP_XPAL_XPAL_SOCKET_H
