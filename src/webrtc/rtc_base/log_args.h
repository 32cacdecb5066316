// How engine log statements and fatal checks pass their arguments: as a C
// variable argument list described by a constant NUL-terminated string of
// one-byte type tags, so each call site passes plain values and one pointer
// to constant data.
#ifndef ZP_WEBRTC_RTC_BASE_LOG_ARGS_H
#define ZP_WEBRTC_RTC_BASE_LOG_ARGS_H

#include <cstdint>
#include <string>
#include <type_traits>

namespace rtc {

// | tag | argument                         |
// |-----|----------------------------------|
// |  0  | end of the list                  |
// |  1  | int                              |
// |  2  | long                             |
// |  3  | long long                        |
// |  4  | unsigned int                     |
// |  5  | unsigned long                    |
// |  6  | unsigned long long               |
// |  7  | double                           |
// |  8  | long double                      |
// |  9  | const char* (NUL-terminated)     |
// | 10  | const std::string*               |
// | 11  | const void*                      |
// | 12  | LogMetadata (log); comparison marker (check) |
// | 13  | LogMetadataErr (log)             |
enum LogArgTag : char {
  kLogArgEnd = 0,
  kLogArgInt = 1,
  kLogArgLong = 2,
  kLogArgLongLong = 3,
  kLogArgUInt = 4,
  kLogArgULong = 5,
  kLogArgULongLong = 6,
  kLogArgDouble = 7,
  kLogArgLongDouble = 8,
  kLogArgCharP = 9,
  kLogArgStdString = 10,
  kLogArgVoidP = 11,
  kLogArgMetadata = 12,
  kLogArgMetadataErr = 13,
};

// Where a statement comes from. `line_and_severity` is line << 3 | severity.
struct LogMetadata {
  const char* file;
  uint32_t line_and_severity;
};

// The error form: error context 0 none, 1 `error` is an errno value.
struct LogMetadataErr {
  LogMetadata meta;
  int32_t error_context;
  int32_t error;
};

// Marks a check's tag list as a comparison of the next two arguments.
struct LogCheckCompare {};

template <typename T>
inline constexpr char kLogArgTagOf = 0;
template <> inline constexpr char kLogArgTagOf<int> = kLogArgInt;
template <> inline constexpr char kLogArgTagOf<long> = kLogArgLong;
template <> inline constexpr char kLogArgTagOf<long long> = kLogArgLongLong;
template <> inline constexpr char kLogArgTagOf<unsigned int> = kLogArgUInt;
template <> inline constexpr char kLogArgTagOf<unsigned long> = kLogArgULong;
template <> inline constexpr char kLogArgTagOf<unsigned long long> = kLogArgULongLong;
template <> inline constexpr char kLogArgTagOf<double> = kLogArgDouble;
template <> inline constexpr char kLogArgTagOf<long double> = kLogArgLongDouble;
template <> inline constexpr char kLogArgTagOf<const char*> = kLogArgCharP;
template <> inline constexpr char kLogArgTagOf<const std::string*> = kLogArgStdString;
template <> inline constexpr char kLogArgTagOf<const void*> = kLogArgVoidP;
template <> inline constexpr char kLogArgTagOf<LogMetadata> = kLogArgMetadata;
template <> inline constexpr char kLogArgTagOf<LogMetadataErr> = kLogArgMetadataErr;
template <> inline constexpr char kLogArgTagOf<LogCheckCompare> = kLogArgMetadata;

// The tag string of a list of already converted argument types.
template <typename... Ts>
struct LogArgTags {
  static_assert(((kLogArgTagOf<Ts> != 0) && ...), "argument type has no log tag");
  static constexpr char value[] = {kLogArgTagOf<Ts>..., 0};
};

// Conversion of a statement's argument to the type its tag names. Narrow
// integers widen as they would in a call, bool prints as 0 or 1, enums as
// their value. A plain char has no tag: cast it to say whether it is a
// number or a letter.
inline int logArg(bool v) { return v ? 1 : 0; }
void logArg(char) = delete;
inline int logArg(signed char v) { return v; }
inline unsigned int logArg(unsigned char v) { return v; }
inline int logArg(short v) { return v; }
inline unsigned int logArg(unsigned short v) { return v; }
inline int logArg(int v) { return v; }
inline long logArg(long v) { return v; }
inline long long logArg(long long v) { return v; }
inline unsigned int logArg(unsigned int v) { return v; }
inline unsigned long logArg(unsigned long v) { return v; }
inline unsigned long long logArg(unsigned long long v) { return v; }
inline double logArg(float v) { return v; }
inline double logArg(double v) { return v; }
inline long double logArg(long double v) { return v; }
inline const char* logArg(const char* v) { return v; }
inline const std::string* logArg(const std::string& v) { return &v; }
inline const void* logArg(std::nullptr_t) { return nullptr; }
template <typename T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>)
inline const void* logArg(T* v) {
  return static_cast<const void*>(v);
}
template <typename E>
  requires std::is_enum_v<E>
inline auto logArg(E v) {
  return logArg(static_cast<std::underlying_type_t<E>>(v));
}

template <typename T>
using LogArgType = decltype(logArg(std::declval<const T&>()));

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_LOG_ARGS_H
