// A private directory for one test, made fresh and removed with the object.
#ifndef ZP_TESTS_FAKES_SCRATCH_DIR_H
#define ZP_TESTS_FAKES_SCRATCH_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace zorva::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zp_test_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  std::string readFile(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void writeFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
  void removeFile(const std::string& name) const { std::filesystem::remove(file(name)); }

 private:
  std::filesystem::path path_;
};

// A directory shared by a death test's parent and its child, which runs the
// test body again: the parent makes it (named from `prefix`) and passes it on
// in the environment variable `var`; the parent alone removes it.
class SharedScratchDir {
 public:
  SharedScratchDir(const char* var, const char* prefix) : var_(var) {
    if (const char* inherited = ::getenv(var_)) {
      path_ = inherited;
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    ::setenv(var_, path_.c_str(), 1);
    owner_ = true;
  }
  ~SharedScratchDir() {
    if (!owner_) return;
    ::unsetenv(var_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SharedScratchDir(const SharedScratchDir&) = delete;
  SharedScratchDir& operator=(const SharedScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  const char* var_;
  std::string path_;
  bool owner_ = false;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_SCRATCH_DIR_H
