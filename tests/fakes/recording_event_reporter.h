// A reporter for the engine's event dispatcher that records each event it is
// handed: its id, type name and every field in text form. It keeps copies
// only, never the event, as every reporter must.
#ifndef ZP_TESTS_FAKES_RECORDING_EVENT_REPORTER_H
#define ZP_TESTS_FAKES_RECORDING_EVENT_REPORTER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/globals/rtc_event_report_dispatcher.h"

namespace zorva::testing {

struct RecordedEvent {
  int32_t id = 0;
  std::string name;
  // Field name -> value: integers in decimal, texts as they are, text lists
  // joined with "|".
  std::map<std::string, std::string> fields;
  // Set by the reporter's inspect hook, for what the fields do not show.
  bool hasCall = false;

  bool has(const std::string& field) const { return fields.count(field) != 0; }
  // "" for a field the event does not have.
  std::string text(const std::string& field) const {
    auto it = fields.find(field);
    return it == fields.end() ? std::string() : it->second;
  }
  // 0 for a missing or non-numeric field.
  int64_t num(const std::string& field) const {
    const std::string t = text(field);
    if (t.empty()) return 0;
    try {
      return t[0] == '-' ? std::stoll(t) : static_cast<int64_t>(std::stoull(t));
    } catch (...) {
      return 0;
    }
  }
};

class RecordingEventReporter : public rtc::IEventReporter {
 public:
  void Report(const rtc::IEvent* e) override {
    if (e == nullptr) return;
    const rtc::IEvent& event = *e;
    RecordedEvent r;
    r.id = event.eventId();
    r.name = event.eventName();
    Collector collector(r);
    event.visitFields(collector);
    if (inspect) inspect(event, r);
    events.push_back(std::move(r));
  }

  // The type names in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : events) n += e.name == name ? 1 : 0;
    return n;
  }
  // The last event of that type; a default record when there is none.
  RecordedEvent last(const std::string& name) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->name == name) return *it;
    }
    return {};
  }
  void clear() { events.clear(); }

  std::vector<RecordedEvent> events;
  // Runs during report, with the event still alive.
  std::function<void(const rtc::IEvent&, RecordedEvent&)> inspect;

 private:
  class Collector : public rtc::IEventFieldVisitor {
   public:
    explicit Collector(RecordedEvent& r) : r_(r) {}
    void onInt(const char* name, int64_t v) override { r_.fields[name] = std::to_string(v); }
    void onUint(const char* name, uint64_t v) override { r_.fields[name] = std::to_string(v); }
    void onText(const char* name, const std::string& v) override { r_.fields[name] = v; }
    void onTextList(const char* name, const std::vector<std::string>& v) override {
      std::string joined;
      for (size_t i = 0; i < v.size(); ++i) joined += (i == 0 ? "" : "|") + v[i];
      r_.fields[name] = joined;
    }

   private:
    RecordedEvent& r_;
  };
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_RECORDING_EVENT_REPORTER_H
