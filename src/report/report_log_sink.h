// The log sink of report delivery: every line goes through the library's log
// call as one "%s" argument. Lines are built from parts separated by one
// blank ("[RS] report stats: seq: 12").
#ifndef ZP_REPORT_REPORT_LOG_SINK_H
#define ZP_REPORT_REPORT_LOG_SINK_H

#include <sstream>
#include <string>
#include <utility>

namespace zorva::report {

class ReportLogSink {
 public:
  virtual ~ReportLogSink() = default;
  // `level` is a log level bit (base::LogLevel) or a raw level number.
  virtual void write(int level, const std::string& line);
  // Whether a line of `level` is written at all: lines the log would drop
  // are not built (most report lines are debug lines on a per-report path).
  // Sinks that keep every line answer true.
  virtual bool wants(int level) const;

  template <typename... Parts>
  void line(int level, const Parts&... parts) {
    if (!wants(level)) return;
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << parts, first = false), ...);
    write(level, out.str());
  }
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_LOG_SINK_H
