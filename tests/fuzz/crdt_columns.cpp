// Op columns from a peer. The first byte picks the encoding; the rest is one
// column. A column that decodes, encoded again, decodes to the same entries,
// and encoding those gives the same bytes (a canonical fixed point).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "crdt/columns.h"

namespace {

using zorva::crdt::BooleanDecoder;
using zorva::crdt::BooleanEncoder;
using zorva::crdt::ByteCursor;
using zorva::crdt::Bytes;
using zorva::crdt::ColumnRead;
using zorva::crdt::DeltaDecoder;
using zorva::crdt::DeltaEncoder;
using zorva::crdt::IntColumn;
using zorva::crdt::RleDecoder;
using zorva::crdt::RleEncoder;
using zorva::crdt::StrColumn;
using zorva::crdt::UintColumn;

// Handed to each decoder as its entry limit. In a run-length column a few input bytes can claim a
// very long run, so without a bound a tiny input could fill memory.
constexpr uint64_t kCrdtColumnsLimit = 100000;

void crdtColumnsCheck(bool ok) {
  if (!ok) std::abort();
}

// Drains a decoder into a list. There are two levels of optional: an outer nullopt means the
// column failed, and entries read before the failure are dropped, while an inner nullopt is a null
// entry. An empty column gives an empty list, not a failure.
template <class Decoder, class T>
std::optional<std::vector<std::optional<T>>> crdtColumnsDecode(Decoder decoder) {
  std::vector<std::optional<T>> out;
  for (;;) {
    T v{};
    switch (decoder.next(v)) {
      case ColumnRead::kValue:
        out.emplace_back(v);
        break;
      case ColumnRead::kNull:
        out.emplace_back(std::nullopt);
        break;
      case ColumnRead::kEnd:
        // Holds the decoder to the limit it was given: a column that ends normally may not have
        // yielded more entries.
        crdtColumnsCheck(out.size() <= kCrdtColumnsLimit);
        return out;
      case ColumnRead::kFail:
        return std::nullopt;
    }
  }
}

template <class Encoder, class T>
Bytes crdtColumnsEncode(const std::vector<std::optional<T>>& entries) {
  Bytes out;
  Encoder e(out);
  for (const auto& v : entries) {
    if (v) {
      e.appendValue(*v);
    } else {
      e.appendNull();
    }
  }
  // The encoder writes into out, so it has to finish before out is handed back.
  e.finish();
  return out;
}

// Also true for an empty list, so an empty column takes the all-null branch in the callers.
bool crdtColumnsAllNull(const auto& entries) {
  for (const auto& e : entries) {
    if (e) return false;
  }
  return true;
}

template <class Kind>
void crdtColumnsRle(const uint8_t* data, size_t size) {
  using T = typename Kind::Value;
  auto entries = crdtColumnsDecode<RleDecoder<Kind>, T>(
      RleDecoder<Kind>(ByteCursor(data, size), kCrdtColumnsLimit));
  if (!entries) return;
  Bytes once = crdtColumnsEncode<RleEncoder<Kind>, T>(*entries);
  auto again = crdtColumnsDecode<RleDecoder<Kind>, T>(
      RleDecoder<Kind>(ByteCursor(once.data(), once.size()), kCrdtColumnsLimit));
  crdtColumnsCheck(again.has_value());
  // A column of nulls alone encodes to one that reads back empty: [null, null] returns as [],
  // which would fail the comparison below. Nulls beside a value must survive, so [null, 5] has to
  // return as [null, 5].
  if (crdtColumnsAllNull(*entries)) {
    crdtColumnsCheck(again->empty());
    return;
  }
  crdtColumnsCheck(*again == *entries);
  // Compared with the first encoding, not with the input, since a peer may spell the same entries
  // in another way, such as one run split in two.
  crdtColumnsCheck(crdtColumnsEncode<RleEncoder<Kind>, T>(*again) == once);
}

void crdtColumnsDelta(const uint8_t* data, size_t size) {
  auto entries = crdtColumnsDecode<DeltaDecoder, uint64_t>(
      DeltaDecoder(ByteCursor(data, size), kCrdtColumnsLimit));
  if (!entries) return;
  Bytes once = crdtColumnsEncode<DeltaEncoder, uint64_t>(*entries);
  auto again = crdtColumnsDecode<DeltaDecoder, uint64_t>(
      DeltaDecoder(ByteCursor(once.data(), once.size()), kCrdtColumnsLimit));
  crdtColumnsCheck(again.has_value());
  // Nulls alone read back as an empty column here too, so they skip the comparison.
  if (crdtColumnsAllNull(*entries)) {
    crdtColumnsCheck(again->empty());
    return;
  }
  crdtColumnsCheck(*again == *entries);
}

void crdtColumnsBoolean(const uint8_t* data, size_t size) {
  auto run = [](const uint8_t* p, size_t n) -> std::optional<std::vector<bool>> {
    BooleanDecoder d(ByteCursor(p, n), kCrdtColumnsLimit);
    std::vector<bool> out;
    for (;;) {
      bool v = false;
      ColumnRead r = d.next(v);
      if (r == ColumnRead::kEnd) return out;
      // Boolean entries have no null, so a null counts as a failed column just like kFail.
      if (r != ColumnRead::kValue) return std::nullopt;
      out.push_back(v);
    }
  };
  auto entries = run(data, size);
  if (!entries) return;
  Bytes once;
  BooleanEncoder e(once);
  for (bool b : *entries) e.appendValue(b);
  e.finish();
  auto again = run(once.data(), once.size());
  // There is no all-null exception here: an empty list must come back empty. Testing again first
  // makes a failed decode abort instead of being dereferenced.
  crdtColumnsCheck(again && *again == *entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* column = data + 1;
  const size_t length = size - 1;
  // Modulo gives every first byte an encoding: 7 picks 2, the string column. An input of one byte
  // tests an empty column.
  switch (data[0] % 5) {
    case 0:
      crdtColumnsRle<UintColumn>(column, length);
      break;
    case 1:
      crdtColumnsRle<IntColumn>(column, length);
      break;
    case 2:
      crdtColumnsRle<StrColumn>(column, length);
      break;
    case 3:
      crdtColumnsDelta(column, length);
      break;
    default:
      crdtColumnsBoolean(column, length);
      break;
  }
  return 0;
}
