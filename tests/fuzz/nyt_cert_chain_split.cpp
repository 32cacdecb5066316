// A compressed certificate chain cut into handshake pieces, and the pieces
// the other end gathers. The input is (u8 x 4 mask of pieces lost, u8
// repeat, chain bytes); the chain is the rest repeated `repeat + 1` times
// when repeat is below 64 and once otherwise, so that chains of many
// pieces are reached. Contracts: up to 800 bytes one piece, the chain
// itself; otherwise 2k pieces of one length of at most 800 bytes; any k of
// them, or more, rebuild the chain exactly.
//
// A chain of some 80 pieces takes 15 ms to cut and rebuild; with every
// repeat byte repeating, such chains were a quarter of the inputs and most
// of the time, where a few pieces reach the same decisions. Every length
// stays reachable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nyt/network/crypto_handshake_utils.h"
#include "nyt/network/handshake_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  using zorva::nyt::kCertChainPieceSize;
  zorva::fuzz::Choices choices({data, size});
  uint32_t lost = 0;
  for (int i = 0; i < 4; ++i) lost |= static_cast<uint32_t>(choices.byte()) << (8 * i);
  const uint8_t repeat_byte = choices.byte();
  const size_t repeat = repeat_byte < 64 ? repeat_byte + 1 : 1;
  const auto rest = choices.rest();
  std::string chain;
  for (size_t i = 0; i < repeat; ++i) chain.append(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (chain.size() > 0xFFFF) return 0;  // the handshake carries a 16-bit length

  const std::vector<std::string> pieces = zorva::nyt::SplitCompressedCertChain(chain);
  if (chain.size() <= kCertChainPieceSize) {
    check(pieces.size() == 1 && pieces[0] == chain, "a short chain is not one piece of itself");
    return 0;
  }
  const size_t k = (chain.size() - 1) / kCertChainPieceSize + 1;
  check(pieces.size() == 2 * k, "wrong piece count");
  for (const std::string& p : pieces) {
    check(p.size() == pieces[0].size() && p.size() <= kCertChainPieceSize, "uneven or oversized piece");
  }

  // The pieces that arrive: those whose bit in the mask is clear (the mask
  // repeats beyond 32 pieces).
  zorva::nyt::FragmentSet set;
  set.count = static_cast<uint8_t>(pieces.size());
  set.length = static_cast<uint16_t>(chain.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (((lost >> (i % 32)) & 1u) == 0) set.pieces[static_cast<uint8_t>(i)] = pieces[i];
  }
  const std::string rebuilt = zorva::nyt::ReassembleFragments(set);
  if (set.pieces.size() >= k) {
    check(rebuilt == chain, "enough pieces did not rebuild the chain");
  } else {
    check(rebuilt.empty() || rebuilt.size() == chain.size(), "a partial rebuild has another length");
  }
  return 0;
}
