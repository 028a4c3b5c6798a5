// TempDir: a fresh directory under /tmp, removed with its content at the end of the test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace certwarden::test {

class TempDir {
 public:
  TempDir() {
    // Under /tmp rather than TMPDIR, which the tests point elsewhere; the path stays short
    // enough for a Unix-domain socket inside it.
    std::string pattern = "/tmp/cwtest-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace certwarden::test
