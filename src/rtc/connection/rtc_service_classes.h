// What a service of this library makes through the engine: its connection
// class (with the relay services bound to connections) and its media
// factory's data channels. The shared library registers the installer as
// the service's start hook when it loads, so a started service hands out
// working connections and channels.
//
// Threading: any thread; the installer is idempotent.
#ifndef ZP_RTC_CONNECTION_RTC_SERVICE_CLASSES_H
#define ZP_RTC_CONNECTION_RTC_SERVICE_CLASSES_H

namespace zorva::rtc {

// installRtcConnectionClass, the messaging stream channels' connection
// adapter, and the data-channel media factory over the
// default one unless a factory is already installed.
void installRtcServiceClasses();

// Makes installRtcServiceClasses the service's start hook.
void registerRtcServiceClasses();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_RTC_SERVICE_CLASSES_H
