#include "commons/report_envelope_pack.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "commons/proto/message.pb-c.h"

namespace zorva::commons {
namespace {

// An inner message of a chosen packed size: an envelope whose body is
// `bodyLength` bytes (nothing at all when both are zero).
struct InnerMessage {
  explicit InnerMessage(int32_t innerId, size_t bodyLength) : body(bodyLength, 'b') {
    message.id = innerId;
    message.msg.len = body.size();
    message.msg.data = reinterpret_cast<uint8_t*>(body.data());
  }
  std::string packed() const {
    std::string out(zorva__pb__message__message__get_packed_size(&message), '\0');
    zorva__pb__message__message__pack(&message, reinterpret_cast<uint8_t*>(out.data()));
    return out;
  }
  std::string body;
  Zorva__Pb__Message__Message message = ZORVA__PB__MESSAGE__MESSAGE__INIT;
};

// Packing a message straight into the envelope gives the bytes of packing
// it first and wrapping the bytes: every id width (zero, one byte, several,
// negative, the extremes) against every length width, across the varint
// boundaries of the body's length (127/128 and 16383/16384 bytes).
TEST(ReportEnvelopePack, PackingInPlaceMatchesWrappingThePackedBytes) {
  const int32_t ids[] = {0, 1, 127, 128, 10029, -1, INT32_MAX, INT32_MIN};
  const size_t bodies[] = {0, 1, 122, 123, 124, 125, 16378, 16379, 16380, 70000};
  for (int32_t id : ids) {
    for (int32_t innerId : {0, 5}) {
      for (size_t body : bodies) {
        const InnerMessage inner(innerId, body);
        SCOPED_TRACE("id " + std::to_string(id) + " inner id " + std::to_string(innerId) +
                     " body " + std::to_string(body));
        EXPECT_EQ(packEnvelope(id, inner.packed()), packEnvelope(id, inner.message.base));
      }
    }
  }
}

TEST(ReportEnvelopePack, AnEnvelopePackedInPlaceOpensToItsIdAndInnerBytes) {
  const InnerMessage inner(7, 300);
  const std::string packed = packEnvelope(10029, inner.message.base);
  auto* m = zorva__pb__message__message__unpack(nullptr, packed.size(),
                                                reinterpret_cast<const uint8_t*>(packed.data()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, 10029);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->msg.data), m->msg.len), inner.packed());
  zorva__pb__message__message__free_unpacked(m, nullptr);
  // Nothing to wrap and no id: no bytes, as the envelope's own packer says.
  EXPECT_TRUE(packEnvelope(0, InnerMessage(0, 0).message.base).empty());
}

}  // namespace
}  // namespace zorva::commons
