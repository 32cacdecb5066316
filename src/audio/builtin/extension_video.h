// The video side of the extension framework as the built-in provider serves
// it: the frame record a video sink receives, and the video filter and video
// sink interfaces that IExtensionProvider::createVideoFilter and
// createVideoSink hand out (as counted objects).
#ifndef ZP_AUDIO_BUILTIN_EXTENSION_VIDEO_H
#define ZP_AUDIO_BUILTIN_EXTENSION_VIDEO_H

#include <cstdint>

#include "zorva/zorva_refptr.h"

namespace zorva::rtc {

// One planar I420 frame; the planes belong to the caller for the call.
struct ExtensionVideoFrame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t yStride = 0;
  int32_t uStride = 0;
  int32_t vStride = 0;
  const uint8_t* yBuffer = nullptr;
  const uint8_t* uBuffer = nullptr;
  const uint8_t* vBuffer = nullptr;
};

class IExtensionVideoFilter : public RefCountInterface {
 public:
  virtual bool onDataStreamWillStart() = 0;
  virtual void onDataStreamWillStop() = 0;
  virtual bool setEnabled(bool enable) = 0;
  virtual int setProperty(const char* key, const void* buf, int size) = 0;
  virtual int getProperty(const char* key, void* buf, int size) = 0;
  virtual bool isEnabled() = 0;
  virtual void onFrameDropped() = 0;
  virtual bool supportsInPlace() = 0;
  virtual bool acceptsAnyFormat() = 0;
  virtual void getProcessMode(int& mode) = 0;
  // Holds `callback` (releasing the one held before); -1 for null, else 0.
  virtual int setCallback(RefCountInterface* callback) = 0;
  // Releases the held callback; 0.
  virtual int clearCallback() = 0;
  virtual void getVideoFormatWanted(int& format, int& planes) = 0;
  virtual int getPreferredMemoryType() = 0;
  // Sets `out` to the frame the filter produced from `in`; 0 on success.
  virtual int adaptVideoFrame(const zorva_refptr<RefCountInterface>& in,
                              zorva_refptr<RefCountInterface>& out) = 0;
  virtual int flush() = 0;

 protected:
  ~IExtensionVideoFilter() override = default;
};

class IExtensionVideoSink : public RefCountInterface {
 public:
  virtual int setProperty(const char* key, const void* buf, int size) = 0;
  virtual int getProperty(const char* key, void* buf, int size) = 0;
  // Takes one frame; the frame is read during the call only.
  virtual int onFrame(const ExtensionVideoFrame& frame) = 0;
  virtual bool isExternalSink() = 0;
  virtual bool onDataStreamWillStart() = 0;
  virtual void onDataStreamWillStop() = 0;
  virtual int getMirrorApplied() = 0;
  virtual int getRotationApplied() = 0;

 protected:
  ~IExtensionVideoSink() override = default;
};

}  // namespace zorva::rtc

#endif  // ZP_AUDIO_BUILTIN_EXTENSION_VIDEO_H
