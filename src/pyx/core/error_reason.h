// Reason texts of the messaging client's result codes.
#ifndef ZP_PYX_CORE_ERROR_REASON_H
#define ZP_PYX_CORE_ERROR_REASON_H

#include <cstddef>
#include <cstdint>

namespace zorva::pyx {

// The fixed English reason of `code`, or "Unknown error happened" for a code
// the table does not hold. The text is static: valid until the process ends,
// never freed by the caller, the same pointer for the same code. Any thread.
const char* getErrorReason(int32_t code);

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_ERROR_REASON_H
