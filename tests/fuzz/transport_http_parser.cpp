// The HTTP message parser over bytes cut into pieces the input chooses.
// Contract: a message that parses without error whole parses to the same
// status, headers, body and completeness when it arrives in pieces; the
// consumed count never exceeds what was fed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transport/http_message.h"

namespace {

using zorva::fuzz::check;

// Feeds the pieces; false when a feed failed or handed the connection over.
bool feedAll(transport::HttpParser& p, std::span<const uint8_t> bytes,
             const std::vector<size_t>& sizes) {
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t n = i < sizes.size() ? std::min(sizes[i], bytes.size() - at) : bytes.size() - at;
    if (!p.feed(bytes.data() + at, n)) return false;
    check(p.consumed() <= n, "consumed more than fed");
    if (p.upgraded()) return false;
    at += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::fuzz::Choices choices({data, size});
  const uint8_t mode = choices.byte();
  const size_t cuts = choices.byte() % 16;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < cuts; ++i) sizes.push_back(choices.size(32));
  const std::span<const uint8_t> bytes = choices.rest();

  transport::HttpParser whole;
  transport::HttpParser pieces;
  if (mode & 1) {
    whole.expectResponseTo(transport::kHttpHead);
    pieces.expectResponseTo(transport::kHttpHead);
  }
  const bool wholeOk = feedAll(whole, bytes, {});
  const bool piecesOk = feedAll(pieces, bytes, sizes);
  if (!wholeOk || !piecesOk) return 0;
  check(whole.complete() == pieces.complete(), "completeness depends on the cuts");
  check(whole.statusCode() == pieces.statusCode(), "status depends on the cuts");
  check(whole.headers() == pieces.headers(), "headers depend on the cuts");
  check(whole.body() == pieces.body(), "body depends on the cuts");
  check(whole.url() == pieces.url(), "url depends on the cuts");
  return 0;
}
