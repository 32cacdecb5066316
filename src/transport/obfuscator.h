// Datagram obfuscation: disguises UDP datagrams so that they carry no
// recognisable plain-text structure. Not encryption and not integrity: a
// passive observer cannot read the layout, anyone with the key can.
//
// Obfuscated datagram (BufferObfuscatorUdh, all features on):
//
//   | bytes | field                                               |
//   |-------|-----------------------------------------------------|
//   | 8     | front: pattern, zero-filled, tail replaced by random |
//   | 1     | pad index idx, in the clear                         |
//   | 1     | padding length p          \                         |
//   | p     | copy of the first p data bytes >  XOR with pad idx   |
//   | rest  | data                      /                         |
//
// Without a front the first 8 bytes are absent; without the random index the
// index, padding length and padding are absent and the data are XOR-ed with
// pad (data length). BufferObfuscatorPlain only XORs the data with pad
// (data length).
//
// Pads: MT19937 seeded with the key; see ObfuscationPadTable.
//
// Not thread-safe: an obfuscator belongs to its transport's queue.
#ifndef ZP_TRANSPORT_OBFUSCATOR_H
#define ZP_TRANSPORT_OBFUSCATOR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "transport/obfuscator_settings.h"

namespace transport {

// Source of uniform 32-bit values. Empty: the process-wide random engine.
using ObfuscatorRandom = std::function<uint32_t()>;

class IBufferObfuscator {
 public:
  virtual ~IBufferObfuscator() = default;
  // Disguises `length` bytes at `data`. May scramble the bytes in place or
  // replace `data` and `length` by the obfuscator's own buffer, valid until
  // the next call on this obfuscator. Null or empty input changes nothing.
  virtual void Obfuscate(uint8_t*& data, size_t& length) = 0;
  // Undoes Obfuscate. True: `data`/`length` now describe the original bytes
  // (inside the caller's buffer). False: the datagram is not one of ours;
  // the bytes at `data` may have been partly descrambled and must be
  // dropped. Null or empty input: true, nothing changed.
  virtual bool Restore(uint8_t*& data, size_t& length) = 0;
};

// The keyed pad table shared by both obfuscators, and their random bytes.
class ObfuscationPadTable {
 public:
  // Requires validated settings (see createBufferObfuscator). `withPool`:
  // fill the random-byte pool (only when settings.maxPadding is not 0).
  ObfuscationPadTable(const ObfuscatorSettings& settings, bool withPool,
                      const ObfuscatorRandom& random);
  ~ObfuscationPadTable();
  ObfuscationPadTable(const ObfuscationPadTable&) = delete;
  ObfuscationPadTable& operator=(const ObfuscationPadTable&) = delete;

  // XORs byte j of `data` with pad[index mod padCount][j mod padLength].
  void Xor(uint8_t* data, size_t length, size_t index) const;
  // The next random byte: the pool byte at the cursor (the cursor runs over
  // the first 256 pool bytes); 0 without a pool.
  uint8_t RandomByte();

  const std::vector<uint8_t>& PadForTest(size_t index) const { return pads_[index]; }

 private:
  std::vector<std::vector<uint8_t>> pads_;
  std::vector<uint8_t> pool_;  // empty, or 1024 bytes
  uint32_t cursor_ = 0;        // 0..255
};

// Front, random index, padding and scrambling; log tag "[udh-obfus]".
class BufferObfuscatorUdh final : public IBufferObfuscator {
 public:
  BufferObfuscatorUdh(const ObfuscatorSettings& settings, const ObfuscatorRandom& random);
  ~BufferObfuscatorUdh() override;

  // IBufferObfuscator
  void Obfuscate(uint8_t*& data, size_t& length) override;
  bool Restore(uint8_t*& data, size_t& length) override;

 private:
  std::vector<uint8_t> out_;
  ObfuscatorSettings settings_;  // front already resized to the wire size
  ObfuscationPadTable table_;
};

// Scrambling only, in place.
class BufferObfuscatorPlain final : public IBufferObfuscator {
 public:
  BufferObfuscatorPlain(const ObfuscatorSettings& settings, const ObfuscatorRandom& random);
  ~BufferObfuscatorPlain() override;

  // IBufferObfuscator
  void Obfuscate(uint8_t*& data, size_t& length) override;
  bool Restore(uint8_t*& data, size_t& length) override;

 private:
  ObfuscationPadTable table_;
};

// True when `settings` name an obfuscator this build can make: a key other
// than kObfuscatorNoKey, a known type, and a pad table within the bounds of
// obfuscator_settings.h (at least one pad of at least one byte).
bool isUsableObfuscatorSettings(const ObfuscatorSettings& settings);

// The obfuscator the settings describe; null when they are not usable (see
// above), so that datagrams go out as they are. `random` reseeds the pad
// generator once; empty: the process-wide random engine.
std::unique_ptr<IBufferObfuscator> createBufferObfuscator(const ObfuscatorSettings& settings,
                                                          const ObfuscatorRandom& random = {});

}  // namespace transport

#endif  // ZP_TRANSPORT_OBFUSCATOR_H
