#include "audio/tracks/track_marshalling.h"

#include <cstdint>
#include <utility>

namespace zorva::audio {

int postTrackBody(const base::XpalRefObject* ref, const char* name, xpal_ref_t ares,
                  std::function<int()> body) {
  if (ref == nullptr) return -1;
  xpal_ref_t run_ref = ref->refId();
  if (ares > 0) {
    if (xpal_ref_set_scope(ares, ref->refId()) < 0) return -1;
    run_ref = ares;
  }
  const int rc = base::runOnQueue(xpal_mpq_main(), run_ref, name,
                                  [body = std::move(body), ares](uint64_t, void* robj) {
                                    if (base::isFreeOnly(robj)) return;
                                    const int result = body();
                                    if (ares > 0) xpal_ares_complete(ares, result);
                                  });
  return rc < 0 ? -1 : 0;
}

int callTrackBodySync(const base::XpalRefObject* ref, const char* name, std::function<int()> body,
                      int* result) {
  if (ref == nullptr) return kTrackCallNotBound;
  base::XpalAres ares;
  if (xpal_ref_set_scope(ares.id(), ref->refId()) < 0) return kTrackCallNotBound;
  const xpal_ref_t id = ares.id();
  const int rc = base::runOnQueue(xpal_mpq_main(), id, name,
                                  [body = std::move(body), id](uint64_t, void* robj) {
                                    if (base::isFreeOnly(robj)) return;
                                    xpal_ares_complete(id, body());
                                  });
  if (rc < 0) return rc == kTrackCallNotBound ? -2 : rc;
  int64_t out = 0;
  if (xpal_ares_wait(id, -1, &out) < 0) return -2;
  if (result != nullptr) *result = static_cast<int>(out);
  return 0;
}

}  // namespace zorva::audio
