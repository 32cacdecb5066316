/*
 * Runs the server side of TLS purely in memory: wire bytes go into one BIO, OpenSSL processes
 * them, and what it wants sent is collected from the other. The owner of the layer moves the bytes
 * to and from the network.
 */
#include "fakes/tls_stream_layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

namespace zorva::testing {

namespace {

class TlsServerLayer final : public StreamLayer {
 public:
  explicit TlsServerLayer(const PemCert& leaf) {
    ctx_ = makeTestServerContext(leaf);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Passes both BIOs to the SSL object, so SSL_free releases them too.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~TlsServerLayer() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  bool onWireBytes(std::span<const uint8_t> wire, std::vector<uint8_t>& plain,
                   std::vector<uint8_t>& wire_out) override {
    if (!wire.empty() && BIO_write(in_, wire.data(), static_cast<int>(wire.size())) <= 0) {
      return false;
    }
    uint8_t buf[16384];
    for (;;) {
      // Also drives the handshake, which yields output but no plaintext. Reading goes on until
      // OpenSSL wants more input, as one chunk may hold several records.
      const int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n > 0) {
        plain.insert(plain.end(), buf, buf + n);
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // Collects any pending alert before failing, so the peer can still be told why. A clean
        // TLS close by the peer also ends here.
        drain(wire_out);
        ERR_clear_error();
        return false;
      }
      break;
    }
    drain(wire_out);
    return true;
  }

  bool wrap(std::span<const uint8_t> plain, std::vector<uint8_t>& wire_out) override {
    size_t done = 0;
    while (done < plain.size()) {
      const int n = SSL_write(ssl_, plain.data() + done, static_cast<int>(plain.size() - done));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      done += static_cast<size_t>(n);
      // Moves the encrypted records out after each write.
      drain(wire_out);
    }
    drain(wire_out);
    return true;
  }

 private:
  void drain(std::vector<uint8_t>& wire_out) {
    uint8_t buf[16384];
    int n = 0;
    while ((n = BIO_read(out_, buf, sizeof(buf))) > 0)
      wire_out.insert(wire_out.end(), buf, buf + n);
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

}  // namespace

StreamLayerFactory tlsServerLayer(const PemCert& leaf) {
  // Copies the certificate into the factory, so the caller's need not outlive it.
  return
      [leaf]() -> std::unique_ptr<StreamLayer> { return std::make_unique<TlsServerLayer>(leaf); };
}

}  // namespace zorva::testing
