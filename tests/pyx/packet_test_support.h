// Codec checks shared by the messaging protocol's packet tests: round trip
// through the receiver's path, every strict prefix rejected, seeded random
// bytes, and a byte builder for the exact layouts.
#ifndef ZP_TESTS_PYX_PACKET_TEST_SUPPORT_H
#define ZP_TESTS_PYX_PACKET_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"

namespace zorva::pyx::testing {

using Bytes = std::vector<uint8_t>;

// The whole framed message as the packer makes it.
inline Bytes packed(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  EXPECT_TRUE(pk.ok());
  return Bytes(pk.message(), pk.message() + pk.length());
}

inline size_t prefixSize(const Bytes& framed) {
  return framed.size() > ::commons::kMaxShortLength ? 3 : 2;
}

// Little-endian writer of expected bytes, independent of the packer.
class ByteBuilder {
 public:
  ByteBuilder& u8(uint8_t v) { return raw(&v, 1); }
  ByteBuilder& u16(uint16_t v) { return le(v, 2); }
  ByteBuilder& u32(uint32_t v) { return le(v, 4); }
  ByteBuilder& u64(uint64_t v) { return le(v, 8); }
  // The length form: two bytes up to 0x7fff, else three.
  ByteBuilder& length(uint32_t v) {
    if (v <= 0x7fff) return u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>((v & 0x7fff) | 0x8000));
    return u8(static_cast<uint8_t>(v >> 15));
  }
  ByteBuilder& str(std::string_view s) {
    length(static_cast<uint32_t>(s.size()));
    return raw(s.data(), s.size());
  }
  ByteBuilder& raw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

  // A framed message: the two-byte self-counting prefix, service, uri, body.
  static Bytes framed(uint16_t service, uint16_t uri, const ByteBuilder& body) {
    ByteBuilder out;
    out.u16(static_cast<uint16_t>(2 + 4 + body.bytes().size())).u16(service).u16(uri);
    out.raw(body.bytes().data(), body.bytes().size());
    return out.bytes();
  }

 private:
  ByteBuilder& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes bytes_;
};

// Decodes the framed bytes of `original` as a receiver does (header, then
// unmarshall) into a fresh T, checks that everything was read, that service
// and uri came through, and that the decoded message packs to the same
// bytes. Returns the decoded message.
template <class T>
T roundTrip(const T& original) {
  const Bytes bytes = packed(original);
  ::commons::unpacker up(bytes.data(), bytes.size());
  uint16_t service = 0xffff;
  uint16_t uri = 0;
  T decoded;
  EXPECT_TRUE(up.readHeader(service, uri));
  EXPECT_EQ(original.service(), service);
  EXPECT_EQ(original.uri(), uri);
  decoded.unmarshall(up);
  EXPECT_TRUE(up.ok());
  EXPECT_EQ(0u, up.remaining());
  EXPECT_EQ(original.uri(), decoded.uri());
  EXPECT_EQ(bytes, packed(decoded));
  return decoded;
}

// Every strict prefix of the message after its length prefix (service id,
// uri, body) leaves the unpacker failed.
template <class T>
void expectEveryPrefixRejected(const T& original) {
  const Bytes bytes = packed(original);
  const size_t skip = prefixSize(bytes);
  const size_t content = bytes.size() - skip;
  for (size_t n = 0; n < content; ++n) {
    // A copy of exactly n bytes, so that ASan sees any read past them.
    std::vector<uint8_t> cut(bytes.begin() + static_cast<std::ptrdiff_t>(skip),
                             bytes.begin() + static_cast<std::ptrdiff_t>(skip + n));
    ::commons::unpacker up(cut.data(), cut.size());
    T decoded;
    decoded.unmarshall(up);
    EXPECT_FALSE(up.ok()) << "prefix of " << n << " of " << content << " bytes";
  }
}

// The table a receiver uses hands T to its handler for the whole message and
// never for a message whose framed length was cut back by one byte with the
// body cut to match.
template <class T>
void expectDispatchOnlyWhenWhole(const T& original) {
  Bytes bytes = packed(original);
  ASSERT_EQ(2u, prefixSize(bytes));
  int calls = 0;
  ::commons::UriHandlerTable table;
  ASSERT_TRUE(table.registerHandler(original.uri(), &::commons::makePacket<T>,
                                    [&calls](::commons::packet&, void*, bool) { ++calls; }));
  {
    ::commons::unpacker up(bytes.data(), bytes.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    ASSERT_TRUE(up.readHeader(service, uri));
    EXPECT_TRUE(table.dispatch(nullptr, up, service, uri, false));
  }
  EXPECT_EQ(1, calls);
  bytes.pop_back();
  const auto shorter = static_cast<uint16_t>(bytes.size());
  bytes[0] = static_cast<uint8_t>(shorter);
  bytes[1] = static_cast<uint8_t>(shorter >> 8);
  {
    ::commons::unpacker up(bytes.data(), bytes.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    ASSERT_TRUE(up.readHeader(service, uri));
    EXPECT_FALSE(table.dispatch(nullptr, up, service, uri, false));
  }
  EXPECT_EQ(1, calls);
}

// Random bodies and random mutations of `sample`'s bytes, decoded under the
// sanitizers. Whatever decodes cleanly must pack and decode again.
template <class T>
void fuzzDecode(const T& sample, uint32_t seed, int rounds = 400) {
  std::mt19937 rng(seed);
  const Bytes valid = packed(sample);
  const size_t skip = prefixSize(valid);
  for (int round = 0; round < rounds; ++round) {
    Bytes input;
    if (round % 2 == 0) {
      input.resize(rng() % 96);
      for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
    } else {
      input.assign(valid.begin() + static_cast<std::ptrdiff_t>(skip), valid.end());
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips && !input.empty(); ++i) {
        input[rng() % input.size()] = static_cast<uint8_t>(rng());
      }
      input.resize(rng() % (input.size() + 1));
    }
    ::commons::unpacker up(input.data(), input.size());
    T decoded;
    decoded.unmarshall(up);
    if (!up.ok()) continue;
    ::commons::packer pk;
    decoded.pack(pk);
    if (!pk.ok()) continue;
    ::commons::unpacker again(pk.message(), pk.length());
    uint16_t service = 0;
    uint16_t uri = 0;
    ASSERT_TRUE(again.readHeader(service, uri));
    T twice;
    twice.unmarshall(again);
    EXPECT_TRUE(again.ok());
  }
}

// All four codec checks for one sample.
template <class T>
void checkCodec(const T& sample, uint32_t seed) {
  SCOPED_TRACE(::testing::Message() << "uri " << sample.uri());
  roundTrip(sample);
  expectEveryPrefixRejected(sample);
  expectDispatchOnlyWhenWhole(sample);
  fuzzDecode(sample, seed);
}

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_PYX_PACKET_TEST_SUPPORT_H
