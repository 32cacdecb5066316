// How the audio tracks' public calls reach the main queue, where every track
// body runs. A body is posted under the track's reference object, so that a
// track destroyed before the queue gets to it never runs the body.
//
// Threading: any thread; the body runs on the main queue.
#ifndef ZP_AUDIO_TRACKS_TRACK_MARSHALLING_H
#define ZP_AUDIO_TRACKS_TRACK_MARSHALLING_H

#include <functional>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::audio {

// Posts `body` to the main queue. With an asynchronous result (`ares` > 0)
// the result's scope becomes `ref`, the body runs under the result and its
// answer completes it. 0 when posted, -1 otherwise (no `ref`, the scope
// refused, the post failed).
int postTrackBody(const base::XpalRefObject* ref, const char* name, xpal_ref_t ares,
                  std::function<int()> body);

// Runs `body` on the main queue under `ref` and waits for its answer, stored
// in `*result` when given. 0 when it ran; kTrackCallNotBound when there is no
// `ref` or the wait could not be bound to it; -2 when the post came back
// unbound or the wait failed; the post's other negative error otherwise.
constexpr int kTrackCallNotBound = -1000;
int callTrackBodySync(const base::XpalRefObject* ref, const char* name, std::function<int()> body,
                      int* result);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_TRACK_MARSHALLING_H
