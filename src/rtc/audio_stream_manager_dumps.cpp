// The audio stream manager's dumps: the processing modules' own dumps, and
// the registry of the places on the connection's audio paths where frames
// or packets can be written to a file. Main queue.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_network_source.h"
#include "audio/audio_processing_module.h"
#include "audio/audio_state.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/dumper/audio_frame_dumper.h"
#include "audio/nodes/audio_frame_dump.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/audio_network_sink.h"
#include "audio/nodes/audio_node_base.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "rtc/audio_stream_manager.h"
#include "xpal/xpal.h"

namespace zorva::rtc {
namespace asm_dumps {

constexpr const char* kApmLocation = "apm";
constexpr int kProcessingModules = 4;
// A dump file ends once this many bytes were queued for it.
constexpr int64_t kDumpFileBudget = 120000000;
// Transport wrapper positions: the capture head and the playout mixer.
constexpr int kCaptureHead = 0;
constexpr int kPlayoutMixer = 3;
constexpr int kNoNode = -8;

// Writes the bytes it is handed into one raw file on the dump queue; a new
// frame format goes on in the same file.
class RawFileDumpWriter final : public audio::AudioDumpWriter {
 public:
  explicit RawFileDumpWriter(std::unique_ptr<audio::AudioFrameDumpImpl> dump)
      : dump_(std::move(dump)) {}
  void startSegment(const audio::AudioDumpFormat& /*format*/, int64_t /*start_ms*/) override {}
  void write(const void* bytes, uint32_t length) override {
    dump_->AddCaptureStreamInput(static_cast<const char*>(bytes), length);
  }

 private:
  std::unique_ptr<audio::AudioFrameDumpImpl> dump_;
};

// What a network node shows of each packet: its payload goes to the writer.
class PayloadDumpHook final : public audio::AudioPacketHook {
 public:
  explicit PayloadDumpHook(std::unique_ptr<audio::AudioDumpWriter> writer)
      : writer_(std::move(writer)) {}
  void onPacket(const uint8_t* payload, size_t length, uint8_t /*payload_type*/,
                uint16_t /*sequence_number*/, uint32_t /*rtp_timestamp*/) override {
    writer_->write(payload, static_cast<uint32_t>(length));
  }

 private:
  std::unique_ptr<audio::AudioDumpWriter> writer_;
};

}  // namespace asm_dumps

void AudioStreamManager::registerDumpActions() {
  // Each action reaches what it taps through the manager at the time it
  // runs: the call may bring a new network source, and a manager without an
  // audio state has no frame paths.
  auto wrapper = [this]() -> audio::AudioTransportWrapper* {
    return record_.audioState ? record_.audioState->transportWrapper() : nullptr;
  };
  auto wrapperStart = [wrapper](int position) {
    return [wrapper, position](std::unique_ptr<audio::AudioDumpWriter> writer) {
      audio::AudioTransportWrapper* w = wrapper();
      return w != nullptr ? w->startFrameDump(std::move(writer), position) : asm_dumps::kNoNode;
    };
  };
  auto wrapperStop = [wrapper](int position) {
    return [wrapper, position] {
      if (audio::AudioTransportWrapper* w = wrapper()) w->stopFrameDump(position);
      return 0;
    };
  };
  dumpActions_.push_back({"record_origin", ".pcm", wrapperStart(asm_dumps::kCaptureHead),
                          wrapperStop(asm_dumps::kCaptureHead)});
  dumpActions_.push_back(
      {"pre_send_proc", ".pcm",
       [this](std::unique_ptr<audio::AudioDumpWriter> writer) {
         auto uplink = record_.audioState ? record_.audioState->uplinkProcessor() : nullptr;
         return uplink ? uplink->startAudioFrameDump(std::move(writer)) : asm_dumps::kNoNode;
       },
       [this] {
         auto uplink = record_.audioState ? record_.audioState->uplinkProcessor() : nullptr;
         return uplink ? uplink->stopAudioFrameDump() : asm_dumps::kNoNode;
       }});
  dumpActions_.push_back(
      {"playback_mixer", ".pcm", wrapperStart(asm_dumps::kPlayoutMixer), [wrapper] {
         audio::AudioTransportWrapper* w = wrapper();
         return w != nullptr ? w->stopFrameDump(asm_dumps::kPlayoutMixer) : asm_dumps::kNoNode;
       }});
  dumpActions_.push_back({"play", ".pcm",
                          [wrapper](std::unique_ptr<audio::AudioDumpWriter> writer) {
                            audio::AudioTransportWrapper* w = wrapper();
                            return w != nullptr ? w->startPlayedFrameDump(std::move(writer))
                                                : asm_dumps::kNoNode;
                          },
                          [wrapper] {
                            audio::AudioTransportWrapper* w = wrapper();
                            return w != nullptr ? w->stopPlayedFrameDump() : asm_dumps::kNoNode;
                          }});
  dumpActions_.push_back({"enc", ".bin",
                          [this](std::unique_ptr<audio::AudioDumpWriter> writer) {
                            if (!sink_) return asm_dumps::kNoNode;
                            sink_->setPacketObserver(
                                std::make_unique<asm_dumps::PayloadDumpHook>(std::move(writer)));
                            return 0;
                          },
                          [this] {
                            if (!sink_) return asm_dumps::kNoNode;
                            sink_->clearPacketObserver();
                            return 0;
                          }});
  dumpActions_.push_back({"dec", ".bin",
                          [this](std::unique_ptr<audio::AudioDumpWriter> writer) {
                            if (!source_) return asm_dumps::kNoNode;
                            source_->setPacketObserver(
                                std::make_unique<asm_dumps::PayloadDumpHook>(std::move(writer)));
                            return 0;
                          },
                          [this] {
                            if (!source_) return asm_dumps::kNoNode;
                            source_->clearPacketObserver();
                            return 0;
                          }});
  if (const std::optional<bool> apm = commons::getConfigBool("che.audio.apm_dump"); apm && *apm) {
    base::log(base::kLogInfo, "%s: TDS value found for enable_apm_dump : %d", kTag, 1);
    startApmDump(getAudioDumpPath());
  }
}

std::string AudioStreamManager::getAudioDumpPath() {
  std::string path = base::getAudioDumpPath();
  if (!path.empty()) {
    base::log(base::kLogInfo, "%s: use specific audio dump path: %s", kTag, path.c_str());
    return path;
  }
  path = base::getLogDirectory();
  base::log(base::kLogInfo, "%s: specific audio dump path is empty, use log path: %s", kTag,
            path.c_str());
  return path;
}

int AudioStreamManager::startApmDump(const std::string& path) {
  base::log(base::kLogInfo, "%s: fire startApmDump with path %s", kTag, path.c_str());
  if (record_.audioState) {
    for (int index = 0; index < asm_dumps::kProcessingModules; ++index) {
      if (auto module = record_.audioState->getAudioProcessing(index)) module->StartDump();
    }
  }
  audio::setAudioDumpDirectory(path);
  audio::setAudioDumpEnabled(true);
  return 0;
}

int AudioStreamManager::stopAecDump() {
  base::log(base::kLogInfo, "%s: fire stopAecDump", kTag);
  if (record_.audioState) {
    for (int index = 0; index < asm_dumps::kProcessingModules; ++index) {
      if (auto module = record_.audioState->getAudioProcessing(index)) module->StopDump();
    }
  }
  audio::setAudioDumpEnabled(false);
  return 0;
}

int AudioStreamManager::startDumpByLocation(const std::string& location) {
  if (startedDumps_.count(location) != 0) return -3;
  if (location == asm_dumps::kApmLocation) {
    startApmDump(getAudioDumpPath());
    startedDumps_[location];
    return 0;
  }
  const DumpAction* action = nullptr;
  for (const DumpAction& candidate : dumpActions_) {
    if (candidate.location == location) {
      action = &candidate;
      break;
    }
  }
  if (action == nullptr || !action->start) return -2;
  if (dumpQueue_ <= 0) {
    dumpQueue_ = xpal_mpq_create_flags(1, 0, 10000, "audio-dump", nullptr, nullptr, nullptr);
    if (dumpQueue_ <= 0) {
      dumpQueue_ = 0;
      return -1;
    }
  }
  ++dumpQueueUses_;
  std::string path = getAudioDumpPath();
  if (!path.empty() && path.back() != '/') path += '/';
  char name[96];
  std::snprintf(name, sizeof(name), "%s_%p%s", location.c_str(), static_cast<void*>(this),
                action->fileSuffix);
  path += name;
  std::unique_ptr<audio::AudioFrameDumpImpl> file =
      audio::createAudioFrameDump(path, asm_dumps::kDumpFileBudget, dumpQueue_);
  if (!file) {
    releaseDumpQueueUse();
    return -1;
  }
  const int result = action->start(std::make_unique<asm_dumps::RawFileDumpWriter>(std::move(file)));
  if (result != 0) {
    // The refused writer is gone; its empty file is not wanted.
    std::remove(path.c_str());
    releaseDumpQueueUse();
    return result;
  }
  startedDumps_[location].push_back(std::move(path));
  return 0;
}

void AudioStreamManager::releaseDumpQueueUse() {
  if (dumpQueueUses_ <= 0) return;
  if (--dumpQueueUses_ == 0 && dumpQueue_ > 0) {
    // The files' last writes and their closing run first.
    xpal_mpq_destroy_wait(dumpQueue_);
    dumpQueue_ = 0;
  }
}

int AudioStreamManager::stopDumpByLocation(const std::string& location,
                                           std::vector<std::string>* keptFiles) {
  auto started = startedDumps_.find(location);
  if (started == startedDumps_.end()) return -3;
  int result = 0;
  if (location == asm_dumps::kApmLocation) {
    stopAecDump();
  } else {
    const DumpAction* action = nullptr;
    for (const DumpAction& candidate : dumpActions_) {
      if (candidate.location == location) {
        action = &candidate;
        break;
      }
    }
    if (action == nullptr || !action->stop) {
      base::log(base::kLogWarning, "%s: Cannot find dump action for location %s to stop dump", kTag,
                location.c_str());
      result = -2;
    } else {
      result = action->stop();
      releaseDumpQueueUse();
    }
  }
  for (const std::string& file : started->second) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) continue;
    if (info.st_size > 0) {
      if (keptFiles != nullptr) keptFiles->push_back(file);
    } else {
      std::remove(file.c_str());
    }
  }
  startedDumps_.erase(started);
  return result;
}

void AudioStreamManager::stopStartedDumps() {
  while (!startedDumps_.empty()) stopDumpByLocation(startedDumps_.begin()->first, nullptr);
}

}  // namespace zorva::rtc
