// The process-wide audio dump switch and directory, the table of open dump
// files of one processing module, and the data-dump hook that module writes
// named values and WAV streams through.
//
// The directory is the one the service's setAudioDumpPath stores in the log
// service; it is read at every file creation, so a change affects files
// made afterwards. The switch is read at every hook write.
#ifndef ZP_AUDIO_DUMPER_AUDIO_FRAME_DUMPER_H
#define ZP_AUDIO_DUMPER_AUDIO_FRAME_DUMPER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "audio/dumper/async_wav_writer.h"
#include "audio/nodes/audio_node_base.h"

namespace zorva::audio {

// Any thread.
void setAudioDumpEnabled(bool enabled);
bool isAudioDumpEnabled();
// Stores the dump directory. The text must be shorter than 1024 bytes: a
// longer one is logged and refused (-1), the directory unchanged. The log
// service keeps the last non-empty path, so an empty text changes nothing.
// 0, or -1 (refused, or no log service to keep it).
int setAudioDumpDirectory(const std::string& directory);
std::string audioDumpDirectory();

// The open dump files of one processing module, by full path. Not locked:
// one module uses one dumper.
class AudioFrameDumper {
 public:
  // `tag` (may be empty) ends every WAV file name.
  explicit AudioFrameDumper(std::string tag = {});
  ~AudioFrameDumper();
  AudioFrameDumper(const AudioFrameDumper&) = delete;
  AudioFrameDumper& operator=(const AudioFrameDumper&) = delete;

  // "<dir>/<name>_<rate>hz_<channels>ch[_<tag>].wav", made on first use.
  // Never null; the writer holds no file when it could not be opened.
  AsyncWavWriter* GetAsyncWavFile(const std::string& name, int sample_rate, size_t channels);
  // "<dir>/<name>.dat", made on first use. Never null.
  AsyncRawFile* GetAsyncRawFile(const std::string& name);

  std::string wavPath(const std::string& name, int sample_rate, size_t channels) const;
  static std::string rawPath(const std::string& name);
  size_t openFilesForTest() const { return wav_files_.size() + raw_files_.size(); }

 private:
  const std::string tag_;
  std::unordered_map<std::string, std::unique_ptr<AsyncWavWriter>> wav_files_;
  std::unordered_map<std::string, std::unique_ptr<AsyncRawFile>> raw_files_;
};

// What a processing module dumps through. Every write returns 0 and writes
// nothing while the switch is off; otherwise the layer's answer for the
// queued write (negative when refused).
class AudioDumpHook {
 public:
  // A hook for module instance `instance`: its WAV names carry no tag.
  static std::unique_ptr<AudioDumpHook> Create(int instance);
  // A hook whose WAV names end in "_<name>".
  static std::unique_ptr<AudioDumpHook> Create(const std::string& name);
  virtual ~AudioDumpHook();

  // Raw values into "<name>.dat", in native byte order.
  virtual int DumpRaw(const char* name, double value);
  virtual int DumpRaw(const char* name, size_t count, const double* values);
  virtual int DumpRaw(const char* name, float value);
  virtual int DumpRaw(const char* name, size_t count, const float* values);
  // A bool is written as a 16-bit integer, one write per element.
  virtual int DumpRaw(const char* name, bool value);
  virtual int DumpRaw(const char* name, size_t count, const bool* values);
  virtual int DumpRaw(const char* name, int16_t value);
  virtual int DumpRaw(const char* name, size_t count, const int16_t* values);
  virtual int DumpRaw(const char* name, int32_t value);
  virtual int DumpRaw(const char* name, size_t count, const int32_t* values);
  virtual int DumpRaw(const char* name, int64_t value);
  virtual int DumpRaw(const char* name, size_t count, const int64_t* values);
  // A WAV stream "<name>_<rate>hz_<channels>ch[_tag].wav"; `count` counts
  // the samples of all channels.
  virtual int DumpWav(const char* name, const int16_t* samples, size_t count, int sample_rate, size_t channels);
  virtual int DumpWav(const char* name, const float* samples, size_t count, int sample_rate, size_t channels);
  // Drops a shared handle the module hands over for release here.
  virtual void ReleaseHandle(std::shared_ptr<void> handle);

  AudioFrameDumper& dumper() { return dumper_; }

 private:
  explicit AudioDumpHook(std::string tag);
  int writeRaw(const char* name, const void* bytes, size_t length);

  AudioFrameDumper dumper_;
};

// A frame dump writer over a WAV file of a dumper: the uplink processor's
// frame tap writes through it. Each new format starts a new file
// "<name>_<rate>hz_<channels>ch".
class WavFrameDumpWriter final : public AudioDumpWriter {
 public:
  WavFrameDumpWriter(std::string name, std::shared_ptr<AudioFrameDumper> dumper);
  void startSegment(const AudioDumpFormat& format, int64_t start_ms) override;
  void write(const void* bytes, uint32_t length) override;

 private:
  const std::string name_;
  const std::shared_ptr<AudioFrameDumper> dumper_;
  AsyncWavWriter* current_ = nullptr;  // owned by dumper_
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DUMPER_AUDIO_FRAME_DUMPER_H
