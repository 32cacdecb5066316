#include "nyt/media/media_frame_serializer.h"

#include <cstring>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"

namespace zorva::nyt {
namespace {

// Copies n bytes at `offset` of the chain, across slices.
bool serializerPeek(const BufferChain& chain, uint64_t offset, void* out, size_t n) {
  if (offset + n > chain.total_length()) return false;
  auto* dst = static_cast<uint8_t*>(out);
  for (const BufferSlice& s : chain) {
    if (n == 0) break;
    if (offset >= s.length()) {
      offset -= s.length();
      continue;
    }
    const size_t take = std::min<size_t>(n, s.length() - offset);
    std::memcpy(dst, s.data() + offset, take);
    dst += take;
    n -= take;
    offset = 0;
  }
  return n == 0;
}

bool serializerU16(const BufferChain& chain, uint64_t offset, uint32_t* out) {
  uint8_t b[2];
  if (!serializerPeek(chain, offset, b, 2)) return false;
  *out = static_cast<uint32_t>(b[0] | b[1] << 8);
  return true;
}

bool serializerU32(const BufferChain& chain, uint64_t offset, uint32_t* out) {
  uint8_t b[4];
  if (!serializerPeek(chain, offset, b, 4)) return false;
  *out = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

// `out` becomes `header` followed by `body`'s slices.
bool serializerPrepend(const uint8_t* header, uint32_t length, const BufferChain& body, BufferChain* out) {
  BufferChain result;
  result.Reserve(body.count() + 1);
  if (!result.PushBack(BufferSlice(BufferBlock::CreateFrom(header, length)))) return false;
  for (const BufferSlice& s : body) {
    if (!result.PushBack(s)) return false;
  }
  *out = std::move(result);
  return true;
}

// ---- kind 0: sequence headers ----------------------------------------------------

class SequenceSerializer : public MediaFrameSerializer {
 public:
  SequenceSerializer(bool wide, bool with_total) : wide_(wide), with_total_(with_total) {}

  uint32_t SerializedSize(const BufferSlice& slice) const override {
    return slice.length() + CounterSize() +
           (with_total_ ? static_cast<uint32_t>(DataWriter::GetVarInt62Len(total_)) : 0);
  }

  bool Serialize(BufferChain in, BufferChain* out) override {
    uint32_t unused;
    return SerializeWithSequence(std::move(in), out, &unused);
  }

  bool SerializeWithSequence(BufferChain in, BufferChain* out, uint32_t* sequence) override {
    if (out == nullptr) return false;
    uint8_t header[12];
    DataWriter w(header, sizeof(header));
    if (wide_) {
      w.WriteUInt32(counter_);
    } else {
      w.WriteUInt16(static_cast<uint16_t>(counter_));
    }
    if (with_total_ && !w.WriteVarInt62(total_)) return false;
    const uint32_t length = static_cast<uint32_t>(w.length());
    const uint32_t payload = in.total_length();
    // Free room in front of an unshared first block takes the header in
    // place; otherwise one new block goes in front.
    if (uint8_t* room = in.ReserveFront(length)) {
      std::memcpy(room, header, length);
    } else if (in.PushFront(BufferSlice(BufferBlock::CreateFrom(header, length))) != length) {
      return false;
    }
    *out = std::move(in);
    if (sequence != nullptr) *sequence = counter_;
    counter_ = wide_ ? counter_ + 1 : (counter_ + 1) & 0xFFFFu;
    total_ += payload;
    return true;
  }

  bool Deserialize(const BufferChain& in, BufferChain* out) override {
    if (out == nullptr || in.empty() || in.slice(0).length() < CounterSize()) return false;
    uint32_t header = CounterSize();
    if (with_total_) {
      const BufferSlice& first = in.slice(0);
      DataReader r(first.data() + header, first.length() - header);
      uint64_t total;
      if (!r.ReadVarInt62(&total)) return false;
      header += static_cast<uint32_t>(r.position());
    }
    if (in.total_length() <= header) return false;
    BufferChain copy(in);
    copy.Consume(header);
    *out = std::move(copy);
    return true;
  }

  bool ReadSequence(const BufferChain& chain, uint32_t* sequence) const override {
    return wide_ ? serializerU32(chain, 0, sequence) : serializerU16(chain, 0, sequence);
  }

  uint32_t SequenceLimit() const override { return wide_ ? 0xFFFFFFFFu : 0xFFFFu; }

  bool ReadTotalLength(const BufferSlice& slice, uint64_t* total) const override {
    if (!with_total_ || slice.length() < CounterSize()) return false;
    DataReader r(slice.data() + CounterSize(), slice.length() - CounterSize());
    return r.ReadVarInt62(total);
  }

  uint32_t MaxHeaderSize() const override { return wide_ ? 12 : 10; }

 private:
  uint32_t CounterSize() const { return wide_ ? 4 : 2; }

  const bool wide_;
  const bool with_total_;
  uint32_t counter_ = 0;
  uint64_t total_ = 0;
};

// ---- kinds 1, 2 and 4: fixed media headers ----------------------------------------

class FixedHeaderSerializer : public MediaFrameSerializer {
 public:
  FixedHeaderSerializer(int kind, uint32_t channel_id, uint32_t user_id, uint16_t third_id)
      : kind_(kind), channel_id_(channel_id), user_id_(user_id), third_id_(third_id) {}

  bool Serialize(BufferChain in, BufferChain* out) override {
    if (out == nullptr) return false;
    if (kind_ == 2) {
      uint8_t b0;
      if (in.total_length() < 36 || !serializerPeek(in, 20, &b0, 1)) return false;
      BufferChain rest(in);
      rest.Consume(23);
      return serializerPrepend(&b0, 1, rest, out);
    }
    const uint32_t minimum = kind_ == 1 ? 25 : 34;
    if (in.total_length() < minimum) return false;
    in.Consume(14);
    *out = std::move(in);
    return true;
  }

  bool Deserialize(const BufferChain& in, BufferChain* out) override {
    if (out == nullptr) return false;
    uint8_t header[23];
    DataWriter w(header, sizeof(header));
    if (kind_ == 2) {
      uint8_t b0;
      uint32_t a;
      uint32_t b;
      if (in.total_length() < 14 || !serializerPeek(in, 0, &b0, 1) || !serializerU16(in, 1, &a) ||
          !serializerU16(in, 3, &b)) {
        return false;
      }
      w.WriteUInt16(static_cast<uint16_t>(23 + in.total_length() - 1));
      w.WriteUInt16(1);
      w.WriteUInt16(144);
      w.WriteUInt32(channel_id_);
      w.WriteUInt32(user_id_);
      w.WriteUInt16(third_id_);
      w.WriteUInt16(static_cast<uint16_t>(a));
      w.WriteUInt16(static_cast<uint16_t>(b));
      w.WriteUInt8(b0);
      w.WriteUInt16(1);
      BufferChain rest(in);
      rest.Consume(1);
      return serializerPrepend(header, 23, rest, out);
    }
    w.WriteUInt16(static_cast<uint16_t>(14 + in.total_length()));
    w.WriteUInt16(1);
    w.WriteUInt16(kind_ == 1 ? 25 : 148);
    w.WriteUInt32(channel_id_);
    w.WriteUInt32(user_id_);
    return serializerPrepend(header, 14, in, out);
  }

  bool ReadSequence(const BufferChain& chain, uint32_t* sequence) const override {
    switch (kind_) {
      case 1:
        return chain.total_length() > 10 && serializerU16(chain, 0, sequence);
      case 2:
        return chain.total_length() >= 14 && serializerU16(chain, 1, sequence);
      default:
        return chain.total_length() >= 20 && serializerU16(chain, 0, sequence);
    }
  }

  uint32_t SequenceLimit() const override { return 0xFFFFu; }

  bool ReadFrameInfo(const BufferSlice& slice, MediaFrameInfo* info) const override {
    if (kind_ != 4 || info == nullptr || slice.length() < 20) return false;
    BufferChain chain(slice);
    uint32_t v = 0;
    uint32_t m = 0;
    uint32_t id = 0;
    uint32_t index = 0;
    serializerU16(chain, 8, &v);
    serializerU32(chain, 16, &m);
    serializerU32(chain, 4, &id);
    serializerU16(chain, 10, &index);
    const uint32_t mode = (m >> 3) & 0x7;
    const uint32_t d = m >> 8;
    uint32_t source = v;
    if (mode == 2 || mode == 4) {
      source = v - d;
    } else if (mode == 5) {
      const uint16_t candidate = static_cast<uint16_t>(v - d + 1);
      source = candidate < static_cast<uint16_t>(v) ? candidate : v;
    }
    *info = {id, static_cast<uint16_t>(v), static_cast<uint16_t>(source), static_cast<uint16_t>(index), mode};
    return true;
  }

  bool ReadChainFrameInfo(const BufferChain& chain, MediaFrameInfo* info) const override {
    if (kind_ != 2) return MediaFrameSerializer::ReadChainFrameInfo(chain, info);
    if (info == nullptr || chain.total_length() <= 13) return false;
    uint8_t b[19];
    serializerPeek(chain, 0, b, 1);
    if ((b[0] & 0x02) != 0 && chain.total_length() > 18) {
      serializerPeek(chain, 0, b, sizeof(b));
      const uint32_t id = static_cast<uint32_t>(b[14]) << 8 | b[15];
      *info = {id, static_cast<uint16_t>(b[16] + b[17]), b[16], b[18], 2};
    } else {
      *info = {0, 1, 1, 0, 0};
    }
    return true;
  }

 private:
  const int kind_;
  const uint32_t channel_id_;
  const uint32_t user_id_;
  const uint16_t third_id_;
};

// ---- kinds 3 and 5: frames with their own header -------------------------------------

class SelfHeaderSerializer : public MediaFrameSerializer {
 public:
  SelfHeaderSerializer(int kind, int width_code) : kind_(kind), width_code_(width_code) {}

  bool Serialize(BufferChain in, BufferChain* out) override {
    if (out == nullptr) return false;
    *out = std::move(in);
    return true;
  }

  bool Deserialize(const BufferChain& in, BufferChain* out) override {
    if (out == nullptr) return false;
    *out = in;
    return true;
  }

  bool ReadSequence(const BufferChain& chain, uint32_t* sequence) const override {
    switch (width_code_) {
      case 0:
        if (chain.total_length() <= 3) return false;
        *sequence = 0;
        return true;
      case 1:
        return chain.total_length() > 5 && serializerU16(chain, 2, sequence);
      case 2:
        return chain.total_length() > 7 && serializerU32(chain, 2, sequence);
      default:
        return false;
    }
  }

  uint32_t SequenceLimit() const override {
    return width_code_ == 1 ? 0xFFFFu : width_code_ == 2 ? 0xFFFFFFFFu : 0;
  }

  bool ReadFrameInfo(const BufferSlice& slice, MediaFrameInfo* info) const override {
    if (kind_ != 3 || info == nullptr || slice.length() < 2) return false;
    const uint8_t* p = slice.data();
    const uint32_t w = static_cast<uint32_t>(p[0] | p[1] << 8);
    if ((w & 0x7FFF) != slice.length()) return false;
    const uint32_t sequence = width_code_ == 1 ? 2 : width_code_ == 2 ? 4 : 0;
    uint32_t header = 2 + sequence + 2;
    if ((w & 0x8000) != 0) {
      if (slice.length() < header + 2) return false;
      header += 2 + p[header + 1];
    }
    if (header >= slice.length()) return false;  // no payload
    const uint8_t* payload = p + header;
    const uint32_t left = slice.length() - header;
    if ((payload[0] & 0x02) == 0) {
      *info = {};
      return true;
    }
    if (left < 6) return false;
    *info = {static_cast<uint32_t>(payload[1] | payload[2] << 8), static_cast<uint16_t>(payload[3] + payload[4]),
             payload[3], payload[5], 2};
    return true;
  }

 private:
  const int kind_;
  const int width_code_;
};

class PassThroughSerializer : public MediaFrameSerializer {
 public:
  bool Serialize(BufferChain in, BufferChain* out) override {
    if (out == nullptr) return false;
    *out = std::move(in);
    return true;
  }
  bool Deserialize(const BufferChain& in, BufferChain* out) override {
    if (out == nullptr) return false;
    *out = in;
    return true;
  }
  bool ReadSequence(const BufferChain&, uint32_t* sequence) const override {
    *sequence = 0;
    return true;
  }
  uint32_t SequenceLimit() const override { return 0xFFFFFFFFu; }
  bool SerializeWithSequence(BufferChain in, BufferChain* out, uint32_t* sequence) override {
    if (sequence != nullptr) *sequence = 0;
    return Serialize(std::move(in), out);
  }
};

}  // namespace

bool MediaFrameSerializer::SerializeWithSequence(BufferChain in, BufferChain* out, uint32_t* sequence) {
  if (!Serialize(std::move(in), out)) return false;
  uint32_t value = 0;
  if (!ReadSequence(*out, &value)) return false;
  if (sequence != nullptr) *sequence = value;
  return true;
}

bool MediaFrameSerializer::ReadChainFrameInfo(const BufferChain& chain, MediaFrameInfo* info) const {
  if (chain.empty()) return false;
  return ReadFrameInfo(chain.slice(0), info);
}

std::unique_ptr<MediaFrameSerializer> CreateMediaFrameSerializer(int kind, int width_code,
                                                                 bool with_total,
                                                                 uint32_t channel_id,
                                                                 uint32_t user_id,
                                                                 uint16_t third_id) {
  switch (kind) {
    case 0:
      if (width_code == 1) return std::make_unique<SequenceSerializer>(false, with_total);
      if (width_code == 2) return std::make_unique<SequenceSerializer>(true, with_total);
      return std::make_unique<SequenceSerializer>(false, false);
    case 1:
    case 2:
    case 4:
      return std::make_unique<FixedHeaderSerializer>(kind, channel_id, user_id, third_id);
    case 3:
    case 5:
      return std::make_unique<SelfHeaderSerializer>(kind, width_code);
    default:
      return nullptr;
  }
}

std::unique_ptr<MediaFrameSerializer> CreatePassThroughSerializer() {
  return std::make_unique<PassThroughSerializer>();
}

}  // namespace zorva::nyt
