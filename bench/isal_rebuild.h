// The anchor's decode, shared by the benchmarks that compare our Reed-Solomon
// rebuild with ISA-L: invert the rows of the first k present shards (data
// m..k-1, then parity 0..m-1) and regenerate the m lost data shards with
// ec_encode_data. Buffers are sized once so the timed loop allocates nothing.
#pragma once

#include <isa-l/erasure_code.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zorva::nyt::bench {

class IsalRebuild {
 public:
  IsalRebuild(int k, int m, const uint8_t* parity)
      : k_(k), m_(m), parity_(parity), tables_(32 * k * m), chosen_rows_(k * k), inverse_(k * k), decode_(k * m),
        sources_(k), targets_(m) {}

  // shards[i] points at shard i (k data then m parity), each `bytes` long;
  // the first m data shards are overwritten with their rebuilt contents.
  void rebuildFirstData(uint8_t* const* shards, int bytes) {
    for (int t = 0; t < k_; ++t) {
      const int shard = m_ + t;
      uint8_t* row = &chosen_rows_[t * k_];
      if (shard < k_) {
        std::memset(row, 0, k_);
        row[shard] = 1;
      } else {
        std::memcpy(row, parity_ + (shard - k_) * k_, k_);
      }
      sources_[t] = shards[shard];
    }
    gf_invert_matrix(chosen_rows_.data(), inverse_.data(), k_);
    for (int j = 0; j < m_; ++j) {
      std::memcpy(&decode_[j * k_], &inverse_[j * k_], k_);
      targets_[j] = shards[j];
    }
    ec_init_tables(k_, m_, decode_.data(), tables_.data());
    ec_encode_data(bytes, k_, m_, tables_.data(), sources_.data(), targets_.data());
  }

 private:
  int k_, m_;
  const uint8_t* parity_;
  std::vector<uint8_t> tables_, chosen_rows_, inverse_, decode_;
  std::vector<uint8_t*> sources_, targets_;
};

}  // namespace zorva::nyt::bench
