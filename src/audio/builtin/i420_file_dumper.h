// A video sink that writes every frame it receives as raw planar I420 (Y,
// then U, then V, no header) into one file, for inspecting video while
// debugging. The file opens at the first frame, which is not written, and is
// named "<prefix>_dumper_W<w>_H<h>_TIME<HH_MM_SS>_<random>.yuv" in the
// process's current directory; it stays open until the sink is destroyed.
//
// Threading: frames from one video thread; writing runs under a mutex.
#ifndef ZP_AUDIO_BUILTIN_I420_FILE_DUMPER_H
#define ZP_AUDIO_BUILTIN_I420_FILE_DUMPER_H

#include <cstdio>
#include <mutex>
#include <string>

#include "audio/builtin/extension_video.h"

namespace zorva::audio {

class I420FileDumper : public rtc::IExtensionVideoSink {
 public:
  I420FileDumper() = default;

  // IExtensionVideoSink
  int setProperty(const char*, const void*, int) override { return -1; }
  int getProperty(const char*, void*, int) override { return -1; }
  // Always 0. A frame with a zero or negative size, a null plane or a stride
  // below its row width is skipped (not counted, nothing opened); an open
  // failure is logged and the next frame tries again; a short write cuts
  // the frame short.
  int onFrame(const rtc::ExtensionVideoFrame& frame) override;
  bool isExternalSink() override { return true; }
  bool onDataStreamWillStart() override { return true; }
  void onDataStreamWillStop() override {}
  int getMirrorApplied() override { return 0; }
  int getRotationApplied() override { return 0; }

  uint32_t frameCountForTest();
  std::string pathForTest();
  // Where the file is created instead of the current directory.
  void setDirectoryForTest(std::string directory);

 protected:
  ~I420FileDumper() override;

 private:
  void openFile(const rtc::ExtensionVideoFrame& frame);

  char prefix_[11] = {};
  std::mutex mutex_;
  // Guarded by mutex_:
  FILE* file_ = nullptr;
  uint32_t frames_ = 0;
  std::string path_;
  std::string directory_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_I420_FILE_DUMPER_H
