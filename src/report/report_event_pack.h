// Packs any engine event into its report body: the message of the event's
// name (package zorva.pb.vosdk) filled from the event's fields by field name,
// inside the report envelope.
//
// Thread: any; nothing is kept between calls.
#ifndef ZP_REPORT_REPORT_EVENT_PACK_H
#define ZP_REPORT_REPORT_EVENT_PACK_H

#include <protobuf-c/protobuf-c.h>

#include <span>
#include <string>
#include <string_view>

#include "commons/report_event.h"

namespace zorva::report {

// Every engine report message (the vosdk package), in declaration order.
std::span<const ProtobufCMessageDescriptor* const> engineReportMessages();

// The engine report message called `name` (exactly, as the schema spells
// it), or null.
const ProtobufCMessageDescriptor* engineReportMessage(std::string_view name);

// Replaces `out` with the envelope whose id is the event's id around the
// event's message, filled as its packing row says (report/events): the
// visited fields by name (case ignored, a compatible kind), with the row's
// exceptions; fields the message lacks are left out. False, `out` emptied,
// when no message has the event's name. Calling it again gives the same
// bytes.
bool packEvent(const rtc::IEvent& event, std::string& out);

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_EVENT_PACK_H
