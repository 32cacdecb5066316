/*
 * Turns the two sides' handshake parameters into packet crypters, and holds the helpers for early
 * data, for reading a datagram's first word and for rebuilding a fragmented message. One of the
 * Init functions fills a CryptoParams with a key exchange and the message that describes it,
 * SetNonce adds the nonce, and WriteCryptoParamsTag packs the message into a handshake packet.
 * DeriveCrypterPair then combines the local key exchange and message with the peer's message.
 * Failures come back as null, false or an empty string.
 */
#include "nyt/network/crypto_handshake_utils.h"

#include <vector>

#include "nyt/base/logging.h"
#include "nyt/base/packet_number.h"
#include "nyt/crypto/crypto_utils.h"
#include "nyt/fec/reed_solomon.h"
#include "nyt/network/dangling_connection.h"
#include "nyt/protocol/handshake_packet.h"

namespace zorva::nyt {

// Starts from a fresh message, so a nonce set earlier is lost and SetNonce has to follow. Without
// a key exchange the message carries only the AEAD, and DeriveCrypterPair refuses it. The method
// tag is the caller's value, which must fit the key, as the peer compares it with the type of its
// own exchange.
void InitFromKeySource(CryptoParams* params, const KeyExchangePrivateKey* key, uint32_t method, uint32_t aead) {
  params->key_exchange.reset();
  params->message = CryptoHandshakeMessage();
  params->message.SetTagUInt32(kTagAEAD, aead);
  if (key != nullptr) params->key_exchange = key->CreateKeyExchange();
  if (params->key_exchange != nullptr) {
    const std::string_view pub = params->key_exchange->public_value();
    params->message.SetTag(kTagPUBS, pub.data(), pub.size());
    params->message.SetTagUInt32(kTagKEXS, method);
  }
}

void InitWithRandom(CryptoParams* params, RandomSource* random, uint32_t method, uint32_t aead) {
  params->key_exchange.reset();
  params->message = CryptoHandshakeMessage();
  params->message.SetTagUInt32(kTagAEAD, aead);
  // The same layout as above, but with a newly created key exchange instead of one made from a
  // stored key.
  params->key_exchange = CreateKeyExchange(method, random);
  if (params->key_exchange != nullptr) {
    const std::string_view pub = params->key_exchange->public_value();
    params->message.SetTag(kTagPUBS, pub.data(), pub.size());
    params->message.SetTagUInt32(kTagKEXS, method);
  }
}

uint32_t GetAead(const CryptoParams& params) {
  uint32_t aead = 0;
  params.message.GetTagUInt32(kTagAEAD, &aead);
  return aead;
}

void SetNonce(CryptoParams* params, std::string_view nonce) {
  params->message.SetTag(kTagNONC, nonce.data(), nonce.size());
}

bool WriteCryptoParamsTag(CryptoHandshakeMessage& message, HandshakePacket* packet) {
  BufferSlice bytes;
  if (!message.Serialize(&bytes)) return false;
  // The explicit length keeps zero bytes inside the serialized message.
  return packet->SetTag(kTagCPTO, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length()));
}

std::unique_ptr<CrypterPair> DeriveCrypterPair(const KeyExchange* key_exchange, const CryptoHandshakeMessage& local,
                                               const CryptoHandshakeMessage& peer, uint8_t perspective) {
  std::string_view peer_public, peer_nonce, local_nonce;
  uint32_t peer_kexs = 0, peer_aead = 0, local_aead = 0;
  if (key_exchange == nullptr || !peer.GetTag(kTagPUBS, &peer_public) || !peer.GetTag(kTagNONC, &peer_nonce) ||
      !peer.GetTagUInt32(kTagKEXS, &peer_kexs) || !peer.GetTagUInt32(kTagAEAD, &peer_aead) ||
      !local.GetTagUInt32(kTagAEAD, &local_aead) || !local.GetTag(kTagNONC, &local_nonce)) {
    NYT_LOG(1) << "crypto info not valid in config ";
    return nullptr;
  }
  // Nothing is negotiated down here: the peer's method must equal the type of the local exchange,
  // and both AEADs must be the same.
  if (peer_kexs != key_exchange->type() || peer_aead != local_aead) {
    NYT_LOG(1) << "crypto params negotiation fail, aead: " << CryptoHandshakeMessage::TagToString(peer_aead) << ":"
               << CryptoHandshakeMessage::TagToString(local_aead)
               << ", key exchange: " << CryptoHandshakeMessage::TagToString(peer_kexs) << ":"
               << CryptoHandshakeMessage::TagToString(key_exchange->type()) << ", reconnect";
    return nullptr;
  }
  SharedKey shared;
  if (!key_exchange->CalculateSharedKeySync(peer_public, &shared)) {
    NYT_LOG(1) << "crypto key exchange fail";
    return nullptr;
  }
  auto pair = std::make_unique<CrypterPair>();
  DeriveKeysParams params;
  params.perspective = perspective == 0 ? Perspective::kClient : Perspective::kServer;
  params.crypters = pair.get();
  // Nonces are ordered by role, not by side, so both ends feed DeriveKeys the same input. On the
  // client (perspective 0) the local nonce is the client's; on the server the peer's is.
  const std::string client_nonce(perspective == 0 ? local_nonce : peer_nonce);
  const std::string server_nonce(perspective == 0 ? peer_nonce : local_nonce);
  if (!DeriveKeys(shared, local_aead, client_nonce, server_nonce, params)) {
    NYT_LOG(1) << "derive symmetric key fail";
    return nullptr;
  }
  return pair;
}

// Server side only: the shared key comes ready from the caller, the client nonce from the
// parameters nested in the hello, and the server nonce and AEAD from the server config. The config
// must also carry a key exchange method, though its value does not enter the derivation.
std::unique_ptr<CrypterPair> DeriveEarlyDataCrypterPair(const SharedKey& shared_key,
                                                        const HandshakePacket& client_hello,
                                                        const CryptoHandshakeMessage& server_config) {
  std::string_view cpto, client_nonce, server_nonce;
  uint32_t kexs = 0, aead = 0;
  // Declared out here because client_nonce is only a view and must stay valid until DeriveKeys has
  // run.
  CryptoHandshakeMessage client;
  if (!client_hello.GetTag(kTagCPTO, &cpto) || !client.Parse(cpto.data(), cpto.size()) ||
      !client.GetTag(kTagNONC, &client_nonce) || !server_config.GetTag(kTagNONC, &server_nonce) ||
      !server_config.GetTagUInt32(kTagKEXS, &kexs) || !server_config.GetTagUInt32(kTagAEAD, &aead)) {
    return nullptr;
  }
  auto pair = std::make_unique<CrypterPair>();
  DeriveKeysParams params;
  params.perspective = Perspective::kServer;
  params.crypters = pair.get();
  if (!DeriveKeys(shared_key, aead, client_nonce, server_nonce, params)) return nullptr;
  return pair;
}

namespace {

// Shared by both directions, since encryption and decryption must use the same number for the same
// packet.
uint64_t EarlyDataNumber(uint32_t packet_number) {
  return PacketNumber::FromRaw(packet_number).value();
}

}  // namespace

std::string EncryptEarlyData(const CrypterPair* crypters, uint32_t packet_number, std::string_view plaintext) {
  if (crypters == nullptr || crypters->encrypter == nullptr || plaintext.empty()) return {};
  // Sized for the full ciphertext, then cut to the length actually written.
  std::string out(crypters->encrypter->GetCiphertextSize(plaintext.size()), '\0');
  size_t length = 0;
  if (!crypters->encrypter->EncryptPacket(EarlyDataNumber(packet_number), kEarlyDataLabel, plaintext,
                                          reinterpret_cast<uint8_t*>(out.data()), &length, out.size())) {
    return {};
  }
  out.resize(length);
  return out;
}

// An empty result means failure or no input; it cannot be a real message, as EncryptEarlyData
// produces nothing for an empty plaintext.
std::string DecryptEarlyData(const CrypterPair* crypters, uint32_t packet_number, std::string_view ciphertext) {
  if (crypters == nullptr || crypters->decrypter == nullptr || ciphertext.empty()) return {};
  std::string out(ciphertext.size(), '\0');
  size_t length = 0;
  if (!crypters->decrypter->DecryptPacket(EarlyDataNumber(packet_number), kEarlyDataLabel, ciphertext,
                                          reinterpret_cast<uint8_t*>(out.data()), &length, out.size())) {
    NYT_LOG(1) << "Fail to decrypt early data";
    return {};
  }
  out.resize(length);
  return out;
}

uint32_t DatagramFirstWord(const BufferChain& datagram) {
  // Every datagram off a socket is one slice.
  if (datagram.count() != 0 && datagram.slice(0).length() >= 4) {
    const uint8_t* p = datagram.slice(0).data();
    // Little-endian on every host: bytes 01 02 03 04 give 0x04030201. Each byte is widened before
    // the shift, because a high byte of 0x80 or more would not fit a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  // Gathers the bytes across slices; a datagram that is too short reads as if padded with zeros,
  // so 01 02 gives 0x00000201.
  uint8_t head[4] = {0, 0, 0, 0};
  uint32_t copied = 0;
  for (const BufferSlice& slice : datagram) {
    for (uint32_t i = 0; i < slice.length() && copied < 4; ++i) head[copied++] = slice.data()[i];
    if (copied == 4) break;
  }
  return static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 | static_cast<uint32_t>(head[2]) << 16 |
         static_cast<uint32_t>(head[3]) << 24;
}

std::string ReassembleFragments(const FragmentSet& set) {
  const size_t n = set.count;
  if (set.pieces.size() < n / 2) return {};
  // Half of the fragments are data and half parity, and any k of them are enough: with a count of
  // 6, k and m are 3 and three pieces restore the message. A single fragment is plain data without
  // parity.
  const int k = n < 2 ? 1 : static_cast<int>(n / 2);
  const int m = n < 2 ? 0 : static_cast<int>(n / 2);
  std::map<int, std::string> received;
  for (const auto& [index, piece] : set.pieces) received.emplace(index, piece);
  // Shards have equal size, so the decoded bytes can run past the message and are cut to the
  // stated length.
  std::string block = ReedSolomon::Decode(received, k, m);
  // The data shards come first in the decoded bytes.
  block.resize(set.length, '\0');
  return block;
}

}  // namespace zorva::nyt
