// The engine context of one channel connection: binds the connection to its
// parameter store, owns its call context and its event forwarder, and applies
// JSON parameter documents (remote configuration, media-server commands) to
// the connection's parameters. Log lines start with "[RtcContext]".
//
// Created by the connection when it initialises and deleted when it stops.
// Threading: main queue only.
#ifndef ZP_SERVICE_RTC_CONTEXT_H
#define ZP_SERVICE_RTC_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "service/data_stream_allocator.h"
#include "service/engine_event_forwarder.h"

namespace zorva::commons {
class JsonValue;
}

namespace zorva::rtc {

class IEngineCallContext;
struct ParameterVfsId;

class RtcContext {
 public:
  // Takes the connection's parameter store from the engine environment (a
  // missing one is logged and leaves every parameter absent) and creates the
  // event forwarder.
  RtcContext(const EventHandlerConfiguration& configuration, uint32_t connectionId);
  // Drops the parameter store, then the forwarder, then the call context.
  ~RtcContext();
  RtcContext(const RtcContext&) = delete;
  RtcContext& operator=(const RtcContext&) = delete;

  // Creates a fresh call context (dropping an earlier one), lets it load
  // "zorvasdk.json" from the working directory, connects the forwarder to its
  // signals and hands "rtc.report_type" to the report service.
  void initialize();
  // Deletes the call context, if any.
  void release();

  // Writes every member of the JSON object whose key the connection's store
  // already holds, at priority `flags`. 0 or negative: -2 without a store or
  // for a document that is not an object (see ConfigUtil::setParameters).
  int onSetParameters(const commons::JsonValue& document, int flags);
  // Applies a remote-configuration JSON text with flags 50; `traced` logs
  // and counts the call. The second argument is not used. -2 for text that is
  // not a JSON object.
  int setParametersByTds(const char* text, int unused, bool traced);

  // Null before initialize and after release.
  IEngineCallContext* getCallContext() const { return callContext_.get(); }
  EngineEventHandler* getEngineEventHandler() const { return eventHandler_.get(); }
  const std::shared_ptr<ParameterVfsId>& vfsIdRecord() const { return vfsId_; }
  // The store's handle, 0 without one.
  int64_t vfsId() const;
  uint32_t connectionId() const { return connectionId_; }

  // Values a connection hands its engine context unchanged; nothing here
  // reads them yet.
  struct PassThrough {
    bool flag1 = true;
    bool flag2 = true;
    int32_t value1 = -1;
    int32_t value2 = 2048;
    int32_t value3 = 1;
    int32_t value4 = 0;  // a connection sets 30000
  };
  void setPassThrough(const PassThrough& values) { passThrough_ = values; }

  // The connection's data streams and send windows; they survive leaving
  // and rejoining. Any thread (the allocator has its own lock).
  DataStreamAllocator& dataStreams() { return dataStreams_; }
  const PassThrough& passThrough() const { return passThrough_; }

  // A value the connection's owner keeps with the context; nothing here
  // reads it. Any thread.
  void setContextValue(int64_t value) { contextValue_.store(value, std::memory_order_relaxed); }
  int64_t contextValue() const { return contextValue_.load(std::memory_order_relaxed); }

 private:
  uint32_t connectionId_;
  PassThrough passThrough_;
  std::atomic<int64_t> contextValue_{0};
  DataStreamAllocator dataStreams_;
  std::shared_ptr<ParameterVfsId> vfsId_;
  std::unique_ptr<IEngineCallContext> callContext_;
  std::unique_ptr<EngineEventHandler> eventHandler_;
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_RTC_CONTEXT_H
