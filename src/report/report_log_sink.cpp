#include "report/report_log_sink.h"

#include "base/log/log.h"

namespace zorva::report {

bool ReportLogSink::wants(int level) const { return base::mayLog(level); }

void ReportLogSink::write(int level, const std::string& line) {
  base::log(level, "%s", line.c_str());
}

}  // namespace zorva::report
