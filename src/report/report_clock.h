// The clock and timers of report delivery, over the xpal clock (virtual in
// tests). Timers run on the queue that creates them (the main queue).
#ifndef ZP_REPORT_REPORT_CLOCK_H
#define ZP_REPORT_REPORT_CLOCK_H

#include <cstdint>
#include <functional>
#include <memory>

namespace zorva::base {
class XpalTimer;
}

namespace zorva::report {

// A repeating timer. Stopping it, or destroying it, inside its own callback
// is safe; a stopped timer never fires.
class ReportTimer {
 public:
  ReportTimer();
  ~ReportTimer();
  ReportTimer(const ReportTimer&) = delete;
  ReportTimer& operator=(const ReportTimer&) = delete;

  // (Re)starts with `callback` every `intervalMs`, the first tick one
  // interval from now.
  void start(std::function<void()> callback, uint32_t intervalMs);
  void stop();
  bool isRunning() const { return running_; }

 private:
  std::unique_ptr<base::XpalTimer> timer_;
  std::function<void()> callback_;
  bool running_ = false;
};

class ReportClock {
 public:
  virtual ~ReportClock() = default;
  virtual std::unique_ptr<ReportTimer> createTimer();
  // Monotonic milliseconds.
  virtual uint64_t nowMs() const;
  // Wall-clock seconds since the Unix epoch.
  virtual uint64_t wallSeconds() const;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_CLOCK_H
