// Drives the transport's byte reader with a script taken from the input: the
// first byte picks each read, the rest of the input is what is read. Checks
// the reader's position rules on every call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"

namespace {

void nytReaderCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t script = data[0];
  zorva::nyt::DataReader reader(data + 1, size - 1);
  for (int step = 0; step < 64 && !reader.IsDoneReading(); ++step) {
    const size_t before = reader.position();
    const size_t left = reader.BytesRemaining();
    bool ok = false;
    size_t width = 0;
    switch ((script + step) % 7) {
      case 0: {
        uint16_t v;
        ok = reader.ReadUInt16(&v);
        width = 2;
        break;
      }
      case 1: {
        uint32_t v;
        ok = reader.ReadUInt32(&v);
        width = 4;
        break;
      }
      case 2: {
        uint64_t v;
        ok = reader.ReadVarInt62(&v);
        if (ok) {
          // The value re-encodes to a form that reads back the same.
          nytReaderCheck(v <= zorva::nyt::kVarInt62Max);
          uint8_t buffer[8];
          zorva::nyt::DataWriter writer(buffer, sizeof(buffer));
          nytReaderCheck(writer.WriteVarInt62(v));
          nytReaderCheck(writer.length() <= reader.position() - before);
          zorva::nyt::DataReader again(buffer, writer.length());
          uint64_t back = 0;
          nytReaderCheck(again.ReadVarInt62(&back) && back == v && again.IsDoneReading());
        } else {
          nytReaderCheck(reader.position() == before);
          return 0;  // a failed VarInt62 read does not move: stop here
        }
        continue;
      }
      case 3: {
        std::string s;
        ok = reader.ReadStringPiece16(&s);
        if (ok) nytReaderCheck(reader.position() == before + 2 + s.size());
        continue;
      }
      case 4: {
        std::string_view view;
        const size_t n = script % 9;
        ok = reader.ReadStringPiece(&view, n);
        width = n;
        if (ok) nytReaderCheck(view.size() == n);
        break;
      }
      case 5: {
        uint8_t out[5];
        ok = reader.ReadBytes(out, sizeof(out));
        width = sizeof(out);
        break;
      }
      default: {
        uint8_t v;
        ok = reader.ReadUInt8(&v);
        width = 1;
        break;
      }
    }
    // Fixed-width and byte reads: success iff the bytes were there; a
    // failure leaves the reader at its end.
    nytReaderCheck(ok == (left >= width));
    nytReaderCheck(ok ? reader.position() == before + width : reader.IsDoneReading());
  }
  nytReaderCheck(reader.position() <= size - 1);
  return 0;
}
