// The messaging client's view of an engine connection (service::
// IStreamConnection) over RtcConnectionImpl, handed out through the service
// by the adapter this file installs.
//
// Thread: main queue, as the interface says.
#ifndef ZP_RTC_CONNECTION_STREAM_CONNECTION_ADAPTER_H
#define ZP_RTC_CONNECTION_STREAM_CONNECTION_ADAPTER_H

#include <memory>

#include "service/stream_connection.h"

namespace zorva::rtc {

// Null for a connection that is not an RtcConnectionImpl. The adapter holds
// a reference to the connection and its local user while it lives.
std::unique_ptr<service::IStreamConnection> adaptRtcStreamConnection(
    const zorva_refptr<service::IServiceConnection>& connection);

// Makes adaptRtcStreamConnection the service's stream-connection adapter.
void installStreamConnectionAdapter();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_STREAM_CONNECTION_ADAPTER_H
