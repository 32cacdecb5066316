// What both handshakes share for their crypto: the local crypto parameters,
// the negotiation that turns the peer's choice into the connection's packet
// ciphers, the protection of early data, and the reassembly of a block that
// travelled as Reed-Solomon pieces.
//
// Handshake tags (u32, first character in the lowest byte):
//   "CPTO" crypto message        "PDMD" proof demanded      "SNI\0" host name
//   "CCRT" cached cert hashes    "CCS\0" common cert set    "0RTT" zero-RTT
//   "ERTT" estimated RTT (ms)    "NELD" no early data       "P2PP" perspective
//   "MLTP" multipath / address   "FGPT" forged protocol     "REXF" resend please
//   "PEID" piece id: bits 0-7 count, 8-15 index, 16-31 compressed length
//   "CRT\xFF" certificate piece  "PROF" signature
#ifndef ZP_NYT_NETWORK_CRYPTO_HANDSHAKE_UTILS_H
#define ZP_NYT_NETWORK_CRYPTO_HANDSHAKE_UTILS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/crypto/proof.h"
#include "nyt/protocol/crypto_handshake_message.h"

namespace zorva::nyt {

class HandshakePacket;
class RandomSource;

inline constexpr Tag kTagCPTO = MakeTag('C', 'P', 'T', 'O');
inline constexpr Tag kTagPDMD = MakeTag('P', 'D', 'M', 'D');
inline constexpr Tag kTagSNI = 0x00494E53;
inline constexpr Tag kTagCCRT = MakeTag('C', 'C', 'R', 'T');
inline constexpr Tag kTagCCS = 0x00534343;
inline constexpr Tag kTag0RTT = MakeTag('0', 'R', 'T', 'T');
inline constexpr Tag kTagERTT = MakeTag('E', 'R', 'T', 'T');
inline constexpr Tag kTagNELD = MakeTag('N', 'E', 'L', 'D');
inline constexpr Tag kTagP2PP = MakeTag('P', '2', 'P', 'P');
inline constexpr Tag kTagMLTP = MakeTag('M', 'L', 'T', 'P');
inline constexpr Tag kTagFGPT = MakeTag('F', 'G', 'P', 'T');
inline constexpr Tag kTagREXF = MakeTag('R', 'E', 'X', 'F');
inline constexpr Tag kTagPEID = MakeTag('P', 'E', 'I', 'D');
inline constexpr Tag kTagCRT = MakeTag('C', 'R', 'T', '\xFF');
inline constexpr Tag kTagPROF = MakeTag('P', 'R', 'O', 'F');

// The associated data of early data; both ends must use the same text.
inline constexpr std::string_view kEarlyDataLabel = "NYT early data";
static_assert(kEarlyDataLabel.size() == 14);

// The local side's crypto parameters: the key exchange holding the private
// key and the message ("AEAD", "KEXS", "PUBS", "NONC") sent to the peer.
struct CryptoParams {
  std::unique_ptr<KeyExchange> key_exchange;
  CryptoHandshakeMessage message;
};

// Clears `params`, sets "AEAD", then the key exchange made from `key` (may
// be null) with its "PUBS" and "KEXS".
void InitFromKeySource(CryptoParams* params, const KeyExchangePrivateKey* key, uint32_t method, uint32_t aead);
// The same with a fresh key exchange of the method.
void InitWithRandom(CryptoParams* params, RandomSource* random, uint32_t method, uint32_t aead);
uint32_t GetAead(const CryptoParams& params);
void SetNonce(CryptoParams* params, std::string_view nonce);
// "CPTO" of `packet` = the serialised message; false when it does not fit.
bool WriteCryptoParamsTag(CryptoHandshakeMessage& message, HandshakePacket* packet);

// Checks the peer's choice against ours and derives the pair; null (logged)
// on any mismatch or failure. Perspective 0 client, 1 server.
std::unique_ptr<CrypterPair> DeriveCrypterPair(const KeyExchange* key_exchange, const CryptoHandshakeMessage& local,
                                               const CryptoHandshakeMessage& peer, uint8_t perspective);
// The server's pair for a client's zero-RTT hello; null when a nonce or a
// method is missing or the derivation fails.
std::unique_ptr<CrypterPair> DeriveEarlyDataCrypterPair(const SharedKey& shared_key,
                                                        const HandshakePacket& client_hello,
                                                        const CryptoHandshakeMessage& server_config);
// Sealed with the packet number's 24 bits (16 in the short form) and the
// label; empty when there is nothing to seal with or the seal fails.
std::string EncryptEarlyData(const CrypterPair* crypters, uint32_t packet_number, std::string_view plaintext);
// Empty when there is nothing to open with; empty, logged, on a bad tag.
std::string DecryptEarlyData(const CrypterPair* crypters, uint32_t packet_number, std::string_view ciphertext);

// Pieces of a block: k data and k parity pieces for a count of 2k, one
// piece for a count below 2.
struct FragmentSet {
  std::map<uint8_t, std::string> pieces;
  uint8_t count = 0;
  uint16_t length = 0;
};
// The block, `length` bytes (zero-padded after a failed decode); empty with
// fewer than count / 2 pieces.
std::string ReassembleFragments(const FragmentSet& set);

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_CRYPTO_HANDSHAKE_UTILS_H
