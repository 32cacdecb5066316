// The media engine's own lock: a recursive POSIX mutex and its scope guard.
// Every engine component that holds state touched from more than one queue
// keeps one section per group of fields and takes it with a CritScope around
// each access. The holding thread may enter again; it must leave as often as
// it entered.
#ifndef ZP_WEBRTC_RTC_BASE_CRITICAL_SECTION_H
#define ZP_WEBRTC_RTC_BASE_CRITICAL_SECTION_H

#include <pthread.h>

namespace rtc {

class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // Blocks until the section is held; re-entry by the holder succeeds at once.
  void Enter() const { pthread_mutex_lock(&mutex_); }
  // Leaves once.
  void Leave() const { pthread_mutex_unlock(&mutex_); }

 private:
  mutable pthread_mutex_t mutex_;
};

// Holds a section for the lifetime of the scope. The section must outlive it.
class CritScope {
 public:
  explicit CritScope(const CriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  const CriticalSection* const cs_;
};

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_CRITICAL_SECTION_H
