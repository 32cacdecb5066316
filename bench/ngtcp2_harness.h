// The ngtcp2 anchor of the transport benchmarks: one client and one server
// (TLS 1.3 through GnuTLS, AES-128-GCM only) moving bytes on one stream
// over an in-memory link with a fixed one-way delay and no loss, driven by a
// virtual clock so that pacing waits cost no CPU. Header-only, so that each
// benchmark program that compares against it takes it in.
#ifndef ZP_BENCH_NGTCP2_HARNESS_H
#define ZP_BENCH_NGTCP2_HARNESS_H

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace bench_ngtcp2 {

// Runs a complete QUIC transfer between two in-process endpoints in a single-threaded event loop.
// Transfer lets each side write packets into the other's inbox stamped with an arrival time, hands
// over the ones that are due, then moves the virtual clock to the next arrival or timer. The
// server connection is created only when the first client packet arrives. TLS callbacks find their
// connection through a pointer back to the owning Side, so a Side must stay at one address while
// its connection lives.
constexpr uint64_t kDelayNs = 1000000;  // one way
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-SECP256R1";

// The arrival time is in virtual nanoseconds. Since the delay is constant and the clock never runs
// backwards, each inbox is already sorted by it.
struct Datagram {
  uint64_t at;
  std::vector<uint8_t> bytes;
};

// Connection user data, the TLS reference and the path addresses all point into this object, so
// copying or moving it after setup would leave them aimed at the old one.
struct Side {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_in addr{};
  uint64_t received = 0;
  std::deque<Datagram> inbox;
};

// The fixed seed makes connection ids and other bytes from Fill repeat from run to run. The engine
// is shared and keeps advancing, so a second transfer draws different ones.
inline std::mt19937_64& Random() {
  static std::mt19937_64 engine(12345);
  return engine;
}

inline void Fill(uint8_t* dest, size_t n) {
  for (size_t i = 0; i < n; ++i) dest[i] = static_cast<uint8_t>(Random()());
}

// The TLS session stores the address of a Side's ref, and this leads from there back to the
// connection.
inline ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Side*>(ref->user_data)->conn; }

inline void RandCb(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { Fill(dest, n); }

inline int NewCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  Fill(cid->data, cidlen);
  cid->datalen = cidlen;
  Fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// Payload is counted and dropped. Both the stream and the connection window must be widened by the
// bytes consumed, or the sender would stall once the initial 64 MiB were used up.
inline int RecvStreamCb(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, const uint8_t*, size_t len,
                        void* user, void*) {
  static_cast<Side*>(user)->received += len;
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

// Only the handshake entry points differ by role: the client starts the exchange and handles
// Retry, the server answers the first Initial. Callbacks not assigned stay null through the value
// initialisation.
inline ngtcp2_callbacks Callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = RecvStreamCb;
  cb.rand = RandCb;
  cb.get_new_connection_id = NewCidCb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

// A self-signed P-256 certificate made once per process.
inline gnutls_certificate_credentials_t ServerCredentials() {
  // The static runs key generation and signing once, on the first call, so later transfers don't
  // pay for them.
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial[1] = {1};
    gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
    gnutls_x509_crt_set_activation_time(crt, 0);
    gnutls_x509_crt_set_expiration_time(crt, 4102444800);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "bench.invalid", 13);
    gnutls_x509_crt_set_key(crt, key);
    // The certificate is its own issuer. Signing comes last because the signature covers the
    // fields set above.
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_certificate_credentials_t c;
    gnutls_certificate_allocate_credentials(&c);
    gnutls_certificate_set_x509_key(c, &crt, 1, key);
    return c;
  }();
  return cred;
}

// The client session needs a credentials object of this type too, even with no certificate in it.
inline gnutls_certificate_credentials_t ClientCredentials() {
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t c;
    gnutls_certificate_allocate_credentials(&c);
    return c;
  }();
  return cred;
}

// Requires side.conn to exist, because the finished session is attached to it at the end. Returns
// false at the first failing step that it checks.
inline bool SetUpTls(Side& side, bool client) {
  // QUIC doesn't use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
  if (gnutls_init(&side.tls, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  if (gnutls_priority_set_direct(side.tls, kPriority, nullptr) != 0) return false;
  const int rv = client ? ngtcp2_crypto_gnutls_configure_client_session(side.tls)
                        : ngtcp2_crypto_gnutls_configure_server_session(side.tls);
  if (rv != 0) return false;
  gnutls_credentials_set(side.tls, GNUTLS_CRD_CERTIFICATE, client ? ClientCredentials() : ServerCredentials());
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("bench")), 5};
  // Both sides offer the same five-byte protocol name, and the mandatory flag fails the handshake
  // if they have none in common.
  gnutls_alpn_set_protocols(side.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (client) gnutls_server_name_set(side.tls, GNUTLS_NAME_DNS, "bench.invalid", 13);
  side.ref.get_conn = GetConn;
  side.ref.user_data = &side;
  gnutls_session_set_ptr(side.tls, &side.ref);
  ngtcp2_conn_set_tls_native_handle(side.conn, side.tls);
  return true;
}

inline ngtcp2_transport_params Params() {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Connection and stream windows both start at 67108864 bytes; RecvStreamCb reopens them as data
  // arrives.
  params.initial_max_data = 64ull << 20;
  params.initial_max_stream_data_bidi_local = 64ull << 20;
  params.initial_max_stream_data_bidi_remote = 64ull << 20;
  params.initial_max_streams_bidi = 4;
  params.initial_max_streams_uni = 4;
  return params;
}

// The result borrows both addresses, so it is valid only while the two sides exist. The viewpoint
// matters: the server's path is PathOf(server, client).
inline ngtcp2_path PathOf(Side& local, Side& remote) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local.addr);
  path.local.addrlen = sizeof(local.addr);
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote.addr);
  path.remote.addrlen = sizeof(remote.addr);
  return path;
}

// Moves `total` bytes from client to server; returns the bytes the server
// received (0 when the harness could not run).
inline uint64_t Transfer(uint64_t total) {
  Side client, server;
  // The addresses only identify the path to ngtcp2; no socket is opened.
  client.addr.sin_family = AF_INET;
  client.addr.sin_port = htons(4000);
  client.addr.sin_addr.s_addr = htonl(0x7F000001);
  server.addr = client.addr;
  server.addr.sin_port = htons(4433);
  // Virtual time in nanoseconds, starting at one second. It changes only at the end of a round.
  uint64_t now = 1000000000ull;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.max_tx_udp_payload_size = 1200;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 16;
  Fill(dcid.data, 16);
  scid.datalen = 8;
  Fill(scid.data, 8);
  const ngtcp2_callbacks client_cb = Callbacks(true);
  const ngtcp2_callbacks server_cb = Callbacks(false);
  ngtcp2_path client_path = PathOf(client, server);
  ngtcp2_transport_params params = Params();
  if (ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &client_path, NGTCP2_PROTO_VER_V1, &client_cb, &settings,
                             &params, nullptr, &client) != 0 ||
      !SetUpTls(client, true)) {
    return 0;
  }
  // ngtcp2 refers to stream data until it is acknowledged and may resend it, so this buffer must
  // outlive the connections. Its bytes are all alike, so each write can start at the beginning
  // again.
  std::vector<uint8_t> data(64 * 1024, 0x5A);
  std::vector<uint8_t> out(1500);
  int64_t stream = -1;
  uint64_t offered = 0;
  auto send_all = [&](Side& from, Side& to, int64_t stream_id) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // Writes packets until ngtcp2 returns 0, which means nothing may be sent now because of
    // congestion control, pacing or lack of data, or returns an error.
    for (int guard = 0; guard < 100000; ++guard) {
      ngtcp2_ssize written = 0;
      ngtcp2_ssize consumed = -1;
      if (stream_id >= 0 && offered < total) {
        ngtcp2_vec vec{data.data(), static_cast<size_t>(std::min<uint64_t>(data.size(), total - offered))};
        written = ngtcp2_conn_writev_stream(from.conn, &ps.path, nullptr, out.data(), out.size(), &consumed,
                                            NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id, &vec, 1, now);
        // A closed stream window must not hold back acknowledgements and window updates, so a
        // packet without stream data is tried instead.
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          written = ngtcp2_conn_write_pkt(from.conn, &ps.path, nullptr, out.data(), out.size(), now);
          consumed = -1;
        }
      } else {
        written = ngtcp2_conn_write_pkt(from.conn, &ps.path, nullptr, out.data(), out.size(), now);
      }
      if (written <= 0) break;
      // Advances only by what the packet took. A value of -1 means that it carried no stream data.
      if (consumed > 0) offered += static_cast<uint64_t>(consumed);
      // The bytes are copied because out is overwritten by the next packet.
      to.inbox.push_back(Datagram{now + kDelayNs, std::vector<uint8_t>(out.begin(), out.begin() + written)});
    }
  };
  auto receive_due = [&](Side& at, Side& from, bool is_server) {
    while (!at.inbox.empty() && at.inbox.front().at <= now) {
      Datagram d = std::move(at.inbox.front());
      at.inbox.pop_front();
      if (is_server && server.conn == nullptr) {
        ngtcp2_pkt_hd hd;
        // A datagram that can't open a connection is dropped and the loop goes on to the next.
        if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0) continue;
        ngtcp2_cid server_scid;
        server_scid.datalen = 8;
        Fill(server_scid.data, 8);
        ngtcp2_path server_path = PathOf(server, client);
        ngtcp2_transport_params sp = Params();
        // The client checks that the server echoes the destination id of its first packet and ends
        // the handshake if it differs.
        sp.original_dcid = hd.dcid;
        ngtcp2_settings ss = settings;
        ss.initial_ts = now;
        if (ngtcp2_conn_server_new(&server.conn, &hd.scid, &server_scid, &server_path, hd.version, &server_cb, &ss, &sp,
                                   nullptr, &server) != 0 ||
            !SetUpTls(server, false)) {
          return false;
        }
      }
      ngtcp2_path path = PathOf(at, from);
      ngtcp2_pkt_info pi{};
      if (ngtcp2_conn_read_pkt(at.conn, &path, &pi, d.bytes.data(), d.bytes.size(), now) != 0) return false;
    }
    return true;
  };
  bool ok = true;
  for (int rounds = 0; ok && server.received < total && rounds < 10000000; ++rounds) {
    ok = receive_due(server, client, true) && receive_due(client, server, false);
    if (!ok) break;
    // The stream waits for the handshake to complete. If opening fails, the id stays at -1 and the
    // next round tries again.
    if (stream < 0 && ngtcp2_conn_get_handshake_completed(client.conn)) {
      if (ngtcp2_conn_open_bidi_stream(client.conn, &stream, nullptr) != 0) stream = -1;
    }
    send_all(client, server, stream);
    // The server passes -1 because it has no stream data to send, only handshake packets,
    // acknowledgements and window updates.
    if (server.conn != nullptr) send_all(server, client, -1);
    // Next event: a datagram due, or a timer of either side.
    uint64_t next = UINT64_MAX;
    if (!server.inbox.empty()) next = std::min<uint64_t>(next, server.inbox.front().at);
    if (!client.inbox.empty()) next = std::min<uint64_t>(next, client.inbox.front().at);
    for (Side* s : {&client, &server}) {
      // An idle connection reports UINT64_MAX, which leaves the minimum unchanged.
      if (s->conn != nullptr) next = std::min<uint64_t>(next, ngtcp2_conn_get_expiry(s->conn));
    }
    // No datagram is in flight and no timer is set, so nothing could ever happen again; the bytes
    // received so far are returned.
    if (next == UINT64_MAX) break;
    // Skips the idle time. A packet sent at 1000000000 is due at 1001000000, and the clock goes
    // straight there unless a timer comes first. An expiry already past leaves the clock where it
    // is.
    if (next > now) now = next;
    for (Side* s : {&client, &server}) {
      if (s->conn != nullptr && ngtcp2_conn_get_expiry(s->conn) <= now) {
        if (ngtcp2_conn_handle_expiry(s->conn, now) != 0) ok = false;
      }
    }
  }
  const uint64_t received = server.received;
  // The connection is deleted before the TLS session it refers to. The null checks cover a server
  // that was never created.
  for (Side* s : {&client, &server}) {
    if (s->conn != nullptr) ngtcp2_conn_del(s->conn);
    if (s->tls != nullptr) gnutls_deinit(s->tls);
  }
  return received;
}

}  // namespace bench_ngtcp2

#endif  // ZP_BENCH_NGTCP2_HARNESS_H
