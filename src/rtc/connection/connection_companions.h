// The process-wide objects kept beside the connections: the media node
// factory (handed out counted, deleted on the main queue), the shared video
// resource manager and the registry that ties report events to the
// connection whose call raised them.
#ifndef ZP_RTC_CONNECTION_CONNECTION_COMPANIONS_H
#define ZP_RTC_CONNECTION_CONNECTION_COMPANIONS_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "rtc/connection/media_node_factory_impl.h"
#include "rtc/video_filter/resource_manager.h"
#include "service/globals/rtc_globals.h"
#include "service/service_media.h"
#include "zorva/zorva_refptr.h"

namespace zorva::rtc {

// The engine globals' members made here: the media node factory
// (media_node_factory_impl.h, as its counted holder) and the resource
// manager.
std::shared_ptr<IRtcGlobalMember> makeMediaNodeFactoryMember();
// The factory the engine globals hold (borrowed), or null without one.
IMediaNodeFactory* globalMediaNodeFactory();
std::shared_ptr<IRtcGlobalMember> makeResourceManagerMember();

// Maps a call context to its connection and its report context, and keeps
// report events that arrive before any connection is known. Any thread:
// guarded by its mutex.
class EventReportRegistry {
 public:
  // At each join; `spaceId` is the report context the call's events carry
  // (0: none).
  void registerCallContext(const void* callContext, uint32_t connectionId, uint64_t spaceId = 0);
  // In the connection's destructor: every call context of the connection
  // goes, and the engine's event dispatcher drops what its reporters keep
  // for each one's report context (outside the mutex).
  void unregisterConnection(uint32_t connectionId);
  // The connection of a call context; false when unknown.
  bool connectionOf(const void* callContext, uint32_t& connectionId) const;
  // An event no connection can take yet.
  void keepPendingEvent(std::string event);
  std::vector<std::string> takePendingEvents();

 private:
  mutable std::mutex mu_;
  struct Registered {
    uint32_t connectionId = 0;
    uint64_t spaceId = 0;
  };
  std::map<const void*, Registered> connections_;  // guarded by mu_
  std::vector<std::string> pending_;             // guarded by mu_
};

EventReportRegistry& eventReportRegistry();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_CONNECTION_COMPANIONS_H
