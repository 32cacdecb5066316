#include "tracer/api_descriptor.h"

#include <atomic>
#include <cstdio>

namespace zorva::tracer {

namespace {

std::atomic<const ApiDescriptorTable*> g_test_table{nullptr};

const ApiDescriptorTable& builtinTable() {
  // Destroyed at process exit like any other static object.
  static const ApiDescriptorTable table(builtinApiCatalogue());
  return table;
}

// Builds the table while the library loads, so that the first traced call
// never pays for it.
[[maybe_unused]] const bool g_built_at_load = (builtinTable(), true);

}  // namespace

ApiDescriptorTable::ApiDescriptorTable(const std::vector<ApiClassList>& classes) {
  for (const ApiClassList& list : classes) {
    ClassTable table;
    for (const ApiDescriptor& d : list.apis) table.emplace(d.apiId, d);
    classes_.emplace(list.classId, std::move(table));
  }
}

const ApiDescriptorTable& ApiDescriptorTable::instance() {
  const ApiDescriptorTable* test = g_test_table.load(std::memory_order_acquire);
  return test ? *test : builtinTable();
}

void ApiDescriptorTable::setInstanceForTest(const ApiDescriptorTable* table) {
  g_test_table.store(table, std::memory_order_release);
}

bool ApiDescriptorTable::find(int32_t classId, int32_t apiId, const char* name) const {
  if (lookup(classId, apiId)) return true;
  // The C library prints a null string argument as "(null)"; say so outright
  // rather than rely on it.
  std::printf("[TRACER2] ERROR: API %s: %d %d doesn't exist!!!\n", name ? name : "(null)", classId,
              apiId);
  return false;
}

const ApiDescriptorTable::ClassTable& ApiDescriptorTable::classTable(int32_t classId) const {
  static const ClassTable kEmpty;
  auto it = classes_.find(classId);
  return it == classes_.end() ? kEmpty : it->second;
}

bool ApiDescriptorTable::isHighPriority(int32_t classId, int32_t apiId) const {
  if (!find(classId, apiId, nullptr)) return false;
  return classTable(classId).at(apiId).lowPriority == 0;
}

const MetadataCategory* ApiDescriptorTable::categoryOf(int32_t classId, int32_t apiId) const {
  if (!find(classId, apiId, nullptr)) return nullptr;
  return &classTable(classId).at(apiId).category;
}

const ApiDescriptor* ApiDescriptorTable::lookup(int32_t classId, int32_t apiId) const {
  auto cls = classes_.find(classId);
  if (cls == classes_.end()) return nullptr;
  auto api = cls->second.find(apiId);
  return api == cls->second.end() ? nullptr : &api->second;
}

size_t ApiDescriptorTable::descriptorCount() const {
  size_t n = 0;
  for (const auto& [id, table] : classes_) n += table.size();
  return n;
}

}  // namespace zorva::tracer
