/*
 * Wires one of two inputs to a capture node before the base class is constructed, then leaves
 * publishing to that base. The two public constructors differ only in the Input they build and
 * meet in one private constructor. Enabling is queued and skips repeats, while attach and detach
 * are gated by published_, so a new attach gets through only after a detach. The destructor undoes
 * the wiring in reverse order on the main queue.
 */
#include "audio/tracks/local_audio_track_recording_device_impl.h"

#include <utility>

#include "audio/device/capture_nodes.h"
#include "audio/nodes/audio_pcm_source.h"
#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"
#include "zorva/audio_device_manager.h"

namespace zorva::audio {
namespace {

constexpr const char* kLatrdiTag = LocalAudioTrackRecordingDeviceImpl::kTag;
constexpr int kLatrdiTraceCategory = 0x80000;
constexpr char kCaptureSourceName[] = "recording_device_source";

#define ZP_LATRDI_API(sig, ...)                                     \
  commons::ScopedTraceEvent traceScope_(kLatrdiTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

}  // namespace

LocalAudioTrackRecordingDeviceImpl::Input LocalAudioTrackRecordingDeviceImpl::deviceInput(
    zorva_refptr<rtc::IRecordingDeviceSource> source) {
  Input in;
  in.input = std::make_shared<RecordingDeviceSourceNode>(std::move(source), false);
  in.capture = std::make_shared<LoopDevProcess>(nullptr, false);
  // The input gets only a raw pointer to the capture node. The track therefore holds both nodes
  // and unlinks them in its destructor before either reference is dropped.
  in.input->AddAudioSink(in.capture.get(), AudioSinkWants{});
  return in;
}

// The AudioPcmSource made here has no feed yet; the private constructor registers it with the
// sender once the track's members are set.
LocalAudioTrackRecordingDeviceImpl::Input LocalAudioTrackRecordingDeviceImpl::senderInput() {
  Input in;
  in.input = std::make_shared<AudioPcmSource>(false);
  in.capture = std::make_shared<LoopDevProcess>(nullptr, false);
  in.input->AddAudioSink(in.capture.get(), AudioSinkWants{});
  return in;
}

LocalAudioTrackRecordingDeviceImpl::LocalAudioTrackRecordingDeviceImpl(
    zorva_refptr<rtc::IRecordingDeviceSource> source, bool flag)
    : LocalAudioTrackRecordingDeviceImpl(deviceInput(std::move(source)), nullptr, flag) {}

LocalAudioTrackRecordingDeviceImpl::LocalAudioTrackRecordingDeviceImpl(zorva_refptr<rtc::IAudioPcmDataSender> sender,
                                                                       bool flag)
    : LocalAudioTrackRecordingDeviceImpl(senderInput(), std::move(sender), flag) {}

// The base is initialised first and takes a copy of input.capture, so the later move into capture_
// still finds the pointer intact. Passing the same capture by move to the base would leave
// capture_ empty.
LocalAudioTrackRecordingDeviceImpl::LocalAudioTrackRecordingDeviceImpl(Input input,
                                                                       zorva_refptr<rtc::IAudioPcmDataSender> sender,
                                                                       bool flag)
    : LocalAudioTrackPcmImpl(input.capture, kCaptureSourceName),
      sender_(std::move(sender)),
      input_(std::move(input.input)),
      capture_(std::move(input.capture)),
      flag_(flag) {
  // The downcast holds because a non-null sender comes only with senderInput(), which makes an
  // AudioPcmSource. In the device form sender_ is null and the cast is never reached.
  if (sender_) sender_->addReceiver(static_cast<AudioPcmSource*>(input_.get()));
}

LocalAudioTrackRecordingDeviceImpl::~LocalAudioTrackRecordingDeviceImpl() {
  // Bodies still queued for this track run free-only from here on.
  pcm_ref_.reset();
  ref_.reset();
  // The body uses this and its nodes, so it has to finish before the members go. A published track
  // is detached while its input is still wired; then the sender loses its receiver, and last the
  // input loses the capture node.
  runOnMainSync("~LocalAudioTrackRecordingDeviceImpl", [this] {
    if (published_) detach(rtc::DetachReason::kTrackDestroyed);
    if (sender_) sender_->removeReceiver(static_cast<AudioPcmSource*>(input_.get()));
    input_->RemoveAudioSink(capture_.get());
  });
  sender_ = nullptr;
}

int LocalAudioTrackRecordingDeviceImpl::setEnabled(bool enable, xpal_ref_t ares) {
  ZP_LATRDI_API("virtual int zorva::rtc::LocalAudioTrackRecordingDeviceImpl::setEnabled(bool, xpal_ref_t)",
                "enable: %d", enable ? 1 : 0);
  return postAsync(pcm_ref_.get(), "setEnabled", ares, [this, enable] { return setEnabledLLApiInternal(enable); });
}

int LocalAudioTrackRecordingDeviceImpl::setEnabledLLApiInternal(bool enable) {
  // Only a change reaches the base: with enabled_ already true, a second setEnabled(true) returns
  // 0 and leaves the pipeline alone.
  if (enable != enabled_) LocalAudioTrackPcmImpl::setEnabledLLApiInternal(enable);
  return 0;
}

int LocalAudioTrackRecordingDeviceImpl::enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) {
  ZP_LATRDI_API(
      "virtual int zorva::rtc::LocalAudioTrackRecordingDeviceImpl::enableLocalPlayback(bool, bool, xpal_ref_t)",
      "enable:%d, sync:%d", enable ? 1 : 0, sync ? 1 : 0);
  // Nothing is queued for this call, so the ares is completed right here instead of by a task.
  if (ares > 0) xpal_ares_complete(ares, -4);
  return -4;
}

void LocalAudioTrackRecordingDeviceImpl::attach(std::shared_ptr<ITrackAudioState> state,
                                                std::shared_ptr<AudioNodeBase> node, uint32_t source_id) {
  // The first attachment stays in force; the state and node of a refused call are simply released
  // on return.
  if (published_) {
    base::log(base::kLogWarning, "%s: Local audio recording device track has been published", kLatrdiTag);
    return;
  }
  LocalAudioTrackPcmImpl::attach(std::move(state), std::move(node), source_id);
}

void LocalAudioTrackRecordingDeviceImpl::detach(rtc::DetachReason reason) {
  if (!published_) {
    base::log(base::kLogWarning, "%s: Local audio recording device track has not been published", kLatrdiTag);
    return;
  }
  LocalAudioTrackPcmImpl::detach(reason);
}

}  // namespace zorva::audio
#undef ZP_LATRDI_API
