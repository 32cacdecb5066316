#include "nyt/fec/reed_solomon.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "commons/fec/rs_erasure_code.h"
#include "nyt/base/logging.h"

namespace zorva::nyt {

uint8_t ReedSolomon::Multiply(uint8_t a, uint8_t b) { return fec::RsErasureCode::Multiply(a, b); }

const uint8_t* ReedSolomon::ParityMatrix(int k, int m) {
  return fec::RsErasureCode::ParityMatrix(k, m);
}

int ReedSolomon::EncodeShards(uint8_t* const* shards, size_t shard_length, int k, int m) {
  return fec::RsErasureCode::EncodeShards(shards, shard_length, k, m);
}

int ReedSolomon::DecodeShards(uint8_t* const* shards, size_t shard_length, int k, int m,
                              const uint8_t* missing) {
  return fec::RsErasureCode::DecodeShards(shards, shard_length, k, m, missing);
}

namespace {
bool RsValid(int k, int m) { return k >= 1 && m >= 0 && k + m <= ReedSolomon::kMaxShards; }
}  // namespace

std::vector<std::string> ReedSolomon::Encode(std::string_view data, int k, int m) {
  if (!RsValid(k, m)) return {};
  const size_t s = (data.size() + static_cast<size_t>(k) - 1) / static_cast<size_t>(k);
  std::vector<std::string> shards(k + m, std::string(s, '\0'));
  std::vector<uint8_t*> pointers(k + m);
  for (int i = 0; i < k + m; ++i) {
    const size_t from = static_cast<size_t>(i) * s;
    if (i < k && from < data.size()) {
      shards[i].replace(0, std::min(s, data.size() - from), data.substr(from, s));
    }
    pointers[i] = reinterpret_cast<uint8_t*>(shards[i].data());
  }
  if (EncodeShards(pointers.data(), s, k, m) != 0) return {};
  return shards;
}

std::string ReedSolomon::Decode(const std::map<int, std::string>& received, int k, int m) {
  if (!RsValid(k, m) || received.size() < static_cast<size_t>(k)) return {};
  const size_t s = received.begin()->second.size();
  const int n = k + m;
  std::string all(static_cast<size_t>(n) * s, '\0');
  std::vector<uint8_t> missing(n, 1);
  bool even = true;
  for (const auto& [index, bytes] : received) {
    if (index < 0 || index >= n) continue;
    if (bytes.size() != s) even = false;
    std::memcpy(all.data() + static_cast<size_t>(index) * s, bytes.data(),
                std::min(s, bytes.size()));
    missing[index] = 0;
  }
  std::vector<uint8_t*> pointers(n);
  for (int i = 0; i < n; ++i)
    pointers[i] = reinterpret_cast<uint8_t*>(all.data()) + static_cast<size_t>(i) * s;
  // Shards of different lengths cannot come from one encoding: decoding them
  // would hand out made-up bytes as data.
  if (!even || DecodeShards(pointers.data(), s, k, m, missing.data()) != 0) {
    NYT_LOG(1) << "rs decode fail";
    return {};
  }
  return all;
}

}  // namespace zorva::nyt
