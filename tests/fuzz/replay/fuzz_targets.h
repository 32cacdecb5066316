// The fuzz entries linked into the replay program, by the stem of their file.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZpFuzzTarget {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

// Ends with a row whose name is null.
extern const ZpFuzzTarget kZpFuzzTargets[];
