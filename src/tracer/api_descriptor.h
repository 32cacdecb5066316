// The static description of every public API the tracer knows: its name, the
// category it is reported under, the template that renders its parameters as
// a JSON object, and the parameters hidden from the report and from the log.
//
// The process-wide table is built once, before the first traced call, and is
// read-only afterwards, so lookups take no lock and may run on any thread.
#ifndef ZP_TRACER_API_DESCRIPTOR_H
#define ZP_TRACER_API_DESCRIPTOR_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorva::tracer {

// The reporting category of an API or a feature; the two texts are copied and
// compared together. `category` is one of "GENERAL", "CHANNEL", "VIDEO",
// "AUDIO", "PLAYER", "DEVICE", "EXTENSION", "INSIGHT"; `subCategory` is empty
// or one of "AUDIO", "AUDIO_EFFECT", "AUDIO_MIXING", "SPATIAL_AUDIO", "VIDEO".
struct MetadataCategory {
  std::string category;
  std::string subCategory;

  bool operator==(const MetadataCategory&) const = default;
};

// One traced API. An API is identified by (classId, apiId); the class id is
// the key of the table the descriptor sits in.
struct ApiDescriptor {
  // Number within its class, from 1; equal to the key it is stored under.
  int32_t apiId = 0;
  // 1: reported only while every API is treated as high priority; 0: high.
  int32_t lowPriority = 0;
  // Method name as written in log lines and reports; overloads share it.
  std::string name;
  MetadataCategory category;
  // printf-style template of a JSON object, filled with the call's arguments
  // in parameter order; "{}" for an API without parameters.
  std::string paramFormat;
  // ":"-separated parameter names left out of the report, or "ALL".
  std::string reportHideList;
  // ":"-separated parameter names elided in the log line (a name may carry
  // the prefix "[ignore]"), or "ALL".
  std::string logHideList;
};

// The descriptors of one class, in list order, as the catalogue gives them.
struct ApiClassList {
  int32_t classId = 0;
  std::vector<ApiDescriptor> apis;
};

class ApiDescriptorTable {
 public:
  using ClassTable = std::map<int32_t, ApiDescriptor>;

  // Builds the table from class lists. A descriptor whose apiId its class
  // already holds is dropped; so is a class id that came before.
  explicit ApiDescriptorTable(const std::vector<ApiClassList>& classes);

  // The process's table, built from the built-in catalogue on first use (and
  // at library load); lives until process exit. Any thread.
  static const ApiDescriptorTable& instance();
  // Makes instance() answer with `table` (null: the built-in one again). The
  // table must outlive its use; not for concurrent use with lookups.
  static void setInstanceForTest(const ApiDescriptorTable* table);

  // True when the class exists and holds apiId. Otherwise prints
  // "[TRACER2] ERROR: API %s: %d %d doesn't exist!!!\n" with `name` (may be
  // null), classId and apiId to standard output and returns false.
  bool find(int32_t classId, int32_t apiId, const char* name) const;
  // The class table of a class id that find() has just confirmed. Any other
  // id gives an empty table.
  const ClassTable& classTable(int32_t classId) const;
  // find() without a name succeeds and the descriptor's lowPriority is 0.
  bool isHighPriority(int32_t classId, int32_t apiId) const;
  // The descriptor's category, valid as long as the table; null (after the
  // message of find()) when the pair is not held.
  const MetadataCategory* categoryOf(int32_t classId, int32_t apiId) const;

  // The descriptor of a held pair, else null; prints nothing.
  const ApiDescriptor* lookup(int32_t classId, int32_t apiId) const;
  size_t classCount() const { return classes_.size(); }
  size_t descriptorCount() const;

 private:
  // Fixed after construction.
  std::map<int32_t, ClassTable> classes_;
};

// The built-in catalogue: one list per class, class ids 0 to 27 in ascending
// order, empty classes included.
std::vector<ApiClassList> builtinApiCatalogue();

}  // namespace zorva::tracer

#endif  // ZP_TRACER_API_DESCRIPTOR_H
