// How each engine event class becomes its report body: one row per class
// naming its message, its usual id and the exceptions to the common fill,
// applied by the one pack of the report layer (packEvent).
//
// The common fill: the message of the event's name is filled from the
// event's visited fields by field name (case ignored). `sid`, `cname`, `ip`,
// `cid`, `uid`, `lts` and `elapse` go wherever the message declares them;
// `vid`, `peer`, `peeruid` and `success` only where a row says so; a row's
// "not written" fields keep their defaults and are not sent.
//
// Thread: any; the table is constant.
#ifndef ZP_REPORT_EVENTS_REPORT_EVENT_PACKING_H
#define ZP_REPORT_EVENTS_REPORT_EVENT_PACKING_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorva::rtc {
class IEvent;
}  // namespace zorva::rtc

namespace zorva::report {

// What a row adds to the common fill.
enum EventPackFlag : uint32_t {
  kPackVid = 1u << 0,              // `vid` from the common member
  kPackPeer = 1u << 1,             // `peer` from the common member
  kPackSuccess = 1u << 2,          // `success` from the event's own member
  kPackPeeruidFromPeer = 1u << 3,  // `peeruid` from the common `peer`
  kPackOwnPeeruid = 1u << 4,       // `peeruid` from the event's own member
  kPackUidText = 1u << 5,          // `uid` as its signed decimal text
  kPackCrash = 1u << 6,            // the crash record's fields and special values
  kPackPrivileges = 1u << 7,       // `privilegeExpireInfos`, one nested entry each
  kPackItems = 1u << 8,            // number members into nested `Item.value`
  kPackDimension = 1u << 9,        // nested `dim` (a `Dimension`)
  kPackDimId = 1u << 10,           // nested `dimDelay` (a `DimId`)
};

struct EventPackRow {
  const char* name;  // the event's and its message's name
  int32_t id;        // the usual event id
  uint32_t flags;    // EventPackFlag bits
  // Comma-separated fields that keep their defaults; null for none.
  const char* notWritten;
};

// Every engine event class, one row each, in no particular order.
std::span<const EventPackRow> eventPackRows();

// The row of the event named `name`, or null.
const EventPackRow* findEventPackRow(std::string_view name);

// Case-insensitive: whether `field` is among the row's "not written" ones.
bool eventPackSkips(const EventPackRow& row, std::string_view field);

}  // namespace zorva::report

#endif  // ZP_REPORT_EVENTS_REPORT_EVENT_PACKING_H
