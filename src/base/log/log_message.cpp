/*
 * Buffers one statement's text and logs it from the destructor.
 */
#include "base/log/log_message.h"

#include "base/log/log.h"

namespace zorva::base {

LogMessage::LogMessage(const char*, int, int level) : level_(level) {}

LogMessage::~LogMessage() {
  const std::string text = stream_.str();
  // "%s" keeps percent signs in the text literal.
  libraryLogPrint(level_, "%s", text.c_str());
}

}  // namespace zorva::base
