// A stage of the message road: the send filters run in ascending send
// priority before a message leaves, the receive filters in ascending receive
// priority after one arrived.
#ifndef ZP_PYX_MESSAGE_MESSAGE_FILTER_H
#define ZP_PYX_MESSAGE_MESSAGE_FILTER_H

#include <cstdint>

namespace zorva::pyx {

struct PyxMessage;

class PyxMessageFilter {
 public:
  virtual ~PyxMessageFilter() = default;
  // May change the message in place. 0 lets it continue; any other value
  // stops it and is the result of the send.
  virtual int32_t onSend(PyxMessage& message) = 0;
  // 0 lets it continue; any other value drops it.
  virtual int32_t onReceive(PyxMessage& message) = 0;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_MESSAGE_FILTER_H
