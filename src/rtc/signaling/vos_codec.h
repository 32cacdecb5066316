// Field-list codec of the edge-server messages: one list of fields per
// message class drives both its marshall and its unmarshall, so the two can
// never disagree on order or width. Private to the signalling folder.
//
// Field types and their encodings (see base/packer.h for the length form):
//   u8 u16 u32 u64, i8 i32     little-endian, signed ones as their bits
//   std::string                length form + bytes (string and bytes alike)
//   std::vector<uint8_t>       the same (bytes)
//   std::span<const uint8_t>   the same, read as a view of the frame (valid
//                              while the frame is, see popBytesView)
//   std::array<T, N>           N elements, no count
//   std::vector<T>             count in the length form + elements
//   std::set<uint16_t>         count + ascending values
//   std::map<K, V>             count + (key, value) pairs, ascending keys
//   record                     its own fields (a class with marshall,
//                              unmarshall and kMinWireSize)
//
// Readers bound every count by the bytes left (unpacker::popCount) before
// anything is allocated; a failed read empties the container and leaves the
// unpacker failed.
#ifndef ZP_RTC_SIGNALING_VOS_CODEC_H
#define ZP_RTC_SIGNALING_VOS_CODEC_H

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/packer.h"

namespace zorva::rtc::protocol::vos_codec {

template <class T>
constexpr uint32_t minWireSize() {
  if constexpr (std::is_integral_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 2;
  } else {
    return T::kMinWireSize;
  }
}

struct Writer {
  ::commons::packer& pk;

  void put(uint8_t v) { pk.pushUint8(v); }
  void put(int8_t v) { pk.pushUint8(static_cast<uint8_t>(v)); }
  void put(uint16_t v) { pk.pushUint16(v); }
  void put(uint32_t v) { pk.pushUint32(v); }
  void put(int32_t v) { pk.pushUint32(static_cast<uint32_t>(v)); }
  void put(uint64_t v) { pk.pushUint64(v); }
  void put(const std::string& s) { pk.pushString(s); }
  void put(const std::vector<uint8_t>& b) { pk.pushBytes(b); }
  void put(std::span<const uint8_t> b) { pk.pushBytes(b); }
  void put(const std::map<uint32_t, std::string>& m) { pk.pushMapU32(m); }
  void put(const std::map<uint8_t, uint32_t>& m) { pk.pushMapU8U32(m); }
  void put(const std::map<uint32_t, uint16_t>& m) { pk.pushMapU32U16(m); }
  void put(const std::set<uint16_t>& s) { pk.pushUint16Set(s); }
  template <class T, size_t N>
  void put(const std::array<T, N>& a) {
    for (const T& e : a) put(e);
  }
  template <class T>
  void put(const std::vector<T>& v) {
    count(v.size());
    for (const T& e : v) put(e);
  }
  template <class K, class V>
  void put(const std::map<K, V>& m) {
    count(m.size());
    for (const auto& [k, v] : m) {
      put(k);
      put(v);
    }
  }
  template <class T>
    requires requires(const T& r, ::commons::packer& p) { r.marshall(p); }
  void put(const T& record) {
    record.marshall(pk);
  }
  void count(size_t n) {
    pk.pushLength(n > ::commons::kMaxLength ? ::commons::kMaxLength + 1 : static_cast<uint32_t>(n));
  }

  template <class... T>
  void operator()(const T&... fields) {
    (put(fields), ...);
  }
};

struct Reader {
  ::commons::unpacker& up;

  void get(uint8_t& v) { v = up.popUint8(); }
  void get(int8_t& v) { v = static_cast<int8_t>(up.popUint8()); }
  void get(uint16_t& v) { v = up.popUint16(); }
  void get(uint32_t& v) { v = up.popUint32(); }
  void get(int32_t& v) { v = static_cast<int32_t>(up.popUint32()); }
  void get(uint64_t& v) { v = up.popUint64(); }
  void get(std::string& s) { s = up.popString(); }
  void get(std::vector<uint8_t>& b) { b = up.popBytes(); }
  void get(std::span<const uint8_t>& b) { b = up.popBytesView(); }
  void get(std::map<uint32_t, std::string>& m) { m = up.popMapU32(); }
  void get(std::map<uint8_t, uint32_t>& m) { m = up.popMapU8U32(); }
  void get(std::map<uint32_t, uint16_t>& m) { m = up.popMapU32U16(); }
  void get(std::set<uint16_t>& s) { s = up.popUint16Set(); }
  template <class T, size_t N>
  void get(std::array<T, N>& a) {
    for (T& e : a) get(e);
  }
  template <class T>
  void get(std::vector<T>& v) {
    v.clear();
    const uint32_t n = up.popCount(minWireSize<T>());
    for (uint32_t i = 0; i < n && up.ok(); ++i) {
      T e{};
      get(e);
      if (!up.ok()) break;
      v.push_back(std::move(e));
    }
    if (!up.ok()) v.clear();
  }
  template <class K, class V>
  void get(std::map<K, V>& m) {
    m.clear();
    const uint32_t n = up.popCount(minWireSize<K>() + minWireSize<V>());
    for (uint32_t i = 0; i < n && up.ok(); ++i) {
      K k{};
      V v{};
      get(k);
      get(v);
      if (!up.ok()) break;
      m.emplace(k, std::move(v));  // a repeated key keeps its first value
    }
    if (!up.ok()) m.clear();
  }
  template <class T>
    requires requires(T& r, ::commons::unpacker& u) { r.unmarshall(u); }
  void get(T& record) {
    record.unmarshall(up);
  }

  template <class... T>
  void operator()(T&... fields) {
    (get(fields), ...);
  }
};

}  // namespace zorva::rtc::protocol::vos_codec

// The marshall and unmarshall of a message class from its field list, after
// the packet header.
#define ZP_VOS_FIELDS(Class, ...)                                     \
  void Class::marshall(::commons::packer& pk) const {                 \
    ::commons::packet::marshall(pk);                                  \
    ::zorva::rtc::protocol::vos_codec::Writer io{pk};                 \
    io(__VA_ARGS__);                                                  \
  }                                                                   \
  void Class::unmarshall(::commons::unpacker& up) {                   \
    ::commons::packet::unmarshall(up);                                \
    ::zorva::rtc::protocol::vos_codec::Reader io{up};                 \
    io(__VA_ARGS__);                                                  \
  }

// The same for a nested record, which has no header.
#define ZP_VOS_RECORD_FIELDS(Class, ...)                              \
  void Class::marshall(::commons::packer& pk) const {                 \
    ::zorva::rtc::protocol::vos_codec::Writer io{pk};                 \
    io(__VA_ARGS__);                                                  \
  }                                                                   \
  void Class::unmarshall(::commons::unpacker& up) {                   \
    ::zorva::rtc::protocol::vos_codec::Reader io{up};                 \
    io(__VA_ARGS__);                                                  \
  }

#endif  // ZP_RTC_SIGNALING_VOS_CODEC_H
