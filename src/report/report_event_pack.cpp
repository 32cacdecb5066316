#include "report/report_event_pack.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "commons/proto/vosdk.pb-c.h"

namespace zorva::report {

namespace {

const ProtobufCMessageDescriptor* const kEventPackMessages[] = {
    &zorva__pb__vosdk__item__descriptor,
    &zorva__pb__vosdk__dim_id__descriptor,
    &zorva__pb__vosdk__dimension__descriptor,
    &zorva__pb__vosdk__privilege_expire_info__descriptor,
    &zorva__pb__vosdk__session__descriptor,
    &zorva__pb__vosdk__quit__descriptor,
    &zorva__pb__vosdk__service__descriptor,
    &zorva__pb__vosdk__sdkin_background__descriptor,
    &zorva__pb__vosdk__crash_event__descriptor,
    &zorva__pb__vosdk__config_profile__descriptor,
    &zorva__pb__vosdk__capabilities__descriptor,
    &zorva__pb__vosdk__abtest__descriptor,
    &zorva__pb__vosdk__vocs__descriptor,
    &zorva__pb__vosdk__vos__descriptor,
    &zorva__pb__vosdk__first_join_vos_success__descriptor,
    &zorva__pb__vosdk__apevent__descriptor,
    &zorva__pb__vosdk__apworker_event__descriptor,
    &zorva__pb__vosdk__preload_channel__descriptor,
    &zorva__pb__vosdk__connection_state_change__descriptor,
    &zorva__pb__vosdk__transport_proxy_changed__descriptor,
    &zorva__pb__vosdk__network_information__descriptor,
    &zorva__pb__vosdk__network_interfaces_change__descriptor,
    &zorva__pb__vosdk__dns_parser_info__descriptor,
    &zorva__pb__vosdk__ipstack_result__descriptor,
    &zorva__pb__vosdk__heavy_reconnection__descriptor,
    &zorva__pb__vosdk__multi_path_state__descriptor,
    &zorva__pb__vosdk__multi_path1_metric6s__descriptor,
    &zorva__pb__vosdk__renew_token__descriptor,
    &zorva__pb__vosdk__renew_token_res__descriptor,
    &zorva__pb__vosdk__pprivilege_will_expire__descriptor,
    &zorva__pb__vosdk__error__descriptor,
    &zorva__pb__vosdk__report_stats__descriptor,
    &zorva__pb__vosdk__first_audio_packet_sent__descriptor,
    &zorva__pb__vosdk__first_audio_packet_received__descriptor,
    &zorva__pb__vosdk__first_data_packet_sent__descriptor,
    &zorva__pb__vosdk__first_data_packet_received__descriptor,
    &zorva__pb__vosdk__audio_sending_stopped__descriptor,
    &zorva__pb__vosdk__audio_disabled__descriptor,
    &zorva__pb__vosdk__audio_enabled__descriptor,
    &zorva__pb__vosdk__publish_audio_state_changed__descriptor,
    &zorva__pb__vosdk__subscribe_audio_state_changed__descriptor,
    &zorva__pb__vosdk__peer_online_status__descriptor,
    &zorva__pb__vosdk__peer_offline_status__descriptor,
    &zorva__pb__vosdk__audio_mute_peer_status__descriptor,
    &zorva__pb__vosdk__video_mute_peer_status__descriptor,
    &zorva__pb__vosdk__audio_mute_all_status__descriptor,
    &zorva__pb__vosdk__video_mute_all_status__descriptor,
    &zorva__pb__vosdk__default_peer_status__descriptor,
    &zorva__pb__vosdk__remote_fallback_status__descriptor,
    &zorva__pb__vosdk__fallback_options_updated__descriptor,
    &zorva__pb__vosdk__rating__descriptor,
    &zorva__pb__vosdk__video_bandwidth_aggressive_level__descriptor,
    &zorva__pb__vosdk__app_set_min_playout_delay__descriptor,
    &zorva__pb__vosdk__app_set_video_start_bit_rate__descriptor,
    &zorva__pb__vosdk__send_video_paced__descriptor,
    &zorva__pb__vosdk__max_video_payload_set__descriptor,
    &zorva__pb__vosdk__switch_video_stream__descriptor,
    &zorva__pb__vosdk__device_state_change__descriptor,
    &zorva__pb__vosdk__audio_diag_state__descriptor,
    &zorva__pb__vosdk__device_level__descriptor,
    &zorva__pb__vosdk__capture_mode__descriptor,
    &zorva__pb__vosdk__video_codec_version__descriptor,
    &zorva__pb__vosdk__publish_data_channel__descriptor,
    &zorva__pb__vosdk__unpublish_data_channel__descriptor,
    &zorva__pb__vosdk__video_sid_stream_qoe_score__descriptor,
    &zorva__pb__vosdk__video_uid_qoe_score__descriptor,
    &zorva__pb__vosdk__audio_uplink_detail_cost__descriptor,
    &zorva__pb__vosdk__xlapeer_first_audio_frame__descriptor,
    &zorva__pb__vosdk__xlapeer_first_video_frame__descriptor,
    &zorva__pb__vosdk__xla_join_channel_timeout__descriptor,
    &zorva__pb__vosdk__xla_publish_audio_timeout__descriptor,
    &zorva__pb__vosdk__xla_publish_video_timeout__descriptor,
    &zorva__pb__vosdk__xla_first_audio_frame_timeout__descriptor,
    &zorva__pb__vosdk__xla_first_video_frame_timeout__descriptor,
    &zorva__pb__vosdk__cmr_start_channel_relay_request__descriptor,
    &zorva__pb__vosdk__cmr_start_channel_relay_response__descriptor,
    &zorva__pb__vosdk__cmr_update_channel_relay_request__descriptor,
    &zorva__pb__vosdk__cmr_update_channel_relay_response__descriptor,
    &zorva__pb__vosdk__cmr_stop_channel_relay_request__descriptor,
    &zorva__pb__vosdk__cmr_stop_channel_relay_response__descriptor,
    &zorva__pb__vosdk__cmr_channel_media_relay_event__descriptor,
    &zorva__pb__vosdk__cmr_channel_relay_state__descriptor,
    &zorva__pb__vosdk__user_analytics__descriptor,
    &zorva__pb__vosdk__marketplace_extension_info__descriptor,
    &zorva__pb__vosdk__rtc_invocation_group__descriptor,
    &zorva__pb__vosdk__rtc_invocation__descriptor,
    &zorva__pb__vosdk__rtc_feature_stats_group__descriptor,
    &zorva__pb__vosdk__rtc_feature_stats__descriptor,
};

// The messages by name, sorted once.
const std::vector<const ProtobufCMessageDescriptor*>& eventPackByName() {
  static const std::vector<const ProtobufCMessageDescriptor*> sorted = [] {
    std::vector<const ProtobufCMessageDescriptor*> v(std::begin(kEventPackMessages),
                                                     std::end(kEventPackMessages));
    std::sort(v.begin(), v.end(),
              [](auto* a, auto* b) { return std::strcmp(a->short_name, b->short_name) < 0; });
    return v;
  }();
  return sorted;
}

}  // namespace

std::span<const ProtobufCMessageDescriptor* const> engineReportMessages() {
  return kEventPackMessages;
}

const ProtobufCMessageDescriptor* engineReportMessage(std::string_view name) {
  const auto& v = eventPackByName();
  auto it = std::lower_bound(v.begin(), v.end(), name, [](auto* d, std::string_view n) {
    return std::string_view(d->short_name) < n;
  });
  return (it != v.end() && std::string_view((*it)->short_name) == name) ? *it : nullptr;
}

}  // namespace zorva::report
