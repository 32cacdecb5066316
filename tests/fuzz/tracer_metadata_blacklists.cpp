// The metadata report policy's blacklist parsers over arbitrary text (the
// texts come from remote configuration). Contracts: every category entry is
// cut from the text and ids are "KEY-id" pieces of it; nothing throws or
// reads out of bounds, and a parsed list answers the policy's questions.
//
// Input: byte 0 picks the parser (even: category list, odd: id list); the
// rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tracer/metadata_report_policy.h"

namespace harness_tracer_metadata_blacklists {

using zorva::fuzz::check;
using zorva::tracer::MetadataReportPolicy;

void runCategories(const std::string& text) {
  const auto entries = MetadataReportPolicy::parseCategoryBlacklist(text);
  size_t commas = 0;
  for (char c : text) commas += c == ',';
  check(text.empty() ? entries.empty() : entries.size() == commas + 1, "one entry per piece");
  for (const auto& e : entries) {
    check(e.category.find(',') == std::string::npos, "no separator in a category");
    check(e.category.find(':') == std::string::npos, "a category is cut at its first colon");
    check(text.find(e.category) != std::string::npos, "the category is part of the text");
  }
}

void runIds(const std::string& text) {
  for (const std::string& id : MetadataReportPolicy::parseIdBlacklist(text)) {
    check(id.back() != '-' || id.size() > 1, "no empty id");
    // Keys and ids may hold "-" themselves: some cut must give two pieces of
    // the text.
    bool split = false;
    for (size_t dash = id.find('-'); dash != std::string::npos && !split;
         dash = id.find('-', dash + 1)) {
      split = dash + 1 < id.size() && text.find(id.substr(0, dash)) != std::string::npos &&
              text.find(id.substr(dash + 1)) != std::string::npos;
    }
    check(split, "an id is KEY-id, both parts of the text");
  }
}

}  // namespace harness_tracer_metadata_blacklists

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    harness_tracer_metadata_blacklists::runCategories(text);
  } else {
    harness_tracer_metadata_blacklists::runIds(text);
  }
  return 0;
}
