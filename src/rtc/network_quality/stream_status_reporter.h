// What the control channel of the multipath edge client drives to tell the
// media edge server which media of which remote users this client wants:
// the subscription manager pushes every configuration into `update`, the
// channel starts and stops the reporting with the link.
//
// Main queue only; no locks.
#ifndef ZP_RTC_NETWORK_QUALITY_STREAM_STATUS_REPORTER_H
#define ZP_RTC_NETWORK_QUALITY_STREAM_STATUS_REPORTER_H

#include <cstdint>
#include <functional>
#include <string>

namespace commons {
class packet;
}

namespace zorva::rtc {

struct SubscriptionState;

class IStreamStatusReporter {
 public:
  // Sends one packet; returns the transport's code (0 written).
  using PacketSender = std::function<int(const ::commons::packet&)>;

  virtual ~IStreamStatusReporter() = default;
  // The current subscription configuration; called at registration and
  // after every change.
  virtual void update(const SubscriptionState& config) = 0;
  // Replaces the one entry that is always listed (the login pins the local
  // user when it may subscribe to itself).
  virtual void setPinnedEntry(uint32_t uid, uint32_t status) = 0;
  // An empty sender stops the reporting; a non-empty one starts it and
  // sends the whole status.
  virtual void start(PacketSender sender) = 0;
  // The version of the last status sent.
  virtual uint32_t version() const = 0;
  // The document a login request carries; false (and `out` untouched) when
  // the reporter has none.
  virtual bool statusDocument(std::string& out) = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_STREAM_STATUS_REPORTER_H
