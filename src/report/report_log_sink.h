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

  template <typename... Parts>
  void line(int level, const Parts&... parts) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << parts, first = false), ...);
    write(level, out.str());
  }
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_LOG_SINK_H
