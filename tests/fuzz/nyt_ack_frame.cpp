// Ack frames as a peer sends them: a parsed frame written again parses to
// the same acknowledged set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/protocol/ack_frame.h"

// Parses the input as an ack frame, writes it into a scratch buffer and parses that again,
// aborting unless both frames hold equal intervals in the same order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::nyt::DataReader reader(data, size);
  zorva::nyt::AckFrame ack;
  if (!ack.Parse(reader)) return 0;
  if (reader.position() != ack.SerializedLength()) std::abort();
  std::vector<uint8_t> out(4096);
  zorva::nyt::DataWriter writer(out.data(), out.size());
  if (!ack.Write(writer)) std::abort();
  // Bounded by what was written, so the second parse cannot run on into the zeros filling the rest
  // of the buffer.
  zorva::nyt::DataReader again_reader(out.data(), writer.length());
  zorva::nyt::AckFrame again;
  if (!again.Parse(again_reader)) std::abort();
  // Checked first so that index `i` is valid in both frames.
  if (again.packets().NumIntervals() != ack.packets().NumIntervals()) std::abort();
  for (size_t i = 0; i < ack.packets().NumIntervals(); ++i) {
    if (!(again.packets().Interval(i) == ack.packets().Interval(i))) std::abort();
  }
  return 0;
}
