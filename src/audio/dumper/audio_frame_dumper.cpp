/*
 * Routes debug audio to dump files behind one process-wide switch. A signal's name, together with
 * the dump directory and, for WAV, the format and tag, becomes a path; the dumper opens one file
 * per path on first use and hands back the same object afterwards, so later calls append. The hook
 * tests the switch before it looks up a file, while the segment writer picks its file in
 * startSegment and writes without testing the switch. The dumper owns the files, and destroying it
 * closes them.
 */
#include "audio/dumper/audio_frame_dumper.h"

#include <atomic>
#include <utility>

#include "base/log/log.h"

namespace zorva::audio {
namespace {

constexpr size_t kMaxDirectoryBytes = 1024;

// Read on each hook call, so a change takes effect at the next dump. Switching off closes nothing;
// switching on again continues the files already open.
std::atomic<bool> g_dump_enabled{false};

// The directory is read on each call, so after a change the same name leads to a new path and a
// new file, while the earlier file stays open in its dumper. An empty directory gives a relative
// path.
std::string inDirectory(const std::string& file) {
  std::string path = audioDumpDirectory();
  if (!path.empty() && path.back() != '/') path += '/';
  return path + file;
}

}  // namespace

void setAudioDumpEnabled(bool enabled) { g_dump_enabled.store(enabled); }

bool isAudioDumpEnabled() { return g_dump_enabled.load(); }

int setAudioDumpDirectory(const std::string& directory) {
  // 1023 bytes are accepted, 1024 are refused and the stored directory stays as it was.
  if (directory.size() >= kMaxDirectoryBytes) {
    base::log(base::kLogError, "setAudioDumpDirectory: a directory of %zu bytes is refused (at most %zu).",
              directory.size(), kMaxDirectoryBytes - 1);
    return -1;
  }
  return base::storeAudioDumpPath(directory) == 0 ? 0 : -1;
}

std::string audioDumpDirectory() { return base::getAudioDumpPath(); }

// ---- AudioFrameDumper

AudioFrameDumper::AudioFrameDumper(std::string tag) : tag_(std::move(tag)) {}

AudioFrameDumper::~AudioFrameDumper() = default;

// Name "near", 48000 Hz, 2 channels and tag "a" give "near_48000hz_2ch_a.wav". With the format in
// the name, a changed rate or channel count opens another file instead of mixing formats under one
// header.
std::string AudioFrameDumper::wavPath(const std::string& name, int sample_rate, size_t channels) const {
  std::string file = name + "_" + std::to_string(sample_rate) + "hz_" + std::to_string(channels) + "ch";
  if (!tag_.empty()) file += "_" + tag_;
  return inDirectory(file + ".wav");
}

std::string AudioFrameDumper::rawPath(const std::string& name) { return inDirectory(name + ".dat"); }

AsyncWavWriter* AudioFrameDumper::GetAsyncWavFile(const std::string& name, int sample_rate, size_t channels) {
  const std::string path = wavPath(name, sample_rate, channels);
  auto it = wav_files_.find(path);
  // The lookup must come first because constructing a writer truncates its file. A writer whose
  // open failed stays in the map as well, so the open is not tried again for that path.
  if (it == wav_files_.end()) {
    it = wav_files_
             .emplace(path, std::make_unique<AsyncWavWriter>(path, sample_rate, static_cast<int64_t>(channels)))
             .first;
    base::log(base::kLogInfo, "[GetAsyncWavFileCreate file [%s] successfully.", path.c_str());
  }
  return it->second.get();
}

AsyncRawFile* AudioFrameDumper::GetAsyncRawFile(const std::string& name) {
  const std::string path = rawPath(name);
  auto it = raw_files_.find(path);
  if (it == raw_files_.end()) {
    it = raw_files_.emplace(path, std::make_unique<AsyncRawFile>(path)).first;
    base::log(base::kLogInfo, "[GetAsyncRawFileCreate file [%s] successfully.", path.c_str());
  }
  return it->second.get();
}

// ---- AudioDumpHook

std::unique_ptr<AudioDumpHook> AudioDumpHook::Create(int /*instance*/) {
  return std::unique_ptr<AudioDumpHook>(new AudioDumpHook(std::string()));
}

std::unique_ptr<AudioDumpHook> AudioDumpHook::Create(const std::string& name) {
  return std::unique_ptr<AudioDumpHook>(new AudioDumpHook(name));
}

AudioDumpHook::AudioDumpHook(std::string tag) : dumper_(std::move(tag)) {}

AudioDumpHook::~AudioDumpHook() = default;

// 0 means either queued or switched off; with the switch off no file is created. A null name is
// treated as an empty one.
int AudioDumpHook::writeRaw(const char* name, const void* bytes, size_t length) {
  if (!isAudioDumpEnabled()) return 0;
  return dumper_.GetAsyncRawFile(name ? name : "")->Write(bytes, length);
}

int AudioDumpHook::DumpRaw(const char* name, double value) { return writeRaw(name, &value, sizeof(value)); }
int AudioDumpHook::DumpRaw(const char* name, size_t count, const double* values) {
  return writeRaw(name, values, count * sizeof(double));
}
int AudioDumpHook::DumpRaw(const char* name, float value) { return writeRaw(name, &value, sizeof(value)); }
int AudioDumpHook::DumpRaw(const char* name, size_t count, const float* values) {
  return writeRaw(name, values, count * sizeof(float));
}
int AudioDumpHook::DumpRaw(const char* name, bool value) {
  // A flag is stored as a two-byte integer, 0 or 1.
  const int16_t v = value ? 1 : 0;
  return writeRaw(name, &v, sizeof(v));
}
int AudioDumpHook::DumpRaw(const char* name, size_t count, const bool* values) {
  if (!isAudioDumpEnabled()) return 0;
  // The loop reads the array itself, so null has to be caught here; the other array overloads only
  // pass the pointer on.
  if (values == nullptr && count > 0) return -1;
  int result = 0;
  for (size_t i = 0; i < count; ++i) {
    // Each flag is widened and queued separately, so three flags make three writes and six bytes.
    // A refusal ends the loop, but flags queued before it remain.
    result = DumpRaw(name, values[i]);
    if (result != 0) break;
  }
  return result;
}
int AudioDumpHook::DumpRaw(const char* name, int16_t value) { return writeRaw(name, &value, sizeof(value)); }
int AudioDumpHook::DumpRaw(const char* name, size_t count, const int16_t* values) {
  return writeRaw(name, values, count * sizeof(int16_t));
}
int AudioDumpHook::DumpRaw(const char* name, int32_t value) { return writeRaw(name, &value, sizeof(value)); }
int AudioDumpHook::DumpRaw(const char* name, size_t count, const int32_t* values) {
  return writeRaw(name, values, count * sizeof(int32_t));
}
int AudioDumpHook::DumpRaw(const char* name, int64_t value) { return writeRaw(name, &value, sizeof(value)); }
int AudioDumpHook::DumpRaw(const char* name, size_t count, const int64_t* values) {
  return writeRaw(name, values, count * sizeof(int64_t));
}

// `count` covers all channels: 10 ms of 48 kHz stereo is 960. Refused writes show up in the log
// and not in the result, which is 0 either way.
int AudioDumpHook::DumpWav(const char* name, const int16_t* samples, size_t count, int sample_rate,
                           size_t channels) {
  if (!isAudioDumpEnabled()) return 0;
  dumper_.GetAsyncWavFile(name ? name : "", sample_rate, channels)->WriteSamples(samples, count);
  return 0;
}

int AudioDumpHook::DumpWav(const char* name, const float* samples, size_t count, int sample_rate, size_t channels) {
  if (!isAudioDumpEnabled()) return 0;
  dumper_.GetAsyncWavFile(name ? name : "", sample_rate, channels)->WriteSamples(samples, count);
  return 0;
}

// Drops only the reference passed in; the object lives on while another owner holds it.
void AudioDumpHook::ReleaseHandle(std::shared_ptr<void> handle) { handle.reset(); }

// ---- WavFrameDumpWriter

WavFrameDumpWriter::WavFrameDumpWriter(std::string name, std::shared_ptr<AudioFrameDumper> dumper)
    : name_(std::move(name)), dumper_(std::move(dumper)) {}

void WavFrameDumpWriter::startSegment(const AudioDumpFormat& format, int64_t /*start_ms*/) {
  // A segment with the same format gets the same writer and appends to it. The plain pointer stays
  // valid because dumper_ shares ownership of the dumper that owns the writer. Without a dumper it
  // is null and write does nothing.
  current_ = dumper_ ? dumper_->GetAsyncWavFile(name_, format.sample_rate_hz, format.channels) : nullptr;
}

void WavFrameDumpWriter::write(const void* bytes, uint32_t length) {
  // `length` is in bytes: 960 bytes are 480 samples, and an odd last byte is dropped.
  if (current_ != nullptr) current_->WriteSamples(static_cast<const int16_t*>(bytes), length / sizeof(int16_t));
}

}  // namespace zorva::audio
