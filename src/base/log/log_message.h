// The stream-style log statement of the transport and access-point code:
//   LogMessage(__FILE__, __LINE__, 2).stream() << "closed " << id;
// The text goes to the transport libraries' log hook when the statement ends.
#ifndef ZP_BASE_LOG_LOG_MESSAGE_H
#define ZP_BASE_LOG_LOG_MESSAGE_H

#include <sstream>

namespace zorva::base {

class LogMessage {
 public:
  // `level` is a library level (0 debug .. 4 fatal); the source position is
  // not kept.
  LogMessage(const char* file, int line, int level);
  // Hands the text to libraryLogPrint.
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  int level_;
  std::ostringstream stream_;
};

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_LOG_MESSAGE_H
