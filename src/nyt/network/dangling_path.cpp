#include "nyt/network/dangling_path.h"

#include <sstream>

#include "nyt/base/buffer.h"
#include "nyt/base/data_reader.h"
#include "nyt/base/logging.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/network/path.h"
#include "nyt/network/path_number_spans.h"
#include "nyt/network/path_route.h"
#include "nyt/network/path_stats.h"
#include "nyt/protocol/control_frames.h"
#include "nyt/protocol/data_packet.h"

namespace zorva::nyt {
namespace {

// Syn words compare on 16 bits in 16-bit mode, else on 24.
bool DanglingSameWord(PacketNumber a, PacketNumber b) {
  const uint32_t mask = (a.raw() & PacketNumber::k16BitModeBit) != 0 ? PacketNumber::kMask16 : PacketNumber::kMask24;
  return (a.raw() & mask) == (b.raw() & mask);
}

}  // namespace

DanglingPath::DanglingPath(DanglingPathOwner* owner, PathVisitor* path_visitor, const DanglingPathParams& params,
                           const PathRoute& route, Platform* platform, const CrypterPair& cipher,
                           LifecycleObserver* observer, const NytConfig* config)
    : owner_(owner),
      path_visitor_(path_visitor),
      local_(params.local),
      remote_(params.remote),
      connection_id_(params.connection_id),
      route_(route.Clone(params.local, params.remote)),
      platform_(platform),
      cipher_(CloneCrypterPair(cipher)),
      observer_(observer),
      name_(params.name),
      resend_alarm_(platform->CreateAlarm(nullptr)),
      validation_alarm_(platform->CreateAlarm(nullptr)),
      creation_time_(platform->GetClock()->Now()),
      path_id_(params.path_id),
      own_syn_(PacketNumber::FromWire(params.own_syn)),
      creation_argument_(params.creation_argument) {
  if (config != nullptr) SetFromConfig(*config);
  resend_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    if (state_ == kValidating && !validated_) SendValidate();
  });
  validation_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    if (state_ == kValidating) CloseWith(0, 1, "validation timeout");
  });
  validation_alarm_->Update(creation_time_ + kValidationTimeout, 1000);
  if (!validation_alarm_->IsSet()) validation_alarm_->Set(creation_time_ + kValidationTimeout);
  if (params.initiator) SendValidate();
}

DanglingPath::~DanglingPath() {
  resend_alarm_->Cancel();
  validation_alarm_->Cancel();
  if (handle_ != nullptr && handle_->target() == this) handle_->set_target(nullptr);
}

std::string DanglingPath::LogPrefix() const {
  std::ostringstream out;
  out << "[" << (connection_id_ ? std::to_string(*connection_id_) : std::string()) << "|" << local_.ToString() << "->"
      << remote_.ToString() << "] ";
  return out.str();
}

std::shared_ptr<PathHandle> DanglingPath::handle() {
  handle_given_ = true;
  if (handle_ == nullptr) {
    handle_ = std::make_shared<PathHandle>();
    handle_->set_target(this);
  }
  return handle_;
}

void DanglingPath::Close(int error_code, const std::string& detail) {
  CallbackGuard guard(*this);
  if (handle_ != nullptr && handle_->target() == this) handle_->set_target(nullptr);
  handle_.reset();
  CloseWith(1, error_code, detail);
}

void DanglingPath::SetFromConfig(const NytConfig& config) {
  if (!config_) {
    config_ = config;
  } else {
    config_->MergeFrom(config);
  }
}

void DanglingPath::SetPreferenceRatios(double ratio) {
  SetPreferenceRatio(Source::kSelf, ratio);
  SetPreferenceRatio(Source::kPeer, ratio);
}

void DanglingPath::SetPreferenceRatio(Source source, double ratio) {
  (source == Source::kSelf ? self_ratio_ : peer_ratio_) = ratio;
}

const PathStats& DanglingPath::GetStats() const { return EmptyPathStats(); }

bool DanglingPath::SendEvent(PacketNumber number, const PathEventFrame& frame) {
  DataPacket packet(0, DataPacket::kDefaultMaxSize, cipher_.get());
  packet.SetPacketNumber(number);
  packet.SetFlags(DataPacket::kFlagPathNibble);
  packet.SetPathNibble(path_id_.value_or(Path::kNoPathId));
  if (connection_id_) packet.SetConnectionId(*connection_id_);
  packet.SetConnectionPacketNumber(number);
  if (!packet.AddPathEventFrame(frame)) return false;
  BufferChain out;
  if (!packet.Write(&out, 0)) return false;
  const bool sent = route_->Send(std::move(out), 0);
  if (sent) {
    NYT_LOG(0) << LogPrefix() << "Send " << packet.ToString();
  }
  return sent;
}

void DanglingPath::SendValidate() {
  SendEvent(own_syn_,
            PathEventFrame::Validate(path_id_, own_syn_, peer_syn_, std::optional<std::string>(remote_.Serialize())));
  const int64_t now = platform_->GetClock()->Now();
  // 100, 200, 400, 800 ms ...: the validation timeout ends the attempts.
  const int64_t delay = kFirstResend << std::min<uint32_t>(attempts_, 20);
  resend_alarm_->Cancel();
  resend_alarm_->Set(now + delay);
  ++attempts_;
}

void DanglingPath::SendClosed() {
  ++close_replies_;
  SendEvent(own_syn_.Next(), PathEventFrame::Abandon(path_id_, own_syn_, 2, "dangling path closed"));
}

bool DanglingPath::OnPathEvent(const PathEventFrame& frame) {
  CallbackGuard guard(*this);
  NYT_LOG(0) << LogPrefix() << "Get " << frame.ToString();
  const bool has_path_id = (frame.flags() & PathEventFrame::kHasPathId) != 0;
  const bool has_syn = (frame.flags() & PathEventFrame::kHasSyn) != 0;
  const bool has_ack = (frame.flags() & PathEventFrame::kHasAck) != 0;
  switch (frame.kind()) {
    case PathEventFrame::kAbandon: {
      const bool id_matches = !has_path_id || !path_id_ || (frame.path_id() & 0xFF) == *path_id_;
      const bool syn_matches = !has_syn || !peer_syn_ || DanglingSameWord(frame.syn(), *peer_syn_);
      if (!id_matches || !syn_matches || state_ != kValidating) return false;
      CloseWith(0, 2, "peer refused to accept");
      return true;
    }
    case PathEventFrame::kValidate:
      break;
    default:
      NYT_LOG(0) << LogPrefix() << "Get unknown event " << remote_.ToString() << "->" << local_.ToString() << " type "
                 << static_cast<int>(frame.kind());
      return false;
  }
  if (state_ == kClosed || state_ == kFinished) {
    if (close_replies_ >= kMaxCloseReplies) return false;
    SendClosed();
    return true;
  }
  if (state_ != kValidating) return false;
  if (!has_syn && !has_ack) return false;
  if (has_ack) {
    if (!DanglingSameWord(frame.ack(), own_syn_)) return false;
    validated_ = true;
  }
  if (has_syn) {
    if (peer_syn_ && !DanglingSameWord(*peer_syn_, frame.syn())) validated_ = has_ack;
    peer_syn_ = frame.syn();
    const uint8_t id = static_cast<uint8_t>(frame.path_id() & 0xFF);
    if (has_path_id && id < Path::kNoPathId && (!path_id_ || id > *path_id_)) path_id_ = id;
  }
  if (validated_ && peer_syn_) {
    Endpoint address = local_;
    DataReader reader(frame.detail());
    Endpoint parsed;
    if (!frame.detail().empty() && parsed.Parse(reader)) {
      address = parsed;
      NYT_LOG(1) << LogPrefix() << "Parse local public address: " << address.ToString();
    } else {
      NYT_LOG(1) << LogPrefix() << "Fail to parse local public address";
    }
    Promote(has_syn, address);
  } else {
    SendValidate();
  }
  return true;
}

bool DanglingPath::OnDataPacket(const BufferSlice& datagram, PacketNumber number) {
  CallbackGuard guard(*this);
  NYT_LOG(0) << LogPrefix() << "Get data packet " << number.ToString();
  if (state_ != kValidating || !peer_syn_) return false;
  const uint32_t distance = (number.value() - peer_syn_->value()) & PacketNumber::kMask24;
  if (distance == 0 || distance >= 10) return false;
  validated_ = true;
  cached_.emplace_back(datagram.data(), datagram.data() + datagram.length());
  Promote(false, local_);
  return true;
}

void DanglingPath::Promote(bool confirm, const Endpoint& local_public_address) {
  state_ = kPromoted;
  resend_alarm_->Cancel();
  validation_alarm_->Cancel();
  const int64_t now = platform_->GetClock()->Now();
  PathParams params;
  params.peer_initial_sequence = *peer_syn_;
  params.self_initial_sequence = own_syn_.Next();
  params.connection_id = connection_id_;
  params.initial_rtt = std::max<int64_t>(now - creation_time_, 1);
  params.path_id = path_id_;
  params.local_public_address = local_public_address;
  params.name = name_;
  std::shared_ptr<PathHandle> handle = handle_ != nullptr ? handle_ : std::make_shared<PathHandle>();
  handle_.reset();
  Path* path = CreatePath(platform_, params, std::move(route_), std::move(cipher_), path_visitor_, handle, observer_,
                          config_ ? &*config_ : nullptr, creation_time_);
  if (self_ratio_ != 1.0) path->SetPreferenceRatio(Source::kSelf, self_ratio_);
  if (peer_ratio_ != 1.0) path->SetPreferenceRatio(Source::kPeer, peer_ratio_);
  if (confirm) {
    path->SendPathEventFrame(now, PathEventFrame::ValidateReply(path_id_.value_or(Path::kNoPathId), *peer_syn_,
                                                                std::optional<std::string>(remote_.Serialize())));
  }
  (void)creation_argument_;
  DanglingPackets cached;
  cached.swap(cached_);
  owner_->OnEstablished(this, path, std::move(cached));
}

void DanglingPath::CloseWith(int source, int error, const std::string& detail) {
  if (state_ != kValidating) return;
  state_ = kClosed;
  resend_alarm_->Cancel();
  owner_->OnClosed(this, source, error, detail);
  validation_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    state_ = kFinished;
    owner_->OnGone(this);
  });
  validation_alarm_->Cancel();
  validation_alarm_->Set(platform_->GetClock()->Now() + kValidationTimeout);
}

}  // namespace zorva::nyt
