// Process-wide switches that follow configuration keys: the IP masking of log
// lines ("rtc.desensitize.Ip") and the log service's configuration reader
// with the remote log-encryption keys.
//
// Called by the process globals on the thread that starts and stops them;
// the watches fire on the main queue, which must be running while wired.
#ifndef ZP_COMMONS_CONFIG_CONFIG_SWITCHES_H
#define ZP_COMMONS_CONFIG_CONFIG_SWITCHES_H

namespace zorva::commons {

// Applies the current values and watches the keys. A second call while wired
// does nothing. Installs the log service's configuration reader.
void wireConfigSwitches();
// Ends the watches (changes no longer reach the switches) and removes the
// log configuration reader. Nothing when not wired.
void unwireConfigSwitches();

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CONFIG_CONFIG_SWITCHES_H
