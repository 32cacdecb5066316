// The counted audio filter that extension providers create. The engine's
// audio side defines its processing operations; extension code only creates
// filters and hands them over through their reference.
#ifndef ZORVA_ZORVA_AUDIO_FILTER_H
#define ZORVA_ZORVA_AUDIO_FILTER_H

#include "zorva/zorva_refptr.h"

namespace zorva::rtc {

class IAudioFilter : public RefCountInterface {
 protected:
  ~IAudioFilter() override = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_ZORVA_AUDIO_FILTER_H
