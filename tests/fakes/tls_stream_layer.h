// A TLS server over memory for the loopback fakes: plugs into the packet
// server (StreamLayer) and the HTTP server, presenting a certificate of the
// test PKI. Used on the fake's own thread only.
#ifndef ZP_TESTS_FAKES_TLS_STREAM_LAYER_H
#define ZP_TESTS_FAKES_TLS_STREAM_LAYER_H

#include "fakes/packet_server.h"
#include "fakes/test_pki.h"

namespace zorva::testing {

// A factory of TLS server layers presenting `leaf` (copied). Each layer
// closes its connection when the handshake or a record fails.
StreamLayerFactory tlsServerLayer(const PemCert& leaf);

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_TLS_STREAM_LAYER_H
