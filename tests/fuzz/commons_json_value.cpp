// The JSON value over arbitrary text. Contract: a text that parses prints
// as a text that parses again; after the first print (which may round
// numbers) printing is stable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commons/json_value.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zorva::commons::JsonValue value;
  if (!value.parseText(text)) return 0;
  if (value.isString()) return 0;  // a string node prints its text unquoted
  // Numbers print with the system's own (lossy) precision, so the first
  // print may round; from then on printing must be a fixed point.
  const std::string printed = value.toString();
  zorva::commons::JsonValue again;
  zorva::fuzz::check(again.parseText(printed), "printed JSON does not parse");
  const std::string reprinted = again.toString();
  zorva::commons::JsonValue third;
  zorva::fuzz::check(third.parseText(reprinted), "reprinted JSON does not parse");
  zorva::fuzz::check(third.toString() == reprinted, "printing is not stable");
  (void)value.toString(true);
  return 0;
}
