#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// A fresh directory under the system's temporary directory ($TMPDIR or /tmp), removed with
// everything in it when the object is destroyed. Creation failure aborts the test program
// (nothing sensible can run without it).
//
//   testing_support::TempDir dir;
//   std::string db = dir.File("history.db");
//
// Not thread-safe; the paths it returns may be used from any thread.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the directory (the file is not created).
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes `data` as the whole content of the file at `path`.
void WriteFile(const std::string& path, std::string_view data);

}  // namespace testing_support
