// What the rest of the engine reads of the report service: the bytes its
// links have sent. The service itself delivers the engine's event reports;
// until it is built nothing stands behind the environment's slot and the
// readers count 0.
#ifndef ZP_COMMONS_REPORT_SERVICE_H
#define ZP_COMMONS_REPORT_SERVICE_H

#include <cstdint>

namespace zorva::commons {

class ReportService {
 public:
  virtual ~ReportService() = default;
  // Bytes sent by the service's links so far (wraps at 2^32). Any thread.
  virtual uint32_t getTxBytes() const = 0;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_REPORT_SERVICE_H
