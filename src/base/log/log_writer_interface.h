// The writer an application registers to receive the library's log lines:
// the public interface itself.
#ifndef ZP_BASE_LOG_LOG_WRITER_INTERFACE_H
#define ZP_BASE_LOG_LOG_WRITER_INTERFACE_H

#include "zorva/zorva_log_writer.h"

#endif  // ZP_BASE_LOG_LOG_WRITER_INTERFACE_H
