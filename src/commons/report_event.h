// The reportable event as every layer sees it: the interface through which
// the reporters and the report service read an event, and the record base
// that every engine event builds on. Records and an interface only: the
// packing lives in the report layer, the event types with their creators.
//
// Ownership: the code that raises an event owns it and destroys it once the
// dispatcher returns. No reporter keeps the event or a pointer into it; one
// that needs the values later copies them.
#ifndef ZP_COMMONS_REPORT_EVENT_H
#define ZP_COMMONS_REPORT_EVENT_H

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace zorva::rtc {

class CallContext;

// Reads the fields of an event one by one, each under its report-message
// field name, in declaration order. Integers arrive widened, keeping their
// sign.
class IEventFieldVisitor {
 public:
  virtual ~IEventFieldVisitor() = default;
  virtual void onInt(const char* name, int64_t value) = 0;
  virtual void onUint(const char* name, uint64_t value) = 0;
  virtual void onText(const char* name, const std::string& value) = 0;
  virtual void onTextList(const char* name, const std::vector<std::string>& value) = 0;
};

// A reportable event; see the file comment for who owns it.
class IEvent {
 public:
  virtual ~IEvent() = default;
  // Selects the report message's envelope id; the report service delivers
  // only ids it supports.
  virtual int32_t eventId() const = 0;
  // The report message name of the event's type.
  virtual const char* eventName() const = 0;
  virtual void visitFields(IEventFieldVisitor& visitor) const = 0;
  // True when visitFields names every field with a string literal, so that
  // a visitor may know a name again by its address alone.
  virtual bool namesFieldsWithLiterals() const { return false; }
  // Wall-clock ms when the event was made; the event rules judge by it.
  virtual uint64_t eventTimeMs() const { return 0; }
  // The report context the event belongs to (0: none); rules are kept per
  // context.
  virtual uint64_t spaceId() const { return 0; }
};

// A metadata record of the API tracer: an event that packs its own payload,
// sent compressed. Opaque to the dispatchers and reporters, which pass it
// through unchanged; owned by the caller like an IEvent.
class IMetadata {
 public:
  virtual ~IMetadata() = default;
  virtual int32_t eventId() const = 0;
  virtual uint32_t vendorId() const = 0;
  virtual std::string pack() const = 0;
};

}  // namespace zorva::rtc

namespace zorva::report {

// The members every engine event carries, then the type's own (visited by
// visitOwnFields). Every event is a plain copyable value.
class ReportEvent : public rtc::IEvent {
 public:
  ReportEvent() = default;
  ReportEvent(const ReportEvent&) = default;
  ReportEvent& operator=(const ReportEvent&) = default;
  ~ReportEvent() override = default;

  // ---- rtc::IEvent
  int32_t eventId() const override { return id; }
  // The base fields in order, then the type's own. `space_id` and `call`
  // are not visited: they never reach a report message.
  void visitFields(rtc::IEventFieldVisitor& visitor) const final;
  // The base's names and those of the event macros below are literals.
  bool namesFieldsWithLiterals() const final { return true; }
  uint64_t eventTimeMs() const override { return static_cast<uint64_t>(lts); }
  uint64_t spaceId() const override { return space_id; }

  int32_t id = 0;
  std::string sid;
  std::string cname;
  std::string ip;
  uint32_t vid = 0;
  int64_t cid = 0;
  uint64_t uid = 0;  // a 32-bit uid
  int64_t lts = 0;
  int64_t elapse = 0;
  int64_t peer = 0;
  // The connection's report context; 0 for events outside a connection.
  uint64_t space_id = 0;
  // The call that produced the event, not owned; a copy kept for later
  // clears it.
  rtc::CallContext* call = nullptr;

 protected:
  virtual void visitOwnFields(rtc::IEventFieldVisitor& visitor) const = 0;
};

// ---- field visiting --------------------------------------------------------

template <typename T>
  requires std::is_integral_v<T>
void visitEventField(rtc::IEventFieldVisitor& v, const char* name, T value) {
  if constexpr (std::is_signed_v<T>) {
    v.onInt(name, static_cast<int64_t>(value));
  } else {
    v.onUint(name, static_cast<uint64_t>(value));
  }
}
inline void visitEventField(rtc::IEventFieldVisitor& v, const char* name,
                            const std::string& value) {
  v.onText(name, value);
}
inline void visitEventField(rtc::IEventFieldVisitor& v, const char* name,
                            const std::vector<std::string>& value) {
  v.onTextList(name, value);
}

// Test values: every member different from its initial value, from `seed`
// on, so that a packing test sees each one.
template <typename T>
  requires std::is_integral_v<T>
void setTestValue(T& member, uint32_t& seed) {
  member = std::is_same_v<T, bool> ? static_cast<T>(1) : static_cast<T>(seed++ % 100 + 1);
}
// Built by appending: an optimised build takes a prefix inserted before a
// number's text for an overflowing copy.
inline std::string testText(char prefix, uint32_t seed) {
  std::string text(1, prefix);
  text += std::to_string(seed);
  return text;
}
inline void setTestValue(std::string& member, uint32_t& seed) { member = testText('v', seed++); }
inline void setTestValue(std::vector<std::string>& member, uint32_t& seed) {
  member = {testText('a', seed), testText('b', seed)};
  ++seed;
}

#define ZP_REPORT_EVENT_MEMBER(type, name, init) type name = init;
#define ZP_REPORT_EVENT_SET(type, name, init) ::zorva::report::setTestValue(name, seed);
#define ZP_REPORT_EVENT_VISIT(type, name, init) \
  ::zorva::report::visitEventField(visitor, #name, name);
// Declares the event type `Name`, packed as the message `message`, with the
// fields of the X-list `FIELDS` (entries X(type, name, initial value)) and
// `kId`, its usual id. Usable in any namespace.
#define ZP_REPORT_EVENT_NAMED(Name, message, defaultId, FIELDS)                  \
  class Name : public ::zorva::report::ReportEvent {                             \
   public:                                                                       \
    static constexpr int32_t kId = defaultId;                                    \
    FIELDS(ZP_REPORT_EVENT_MEMBER)                                               \
    const char* eventName() const override { return message; }                   \
    /* Sets every own member to a test value. */                                 \
    void setEveryFieldForTest(uint32_t seed) {                                   \
      (void)seed;                                                                \
      FIELDS(ZP_REPORT_EVENT_SET)                                                \
    }                                                                            \
                                                                                 \
   protected:                                                                    \
    void visitOwnFields(::zorva::rtc::IEventFieldVisitor& visitor) const override { \
      (void)visitor;                                                             \
      FIELDS(ZP_REPORT_EVENT_VISIT)                                              \
    }                                                                            \
  };
// The same for a type named after its message.
#define ZP_REPORT_EVENT(Name, defaultId, FIELDS) \
  ZP_REPORT_EVENT_NAMED(Name, #Name, defaultId, FIELDS)

#define ZP_RE_NONE(X)

}  // namespace zorva::report

#endif  // ZP_COMMONS_REPORT_EVENT_H
