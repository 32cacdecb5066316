/*
 * Gathers streamed pieces into one string that the destructor prints, so a logging statement
 * reaches the hook once.
 */
#include "crdt/crdt_log.h"

#include "base/log/log.h"

namespace zorva::crdt {

bool crdtLogEnabled(int level) { return base::LibraryLogHook::isLevelEnabled(level); }

CrdtLogMessage::CrdtLogMessage(const char* file, int line, int level)
    : file_(file), line_(line), level_(level) {}

// Passed as an argument, the text keeps its percent signs literal.
CrdtLogMessage::~CrdtLogMessage() { base::crdtLogPrint(level_, "[CRDT]%s", text_.c_str()); }

CrdtLogMessage& CrdtLogMessage::operator<<(std::string_view text) {
  text_.append(text);
  return *this;
}

CrdtLogMessage& CrdtLogMessage::operator<<(uint64_t value) {
  text_.append(std::to_string(value));
  return *this;
}

// Also serves int, which the header widens, so -3 appends "-3".
CrdtLogMessage& CrdtLogMessage::operator<<(int64_t value) {
  text_.append(std::to_string(value));
  return *this;
}

}  // namespace zorva::crdt
