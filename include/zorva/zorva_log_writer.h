// The writer an application installs (IZorvaService::setLogWriter) to
// receive the library's log lines.
#ifndef ZORVA_ZORVA_LOG_WRITER_H
#define ZORVA_ZORVA_LOG_WRITER_H

#include <cstdint>

namespace zorva::commons {

class ILogWriter {
 public:
  // One line (or, for a line longer than 65535 bytes, one piece of it) at
  // level 16 (api), 8 (critical), 4 (error), 2 (warning) or 1 (info). With log
  // encryption on, `message` holds encrypted records rather than text. Called
  // on the log queue's thread; the result is ignored.
  virtual int32_t write(int level, const char* message, uint16_t length) = 0;
  virtual ~ILogWriter() = default;
};

}  // namespace zorva::commons

#endif  // ZORVA_ZORVA_LOG_WRITER_H
