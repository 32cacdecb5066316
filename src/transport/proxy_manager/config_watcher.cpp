#include "transport/proxy_manager/config_watcher.h"

#include <utility>

#include "commons/helpers.h"
#include "transport/proxy_manager/proxy_interfaces.h"
#include "transport/proxy_manager/uct_connector.h"

namespace transport {

namespace {

// Configuration type of the cloud TCP proxy with TLS used for fallback.
constexpr uint32_t kFallbackConfigType = 16;

bool isFallbackProxyType(uint32_t type) { return type == 5 || type == 10005; }

}  // namespace

AutoFallbackOptions parseAutoFallbackOptions(const std::string& text) {
  AutoFallbackOptions options;
  if (text.empty()) return options;
  json_t* root = zorva::commons::jsonLoadText(text.c_str());
  if (root == nullptr) return options;
  // Only the low 32 bits count; -1 (also "missing") means the default, any
  // other value at or above the cap (every other negative one too) is capped.
  const auto patient =
      static_cast<uint32_t>(zorva::commons::jsonObjectGetInt(root, "patient_time"));
  if (patient == UINT32_MAX) {
    options.patientMs = AutoFallbackOptions::kDefaultPatientMs;
  } else if (patient >= AutoFallbackOptions::kMaxPatientMs) {
    options.patientMs = AutoFallbackOptions::kMaxPatientMs;
  } else {
    options.patientMs = patient;
  }
  options.neverBackwards = zorva::commons::jsonObjectGetBool(root, "never_backwards");
  zorva::commons::jsonRelease(root);
  return options;
}

TransportConfigWatcher::TransportConfigWatcher(TransportFacility* facility) : facility_(facility) {
  facility_->proxyChangeSignal.connect(
      this, [this](uint32_t, uint32_t newType, std::string, uint32_t, std::string) {
        OnProxyChanged(newType);
      });
  if (auto shim = facility_->GetPlatformShim()) {
    shim->networkChanged.connect(this, [this](bool, int, int) {
      Stop();
      Start();
    });
    shim->networkNotice.connect(this, [this]() {
      Stop();
      Start();
    });
  }
}

TransportConfigWatcher::~TransportConfigWatcher() {
  facility_->proxyChangeSignal.disconnect(this);
  if (auto shim = facility_->GetPlatformShim()) {
    shim->networkChanged.disconnect(this);
    shim->networkNotice.disconnect(this);
  }
  facility_->SetReceiveObserver(nullptr);
  timer_.reset();
  connector_.reset();
}

bool TransportConfigWatcher::Apply(const AutoFallbackConfig& config) {
  const AutoFallbackOptions options = parseAutoFallbackOptions(config.options);
  const auto mode = static_cast<uint32_t>(config.mode);
  if (mode == mode_ && options.patientMs == patientMs_ &&
      options.neverBackwards == neverBackwards_) {
    return false;
  }
  mode_ = mode;
  patientMs_ = options.patientMs;
  neverBackwards_ = options.neverBackwards;
  for (int i = 0; i < 3; ++i) selectors_[i] = config.selectors[i];
  Stop();
  Start();
  return true;
}

void TransportConfigWatcher::Stop() {
  timer_.reset();
  connector_.reset();
  done_ = false;
  facility_->SetReceiveObserver(nullptr);
  if (sink_ != nullptr) SendConfig(ProxyConfig());
}

void TransportConfigWatcher::Start() {
  if (mode_ != 1 && mode_ != 2) return;
  facility_->SetReceiveObserver(this);
  auto shim = facility_->GetPlatformShim();
  if (!shim) return;
  timer_ = shim->CreateTimer([this] { RequestFallback(); }, patientMs_, true);
}

void TransportConfigWatcher::RequestFallback() {
  if (sink_ == nullptr) return;
  ProxyConfig config;
  if (mode_ == 1 || mode_ == 2) {
    config.type = kFallbackConfigType;
    config.autoFallback = mode_ == 1 ? 1 : 0;
  }
  for (int i = 0; i < 3; ++i) config.selectors[i] = selectors_[i];
  SendConfig(config);
}

void TransportConfigWatcher::SendConfig(const ProxyConfig& config) {
  auto shim = facility_->GetPlatformShim();
  sink_->ApplyAutoFallbackConfig(config, shim ? shim->CreateAp() : nullptr);
}

void TransportConfigWatcher::OnDatagramReceived() {
  if (done_) return;
  done_ = true;
  timer_.reset();
  connector_.reset();
  if ((neverBackwards_ && fallbackActive_) || sink_ == nullptr) return;
  SendConfig(ProxyConfig());
}

void TransportConfigWatcher::OnProxyChanged(uint32_t newType) {
  if (!isFallbackProxyType(newType)) {
    fallbackActive_ = false;
    return;
  }
  fallbackActive_ = true;
  if (neverBackwards_) return;
  auto shim = facility_->GetPlatformShim();
  connector_.reset();
  connector_ = std::make_unique<UctConnector>(facility_, shim ? shim->CreateAp() : nullptr,
                                              connectorOptions_);
}

}  // namespace transport
