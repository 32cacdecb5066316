#include "rtc/signaling/vos_client2.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <utility>

#include "base/log/log.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "nyt/media/client_target_bandwidth_algorithm.h"
#include "nyt/media/media_stream_meta.h"
#include "rtc/call/capability_set.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/rexfer_stats.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_events.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

namespace znyt = ::zorva::nyt;

// The login rides on a stream of the control-link type.
constexpr uint8_t kVos2LoginStreamType = 5;
// Flags of the login stream's close: detach callbacks, close gracefully.
constexpr uint32_t kVos2LoginStreamCloseFlags = 0x101;
// The link statistics line goes out once a second.
constexpr uint64_t kVos2StatsLogMs = 1000;
constexpr uint64_t kVos2ResendReportMs = 1000;
// Bytes the transport's headers take from a probed packet size.
constexpr uint32_t kVos2MtuOverhead = 36;
constexpr uint32_t kVos2MaxPacketCap = 1450;

uint64_t vos2NowMs() { return xpal_tick_now(); }

std::string vos2AddressText(const ip::sockaddr_t& a) { return ip::socketAddressToString(a); }

}  // namespace

double readParamDouble(const std::string& key, int64_t store) {
  commons::JsonValue v;
  return commons::readParamJson(key, store, v) && v.isNumber() ? v.asDouble(0) : 0;
}

std::string vosCertificateHost(const std::string& ipText, const std::string& suffix) {
  std::string host = ipText;
  std::replace(host.begin(), host.end(), '.', '-');
  return host + suffix;
}

std::unique_ptr<CallTimer> VosClient2CallPort::createTimer(std::function<void()> callback,
                                                           uint32_t intervalMs) {
  return makeMainQueueTimer(std::move(callback), intervalMs);
}

// ---- construction ---------------------------------------------------------------------------

VosClient2::VosClient2(VosClient2CallPort& call, uint32_t channelIndex,
                       std::function<void()> activityCallback, Parts parts)
    : call_(call),
      parameters_(call.parameterStore()),
      activityCallback_(std::move(activityCallback)),
      channelIndex_(channelIndex),
      factory_(parts.factory) {
  rexferStats_ = std::make_unique<RexferStats>(static_cast<int32_t>(channelIndex_));
  uriHandlers_ = std::make_unique<::commons::UriHandlerTable>();
  media_ = std::move(parts.media);
  if (!media_ && parts.makeMedia) media_ = parts.makeMedia(*this);
  if (!media_) media_ = std::make_unique<VosClient2Media>();
  controlChannel_ = std::make_unique<VosControlChannel>(*this, *rexferStats_, activityCallback_,
                                                        call_.controlPort());
  dataStreams_ = std::move(parts.dataStreams);
  if (!dataStreams_ && parts.makeDataStreams) dataStreams_ = parts.makeDataStreams(*this);
  if (!dataStreams_) dataStreams_ = std::make_unique<VosClient2DataStreams>();
  if (CapabilitySetManager* manager = call_.capabilityManager()) {
    VosClient2CallPort* port = &call_;
    capabilitySync_ = std::make_unique<CapabilitySetSync>(
        manager,
        [port](std::function<void()> callback, uint64_t periodMs) {
          return port->createTimer(std::move(callback), static_cast<uint32_t>(periodMs));
        },
        [this](uint64_t seq, int value) {
          controlChannel_->sendCapabilityAck(seq, static_cast<uint32_t>(value));
        },
        [this](uint64_t seq, const std::string& packed) {
          controlChannel_->sendCapabilitySet(seq, packed);
        });
  }
  cryptoForLink_ = paramBool("rtc.nyt_crypto_for_vos_link");
  earlyData_ = paramBool("rtc.enable_early_data_for_vos");
  connectSignals();

  bandwidthAlgorithm_ = std::make_unique<znyt::ClientTargetBandwidthAlgorithm>();
  const int tolerance = paramInt("rtc.queue_tolerance");
  if (tolerance >= 0) {
    bandwidthAlgorithm_->SetToleranceQueueTime(
        znyt::TimeDelta::FromMicroseconds(static_cast<int64_t>(tolerance) * 1000));
  }
  const double scaling = commons::getConfigDouble("rtc.queuing_time_scaling_factor")
                             .value_or(paramDouble("rtc.queuing_time_scaling_factor"));
  if (scaling >= 0) bandwidthAlgorithm_->SetQueuingTimeScalingFactor(scaling);
  reset();
  base::log(base::kLogInfo, "%s[ch%d] vos2 is initialized", tag().c_str(),
            static_cast<int>(channelIndex_));
}

VosClient2::~VosClient2() {
  shutdownWithReason(20);
  reset();
  call_.signals().capabilitiesUpdated.disconnect(this);
  base::log(base::kLogInfo, "%s[ch%d] vos2 is destroyed", tag().c_str(),
            static_cast<int>(channelIndex_));
  *alive_ = false;
  linkTimer_.reset();
  retired_.clear();
}

void VosClient2::connectSignals() {
  CallSignals& s = call_.signals();
  auto stop = [this] {
    linkTimer_.reset();
    shutdownWithReason(11);
  };
  s.callQuit.connect(this, stop);
  s.vos2Stop.connect(this, stop);
  s.networkInformationChanged.connect(this, [this](uint8_t, uint32_t, uint32_t) { openSession(); });
  s.localAddressBound.connect(this, [this](const std::string& a) { onAddressBound(a); });
  // The bank's signal carries no value: the preference is the call's
  // parameter at the time of the change.
  s.cellularPreferenceChanged.connect(
      this, [this] { updateCellularPreference(paramDouble("rtc.multipathCellularPreference")); });
  s.connectionStateSet.connect(this, [this](uint32_t a, uint32_t b) { setTargetBitrates(0, a, b); });
  s.capabilitiesUpdated.connect(this, [this] {
    CapabilitySetManager* manager = call_.capabilityManager();
    if (capabilitySync_ && manager) capabilitySync_->setCapabilitySet(manager->packLocalCapabilities());
  });
  s.peerOffline.connect(this, [this](uint32_t uid, const std::string&, int) {
    media_->dropPeer(uid);
    dataStreams_->dropPeer(uid);
  });
}

// ---- helpers --------------------------------------------------------------------------------

std::string VosClient2::tag() const { return call_.logTag(); }
bool VosClient2::paramBool(const char* key) const { return commons::readParamBool(key, parameters_); }
int VosClient2::paramInt(const char* key) const { return commons::readParamInt(key, parameters_); }
double VosClient2::paramDouble(const char* key) const { return readParamDouble(key, parameters_); }

bool VosClient2::cryptoForLinkActive() const { return cryptoForLink_ && call_.cryptoAvailable(); }

std::string VosClient2::remoteAddressText() const { return ip::addressToLogString(destAddress_); }

uint32_t VosClient2::streamStatusVersion() const {
  return controlChannel_ ? controlChannel_->streamStatus().version() : 0;
}

std::string VosClient2::writeStreamMeta() const {
  VosLoginCallView& view = call_.loginView();
  znyt::MediaStreamMeta meta(kStreamMetaVersion, view.cid(), view.localUid(),
                             view.localUserAccount());
  std::vector<uint8_t> bytes;
  if (!meta.Write(bytes)) return {};
  return std::string(bytes.begin(), bytes.end());
}

void VosClient2::resetCapabilities() {
  if (capabilitySync_) capabilitySync_->reset();
}

int VosClient2::login(std::string& out) {
  VosLoginLink link;
  link.channelIndex = static_cast<int32_t>(channelIndex_);
  link.ticket = ticket_;
  link.joinRetriesLeft = retryBudget_;
  link.destination = addressToString(destAddress_);
  link.obfuscated = obfuscated_;
  return buildVosLoginRequest(VosLoginClient::kMultipath, call_.loginView(), *this, link, out);
}

// ---- joins ----------------------------------------------------------------------------------

int VosClient2::join(const std::vector<AddressTuple>& paths, uint16_t obfuscationPort,
                     const std::string& ticket, int budget) {
  if (isLoggedIn()) return -5;
  if (paths.empty()) {
    // Nothing to reach: no session is made.
    base::log(base::kLogError, "%s[ch%d] vos2 join without an address", tag().c_str(),
              static_cast<int>(channelIndex_));
    return -13;
  }
  addressList_ = paths;
  destAddress_ = serverAddress_ = paths.front().remote;
  hasAddress_ = true;
  obfuscationPort_ = obfuscationPort;
  multipath_ = paths.size() >= 2;
  ticket_ = ticket;
  retryBudget_ = budget;
  joinStartTick_ = vos2NowMs();
  return join();
}

int VosClient2::join() {
  if (isLoggedIn()) return -5;
  if (retryBudget_ <= 0) return -11;
  if (readParamStringList("rtc.vos_list", parameters_).empty() && call_.inCall() &&
      ticket_.empty()) {
    base::log(base::kLogError, "%s[ch%d] invalid ticket to login", tag().c_str(),
              static_cast<int>(channelIndex_));
    return -2;
  }
  if (!hasAddress_ || !openSession()) return -13;
  --retryBudget_;
  return 0;
}

// ---- configuration --------------------------------------------------------------------------

znyt::NytConfig VosClient2::buildClientConfig() {
  znyt::NytConfig c;
  const std::string t = tag();
  // Packet sizes.
  const int maxSize = paramInt("rtc.max_network_pkg_size");
  int start = paramInt("rtc.mtu_probe_start_size");
  if (start > maxSize) start = maxSize;
  base::log(base::kLogInfo, "%smtu probe from %d to %d", t.c_str(), start, maxSize);
  // A size that is not positive leaves the transport's default.
  if (start > 0) c.max_packet_size = static_cast<uint32_t>(std::min<int>(start, kVos2MaxPacketCap));
  if (maxSize > 0) {
    c.mtu_discover_target = static_cast<uint32_t>(std::min<int>(maxSize, kVos2MaxPacketCap));
    // A path searches toward its target only with the search switched on;
    // without it the client's packets stay at the start size for good, and
    // a message of about 1 KiB leaves in two packets.
    c.enable_mtu_discovery = true;
  }
  // Congestion control.
  const int ccType = paramInt("rtc.cc_type");
  if (ccType > 0) c.congestion_control_type = ccType;
  c.congestion_control_priv_flag = static_cast<uint32_t>(paramInt("rtc.cc_private"));
  c.initial_bandwidth_estimation = znyt::Bandwidth::Zero();
  c.enable_congestion_control_limit = paramBool("rtc.enable_cc_limit");
  c.enable_application_data_for_padding = paramBool("rtc.padding_app_data");
  // Multipath.
  if (multipath_) {
    const int r = paramInt("rtc.reinjection_strategy");
    const int s = paramInt("rtc.path_scheduling_strategy");
    const int p = paramInt("rtc.path_prediction_strategy");
    if (r >= 0 && r <= 2) c.reinjection_strategy = static_cast<uint8_t>(r);
    if (s >= 0 && s <= 1) c.path_scheduling_strategy = static_cast<uint8_t>(s);
    if (p >= 0 && p <= 2) c.path_prediction_strategy = static_cast<uint8_t>(p);
    const std::string text = "[mulp] reinjection " + std::to_string(r) + " pathScheduling " +
                             std::to_string(s) + " pathPrediction " + std::to_string(p);
    base::log(base::kLogInfo, "%s%s", t.c_str(), text.c_str());
    call_.signals().multipathStateChanged.emit(9, text);
  }
  // Delays.
  const int ackDelay =
      commons::getConfigInt32("rtc.ack_delay").value_or(paramInt("rtc.ack_delay"));
  if (ackDelay > 0) c.default_ack_delay = znyt::TimeDelta::FromMilliseconds(ackDelay);
  const int inflight = commons::getConfigInt32("rtc.max_infly_expire_delay")
                           .value_or(paramInt("rtc.max_infly_expire_delay"));
  if (inflight > 0) c.max_inflight_expired_delay = znyt::TimeDelta::FromMilliseconds(inflight);
  const int statsInterval = paramInt("rtc.nyt_vos_stats_interval");
  if (statsInterval != 0) c.debug_stats_interval = znyt::TimeDelta::FromMilliseconds(statsInterval);
  // Loss detection and window compensation.
  c.loss_detection_type = paramInt("rtc.loss_detection_type");
  c.enable_dynamic_loss_detection_type = paramBool("rtc.dynamic_loss_detection");
  c.congestion_window_compensation_jitter_gain =
      static_cast<float>(paramDouble("rtc.congestion_window_compensation_jitter_gain"));
  c.congestion_window_compensation_mode = paramInt("rtc.congestion_window_compensation_mode");
  const int conservative = paramInt("rtc.enable_conservative_probe_rtt_mode");
  if (conservative >= 0) c.enable_conservative_probe_rtt_mode = conservative != 0;
  c.enable_traffic_policing_detection = paramBool("rtc.enable_traffic_policing_detection");
  c.enable_trendline_estimator = commons::getConfigBool("rtc.enable_trendline_estimator")
                                     .value_or(paramBool("rtc.enable_trendline_estimator"));
  c.trendline_estimator_overusing_threshold =
      static_cast<float>(paramDouble("rtc.trendline_estimator_overusing_threshold"));
  c.trendline_estimator_congestion_threshold =
      static_cast<float>(paramDouble("rtc.trendline_estimator_congestion_threshold"));
  c.allow_quit_slowstart_in_applimited =
      commons::getConfigBool("rtc.allow_quit_slowstart_in_applimited")
          .value_or(paramBool("rtc.allow_quit_slowstart_in_applimited"));
  // Slow-start acceleration.
  const int rttNum = paramInt("rtc.acceleration_max_rtt_num");
  const int duration = paramInt("rtc.acceleration_max_duration");
  if (rttNum > 0 || duration > 0) {
    znyt::SlowstartAcceleration acceleration;
    acceleration.max_rtt_num = static_cast<uint32_t>(rttNum);
    acceleration.max_duration = znyt::TimeDelta::FromMilliseconds(duration);
    c.slowstart_acceleration = acceleration;
  }
  // Traffic shaping and delay spikes.
  c.enable_traffic_shaping_detection =
      commons::getConfigBool("rtc.enable_traffic_shaping_detection")
          .value_or(paramBool("rtc.enable_traffic_shaping_detection"));
  const int shapingDetector = paramInt("rtc.expire_time_to_reset_shaping_detector");
  if (shapingDetector != 0) {
    c.expire_time_to_reset_shaping_detector = znyt::TimeDelta::FromMilliseconds(shapingDetector);
  }
  const int shapingEstimate = paramInt("rtc.expire_time_to_reset_shaping_estimate");
  if (shapingEstimate != 0) {
    c.expire_time_to_reset_shaping_estimate = znyt::TimeDelta::FromMilliseconds(shapingEstimate);
  }
  if (commons::getConfigBool("rtc.enable_delay_spike_detection")
          .value_or(paramBool("rtc.enable_delay_spike_detection"))) {
    c.default_disable_config_sets = 2;
  }
  const std::optional<int32_t> lda = commons::getConfigInt32("rtc.lda_max_random_loss_rate");
  c.lda_max_random_loss_rate =
      lda ? static_cast<uint16_t>(*lda)
          : commons::readParamUint16("rtc.lda_max_random_loss_rate", parameters_);
  c.default_ack_ack = true;
  c.enable_connection_migration = paramBool("rtc.enable_vos_migration");
  const bool constAck = commons::getConfigBool("rtc.use_const_ack_delay")
                            .value_or(paramBool("rtc.use_const_ack_delay"));
  c.ack_delay_type = constAck ? 0 : 1;
  // Data saving: the server side times the link out instead of pinging.
  if (paramBool("rtc.enable_vos_save_data")) {
    const int p = paramInt("rtc.vos_save_data_ping_interval");
    c.ping_interval = znyt::TimeDelta::Zero();
    c.congestion_feedback_interval = znyt::TimeDelta::Zero();
    c.remote_timeout = znyt::TimeDelta::FromMilliseconds(static_cast<int64_t>(p) + 2000);
  }
  c.enable_dynamic_ack_frequency = paramBool("rtc.enable_dynamic_ack_frequency");
  if (cryptoForLinkActive()) c.crypto_config = znyt::CryptoConfig();
  if (paramBool("rtc.enable_constant_backoff_strategy")) {
    c.handshake_protection_rate = 1;
    c.default_disable_config_sets = 1;
  }
  c.enable_stream_frame_aggregation = paramBool("rtc.net.stream_frame_auto_aggregation");
  return c;
}

znyt::NytConfig VosClient2::buildServerConfig() {
  znyt::NytConfig c;
  const int ccType = paramInt("rtc.remote_cc_type");
  if (ccType >= 0 && ccType <= 10) c.congestion_control_type = ccType;
  c.congestion_control_priv_flag = static_cast<uint32_t>(paramInt("rtc.remote_cc_private"));
  c.enable_congestion_control_limit = paramBool("rtc.enable_remote_cc_limit");
  if (multipath_) {
    // Proposed to the server as its low byte, unchecked: -1 goes out as 255.
    c.path_scheduling_strategy =
        static_cast<uint8_t>(paramInt("rtc.remote_path_scheduling_strategy"));
  }
  const int ackDelay = paramInt("rtc.remote_ack_delay");
  if (ackDelay != 0) c.default_ack_delay = znyt::TimeDelta::FromMilliseconds(ackDelay);
  c.enable_dynamic_ack_frequency = paramBool("rtc.remote_enable_dynamic_ack_frequency");
  c.loss_detection_type = paramInt("rtc.remote_loss_detection_type");
  c.congestion_window_compensation_jitter_gain =
      static_cast<float>(paramDouble("rtc.remote_congestion_window_compensation_jitter_gain"));
  c.congestion_window_compensation_mode = paramInt("rtc.remote_congestion_window_compensation_mode");
  const int conservative = paramInt("rtc.remote_enable_conservative_probe_rtt_mode");
  if (conservative >= 0) c.enable_conservative_probe_rtt_mode = conservative != 0;
  c.enable_traffic_policing_detection = paramBool("rtc.remote_enable_traffic_policing_detection");
  c.enable_traffic_shaping_detection =
      commons::getConfigBool("rtc.remote_enable_traffic_shaping_detection")
          .value_or(paramBool("rtc.remote_enable_traffic_shaping_detection"));
  const int shapingDetector = paramInt("rtc.remote_expire_time_to_reset_shaping_detector");
  if (shapingDetector != 0) {
    c.expire_time_to_reset_shaping_detector = znyt::TimeDelta::FromMilliseconds(shapingDetector);
  }
  const int shapingEstimate = paramInt("rtc.remote_expire_time_to_reset_shaping_estimate");
  if (shapingEstimate != 0) {
    c.expire_time_to_reset_shaping_estimate = znyt::TimeDelta::FromMilliseconds(shapingEstimate);
  }
  if (commons::getConfigBool("rtc.remote_enable_delay_spike_detection")
          .value_or(paramBool("rtc.remote_enable_delay_spike_detection"))) {
    c.default_disable_config_sets = 2;
  }
  c.enable_trendline_estimator = commons::getConfigBool("rtc.remote_enable_trendline_estimator")
                                     .value_or(paramBool("rtc.remote_enable_trendline_estimator"));
  const std::optional<int32_t> lda =
      commons::getConfigInt32("rtc.remote_lda_max_random_loss_rate");
  c.lda_max_random_loss_rate =
      lda ? static_cast<uint16_t>(*lda)
          : commons::readParamUint16("rtc.remote_lda_max_random_loss_rate", parameters_);
  c.enable_stream_frame_aggregation = paramBool("rtc.net.remote_stream_frame_auto_aggregation");
  c.ack_delay_type = paramBool("rtc.remote_use_const_ack_delay") ? 0 : 1;
  if (paramBool("rtc.remote_padding_app_data")) c.enable_application_data_for_padding = true;
  const int window = paramInt("rtc.remote_init_cwind_pkts");
  if (window >= 20 && window <= 600) c.initial_congestion_window_in_packets = static_cast<uint32_t>(window);
  if (paramBool("rtc.enable_constant_backoff_strategy")) {
    c.handshake_protection_rate = 1;
    c.default_disable_config_sets = 1;
  }
  if (paramBool("rtc.enable_vos_save_data")) {
    const int p = paramInt("rtc.vos_save_data_ping_interval");
    c.ping_interval = znyt::TimeDelta::Zero();
    c.congestion_feedback_interval = znyt::TimeDelta::Zero();
    c.remote_timeout = znyt::TimeDelta::FromMilliseconds(static_cast<int64_t>(p) + 2000);
  }
  return c;
}

std::optional<::transport::ObfuscatorSettings> VosClient2::obfuscatorSettings() {
  obfuscated_ = false;
  if (call_.proxyType() != 0 || obfuscationPort_ == 0 || !paramBool("rtc.enable_vos_obf")) {
    return std::nullopt;
  }
  ::transport::ObfuscatorSettings s;
  s.type = ::transport::kObfuscatorUdh;
  s.key = obfuscationPort_;
  s.padCount = 256;
  s.padLength = 8;
  s.front.assign(std::begin(::transport::kObfuscatorBaseFront),
                 std::end(::transport::kObfuscatorBaseFront));
  s.frontRandomCount = 0;
  s.randomIndex = 1;
  s.maxPadding = 100;
  s.paddingCheckSize = 5;
  s.maxPaddedLength = 1300;
  commons::JsonValue config;
  if (commons::readParamJson("rtc.vos_obfuse_config", parameters_, config) && config.isObject()) {
    bool goOn = s.type == ::transport::kObfuscatorUdh;
    if (config.has("type")) {
      int type = -1;
      goOn = false;
      if (config.tryGetInt("type", type) && type == 0) {
        s.type = ::transport::kObfuscatorPlain;
        s.padCount = 48;
        s.padLength = 8;
      } else if (type == 1) {
        s.type = ::transport::kObfuscatorUdh;
        s.padCount = 256;
        s.padLength = 8;
        goOn = true;
      }
    }
    if (goOn) {
      std::string head;
      if (config.tryGetString("head", head)) {
        // The obfuscator puts a front of fixed size on the wire; bytes past
        // it could never be sent.
        if (head.size() > ::transport::kObfuscatorFrontSize) {
          head.resize(::transport::kObfuscatorFrontSize);
        }
        s.front.assign(head.begin(), head.end());
      }
      if (config.hasNumber("tail")) s.frontRandomCount = static_cast<uint8_t>(config.getUint("tail", 0));
      if (config.hasNumber("padding_len")) {
        s.maxPadding = static_cast<uint8_t>(config.getUint("padding_len", 0));
      }
      if (config.hasNumber("padding_limit")) {
        s.maxPaddedLength = static_cast<uint16_t>(config.getUint("padding_limit", 0));
      }
    }
  }
  obfuscated_ = true;
  destAddress_ = ip::parseAddress(vos2AddressText(serverAddress_), obfuscationPort_);
  if (!addressList_.empty()) addressList_.front().remote = destAddress_;
  return s;
}

bool VosClient2::openSession() {
  reset();
  VosNytRequest request;
  request.config = buildClientConfig();
  sessionAccepted_ = false;
  paths_.clear();
  validatedAddresses_.clear();
  pathAddresses_.clear();
  boundAddresses_.clear();
  request.obfuscator = obfuscatorSettings();
  request.paths = addressList_;
  if (factory_ != nullptr) {
    int handle = -1;
    builder_ = factory_->makeBuilder(request, *this, handle);
    nativeHandle_ = handle;
  }
  return builder_ != nullptr;
}

void VosClient2::connect() {
  if (!builder_) return;
  znyt::ConnectOptions options;
  options.config = buildServerConfig();
  if (earlyData_) {
    std::string request;
    if (login(request) == 0) options.handshake_data = std::move(request);
    base::log(base::kLogInfo, "[ch%d] connecting to vos with early data",
              static_cast<int>(channelIndex_));
  } else {
    base::log(base::kLogInfo, "[ch%d] connecting to vos without early data",
              static_cast<int>(channelIndex_));
  }
  if (cryptoForLinkActive() && !call_.ignoreCertificate()) {
    if (call_.localApMode()) {
      options.proof_hostname = call_.apServerHost();
    } else {
      std::string suffix = commons::readParamString(kVosCertificateSuffixKey, parameters_);
      if (suffix.empty()) suffix = kVosCertificateSuffixDefault;
      options.proof_hostname = vosCertificateHost(vos2AddressText(destAddress_), suffix);
    }
  }
  options.request_multipath = multipath_;
  const uint16_t forged = commons::readParamUint16("rtc.vos_forged_protocol_type", parameters_);
  if (forged != 0) options.forged_protocol = static_cast<uint8_t>(forged);
  if (call_.isVosZeroRttEnabled()) {
    options.enable_zero_rtt = true;
    base::log(base::kLogInfo, "[ch%d] try zero rtt handshake with vos",
              static_cast<int>(channelIndex_));
  }
  builder_->connect(destAddress_, options);
}

// ---- transport and session callbacks -----------------------------------------------------

void VosClient2::onTransportReady(bool ok) {
  if (ok) connect();
}

void VosClient2::onTransportError() {
  base::log(base::kLogError, "%s[vos] on error to addr: %s", tag().c_str(),
            ip::addressToLogString(destAddress_).c_str());
  emitVosEvent(vos_event::kTransportError, 0, &destAddress_, "");
}

void VosClient2::retireSession() {
  if (!session_) return;
  session_->release();
  retired_.push_back(std::move(session_));
  // The adapter may be on the stack (this runs inside its callbacks): it goes
  // on the next main-queue turn.
  const int queue = xpal_mpq_main();
  if (queue <= 0) return;
  base::runOnQueue(queue, 0, "VosClient2::retire", [this, alive = alive_](uint64_t, void*) {
    if (*alive) retired_.clear();
  });
}

void VosClient2::OnSessionAccepted(std::unique_ptr<VosNytSession> session) {
  if (!session) {
    base::log(base::kLogError, "%s[mulp] OnSessionAccepted tunnel is NULL", tag().c_str());
    return;
  }
  sessionAccepted_ = true;
  retireSession();
  session_ = std::move(session);
  controlStreamClosed_ = false;
  loginStream_ = nullptr;
  controlChannel_->setSession(session_.get());
  media_->reset();
  media_->setSession(session_.get());
  dataStreams_->setSession(session_.get());
  setProbedMtu(session_->maxPacketSize());
  if (!earlyData_) {
    base::log(base::kLogInfo, "[ch%d] send login request in no early data case",
              static_cast<int>(channelIndex_));
    sendLoginOnStream();
  }
}

void VosClient2::sendLoginOnStream() {
  if (!session_) return;
  if (loginStream_ == nullptr) {
    loginStream_ = session_->openNytStream(kVos2LoginStreamType, writeStreamMeta());
    if (loginStream_ == nullptr) return;
    loginStream_->setRetryTimes(kLoginRetryTimes, true);
  }
  std::string request;
  if (login(request) != 0 || request.empty() || request.size() > kMaxSliceBytes) return;
  for (uint32_t i = 0; i < kLoginSends && loginStream_ != nullptr; ++i) {
    loginStream_->writeSlice(reinterpret_cast<const uint8_t*>(request.data()), request.size(), 0, 4,
                             0);
  }
}

void VosClient2::closeLoginStream() {
  if (loginStream_ == nullptr || !session_) return;
  const uint16_t id = loginStream_->id();
  loginStream_ = nullptr;
  session_->closeOutgoingStream(id, 0, std::string(), kVos2LoginStreamCloseFlags);
}

void VosClient2::createPathFor(const AddressTuple& entry, const char* line) {
  base::log(base::kLogInfo, "%s[mulp] %s %s", tag().c_str(), line,
            ip::addressToLogString(vos2AddressText(entry.local)).c_str());
  std::shared_ptr<VosNytPath> path = session_ ? session_->createPath(entry.local, entry.remote) : nullptr;
  if (path) {
    if (entry.kind > 2) pathAddresses_.insert(vos2AddressText(entry.local));
    return;
  }
  const std::string text = "[mulp] CreatePath returned NULL";
  base::log(base::kLogInfo, "%s%s", tag().c_str(), text.c_str());
  call_.signals().multipathStateChanged.emit(7, text);
}

void VosClient2::OnHandshakeComplete() {
  if (!session_) base::log(base::kLogError, "%s[mulp] OnHandshakeComplete session is NULL", tag().c_str());
  if (!multipath_) return;
  const std::vector<AddressTuple> entries = addressList_;
  for (const AddressTuple& entry : entries) createPathFor(entry, "OnHandshakeComplete CreatePath");
}

void VosClient2::onAddressBound(const std::string& address) {
  base::log(base::kLogInfo, "%s[mulp] onAddressBound %s", tag().c_str(),
            ip::maskAddressForLog(address).c_str());
  if (boundAddresses_.count(address) == 0 && sessionAccepted_ && multipath_) {
    const std::vector<AddressTuple> entries = addressList_;
    for (const AddressTuple& entry : entries) {
      if (vos2AddressText(entry.local) == address) createPathFor(entry, "onAddressBound CreatePath");
    }
  }
  boundAddresses_.insert(address);
}

void VosClient2::applyPreference(VosNytPath& path, double preference) {
  const std::string local = vos2AddressText(path.localAddress());
  for (const AddressTuple& entry : addressList_) {
    if (entry.kind > 2 && vos2AddressText(entry.local) == local) {
      path.setPreference(preference);
      return;
    }
  }
}

void VosClient2::updateCellularPreference(double preference) {
  base::log(base::kLogInfo, "%s[mulp] updateCellularPreference to %lf\n", tag().c_str(), preference);
  for (const auto& path : paths_) applyPreference(*path, preference);
}

void VosClient2::OnPathValidated(std::shared_ptr<VosNytPath> path) {
  if (!path) return;
  paths_.push_back(path);
  const std::string local = vos2AddressText(path->localAddress());
  validatedAddresses_.insert(local);
  if (path->localKind() == 2) {
    base::log(base::kLogInfo, "%s[mulp] my public address is %s\n", tag().c_str(),
              ip::maskAddressForLog(local).c_str());
  } else {
    base::log(base::kLogInfo, "%smy local address is %s\n", tag().c_str(),
              ip::maskAddressForLog(local).c_str());
  }
  applyPreference(*path, paramDouble("rtc.multipathCellularPreference"));
  if (paths_.size() > 1) {
    const std::string text = "[mulp] multipath success with path size " +
                             std::to_string(paths_.size()) + " and public addr size " +
                             std::to_string(validatedAddresses_.size());
    base::log(base::kLogInfo, "%s%s", tag().c_str(), text.c_str());
    call_.signals().multipathStateChanged.emit(0, text);
  }
}

void VosClient2::OnPathClosed(const std::shared_ptr<VosNytPath>& path) {
  if (!path) return;
  std::erase(paths_, path);
  const std::string text = "[mulp] path closed local " +
                           ip::maskAddressForLog(vos2AddressText(path->localAddress())) + "remote " +
                           ip::maskAddressForLog(vos2AddressText(path->remoteAddress()));
  base::log(base::kLogInfo, "%s%s %u", tag().c_str(), text.c_str(),
            static_cast<unsigned>(paths_.size()));
  call_.signals().multipathStateChanged.emit(6, text);
}

void VosClient2::onIncomingStream(VosNytStream& stream) {
  const std::string meta = stream.meta();
  znyt::MediaStreamMeta description;
  if (!meta.empty() &&
      description.Parse(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()) &&
      description.user_id() != 0) {
    const uint32_t uid = description.user_id();
    auto [hasAccount, account] = description.GetStringField(0);
    call_.remoteUserSeen(uid, hasAccount && !account.empty() ? account : std::to_string(uid));
  }
  if (dataStreams_->onIncomingStream(stream)) return;
  if (controlChannel_->onIncomingStream(stream, stream.type())) return;
  if (media_->onIncomingStream(stream)) return;
  base::log(base::kLogInfo, "%sunknown incoming stream created: %d", tag().c_str(),
            static_cast<int>(stream.type()));
}

void VosClient2::onStreamEvent(VosNytStream& stream, uint16_t value) {
  if (dataStreams_->onStreamEvent(stream, value)) return;
  media_->onStreamEvent(stream, value);
}

void VosClient2::onOutgoingStreamClosed(VosNytStream& stream, uint16_t error,
                                        const std::string& detail) {
  base::log(base::kLogInfo, "%s[ch%d] outgoing stream %d is closed, error: %d, detail: %s",
            tag().c_str(), static_cast<int>(channelIndex_), static_cast<int>(stream.id()),
            static_cast<int>(error), detail.c_str());
  if (error == 5) controlStreamClosed_ = true;
  if (&stream == loginStream_) loginStream_ = nullptr;
  if (controlChannel_->onOutgoingStreamClosed(&stream)) return;
  if (media_->onOutgoingStreamClosed(stream, error)) return;
  dataStreams_->onOutgoingStreamClosed(stream, error);
}

void VosClient2::onIncomingStreamClosed(VosNytStream& stream, uint16_t error) {
  if (dataStreams_->onIncomingStreamClosed(stream, error)) return;
  media_->onIncomingStreamClosed(stream, error);
}

void VosClient2::setProbedMtu(uint32_t mtu) {
  base::log(base::kLogInfo, "MtuController setProbedMtu: %d", static_cast<int>(mtu));
  call_.setProbedMtu(mtu > kVos2MtuOverhead ? mtu - kVos2MtuOverhead : 0);
}

void VosClient2::reportTarget(int64_t target, const VosPathFigures& f) {
  if (target == LLONG_MAX) return;
  const uint64_t rate =
      f.sendDurationUs == 0 ? 0 : f.sentBytes * 8 * 1000000 / f.sendDurationUs / 1000;
  call_.reportTargetBandwidth(target, f.loss, rate, f.lossType.value_or(0),
                              f.smoothedLoss.value_or(0.0f));
}

void VosClient2::onTargetBandwidth(uint64_t bandwidth) {
  if (!session_) return;
  lastCcBandwidth_ = bandwidth;
  const int64_t bwe = static_cast<int64_t>(std::min<uint64_t>(bandwidth, LLONG_MAX));
  const int64_t target = bandwidthAlgorithm_->Update(static_cast<int64_t>(vos2NowMs()), bwe, bwe, 0);
  const VosPathFigures figures = session_->pathFigures();
  const uint32_t lossType = figures.lossType.value_or(0);
  if (target != lastTarget_ || lossType != lastLossType_) {
    lastTarget_ = target;
    lastLossType_ = lossType;
    reportTarget(target, figures);
  }
}

void VosClient2::onBandwidthEvent(int flag) {
  if (flag == 0 && session_) onTargetBandwidth(lastCcBandwidth_);
}

void VosClient2::OnWriteBlocked() {
  base::log(base::kLogInfo, "%sVosClient2::OnWriteBlocked", tag().c_str());
}

void VosClient2::onSessionClosed(uint16_t, const std::string&) {
  const bool wasJoined = joined_;
  reset();
  if (wasJoined) emitVosEvent(vos_event::kResetByServer1, 0, &destAddress_, "");
}

// ---- login answers and join success -------------------------------------------------------

void VosClient2::onLoginResponse(const protocol::VosLoginRes& res) {
  if (!session_) return;
  closeLoginStream();
  const int64_t skew = static_cast<int64_t>(res.serverTs) - static_cast<int64_t>(xpal_time_ms());
  base::log(base::kLogInfo,
            "%s[ch%d] **VOS response to login request (res %u elapsed %d, server ts %lu, s-c:%d, "
            "pstatus use %s) from %s, and current dest server %s",
            tag().c_str(), static_cast<int>(channelIndex_), res.result,
            static_cast<int>(call_.elapsedSinceJoinMs()), static_cast<unsigned long>(res.serverTs),
            static_cast<int32_t>(skew), paramBool("rtc.pstatus_use_noti") ? "both" : "broadcast",
            ip::addressToLogString(session_->peerAddress()).c_str(),
            ip::addressToLogString(destAddress_).c_str());
  handleLoginResponse(res);
}

void VosClient2::onEncryptedLoginResponse(const protocol::VosEncryptedLoginRes& res) {
  base::log(base::kLogInfo, "%s[ch%d] **VOS encryption response to login request...",
            tag().c_str(), static_cast<int>(channelIndex_));
  if (!session_) return;
  closeLoginStream();
  protocol::VosLoginRes plain;
  if (res.toLoginRes(plain)) handleLoginResponse(plain);
}

void VosClient2::handleLoginResponse(const protocol::VosLoginRes& res) {
  auto publicAddress = res.detail.find(1);
  if (publicAddress != res.detail.end() && !publicAddress->second.empty() && !call_.localApMode() &&
      !call_.hasPriorityServers()) {
    call_.updateWanIp(publicAddress->second);
  }
  if (call_.isRefreshNeeded()) {
    base::log(base::kLogInfo, "%s[ch%d] vos controller need refresh, will join retry",
              tag().c_str(), static_cast<int>(channelIndex_));
    heavyReconnect();
    return;
  }
  if (res.result != 0) {
    onConnectionClosed(res.result, res.detail, &destAddress_);
    return;
  }
  if (isLoggedIn()) {
    base::log(base::kLogWarning,
              "%s[ch%d] **VOS It's already joined. request (res %u elapsed %d, server ts %lu, "
              "s-c:%d) from %s, and current dest server %s",
              tag().c_str(), static_cast<int>(channelIndex_), res.result,
              static_cast<int>(call_.elapsedSinceJoinMs()),
              static_cast<unsigned long>(res.serverTs),
              static_cast<int32_t>(static_cast<int64_t>(res.serverTs) -
                                   static_cast<int64_t>(xpal_time_ms())),
              ip::addressToLogString(session_ ? session_->peerAddress() : destAddress_).c_str(),
              ip::addressToLogString(destAddress_).c_str());
    return;
  }
  peerAddress_ = session_ ? session_->peerAddress() : destAddress_;
  onJoinSuccess(&peerAddress_,
                publicAddress != res.detail.end() ? publicAddress->second : std::string());
}

void VosClient2::completeJoinOnTraffic() {
  if (isLoggedIn()) return;
  peerAddress_ = session_ ? session_->peerAddress() : destAddress_;
  onJoinSuccess(&peerAddress_, std::string());
}

void VosClient2::onJoinSuccess(const ip::sockaddr_t* server, const std::string& publicAddress) {
  ++joinCount_;
  linkTimer_ = call_.createTimer([this] { onLinkTimer(); }, kLinkTimerMs);
  CapabilitySetManager* manager = call_.capabilityManager();
  if (capabilitySync_ && manager) capabilitySync_->setCapabilitySet(manager->packLocalCapabilities());
  std::weak_ptr<bool> alive = alive_;
  emitVosEvent(vos_event::kJoined, 0, server, publicAddress);
  if (alive.expired() || !*alive.lock()) return;
  controlChannel_->onJoined();
  controlChannel_->sendPing1(vos2NowMs());
  if (!paramBool("rtc.enable_vos_save_data")) controlChannel_->sendUsersStreamInfoReq();
  const int requested = paramInt("rtc.client_role");
  if (requested != call_.clientRole()) {
    changeClientRole();
    base::log(base::kLogInfo,
              "%s[ch%d] vos2 send change role request due to inconsistent roles after joining "
              "channel successfully, request role = %d, context role = %d",
              tag().c_str(), static_cast<int>(channelIndex_), requested, call_.clientRole());
  }
  call_.signals().tokenExpired.emit(false);
}

// ---- events, supervision, close and quit ---------------------------------------------------

void VosClient2::emitVosEvent(uint32_t code, uint32_t error, const ip::sockaddr_t* server,
                              const std::string& detail) {
  joined_ = code == vos_event::kJoined;
  if (code != vos_event::kJoined) resetCapabilities();
  VosEventData event;
  event.client = this;
  event.joinCount = joinCount_;
  event.elapsedMs = static_cast<uint32_t>(vos2NowMs() - joinStartTick_);
  event.code = static_cast<int32_t>(code);
  event.errorCode = error;
  event.channelIndex = static_cast<int32_t>(channelIndex_);
  event.server = server;
  event.message = detail;
  if (code == vos_event::kJoined) {
    event.firstJoin = call_.firstJoin();
    event.networkKind = server != nullptr ? call_.networkKind(*server) : 1;
  }
  event.obfuscation = 3 * (obfuscated_ ? 1 : 0) + (cryptoForLinkActive() ? 1 : 2);
  call_.signals().vosEvent.emit(event);
}

void VosClient2::onLinkTimer() {
  uint32_t timeout = static_cast<uint32_t>(paramInt("rtc.vos_timeout_period"));
  uint32_t pingInterval = kDefaultPingIntervalMs;
  const bool saveData = paramBool("rtc.enable_vos_save_data");
  if (saveData) {
    const uint32_t p = static_cast<uint32_t>(paramInt("rtc.vos_save_data_ping_interval"));
    pingInterval = p;
    timeout = p + 2000;
  }
  const uint64_t now = vos2NowMs();
  if (paramBool("rtc.enable_ntp_guard")) call_.updateJumpBaseline();
  if (now >= lastSecondTick_ + kVos2ResendReportMs) {
    lastSecondTick_ = now;
    call_.signals().resendRate.emit(static_cast<int>(rexferStats_->audioResendKbps()));
    call_.signals().resendRate2.emit(static_cast<int>(rexferStats_->videoResendKbps()));
  }
  const uint32_t silence = static_cast<uint32_t>(now - lastReceiveTick_);
  if (silence > timeout) {
    base::log(base::kLogError,
              isLoggedIn() ? "%s[ch%d] lost vos connection, diff %d ms"
                           : "%s[ch%d] login vos timeout, diff %d ms",
              tag().c_str(), static_cast<int>(channelIndex_), static_cast<int>(silence));
    linkTimer_.reset();
    emitVosEvent(vos_event::kLinkLost, 0, &destAddress_, "");
    return;
  }
  if (now - lastPingTick_ >= pingInterval ||
      silence >= std::max<uint32_t>(pingInterval, kMinSilenceMs)) {
    controlChannel_->sendPing1(now);
    if (!saveData) controlChannel_->sendUsersStreamInfoReq();
  }
  if (!session_) return;
  const VosPathFigures figures = session_->pathFigures();
  if (now >= lastStatsLogTick_ + kVos2StatsLogMs) {
    lastStatsLogTick_ = now;
    base::log(base::kLogDebug, "ack bitrate = %u, padding bitrate = %u, nows = %ld",
              figures.ackBitrate / 1000, figures.paddingBitrate / 1000, static_cast<long>(now));
  }
  reportTarget(lastTarget_, figures);
  const uint32_t bytes = static_cast<uint32_t>(rexferStats_->videoMeter().resentBytes) +
                         static_cast<uint32_t>(rexferStats_->audioMeter().resentBytes) +
                         static_cast<uint32_t>(rexferStats_->controlMeter().sentBytes);
  bandwidthAlgorithm_->UpdateByteCounter(static_cast<int64_t>(now), bytes);
}

void VosClient2::onConnectionClosed(uint32_t code, const std::map<uint32_t, std::string>&,
                                    const ip::sockaddr_t* server) {
  linkTimer_.reset();
  const std::string t = tag();
  const int ch = static_cast<int>(channelIndex_);
  const int c = static_cast<int>(code);
  uint32_t event = vos_event::kJoinFailed;
  switch (code) {
    case 2:
      base::log(base::kLogInfo, "%s[ch%d] connection aborted due to expiration of token", t.c_str(), ch);
      reset();
      if (call_.linkStatus() == 3) return;
      call_.setLinkStatus(3);
      call_.signals().tokenExpired.emit(true);
      event = vos_event::kTokenExpired;
      break;
    case 3:
    case 4:
      event = vos_event::kJoinRefused;
      server = nullptr;
      break;
    case 7:
      base::log(base::kLogInfo, "%s[ch%d] connection aborted due to invalid ticket", t.c_str(), ch);
      event = vos_event::kRequestLookupAgain;
      break;
    case 8:
    case 9:
    case 10:
      base::log(base::kLogInfo, "%s[ch%d] connection aborted due to vos refused, code=%d", t.c_str(), ch, c);
      event = vos_event::kTryNext;
      break;
    case 14:
    case 15:
    case 16:
      base::log(base::kLogInfo, "%s[ch%d] connection rejected due to client is banned, code=%d",
                t.c_str(), ch, c);
      event = vos_event::kBanned;
      break;
    case 21:
      base::log(base::kLogInfo,
                "%s[ch%d] the connection due to join channel on another device with the same uid. code=%d",
                t.c_str(), ch, c);
      event = vos_event::kSameUidElsewhere;
      break;
    case 24:
      base::log(base::kLogInfo,
                "%s[ch%d] the connection is failed due to too many broadcasters in the channel, code=%d",
                t.c_str(), ch, c);
      event = vos_event::kTooManyBroadcasters;
      break;
    case 27:
      base::log(base::kLogInfo,
                "[ch%d] the connection is failed due to user vid not support stream channel, code=%d", ch, c);
      event = vos_event::kVendorUnsupported;
      break;
    default: break;
  }
  emitVosEvent(event, code, server, "");
}

void VosClient2::onJoinTimeout() {
  base::log(base::kLogError, "%s[vos][ch%d] join vos timeout: %s", tag().c_str(),
            static_cast<int>(channelIndex_), ip::addressToLogString(destAddress_).c_str());
  emitVosEvent(vos_event::kLinkLost, 0, &destAddress_, "");
}

int VosClient2::quitLink() {
  if (!isLoggedIn()) return -3;
  if (session_) session_->close(kCloseReset, std::string(), -1);
  return 0;
}

int VosClient2::sendQuitRequest(int reason) {
  if (!isLoggedIn()) return -3;
  uint16_t code = kCloseReset;
  const char* text = "reset";
  if (reason == 10) {
    code = kCloseReconnection;
    text = "reconnection";
  } else if (reason == 9) {
    code = kCloseMultipleIp;
    text = "multiple ip";
  }
  base::log(base::kLogWarning, "%s[ch%d] send quit request due to %s", tag().c_str(),
            static_cast<int>(channelIndex_), text);
  if (session_) session_->close(code, std::string(), -1);
  return 0;
}

void VosClient2::quitWithReason(int reason) {
  resetCapabilities();
  sendQuitRequest(reason);
  joinCount_ = 0;
  joined_ = false;
  reset();
}

int VosClient2::shutdownWithReason(int reason) {
  resetCapabilities();
  if (!isLoggedIn()) return -3;
  if (reason == 20) {
    quitWithReason(10);
    return 0;
  }
  quitLink();
  joinCount_ = 0;
  joined_ = false;
  reset();
  return 0;
}

void VosClient2::reset() {
  controlChannel_->reset();
  media_->reset();
  media_->setSession(nullptr);
  dataStreams_->setSession(nullptr);
  loginStream_ = nullptr;
  retireSession();
  lastTarget_ = 0;
  bandwidthAlgorithm_->Reset();
  rexferStats_->reset();
  builder_.reset();
  nativeHandle_ = -1;
  joined_ = false;
  controlStreamClosed_ = false;
}

void VosClient2::heavyReconnect() {
  joined_ = true;
  quitWithReason(9);
  call_.heavyReconnectForMultiIp();
}

void VosClient2::onServerNotification(const protocol::VosServerNotification& notification) {
  base::log(base::kLogWarning, "%s[ch%d] receive notification %d from server", tag().c_str(),
            static_cast<int>(channelIndex_), static_cast<int>(notification.code));
  const std::map<uint32_t, std::string> details = notification.details;
  const uint32_t code = notification.code;
  quitWithReason(10);
  onConnectionClosed(code, details, nullptr);
}

// ---- control-link answers ----------------------------------------------------------------

void VosClient2::onRefreshTicketResponse(const protocol::VosRefreshTicketRes& res) {
  const int ch = static_cast<int>(channelIndex_);
  if (res.ticket == ticket_) {
    if (res.code == 0) {
      base::log(base::kLogInfo, "%s[ch%d] vos2 ticket refreshed, response code %d", tag().c_str(), ch,
                static_cast<int>(res.code));
    } else {
      base::log(base::kLogError, "%s[ch%d] vos2 refresh ticket failed, response code %d",
                tag().c_str(), ch, static_cast<int>(res.code));
    }
  } else {
    base::log(base::kLogError, "%s[ch%d] vos2 refresh ticket failed by inconsistent ticket!",
              tag().c_str(), ch);
  }
}

void VosClient2::onTimeSyncResponse(const protocol::VosTimeSyncRes& res) {
  const uint64_t local = xpal_tick_now();
  base::log(base::kLogDebug, "[ch%d] time sync (origin_sendTs:%lu, server_receiveTs:%lu, origin_receiveTs:%lu)",
            static_cast<int>(channelIndex_), static_cast<unsigned long>(res.originSendTs),
            static_cast<unsigned long>(res.serverReceiveTs), static_cast<unsigned long>(local));
  if (call_.timeSynced()) call_.timeSyncSample(res.originSendTs, res.serverReceiveTs, local);
}

void VosClient2::onUsePyxResponse(const protocol::VosUsePyxRes& res) {
  base::log(base::kLogInfo, "[ch%d] on receive use pyx response, response code %d",
            static_cast<int>(channelIndex_), static_cast<int>(res.code));
  call_.usePyxResult(static_cast<int>(res.code));
}

void VosClient2::onCapabilitySet(const protocol::VosCapabilitySet& set) {
  if (capabilitySync_) capabilitySync_->onCapabilitySet(set.seq, set.capabilities);
}

void VosClient2::onCapabilityAck(const protocol::VosCapabilityAck& ack) {
  if (capabilitySync_) capabilitySync_->onCapabilitySetAck(ack.seq);
}

// ---- interface bodies ----------------------------------------------------------------------

bool VosClient2::isLocalMediaEnabled() {
  if (paramBool("che.audio.enabled") && !paramBool("che.audio.paused")) return true;
  return paramBool("rtc.video.enabled");
}

uint16_t VosClient2::getRtt() {
  if (!session_) return 0;
  return static_cast<uint16_t>(std::min<uint64_t>(session_->smoothedRttUs() / 1000, 0xffff));
}

void VosClient2::renewToken(const std::string& token) { controlChannel_->renewToken(token); }

int VosClient2::sendAudioPacket(SAudioPacket& packet) {
  call_.countAudioSent(packet);
  return media_->sendAudioPacket(packet);
}

int VosClient2::sendStreamMessage(DataStreamPacket& packet) { return media_->sendStreamMessage(packet); }

int VosClient2::sendDataStreamState(VosDataStreamState& state) {
  return media_->sendDataStreamState(state);
}

int VosClient2::sendBroadcastPacket(const ::commons::packet& packet) {
  VosBroadcastRequest request;
  ::commons::packer pk;
  packet.pack(pk);
  request.payload.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
  return sendBroadcastRequest(request);
}

int VosClient2::sendBroadcastRecord(const RelayPacketRecord& record) {
  VosBroadcastRequest request;
  request.seq = static_cast<uint16_t>(record.seq);
  request.time = static_cast<uint32_t>(record.sentTime);
  request.payload = record.payload;
  request.forced = record.forced != 0;
  request.second = record.second != 0;
  request.third = record.third != 0;
  request.audienceOverride = record.allowedForAudience != 0;
  return sendBroadcastRequest(request);
}

int VosClient2::sendBroadcastRequest(const VosBroadcastRequest& request) {
  if (request.second && session_) {
    nyt::NytConfig lifted;
    lifted.enable_congestion_control_limit = false;
    session_->updateConfig(lifted);
  }
  if (request.third) return controlChannel_->sendBroadcastPacket(request);
  return media_->sendBroadcastPacket(request);
}

int VosClient2::sendUnicastPacket(const ::commons::packet& packet) {
  return media_->sendUnicastPacket(packet);
}

int VosClient2::sendUnicastRecord(const RelayPacketRecord& record) {
  return media_->sendUnicastPayload(record.payload);
}

int VosClient2::sendRelayPacket(const ::commons::packet& packet) { return media_->sendRelayPacket(packet); }

int VosClient2::sendControlRelayPacket(const ::commons::packet& packet) {
  return controlChannel_->sendRelayPacket(packet);
}

int VosClient2::sendPublishPacket(const ::commons::packet& packet) {
  return media_->sendPublishPacket(packet);
}

int VosClient2::sendPeerMessage(const VosPeerMessageRequest& message) {
  switch (message.type) {
    case 1:
    case 2:
    case 3:
    case 6:
      return controlChannel_->sendPeerMessage(message);
    default:
      return media_->sendPeerMessage(message);
  }
}

int VosClient2::changeClientRole() {
  if (paramBool("rtc.enable_secure_token_validation")) {
    return controlChannel_->sendSecureClientRoleReq(ticket_);
  }
  return controlChannel_->sendClientRoleReq();
}

int VosClient2::sendControlPacket(const std::string& packet) {
  // A prebuilt frame goes on the control stream as it is: its body is
  // packed again behind a fresh prefix.
  class RawFrame : public ::commons::packet {
   public:
    explicit RawFrame(const std::string& bytes) : bytes_(bytes) {}
    ::commons::packer& pack(::commons::packer& pk) const override {
      const size_t prefix =
          bytes_.size() >= 2 && (static_cast<uint8_t>(bytes_[1]) & 0x80) != 0 ? 3 : 2;
      if (bytes_.size() > prefix) pk.pushRaw(bytes_.data() + prefix, bytes_.size() - prefix);
      pk.pack();
      return pk;
    }

   private:
    const std::string& bytes_;
  };
  return controlChannel_->sendIfLoggedIn(RawFrame(packet));
}

int VosClient2::refreshTicketRequest(const std::string& ticket) {
  ticket_ = ticket;
  if (!isLoggedIn()) return -3;
  return controlChannel_->sendRefreshTicketReq(ticket);
}

int VosClient2::setAudioFrameParams(uint8_t count, uint8_t reduced) {
  return media_->setAudioFrameParams(count, reduced);
}

int VosClient2::getAudioFrameParams(uint8_t& count, uint8_t& reduced) {
  return media_->getAudioFrameParams(count, reduced);
}

int VosClient2::publishDataStream(const VosStreamParams& params) {
  if (call_.clientRole() != 1) {
    base::log(base::kLogInfo, "[ch%d] can not publish datastream %u since client is not broadcaster ",
              static_cast<int>(channelIndex_), 0u);
    return 3;
  }
  return dataStreams_->publish(params, paramInt("rtc.datastream_ordered_time"),
                               static_cast<uint16_t>(paramInt("rtc.datastream_retry_times")));
}

int VosClient2::unpublishDataStream(const VosStreamParams& params) {
  return dataStreams_->unpublish(params);
}

int VosClient2::sendDataStream(const VosStreamParams& params) { return dataStreams_->send(params); }

int VosClient2::publishStream(const DataStreamConfig& config) {
  if (call_.clientRole() != 1) {
    base::log(base::kLogInfo, "[ch%d] can not publish datastream %u since client is not broadcaster ",
              static_cast<int>(channelIndex_), static_cast<unsigned>(config.streamId));
    return 3;
  }
  return dataStreams_->publishStream(config,
                                     commons::readParamUint16("rtc.datastream_ordered_time", parameters_),
                                     commons::readParamUint16("rtc.datastream_retry_times", parameters_));
}

int VosClient2::unpublishStream(int32_t streamId) { return dataStreams_->unpublishStream(streamId); }

int VosClient2::sendStreamFrame(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequence) {
  return dataStreams_->sendStreamFrame(streamId, frame, sequence);
}

void VosClient2::setTargetBitrate(const VosTargetBitrates& bitrates) {
  media_->setTargetBitrate(bitrates);
}

void VosClient2::setTargetBitrates(int64_t a, int64_t b, int64_t c) {
  media_->setBitrates(b, c);
  bandwidthAlgorithm_->SetBitrateLimits(std::max<int64_t>(a, 0), std::max<int64_t>(b, 0),
                                        std::max<int64_t>(c, 0));
}

void VosClient2::sendUsePyxReq(uint32_t flags) { controlChannel_->sendUsePyxReq(flags); }

}  // namespace zorva::rtc
