// A service of the shared library makes the engine's connections and data
// channels: the installer runs when a service starts, so loading the
// library only stores a function pointer.
#include "rtc/connection/rtc_service_classes.h"

namespace {

[[maybe_unused]] const bool kRtcServiceClassesRegistered =
    (zorva::rtc::registerRtcServiceClasses(), true);

}  // namespace
