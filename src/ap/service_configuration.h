// The service configuration record the application hands to the service's
// initialisation, and its extension; the service environment keeps a copy
// that the connection code reads. Texts are borrowed C strings (null: not
// given); a copy held by the environment points at the environment's own
// texts instead.
//
// Plain values: no thread affinity.
#ifndef ZP_AP_SERVICE_CONFIGURATION_H
#define ZP_AP_SERVICE_CONFIGURATION_H

// The records are public: an application fills them.
#include "zorva/zorva_service_config.h"

#endif  // ZP_AP_SERVICE_CONFIGURATION_H
