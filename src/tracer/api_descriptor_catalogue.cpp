// The built-in catalogue of traced APIs. Every class id from 0 to 27 is
// present; a class whose methods are not traced by descriptor stays empty.
#include "tracer/api_descriptor.h"

namespace zorva::tracer {

namespace {

constexpr int32_t kClassCount = 28;

// Class 0: API insight. Its records carry a method name and a cost.
ApiClassList insightClass() {
  return {0,
          {
              {1, 0, "", {"INSIGHT", ""}, "{\"funcName\":\"%s\", \"cost\":%d}", "", ""},
          }};
}

// Class 1: the engine. Only the methods traced by descriptor so far.
ApiClassList engineClass() {
  const char* kInitializeFormat =
      "{\"context\":{\"eventHandler\":\"%p\", \"areaCode\":%u, \"logConfig\":{\"filePath\":"
      "\"%s\"}, \"autoRegisterZorvaExtensions\":%d}}";
  return {1,
          {
              {2, 0, "initialize", {"GENERAL", ""}, kInitializeFormat, "eventHandler", ""},
              {269, 0, "setParametersByTds", {"GENERAL", ""}, "{\"parameters\":%s}", "", ""},
          }};
}

}  // namespace

std::vector<ApiClassList> builtinApiCatalogue() {
  std::vector<ApiClassList> classes;
  classes.reserve(kClassCount);
  classes.push_back(insightClass());
  classes.push_back(engineClass());
  for (int32_t id = 2; id < kClassCount; ++id) classes.push_back({id, {}});
  return classes;
}

}  // namespace zorva::tracer
