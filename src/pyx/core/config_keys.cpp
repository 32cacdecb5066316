/*
 * Defines the key objects of the "pyx." parameters and writes their defaults into a context's
 * configuration directory. Three registration functions each write a separate group of keys, so
 * none depends on another having run. Values go through one of three small helpers, which decide
 * the stored number form: int and uint32 keys have a helper of their own, and the remaining types
 * use the key's own write.
 */
#include "pyx/core/config_keys.h"

namespace zorva::pyx::config {

// The string identifies a parameter to other readers, not the C++ name, and the two do not map by
// rule: kPresenceIntervalMinOccupancy is "pyx.presence_interval_min_occupancy", while
// kPresenceMaxStateCount sits under "pyx.presence.". Renaming the constant is harmless; changing
// the string makes values stored under the old one unreachable through this key.
const ConfigKey<HostPort> kLinkAddress0("pyx.link_address0");
const ConfigKey<HostPort> kLinkAddress1("pyx.link_address1");
const ConfigKey<HostPort> kVosAddress("pyx.vos_address");
const ConfigKey<HostPort> kRegApAddress("pyx.reg_ap_address");
const ConfigKey<std::string> kRegDomain("pyx.reg_domain");
const ConfigKey<std::string> kEdgeDomainSuffix("pyx.edge_domain_suffix");
const ConfigKey<int> kLinkEnvs("pyx.link_envs");
const ConfigKey<int> kLoginCheckInterval("pyx.login_check_interval");
const ConfigKey<int> kLinkMaxRetries("pyx.link_max_retries");
const ConfigKey<int> kLinkKeepAliveTimeout("pyx.link_keep_alive_timeout");
const ConfigKey<int> kSyncRequestTimeout("pyx.sync_request_timeout");
const ConfigKey<int> kIpAreaCode("pyx.ip_area_code");
const ConfigKey<bool> kLinkEncryption("pyx.link_encryption");
const ConfigKey<bool> kRegNytDisableHeartbeat("pyx.reg_nyt_disable_heartbeat");
const ConfigKey<ServerPath> kOfflineUploadServerPath("pyx.offline_upload_server_path");
const ConfigKey<int> kConnectionTimeoutPeriod("pyx.connection_timeout_period");
const ConfigKey<PortList> kProxyApPorts("pyx.proxy.ap_ports");
const ConfigKey<PortList> kProxyApNytPorts("pyx.proxy.ap_nyt_ports");
const ConfigKey<PortList> kProxyApTlsPorts("pyx.proxy.ap_tls_ports");
const ConfigKey<PortList> kProxyTls443Ports("pyx.proxy.tls_443_ports");
const ConfigKey<HostPort> kHttpProxyServer("pyx.http_proxy.server");
const ConfigKey<TextPair> kHttpProxyAuth("pyx.http_proxy.auth");
const ConfigKey<int> kHttpProxyType("pyx.http_proxy.type");

const ConfigKey<int> kChannelCountLimit("pyx.channel.count_limit");
const ConfigKey<int> kStreamChannelCountLimit("pyx.stream_channel.count_limit");
const ConfigKey<int> kChannelApiTimeout("pyx.channel.api_timeout");
const ConfigKey<int> kChannelApiMaxRetries("pyx.channel.api_max_retries");
const ConfigKey<int> kPeerApiTimeout("pyx.peer.api_timeout");
const ConfigKey<int> kPeerApiMaxRetries("pyx.peer.api_max_retries");
const ConfigKey<int> kChannelDeduperSizer("pyx.channel.deduper_sizer");
const ConfigKey<int> kChannelNoticeCacheSizer("pyx.channel.notice_cache_sizer");
const ConfigKey<int> kChannelMemberCountUpdateInterval("pyx.channel.member_count_update_interval");
const ConfigKey<bool> kReportAllEnabled("pyx.report.all_enabled");
const ConfigKey<std::string> kUploadLogRequest("pyx.upload_log_request");
const ConfigKey<int> kMetadataApiTimeout("pyx.metadata.api_timeout");
const ConfigKey<int> kMetadataApiMaxRetries("pyx.metadata.api_max_retries");
const ConfigKey<int> kMetadataLengthLimit("pyx.metadata.metadata_length_limit");
const ConfigKey<int> kLockApiTimeout("pyx.lock.api_timeout");
const ConfigKey<int> kLockApiMaxRetries("pyx.lock.api_max_retries");
const ConfigKey<bool> kReportDebugEnabled("pyx.report.debug_enabled");
const ConfigKey<uint32_t> kLogFilter("pyx.log_filter");
const ConfigKey<bool> kLoginWithConfig("pyx.login_with_config");
const ConfigKey<uint16_t> kPresenceMaxStateCount("pyx.presence.max_state_count");
const ConfigKey<int> kPresenceStateLengthLimit("pyx.presence.state_length_limit");
const ConfigKey<uint16_t> kPresenceIntervalMinOccupancy("pyx.presence_interval_min_occupancy");
const ConfigKey<uint16_t> kPresenceIntervalMaxOccupancy("pyx.presence_interval_max_occupancy");
const ConfigKey<bool> kTestMockCrash("pyx.test.mock_crash");
const ConfigKey<uint32_t> kAppType("pyx.app_type");
const ConfigKey<uint16_t> kHeartbeatInterval("pyx.heartbeat_interval");
const ConfigKey<uint16_t> kLockTtlMinimumValue("pyx.lock_ttl_minimum_value");
const ConfigKey<int> kSyncCompactInterval("pyx.sync_compact_interval");
const ConfigKey<bool> kDecoupleSync("pyx.decouple_sync");
const ConfigKey<bool> kFetchTdsWhenLogin("pyx.fetch_tds_when_login");

const ConfigKey<int> kPeerMsgQpsLimit("pyx.peer.msg_qps_limit");
const ConfigKey<int> kPeerMsgStatSeconds("pyx.peer.msg_stat_seconds");
const ConfigKey<int> kPeerMsgRxCacheLimit("pyx.peer.msg_rx_cache_limit");
const ConfigKey<int> kPeerMsgTxDeduperSize("pyx.peer.msg_tx_deduper_size");
const ConfigKey<int> kMsgRefexInterval("pyx.msg.refex_interval");
const ConfigKey<int> kMsgTxTimeout("pyx.msg.tx_timeout");
const ConfigKey<int> kMsgRefexTimeLimitLow("pyx.msg.refex_time_limit_low");
const ConfigKey<int> kMsgRefexTimeLimitHigh("pyx.msg.refex_time_limit_high");
const ConfigKey<int> kMsgRefexTimeReconnectionLimit("pyx.msg.refex_time_reconnection_limit");
const ConfigKey<int> kMsgMinZipLength("pyx.msg.min_zip_length");
const ConfigKey<int> kMsgLengthLimit("pyx.msg.msg_length_limit");
const ConfigKey<int> kHistoryMsgCountLimit("pyx.history.msg_count_limit");

// None of the registration functions below writes these two keys, so a context directory holds no
// default for them.
const ConfigKey<int> kProtocolType("pyx.protocol_type");
const ConfigKey<int> kDefaultTlsPort("pyx.default_tls_port");

namespace {

// The stored number forms are part of the configuration contract that other
// readers (and remote values) follow: an int default goes in as its unsigned
// 32-bit pattern, a uint32 default as its signed one. Both read back as the
// same 32 bits.
void writeIntForm(int64_t handle, const ConfigKey<int>& key, int32_t value) {
  // The cast changes the number for negative values only: 5000 is stored as 5000, while -1 becomes
  // 4294967295. Taking a ConfigKey<int> keeps uint32 keys out at compile time, as they need the
  // opposite conversion.
  commons::setParamUint32(key.key(), handle, static_cast<uint32_t>(value));
}

void writeUint32Form(int64_t handle, const ConfigKey<uint32_t>& key, uint32_t value) {
  // Values up to 0x7FFFFFFF are stored as they are, and larger ones turn negative: 0xFFFFFFFF goes
  // in as -1.
  commons::setParamInt(key.key(), handle, static_cast<int32_t>(value));
}

// T is deduced from the key and from the value, and both must agree. That is why the callers spell
// out std::string(...) for a literal and write<uint16_t> for a plain number: 32 alone would deduce
// int and not compile. An int or uint32_t key would compile here but bypass the two number forms
// above, so those keys have to use their own helpers.
template <typename T>
void write(int64_t handle, const ConfigKey<T>& key, const T& value) {
  key.write(handle, value);
}

}  // namespace

void registerMessagingDefaults(int64_t handle, const std::string& logUploadHost) {
  // One empty address serves the five address keys that have no default server.
  const HostPort none{};
  write(handle, kLinkAddress0, none);
  write(handle, kLinkAddress1, none);
  write(handle, kVosAddress, none);
  write(handle, kRegApAddress, none);
  write(handle, kRegDomain, std::string());
  // The wrap in std::string is needed because the constant is a char array, which would not match
  // the key's type.
  write(handle, kEdgeDomainSuffix, std::string(kDefaultEdgeDomainSuffix));
  writeIntForm(handle, kLinkEnvs, 3);
  writeIntForm(handle, kLoginCheckInterval, 5000);
  writeIntForm(handle, kLinkMaxRetries, 2);
  writeIntForm(handle, kLinkKeepAliveTimeout, 10000);
  writeIntForm(handle, kSyncRequestTimeout, 5);
  // The one negative int default, and so the one whose stored number differs from the value
  // written here.
  writeIntForm(handle, kIpAreaCode, -1);
  write(handle, kLinkEncryption, true);
  write(handle, kRegNytDisableHeartbeat, true);
  // Only the host varies by environment; path and port are fixed. For a host "h" the stored value
  // is ["h", "/api/v3/upload", 443], and an empty host still leaves path and port in place.
  write(handle, kOfflineUploadServerPath,
        ServerPath{logUploadHost, kOfflineUploadPath, kOfflineUploadPort});
  writeIntForm(handle, kConnectionTimeoutPeriod, 15000);
  write(handle, kProxyApPorts, PortList{1080, 8000, 25000});
  write(handle, kProxyApNytPorts, PortList{8443});
  write(handle, kProxyApTlsPorts, PortList{8443});
  write(handle, kProxyTls443Ports, PortList{443});
  write(handle, kHttpProxyServer, none);
  write(handle, kHttpProxyAuth, TextPair{});
  writeIntForm(handle, kHttpProxyType, 0);
}

// The header repeats each default beside its key's declaration, so a number changed here has to be
// changed there as well.
void registerChannelDefaults(int64_t handle) {
  writeIntForm(handle, kChannelCountLimit, 50);
  writeIntForm(handle, kStreamChannelCountLimit, 10);
  writeIntForm(handle, kChannelApiTimeout, 5000);
  writeIntForm(handle, kChannelApiMaxRetries, 2);
  writeIntForm(handle, kPeerApiTimeout, 5000);
  writeIntForm(handle, kPeerApiMaxRetries, 2);
  writeIntForm(handle, kChannelDeduperSizer, 10000);
  writeIntForm(handle, kChannelNoticeCacheSizer, 10000);
  writeIntForm(handle, kChannelMemberCountUpdateInterval, 1000);
  write(handle, kReportAllEnabled, false);
  write(handle, kUploadLogRequest, std::string());
  writeIntForm(handle, kMetadataApiTimeout, 5000);
  writeIntForm(handle, kMetadataApiMaxRetries, 2);
  writeIntForm(handle, kMetadataLengthLimit, 16384);
  writeIntForm(handle, kLockApiTimeout, 5000);
  writeIntForm(handle, kLockApiMaxRetries, 2);
  write(handle, kReportDebugEnabled, false);
  // All 32 bits set, stored as -1. Readers take this pattern as the sign to leave the log filter
  // alone, so it must not be replaced by 0, which would be a filter value of its own.
  writeUint32Form(handle, kLogFilter, 0xFFFFFFFFu);
  write(handle, kLoginWithConfig, true);
  write<uint16_t>(handle, kPresenceMaxStateCount, 32);
  writeIntForm(handle, kPresenceStateLengthLimit, 16384);
  write<uint16_t>(handle, kPresenceIntervalMinOccupancy, 8);
  write<uint16_t>(handle, kPresenceIntervalMaxOccupancy, 128);
  write(handle, kTestMockCrash, false);
  writeUint32Form(handle, kAppType, 0);
  write<uint16_t>(handle, kHeartbeatInterval, 0);
  write<uint16_t>(handle, kLockTtlMinimumValue, 0);
  writeIntForm(handle, kSyncCompactInterval, 0);
  write(handle, kDecoupleSync, true);
  write(handle, kFetchTdsWhenLogin, true);
}

void registerMessageDefaults(int64_t handle) {
  // These keys are all int, so the whole group goes through writeIntForm and none needs the
  // template helper.
  writeIntForm(handle, kPeerMsgQpsLimit, 60);
  writeIntForm(handle, kPeerMsgStatSeconds, 3);
  writeIntForm(handle, kPeerMsgRxCacheLimit, 10000);
  writeIntForm(handle, kPeerMsgTxDeduperSize, 1024);
  writeIntForm(handle, kMsgRefexInterval, 1000);
  writeIntForm(handle, kMsgTxTimeout, 13000);
  writeIntForm(handle, kMsgRefexTimeLimitLow, 6000);
  writeIntForm(handle, kMsgRefexTimeLimitHigh, 7000);
  writeIntForm(handle, kMsgRefexTimeReconnectionLimit, 5000);
  writeIntForm(handle, kMsgMinZipLength, 128);
  writeIntForm(handle, kMsgLengthLimit, 32768);
  writeIntForm(handle, kHistoryMsgCountLimit, 100);
}

}  // namespace zorva::pyx::config
