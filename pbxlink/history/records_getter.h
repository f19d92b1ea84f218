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
  // Opens the local copy `name`; refuses names that are empty, "." or "..", or hold separators,
  // and anything but a regular file.
  virtual base::Result<FilePtr> GetFile(std::string_view name) = 0;
  // The path and query of the link to copy `name` ("/history/files/NAME", escaped, with its
  // signature when links are signed).
  virtual std::string LinkPath(std::string_view name);
  // True when `expires` and `sig` are a valid, unexpired signature of `name`.
  virtual bool LinkSigned(std::string_view, std::string_view, std::string_view) { return false; }
};

}  // namespace pbxlink
