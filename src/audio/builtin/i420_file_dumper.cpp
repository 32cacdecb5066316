/*
 * Appends incoming video frames to one raw file, dropping row padding and writing the three planes
 * one after another. A frame is checked first, then counted, and the first one that passes only
 * opens the file. onFrame takes the mutex in two separate steps with openFile between them,
 * because openFile locks it too.
 */
#include "audio/builtin/i420_file_dumper.h"

#include <cinttypes>
#include <ctime>

#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/helpers.h"

namespace zorva::audio {

namespace {

bool isWritableFrame(const rtc::ExtensionVideoFrame& f) {
  if (f.width <= 0 || f.height <= 0) return false;
  if (f.yBuffer == nullptr || f.uBuffer == nullptr || f.vBuffer == nullptr) return false;
  // Odd widths round up: 5 pixels need 3 chroma bytes per row. The 64-bit sum keeps a width of
  // INT32_MAX from overflowing.
  const int32_t chroma = static_cast<int32_t>((static_cast<int64_t>(f.width) + 1) / 2);
  return f.yStride >= f.width && f.uStride >= chroma && f.vStride >= chroma;
}

// Writes `rows` rows of `width` bytes stepping by `stride`; false at the
// first short write.
bool writePlane(FILE* file, const uint8_t* plane, int64_t width, int64_t rows, int64_t stride) {
  for (int64_t r = 0; r < rows; ++r) {
    const size_t length = static_cast<size_t>(width);
    if (std::fwrite(plane + r * stride, 1, length, file) != length) return false;
  }
  return true;
}

}  // namespace

I420FileDumper::~I420FileDumper() {
  // Takes no lock, so frames must have stopped arriving by now.
  if (file_ != nullptr) std::fclose(file_);
}

void I420FileDumper::openFile(const rtc::ExtensionVideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // onFrame gave up the lock before calling, so the state is checked again here.
  if (file_ != nullptr) return;
  char time_text[81] = {};
  struct tm local = {};
  const time_t seconds = static_cast<time_t>(commons::currentTimeMs() / 1000);
  // If the conversion fails, time_text stays empty and the name simply lacks its time part.
  if (commons::localtimeSafe(seconds, &local) == 0) {
    std::strftime(time_text, sizeof(time_text), "TIME%H_%M_%S", &local);
  }
  // From the process's random source, not a reseeded C generator.
  const int number = static_cast<int>(commons::randomInRange(0, INT32_MAX));
  char name[260];
  std::snprintf(name, sizeof(name), "%s_dumper_W%d_H%d_%s_%d.yuv", prefix_, frame.width,
                frame.height, time_text, number);
  path_ = directory_.empty() ? std::string(name) : directory_ + "/" + name;
  file_ = fopen64(path_.c_str(), "wb");
  if (file_ == nullptr) {
    base::log(base::kLogError, "Failed to open binary i420 dump data file.");
  }
  base::log(base::kLogInfo, "Output file: %s has been created.", path_.c_str());
}

int I420FileDumper::onFrame(const rtc::ExtensionVideoFrame& frame) {
  if (!isWritableFrame(frame)) return 0;
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts the opening frame too: after three good frames this is 3 while the file holds two.
    ++frames_;
    open = file_ != nullptr;
  }
  if (!open) {
    openFile(frame);
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t w = frame.width;
  const int64_t h = frame.height;
  const int64_t cw = (w + 1) / 2;
  const int64_t ch = (h + 1) / 2;
  // A 5x3 frame adds 15 + 6 + 6 = 27 bytes. The sizes come from this frame, not from the one named
  // in the path.
  if (writePlane(file_, frame.yBuffer, w, h, frame.yStride) &&
      writePlane(file_, frame.uBuffer, cw, ch, frame.uStride)) {
    writePlane(file_, frame.vBuffer, cw, ch, frame.vStride);
  }
  return 0;
}

uint32_t I420FileDumper::frameCountForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::string I420FileDumper::pathForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Pushes buffered frames out so that a reader of the returned path sees them.
  if (file_ != nullptr) std::fflush(file_);
  return path_;
}

void I420FileDumper::setDirectoryForTest(std::string directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  directory_ = std::move(directory);
}

}  // namespace zorva::audio
