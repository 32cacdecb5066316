// Writes audio frames to a file for diagnosis without slowing the thread
// that produces them: each frame is copied and the copy is written by a task
// on a serial queue of the dump's own. The file is raw 16-bit PCM, or a WAV
// file (header completed at close) when an init message asks for one. A
// byte budget ends the dump: each write costs its length plus 4.
//
// Threading: the Add and Write operations on any thread (one producer at a
// time); file work only on the dump's queue, in the order queued.
#ifndef ZP_AUDIO_NODES_AUDIO_FRAME_DUMP_H
#define ZP_AUDIO_NODES_AUDIO_FRAME_DUMP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/audio/audio_dump_file.h"

namespace webrtc {
class AudioFrame;
}  // namespace webrtc

namespace zorva::audio {

// What an init message says of the dump; format types 3 and 4 make a WAV
// file.
struct DumpInitMessage {
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int16_t format_type = 0;
};

// The file and budget the write tasks share with their dump.
struct DumpFileState {
  webrtc::AudioDumpFile file;
  // Bytes still allowed; touched only on the dump's queue.
  int64_t budget = 0;
};

// One unit of work for the dump's queue.
struct DumpWriteTask {
  enum State { kHeader = 0, kData = 1, kClose = 2 };

  std::shared_ptr<DumpFileState> target;
  State state = kData;
  std::vector<uint8_t> data;
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int16_t format_type = 0;

  // Runs on the dump's queue.
  void run();
};

class AudioFrameDumpImpl {
 public:
  // `state` holds an open file; `queue` is a serial queue that outlives the
  // dump.
  AudioFrameDumpImpl(std::shared_ptr<DumpFileState> state, int64_t budget, int queue);
  // Writes what was queued, completes a WAV header and closes the file;
  // blocks until the queue has done so.
  virtual ~AudioFrameDumpImpl();
  AudioFrameDumpImpl(const AudioFrameDumpImpl&) = delete;
  AudioFrameDumpImpl& operator=(const AudioFrameDumpImpl&) = delete;

  // Keeps the message; format types 3 and 4 queue a WAV header. A message
  // whose channels or rate no header can hold is logged and queues nothing.
  virtual void WriteInitMessage(const DumpInitMessage& message);
  // Queue the frame's samples (zeros for a muted frame).
  virtual void AddCaptureStreamInput(const webrtc::AudioFrame& frame);
  virtual void AddCaptureStreamOutput(const webrtc::AudioFrame& frame);
  // Queues `length` bytes; null data or no bytes queues nothing.
  virtual void AddCaptureStreamInput(const char* data, size_t length);
  virtual void reserved1() {}
  virtual void reserved2() {}

  const DumpInitMessage& initMessageForTest() const { return init_message_; }

 private:
  void queueFrame(const webrtc::AudioFrame& frame, const char* name);
  void queue(DumpWriteTask task, const char* name);

  std::shared_ptr<DumpFileState> state_;
  DumpInitMessage init_message_;
  bool wav_header_queued_ = false;
  const int queue_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

// Replaces any file at `path` with a new dump file (mode 0600, never through
// a link) and a dump writing it on `queue` within `budget` bytes. None when
// the old file cannot be removed or the new one cannot be created (both
// logged), or for a queue below 1.
std::unique_ptr<AudioFrameDumpImpl> createAudioFrameDump(const std::string& path, int64_t budget,
                                                         int queue);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_FRAME_DUMP_H
