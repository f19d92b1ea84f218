#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pbxlink {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The recordings locator: turns a recording id into the name of a local playable copy, and
// opens such a copy by its name. Thread-safe.
class RecordsGetter {
 public:
  virtual ~RecordsGetter() = default;
  // Name of the local copy of recording `id`, fetched within `timeout_seconds` when not yet here.
  virtual base::Result<std::string> GetPath(std::string_view id, int timeout_seconds) = 0;
  // Opens the local copy `name`; refuses names that are empty, "." or "..", or hold separators.
  virtual base::Result<FilePtr> GetFile(std::string_view name) = 0;
};

}  // namespace pbxlink
