// Reads a zip archive held in memory, for tests of the uploads that send one.
#ifndef ZP_TESTS_FAKES_ZIP_ENTRIES_H
#define ZP_TESTS_FAKES_ZIP_ENTRIES_H

#include <zip.h>

#include <map>
#include <string>

namespace zorva::testing {

// Entry name -> bytes; empty when the bytes do not open as an archive.
inline std::map<std::string, std::string> zipEntries(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (src == nullptr) return out;
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (z == nullptr) {
    zip_source_free(src);
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) continue;
    std::string data(static_cast<size_t>(st.size), '\0');
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(z);
  return out;
}

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_ZIP_ENTRIES_H
