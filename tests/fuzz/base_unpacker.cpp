// The unpacker over arbitrary bytes, read in an order the input chooses.
// Contracts: a read never passes the end; a failed read leaves the position
// where it was and yields zero or an empty value; every value read writes
// back through the packer into bytes that read as the same value; the
// header reader either succeeds on a message that fits or leaves the
// position unchanged.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/packer.h"
#include "fuzz/fuzz_support.h"

namespace {

using commons::packer;
using commons::unpacker;
using zorva::fuzz::check;

// Packs one value with `push` and reads it back with `pop`.
template <typename T, typename Push, typename Pop>
void roundTrip(const T& value, Push push, Pop pop) {
  packer pk;
  push(pk, value);
  if (!pk.ok()) return;  // too large for the length form: nothing to compare
  check(pk.pack(), "pack of a value read");
  const uint8_t* m = pk.message();
  unpacker again(m, pk.length());
  again.rewind();
  const T read = pop(again);
  check(again.ok(), "re-read of a packed value");
  check(read == value, "round trip changes the value");
  check(again.remaining() == 0, "round trip leaves bytes");
}

template <typename T, typename Push, typename Pop>
void step(unpacker& up, Push push, Pop pop) {
  const uint32_t before = up.position();
  const bool wasOk = up.ok();
  const T value = pop(up);
  check(up.position() <= up.size(), "position past the end");
  if (!up.ok()) {
    check(up.position() == before, "failed read moved the position");
    check(value == T{}, "failed read yields a value");
    return;
  }
  check(wasOk, "flag set again");
  roundTrip(value, push, pop);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  {
    unpacker h(data, size);
    uint16_t service = 0, uri = 0;
    if (h.readHeader(service, uri)) {
      check(h.ok(), "header read without the flag");
      check(size >= 6, "header read from fewer than six bytes");
    } else {
      check(h.position() == 0, "failed header read moved the position");
    }
  }
  const uint8_t ops = data[0];
  unpacker up(data + 1, size - 1);
  for (int i = 0; i < 64 && up.ok() && up.remaining() > 0; ++i) {
    switch ((ops + i * 7) % 11) {
      case 0:
        step<uint8_t>(
            up, [](packer& p, uint8_t v) { p.pushUint8(v); },
            [](unpacker& u) { return u.popUint8(); });
        break;
      case 1:
        step<uint16_t>(
            up, [](packer& p, uint16_t v) { p.pushUint16(v); },
            [](unpacker& u) { return u.popUint16(); });
        break;
      case 2:
        step<uint32_t>(
            up, [](packer& p, uint32_t v) { p.pushUint32(v); },
            [](unpacker& u) { return u.popUint32(); });
        break;
      case 3:
        step<uint64_t>(
            up, [](packer& p, uint64_t v) { p.pushUint64(v); },
            [](unpacker& u) { return u.popUint64(); });
        break;
      case 4:
        step<std::string>(
            up, [](packer& p, const std::string& v) { p.pushString(v); },
            [](unpacker& u) { return u.popString(); });
        break;
      case 5:
        step<std::vector<uint8_t>>(
            up, [](packer& p, const std::vector<uint8_t>& v) { p.pushBytes(v); },
            [](unpacker& u) { return u.popBytes(); });
        break;
      case 6:
        step<std::vector<uint32_t>>(
            up, [](packer& p, const std::vector<uint32_t>& v) { p.pushUint32Vector(v); },
            [](unpacker& u) { return u.popUint32Vector(); });
        break;
      case 7:
        step<std::map<uint32_t, std::string>>(
            up, [](packer& p, const std::map<uint32_t, std::string>& v) { p.pushMapU32(v); },
            [](unpacker& u) { return u.popMapU32(); });
        break;
      case 8:
        step<std::unordered_map<std::string, std::string>>(
            up,
            [](packer& p, const std::unordered_map<std::string, std::string>& v) {
              p.pushStringMap(v);
            },
            [](unpacker& u) { return u.popStringMap(); });
        break;
      case 9:
        step<std::map<uint8_t, uint32_t>>(
            up, [](packer& p, const std::map<uint8_t, uint32_t>& v) { p.pushMapU8U32(v); },
            [](unpacker& u) { return u.popMapU8U32(); });
        break;
      default:
        step<std::vector<commons::network::AddressTuple>>(
            up,
            [](packer& p, const std::vector<commons::network::AddressTuple>& v) {
              p.pushAddressTuples(v);
            },
            [](unpacker& u) { return u.popAddressTuples(); });
        break;
    }
  }
  return 0;
}
