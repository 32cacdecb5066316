/*
 * Compares the TAES and AESG packet ciphers with OpenSSL byte for byte, then tests the packet
 * layer built on them. CipherTestSeal drives an encrypter and returns the wire bytes, while
 * CipherTestCbc and CipherTestFreshGcm produce or undo such bytes through EVP on a new context per
 * call. The earlier tests pin sizes, padding, nonce layout and refusals, and a longer one sends a
 * run of packets through one keyed pair of objects. The last two write DataPackets through one
 * CrypterPair and parse them with another, covering output block reuse and keys from a real
 * exchange.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/crypto/random_source.h"
#include "nyt/protocol/data_packet.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// Exactly 16 bytes, the AES-128 key length. The EVP calls below read 16 bytes through the raw
// pointer, whatever the string holds.
const std::string kCipherTestKey = "0123456789abcdef";

// Raw AES-128-CBC without padding, to see what "TAES" put on the wire.
std::string CipherTestCbc(bool encrypt, const std::string& key, const std::string& iv16, const std::string& in) {
  // The input must be a whole number of 16-byte blocks and the IV 16 bytes long. Under that
  // condition the update call yields the complete output, so no final call is needed and the
  // result is as long as the input.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv16.data()), encrypt ? 1 : 0);
  // With padding on, EVP would strip the pad when decrypting and add its own when encrypting.
  // Turning it off keeps the pad bytes visible and lets a test forge bad ones.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(in.size(), '\0');
  int n = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Returns the sealed bytes, or the marker "<fail>" when the encrypter refuses. The 64 spare bytes
// exceed both the 16 bytes of padding and the 12-byte tag, so a refusal here does not come from
// lack of room. The marker has 6 characters, shorter than a padded block or a tag, so it cannot
// pass for a sealed packet.
std::string CipherTestSeal(Encrypter& enc, uint64_t pn, const std::string& ad, const std::string& pt) {
  std::vector<uint8_t> out(pt.size() + 64);
  size_t length = 0;
  if (!enc.EncryptPacket(pn, ad, pt, out.data(), &length, out.size())) return "<fail>";
  return std::string(reinterpret_cast<char*>(out.data()), length);
}

TEST(NytCrypto, TaesSizesAndPadding) {
  auto enc = CreateEncrypter(kTagTAES);
  ASSERT_TRUE(enc);
  // Padding adds 1 to 16 bytes, so 16 bytes of plaintext grow to 32 and not to 16. Empty plaintext
  // is the exception: its size is 0, and sealing it is refused further down.
  for (auto [plain, cipher] : {std::pair<size_t, size_t>{0, 0}, {1, 16}, {16, 32}, {17, 32}}) {
    EXPECT_EQ(cipher, enc->GetCiphertextSize(plain)) << plain;
  }
  // The reverse direction has to leave room for at least one pad byte: one block carries 15 bytes
  // at most, and 15 bytes hold no whole block.
  EXPECT_EQ(0u, enc->GetMaxPlaintextSize(15));
  EXPECT_EQ(15u, enc->GetMaxPlaintextSize(16));
  EXPECT_EQ(16u, enc->GetIVSize());
  EXPECT_EQ(0u, enc->GetNoncePrefixSize());
  EXPECT_EQ("<fail>", CipherTestSeal(*enc, 1, "", "x"));  // no key yet
  // A key of the wrong length is reported by the return value; the correct key is still accepted
  // afterwards.
  ASSERT_FALSE(enc->SetKey("short"));
  ASSERT_TRUE(enc->SetKey(kCipherTestKey));
  const std::string ad = "early-data-lbl";  // 14 bytes: IV is these and two zeros
  const std::string iv = ad + std::string(2, '\0');
  const std::string one = CipherTestSeal(*enc, 1, ad, "A");
  ASSERT_EQ(16u, one.size());
  // One byte of text leaves 15 to fill, and each pad byte holds the count, 0x0F.
  EXPECT_EQ("A" + std::string(15, '\x0F'), CipherTestCbc(false, kCipherTestKey, iv, one));
  const std::string full = CipherTestSeal(*enc, 1, ad, std::string(16, 'B'));
  ASSERT_EQ(32u, full.size());
  // A full block of text gains a whole block of 0x10, so that the last byte of the plaintext can
  // be read as a pad count.
  EXPECT_EQ(std::string(16, 'B') + std::string(16, '\x10'), CipherTestCbc(false, kCipherTestKey, iv, full));
  EXPECT_EQ("<fail>", CipherTestSeal(*enc, 1, ad, ""));
  // The associated data serves as the IV here, so 17 bytes cannot fit the 16-byte IV and are
  // refused rather than cut.
  EXPECT_EQ("<fail>", CipherTestSeal(*enc, 1, std::string(17, 'a'), "x"));
  // Packet numbers 1 and 99 give the same bytes: for this cipher the output depends on the key,
  // the associated data and the text, not on the number.
  EXPECT_EQ(CipherTestSeal(*enc, 1, "abcd", "same"), CipherTestSeal(*enc, 99, "abcd", "same"));
}

TEST(NytCrypto, TaesDecryptRefusals) {
  auto dec = CreateDecrypter(kTagTAES);
  ASSERT_TRUE(dec->SetKey(kCipherTestKey));
  uint8_t out[64];
  // An arbitrary start value. It is checked after the refusals to show that a failed open leaves
  // the length untouched.
  size_t length = 1234;
  // Lengths 15 and 17 are not whole blocks. The next two calls pass a valid length of 32 but fail
  // for other reasons: an output buffer of 16 bytes, and associated data longer than the IV.
  EXPECT_FALSE(dec->DecryptPacket(0, "", std::string(15, 'x'), out, &length, sizeof(out)));
  EXPECT_FALSE(dec->DecryptPacket(0, "", std::string(17, 'x'), out, &length, sizeof(out)));
  EXPECT_FALSE(dec->DecryptPacket(0, "", std::string(32, 'x'), out, &length, 16));
  EXPECT_FALSE(dec->DecryptPacket(0, std::string(17, 'a'), std::string(32, 'x'), out, &length, sizeof(out)));
  // Padding counts of 0, above 16 or above the ciphertext never yield more
  // output than input.
  const std::string zero_iv(16, '\0');
  // The forged ciphertext is one block, so the accepted counts end at 16. The values tried are 0,
  // 17, 32 and 255. Empty associated data corresponds to the zero IV used for forging.
  for (char last : {'\x00', '\x11', '\x20', '\xFF'}) {
    const std::string plain = std::string(15, 'p') + last;
    const std::string forged = CipherTestCbc(true, kCipherTestKey, zero_iv, plain);
    EXPECT_FALSE(dec->DecryptPacket(0, "", forged, out, &length, sizeof(out))) << int(last);
  }
  EXPECT_EQ(1234u, length);
  // Thirteen bytes of text and three pad bytes of value 3 make one block. The open reports 13,
  // which shows that the refusals above were not caused by the way the test forges its input.
  const std::string good = CipherTestCbc(true, kCipherTestKey, zero_iv, std::string(13, 'q') + "\x03\x03\x03");
  ASSERT_TRUE(dec->DecryptPacket(0, "", good, out, &length, sizeof(out)));
  EXPECT_EQ(std::string(13, 'q'), std::string(reinterpret_cast<char*>(out), length));
}

// "AESG": the nonce is IV bytes 0-3 and the packet number; the output is
// OpenSSL's AES-128-GCM with the tag cut to 12 bytes.
TEST(NytCrypto, AesgNonceTagAndRefusals) {
  auto enc = CreateEncrypter(kTagAESG);
  auto dec = CreateDecrypter(kTagAESG);
  ASSERT_TRUE(enc && dec);
  // The prefix has to be 8 bytes long even though four of them enter the nonce, so a 4-byte one is
  // refused.
  EXPECT_FALSE(enc->SetNoncePrefix("1234"));
  ASSERT_TRUE(enc->SetNoncePrefix("ABCDefgh"));
  ASSERT_TRUE(enc->SetKey(kCipherTestKey));
  ASSERT_TRUE(dec->SetKey(kCipherTestKey));
  // Shares only "ABCD" with the encrypter's prefix. The successful open further down depends on
  // the other four bytes being ignored.
  ASSERT_TRUE(dec->SetNoncePrefix("ABCDwxyz"));
  // Eight different byte values, so that a wrong byte order in the nonce would change the result.
  const uint64_t pn = 0x0102030405060708ULL;
  const std::string sealed = CipherTestSeal(*enc, pn, "header", "payload bytes");
  ASSERT_EQ(13u + 12u, sealed.size());

  std::string nonce = "ABCD";
  // Appends the number lowest byte first: 08 07 06 05 04 03 02 01 after "ABCD", which makes the
  // 12-byte nonce.
  for (int i = 0; i < 8; ++i) nonce.push_back(static_cast<char>(pn >> (8 * i)));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kCipherTestKey.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  int n = 0;
  // A null output pointer tells EVP that these bytes are associated data: authenticated, but not
  // encrypted. They have to go in before the payload.
  EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>("header"), 6);
  unsigned char ct[13], tag[16];
  EVP_EncryptUpdate(ctx, ct, &n, reinterpret_cast<const unsigned char*>("payload bytes"), 13);
  // GCM writes no further ciphertext here, but the call completes the tag, which can be fetched
  // only afterwards.
  EVP_EncryptFinal_ex(ctx, ct + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ct), 13) + std::string(reinterpret_cast<char*>(tag), 12), sealed);

  // Bytes 4-7 of the IV never reach the nonce.
  uint8_t out[64];
  size_t length = 0;
  ASSERT_TRUE(dec->DecryptPacket(pn, "header", sealed, out, &length, sizeof(out)));
  EXPECT_EQ("payload bytes", std::string(reinterpret_cast<char*>(out), length));
  std::string flipped = sealed;
  // The last byte belongs to the tag, so the ciphertext itself is intact and the tag comparison
  // alone has to refuse the packet.
  flipped.back() ^= 0x40;
  length = 777;
  EXPECT_FALSE(dec->DecryptPacket(pn, "header", flipped, out, &length, sizeof(out)));
  EXPECT_FALSE(dec->DecryptPacket(pn, "headex", sealed, out, &length, sizeof(out)));
  EXPECT_FALSE(dec->DecryptPacket(pn + 1, "header", sealed, out, &length, sizeof(out)));
  // Eleven bytes are shorter than the 12-byte tag, so there is nothing to open.
  EXPECT_FALSE(dec->DecryptPacket(pn, "header", sealed.substr(0, 11), out, &length, sizeof(out)));
  EXPECT_EQ(777u, length);
  // 13 bytes of text and 12 of tag need 25, and the buffer offers 20. The encrypter has to notice
  // this from the capacity argument.
  EXPECT_EQ("<fail>", [&] {
    std::vector<uint8_t> small(20);
    size_t l = 0;
    return enc->EncryptPacket(pn, "", "payload bytes", small.data(), &l, small.size()) ? std::string("sealed")
                                                                                          : std::string("<fail>");
  }());
  // Header protection has a key of its own. The packet key set earlier does not enable it, and an
  // empty mask reports the failure. Once that key is set, the sample still has to be 16 bytes
  // long.
  EXPECT_TRUE(enc->GenerateHeaderProtectionMask(std::string(16, 's')).empty());  // no key
  ASSERT_TRUE(enc->SetHeaderProtectionKey(kCipherTestKey));
  EXPECT_EQ(16u, enc->GenerateHeaderProtectionMask(std::string(16, 's')).size());
  EXPECT_TRUE(enc->GenerateHeaderProtectionMask(std::string(15, 's')).empty());
}

TEST(NytCrypto, CipherFactoriesRefuseOtherTags) {
  // Declared first so that it is in place when the factories log. The tag names a key exchange
  // method and no cipher, so both factories return null.
  testing::NytLogCapture log;
  EXPECT_FALSE(CreateEncrypter(kTagTIDH));
  EXPECT_FALSE(CreateDecrypter(kTagTIDH));
  EXPECT_TRUE(log.Contains(4, "[NYT]Unsupported algorithm: 1212434772"));
}

// Turns each pair of hex digits into one byte, so "fe" becomes 0xFE. A single digit left at the
// end is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string CipherTestHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// AES-128-GCM on a fresh context, tag cut to 12 bytes: what "AESG" must
// put on the wire for each packet.
std::string CipherTestFreshGcm(const std::string& key, const std::string& nonce, const std::string& ad,
                               const std::string& pt) {
  // The nonce must be 12 bytes, the IV length EVP uses for GCM unless told otherwise. A new
  // context per call means that nothing from an earlier packet can influence the expected bytes.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  int n = 0;
  if (!ad.empty()) {
    EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()), static_cast<int>(ad.size()));
  }
  std::string ct(pt.size(), '\0');
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(pt.data()), static_cast<int>(pt.size()));
  unsigned char tag[16];
  // The tag array only serves as a valid output pointer here, since GCM writes nothing at this
  // step. The next call fills it.
  EVP_EncryptFinal_ex(ctx, tag, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  return ct + std::string(reinterpret_cast<char*>(tag), 12);
}

// One encrypter and one decrypter, keyed once, carry a run of packets of
// varying numbers, header lengths and sizes, sealed in place and apart;
// each packet equals a fresh context's output, and failed opens in between
// (wrong tag, header or number) leave nothing behind for the next packet.
TEST(NytCrypto, AesgPacketRunOnOneKeyMatchesFreshContexts) {
  // A published GCM vector (AES-128, 96-bit IV, 20 bytes of AAD) first: the
  // prefix gives the IV's first 4 bytes, the packet number the other 8.
  const std::string key = CipherTestHex("feffe9928665731c6d6a8f9467308308");
  // Eight bytes as the interface demands, of which "cafebabe" reaches the nonce.
  const std::string prefix = CipherTestHex("cafebabe00000000");
  auto enc = CreateEncrypter(kTagAESG);
  auto dec = CreateDecrypter(kTagAESG);
  ASSERT_TRUE(enc && dec);
  ASSERT_TRUE(enc->SetKey(key) && enc->SetNoncePrefix(prefix));
  ASSERT_TRUE(dec->SetKey(key) && dec->SetNoncePrefix(prefix));
  const uint64_t known_pn = 0x88f8cadeaddbcefaULL;  // IV bytes 4-11: facedbaddecaf888
  const std::string known_ad = CipherTestHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string known_pt = CipherTestHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
      "7ba637b39");
  // The last 24 hex digits are the tag, already cut to 12 bytes; the digits before them are the
  // ciphertext, as long as the plaintext.
  const std::string known_sealed = CipherTestHex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
      "3d58e091"
      "5bc94fbc3221a5db94fae95a");

  struct Case {
    uint64_t pn;
    size_t ad_length;
    size_t length;
    // When set, the plaintext view and the output pointer given to EncryptPacket are the same
    // address.
    bool in_place;
  };
  // The lengths of the first entry are not used, because the known vector replaces them. The
  // others cover 15, 16 and 17 bytes around the AES block and numbers on both sides of 24 bits.
  // The numbers neither rise steadily nor stay unique, so the ciphers must not depend on their
  // order.
  const Case cases[] = {{known_pn, 0, 0, false}, {0, 0, 1, false},       {1, 4, 15, true},
                        {2, 12, 16, false},      {0xFFFFFF, 4, 17, true}, {0x1000000, 12, 950, true},
                        {7, 4, 1400, false},     {7, 12, 33, true},       {UINT64_MAX, 4, 64, false}};
  // A fixed seed gives the same headers and payloads on each run, so a failure can be repeated.
  SeededRandomSource random(9);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const bool known = i == 0;
    std::string ad = known ? known_ad : std::string(c.ad_length, '\0');
    std::string pt = known ? known_pt : std::string(c.length, '\0');
    if (!known) {
      random.RandBytes(ad.data(), ad.size());
      random.RandBytes(pt.data(), pt.size());
    }
    std::string nonce = prefix.substr(0, 4);
    for (int b = 0; b < 8; ++b) nonce.push_back(static_cast<char>(c.pn >> (8 * b)));
    const std::string expected = CipherTestFreshGcm(key, nonce, ad, pt);
    // Checks the helper against the known vector before it is used to judge the encrypter. If it
    // is wrong, the test stops here.
    if (known) {
      ASSERT_EQ(known_sealed, expected) << "the reference itself";
    }

    // Room for the text, the 12-byte tag and 8 bytes to spare. In-place sealing needs the tag
    // space behind the text in the same buffer.
    std::vector<uint8_t> buffer(pt.size() + 12 + 8);
    std::memcpy(buffer.data(), pt.data(), pt.size());
    std::string sealed;
    size_t length = 0;
    if (c.in_place) {
      ASSERT_TRUE(enc->EncryptPacket(c.pn, ad, std::string_view(reinterpret_cast<char*>(buffer.data()), pt.size()),
                                     buffer.data(), &length, buffer.size()))
          << i;
      sealed.assign(reinterpret_cast<char*>(buffer.data()), length);
    } else {
      sealed = CipherTestSeal(*enc, c.pn, ad, pt);
    }
    EXPECT_EQ(expected, sealed) << "packet " << i;

    uint8_t out[1500];
    size_t opened = 999;
    std::string flipped = sealed;
    flipped.back() ^= 1;
    EXPECT_FALSE(dec->DecryptPacket(c.pn, ad, flipped, out, &opened, sizeof(out))) << i;
    // For UINT64_MAX the sum wraps to 0, which is still a different nonce, so the refusal holds
    // for that entry too.
    EXPECT_FALSE(dec->DecryptPacket(c.pn + 1, ad, sealed, out, &opened, sizeof(out))) << i;
    // With an empty header there is no byte to remove, and substr(1) would throw.
    if (!ad.empty()) {
      EXPECT_FALSE(dec->DecryptPacket(c.pn, ad.substr(1), sealed, out, &opened, sizeof(out))) << i;
    }
    EXPECT_EQ(999u, opened);
    // The same decrypter has just refused two or three packets. Opening this one shows that those
    // failures left no partial state in it.
    ASSERT_TRUE(dec->DecryptPacket(c.pn, ad, sealed, out, &opened, sizeof(out))) << "packet " << i;
    EXPECT_EQ(pt, std::string(reinterpret_cast<char*>(out), opened)) << i;
  }
  // No data: the tag alone, as a fresh context computes it (never opened:
  // a packet always carries its number word).
  EXPECT_EQ(CipherTestFreshGcm(key, prefix.substr(0, 4) + std::string(8, '\x09'), "hdr", ""),
            CipherTestSeal(*enc, 0x0909090909090909ULL, "hdr", ""));
  // Re-keying the same objects takes effect at once.
  const std::string other_key = "fedcba9876543210";
  // The prefix is not set again. The expected values below still use the old one, so a new key
  // must leave it in place.
  ASSERT_TRUE(enc->SetKey(other_key) && dec->SetKey(other_key));
  const std::string sealed = CipherTestSeal(*enc, 5, "hdr", "after the new key");
  // The explicit length 8 is needed because the literal contains zero bytes, at which a plain
  // string conversion would stop.
  EXPECT_EQ(CipherTestFreshGcm(other_key, prefix.substr(0, 4) + std::string("\x05\0\0\0\0\0\0\0", 8), "hdr",
                               "after the new key"),
            sealed);
  uint8_t out[64];
  size_t opened = 0;
  ASSERT_TRUE(dec->DecryptPacket(5, "hdr", sealed, out, &opened, sizeof(out)));
  EXPECT_EQ("after the new key", std::string(reinterpret_cast<char*>(out), opened));
}

// A sealed packet goes into the block the last one used only once nobody
// holds that block any more; bytes still held elsewhere are never
// overwritten.
TEST(NytCrypto, SealedBlockIsReusedOnlyWhenReleased) {
  CrypterPair sender, receiver;
  sender.encrypter = CreateEncrypter(kTagAESG);
  receiver.decrypter = CreateDecrypter(kTagAESG);
  ASSERT_TRUE(sender.encrypter->SetKey(kCipherTestKey) && sender.encrypter->SetNoncePrefix("ABCDefgh"));
  ASSERT_TRUE(receiver.decrypter->SetKey(kCipherTestKey) && receiver.decrypter->SetNoncePrefix("ABCDefgh"));
  // Passed to each write by address. It keeps a reference to the block of the latest packet, and
  // the next write may use that block again if nobody else holds it.
  BufferSlice spare;
  // Builds a packet with one stream frame of a repeated byte and returns its sealed chain. As long
  // as the caller keeps that chain, the block counts as held.
  auto write = [&](uint32_t number, size_t size, char fill) {
    DataPacket packet(0, 1400, &sender);
    packet.SetPacketNumber(PacketNumber::FromWire(number));
    packet.SetConnectionPacketNumber(PacketNumber::FromWire(number));
    StreamFrame frame;
    frame.stream_id = 3;
    const std::vector<uint8_t> payload(size, static_cast<uint8_t>(fill));
    frame.payload = BufferChain(BufferSlice(BufferBlock::CreateFrom(payload.data(), static_cast<uint32_t>(size))));
    EXPECT_TRUE(packet.AddStreamFrame(std::move(frame)));
    BufferChain chain;
    EXPECT_TRUE(packet.Write(&chain, 16, &spare));
    return chain;
  };
  // Works on a flattened copy of the chain and returns the payload of its single frame. On failure
  // it returns an empty vector, which matches none of the expected payloads.
  auto open = [&](const BufferChain& chain) {
    const std::vector<uint8_t> bytes = chain.Flatten();
    DataPacket packet(0, 1400, &receiver);
    if (!packet.Parse(BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())))) ||
        packet.stream_frames().size() != 1) {
      return std::vector<uint8_t>();
    }
    return packet.stream_frames()[0].payload.Flatten();
  };

  BufferChain first = write(1, 300, 'a');
  // A snapshot from before the second write. Comparing with it later shows whether that write
  // touched the held bytes.
  const std::vector<uint8_t> first_bytes = first.Flatten();
  BufferBlock* const first_block = first.slice(0).block();
  EXPECT_EQ(first_block, spare.block());
  // Still held: the next packet gets a block of its own.
  BufferChain second = write(2, 300, 'b');
  EXPECT_NE(first_block, second.slice(0).block());
  EXPECT_EQ(first_bytes, first.Flatten());
  EXPECT_EQ(std::vector<uint8_t>(300, 'a'), open(first));
  EXPECT_EQ(std::vector<uint8_t>(300, 'b'), open(second));
  // Released: the kept block (now the second's) is written again.
  BufferBlock* const second_block = second.slice(0).block();
  // Both chains have to go before the next write, since a remaining holder would force a new
  // block. The spare slice keeps the second block alive meanwhile, so the pointer comparison below
  // stays meaningful.
  first = BufferChain();
  second = BufferChain();
  // 200 bytes fit into a block that was made for a 300-byte payload.
  BufferChain third = write(3, 200, 'c');
  EXPECT_EQ(second_block, third.slice(0).block());
  EXPECT_EQ(std::vector<uint8_t>(200, 'c'), open(third));
  // Too small for a larger packet: a new block, which is kept from then on.
  third = BufferChain();
  BufferChain fourth = write(4, 900, 'd');
  EXPECT_NE(second_block, fourth.slice(0).block());
  EXPECT_EQ(fourth.slice(0).block(), spare.block());
  EXPECT_EQ(std::vector<uint8_t>(900, 'd'), open(fourth));
}

// A data packet sealed by one side opens on the other, with ciphers from a
// real key exchange and DeriveKeys.
TEST(NytCrypto, DataPacketCrossesBetweenDerivedPairs) {
  SeededRandomSource random(21);
  for (uint32_t aead : {kTagAESG, kTagTAES}) {
    auto client_kx = CreateKeyExchange(kTagP256, &random);
    auto server_kx = CreateKeyExchange(kTagP256, &random);
    SharedKey client_secret, server_secret;
    // Each side combines its own private key with the public value of the other, so both arrive at
    // the same secret.
    ASSERT_TRUE(client_kx->CalculateSharedKeySync(server_kx->public_value(), &client_secret));
    ASSERT_TRUE(server_kx->CalculateSharedKeySync(client_kx->public_value(), &server_secret));
    const std::string cn = GenerateNonce(1000000, &random);
    const std::string sn = GenerateNonce(1000000, &random);
    CrypterPair client, server;
    // The perspective is left at its default, which acts as the client's; the server parameters
    // below set theirs explicitly.
    DeriveKeysParams cp;
    cp.crypters = &client;
    DeriveKeysParams sp;
    sp.perspective = Perspective::kServer;
    sp.crypters = &server;
    // Both sides have to pass the two nonces in the same order, client first, or their keys would
    // differ.
    ASSERT_TRUE(DeriveKeys(client_secret, aead, cn, sn, cp));
    ASSERT_TRUE(DeriveKeys(server_secret, aead, cn, sn, sp));

    // The client sends first, then the server, so both keys of each derived pair are used. The
    // payload letter changes with the direction.
    for (int direction = 0; direction < 2; ++direction) {
      CrypterPair& sender = direction == 0 ? client : server;
      CrypterPair& receiver = direction == 0 ? server : client;
      DataPacket packet(4242, 1200, &sender);
      packet.SetConnectionPacketNumber(PacketNumber::FromWire(17));
      StreamFrame frame;
      frame.stream_id = 5;
      const std::vector<uint8_t> payload(300, static_cast<uint8_t>('a' + direction));
      frame.payload = BufferChain(BufferSlice(BufferBlock::CreateFrom(payload.data(), 300)));
      ASSERT_TRUE(packet.AddStreamFrame(std::move(frame)));
      BufferChain chain;
      ASSERT_TRUE(packet.Write(&chain, 0)) << aead;
      const std::vector<uint8_t> sealed = chain.Flatten();
      DataPacket opened(0, 1200, &receiver);
      ASSERT_TRUE(opened.Parse(BufferSlice(BufferBlock::CreateFrom(sealed.data(), static_cast<uint32_t>(sealed.size())))))
          << aead << " direction " << direction;
      ASSERT_EQ(1u, opened.stream_frames().size());
      EXPECT_EQ(payload, opened.stream_frames()[0].payload.Flatten());
      // The receiver was given no connection packet number, so 17 must come out of the parsed
      // bytes.
      EXPECT_EQ(PacketNumber::FromWire(17), opened.connection_packet_number());
      // The sender's own decrypter holds the other direction's key.
      DataPacket wrong(0, 1200, &sender);
      // AESG detects a wrong key by its tag. TAES has no tag, and bytes decrypted with a wrong key
      // can end in valid padding by chance, so no result is asserted for it.
      if (aead == kTagAESG) {
        EXPECT_FALSE(wrong.Parse(
            BufferSlice(BufferBlock::CreateFrom(sealed.data(), static_cast<uint32_t>(sealed.size())))));
      }
    }
  }
}

}  // namespace
}  // namespace zorva::nyt
