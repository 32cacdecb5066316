// Tagged crypto messages: what parses serialises to a canonical form that
// parses to the same tags and is never longer than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nyt/protocol/crypto_handshake_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::nyt::CryptoHandshakeMessage message;
  if (!message.Parse(data, size)) return 0;
  zorva::nyt::BufferSlice out;
  if (!message.Serialize(&out)) std::abort();
  if (out.length() > size || out.length() != message.SerializedLength()) std::abort();
  zorva::nyt::CryptoHandshakeMessage again;
  if (!again.Parse(out.data(), out.length()) || again.tags() != message.tags()) std::abort();
  (void)message.ToString();
  return 0;
}
