/*
 * Creates and destroys the pthread mutex behind the section.
 */
#include "webrtc/rtc_base/critical_section.h"

namespace rtc {

CriticalSection::CriticalSection() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A default mutex would not guarantee that its holder can lock it again.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&mutex_); }

}  // namespace rtc
