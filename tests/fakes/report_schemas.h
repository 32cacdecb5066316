// Every report schema type, for the tests and fuzz targets that walk all of
// them: the descriptors protoc-c generated, package by package.
#ifndef ZP_TESTS_FAKES_REPORT_SCHEMAS_H
#define ZP_TESTS_FAKES_REPORT_SCHEMAS_H

#include <protobuf-c/protobuf-c.h>

#include <iterator>
#include <span>
#include <vector>

#include "commons/proto/counter.pb-c.h"
#include "commons/proto/message.pb-c.h"
#include "commons/proto/metering_report.pb-c.h"
#include "commons/proto/pyxsdk.pb-c.h"
#include "commons/proto/report_cache.pb-c.h"
#include "commons/proto/vosdk.pb-c.h"
#include "report/report_event_pack.h"

namespace zorva::fakes {

// The other packages; the engine's come from the report layer's own list.
inline constexpr const ProtobufCMessageDescriptor* kReportSchemaOtherTypes[] = {
    &zorva__pb__pyxsdk__topic_metadata__descriptor,
    &zorva__pb__pyxsdk__stream_message_protocol__descriptor,
    &zorva__pb__pyxsdk__common_index__descriptor,
    &zorva__pb__pyxsdk__session__descriptor,
    &zorva__pb__pyxsdk__login_result__descriptor,
    &zorva__pb__pyxsdk__logout__descriptor,
    &zorva__pb__pyxsdk__connection_state_change__descriptor,
    &zorva__pb__pyxsdk__link_state_change__descriptor,
    &zorva__pb__pyxsdk__kicked_off__descriptor,
    &zorva__pb__pyxsdk__renew_token__descriptor,
    &zorva__pb__pyxsdk__renew_token_res__descriptor,
    &zorva__pb__pyxsdk__ap_request__descriptor,
    &zorva__pb__pyxsdk__ap_event__descriptor,
    &zorva__pb__pyxsdk__link_login_request__descriptor,
    &zorva__pb__pyxsdk__link__descriptor,
    &zorva__pb__pyxsdk__link_tcp_event__descriptor,
    &zorva__pb__pyxsdk__chn_join__descriptor,
    &zorva__pb__pyxsdk__chn_join_res__descriptor,
    &zorva__pb__pyxsdk__chn_leave__descriptor,
    &zorva__pb__pyxsdk__channel_presence_snapshot_event__descriptor,
    &zorva__pb__pyxsdk__sync_operate_event__descriptor,
    &zorva__pb__pyxsdk__sync_subscribe_event__descriptor,
    &zorva__pb__pyxsdk__sync_lock_update_event__descriptor,
    &zorva__pb__pyxsdk__sync_lock_acquire_event__descriptor,
    &zorva__pb__pyxsdk__sync_lock_release_event__descriptor,
    &zorva__pb__pyxsdk__sync_lock_disable_event__descriptor,
    &zorva__pb__pyxsdk__pyx_sdk_message_count__descriptor,
    &zorva__pb__metering_report__metering_report__descriptor,
    &zorva__pb__metering_report__metering_dimension__descriptor,
    &zorva__pb__metering_report__metering_item__descriptor,
    &zorva__pb__message__message__descriptor,
    &zorva__pb__counter__counter__descriptor,
    &zorva__pb__counter__counter_item__descriptor,
    &zorva__pb__cache__report_cache_document__descriptor,
};

// Joins the engine's descriptors and the table above into one list and hands out a view of it. The
// caller owns nothing, and the view stays good until static destruction at exit, so a test may
// keep it or index into it across calls.
inline std::span<const ProtobufCMessageDescriptor* const> reportSchemaTypes() {
  // Static because the returned span only points into this vector; with a plain local it would
  // dangle on return. The lambda runs once, on the first call, and the language makes concurrent
  // first calls wait for it. Const keeps the storage from being reallocated under spans already
  // handed out.
  static const std::vector<const ProtobufCMessageDescriptor*> all = [] {
    std::span<const ProtobufCMessageDescriptor* const> engine = report::engineReportMessages();
    // Copies the pointers, not the descriptors, so entries still compare equal by address to the
    // generated ones.
    std::vector<const ProtobufCMessageDescriptor*> v(engine.begin(), engine.end());
    // Appending keeps the engine's types first: with 10 of them, the 34 others take indexes 10 to
    // 43. Nothing removes duplicates, so a type named in both lists would be walked twice.
    v.insert(v.end(), std::begin(kReportSchemaOtherTypes), std::end(kReportSchemaOtherTypes));
    return v;
  }();
  // The vector converts to a span here, a pointer and a length, without copying elements.
  return all;
}

}  // namespace zorva::fakes

#endif  // ZP_TESTS_FAKES_REPORT_SCHEMAS_H
