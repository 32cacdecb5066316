#include "base/signal.h"

#include "xpal/xpal.h"

namespace zorva::base {

SignalBase::SignalBase() : thread_id_(xpal_thread_self_id()) {}

}  // namespace zorva::base
