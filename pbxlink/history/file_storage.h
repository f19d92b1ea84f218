#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expiring_cache.h"
#include "base/result.h"
#include "pbxlink/history/records_getter.h"

namespace pbxlink::history {

// A store of downloaded recording copies, by recording id.
// Implementations are thread-safe.
class Storage {
 public:
  virtual ~Storage() = default;
  // Downloads `url` into the copies directory within `timeout_seconds` (0: the default) and
  // remembers the copy under `id`; returns the copy's file name.
  virtual base::Result<std::string> Add(std::string_view id, const std::string& url,
                                        int timeout_seconds) = 0;
  // The file name of the copy of `id`, when one is known and not expired.
  virtual std::optional<std::string> Get(std::string_view id) = 0;
};

struct FileStorageOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock clock;  // steady clock when unset
  // Download time-out when the caller gives none.
  std::chrono::milliseconds default_timeout{5000};
  // The PBX's own recordings directory: the start-up clean-up never touches it.
  std::string recordings_dir;
  // Runs once per download, with the URL actually requested (tests count downloads).
  std::function<void(const std::string& url)> on_download;
};

// The copies directory of recordings: every copy is kept for `lifetime` after its download
// and deleted from the disk when its entry expires (checked every third of the lifetime).
// At start the copies an earlier run left behind are deleted.
// Thread-safe: Add and Get run on HTTP and command threads at once; two downloads of one id
// write the same file and the later one wins.
class FileStorage : public Storage {
 public:
  FileStorage(std::string dir, std::chrono::steady_clock::duration lifetime,
              FileStorageOptions options = {});

  base::Result<std::string> Add(std::string_view id, const std::string& url,
                                int timeout_seconds) override;
  std::optional<std::string> Get(std::string_view id) override;

  const std::string& Dir() const { return dir_; }
  // Runs the expiry now (tests on a manual clock).
  void TEST_Purge() { links_.Purge(); }

 private:
  const std::string dir_;
  const FileStorageOptions options_;
  base::ExpiringCache<std::string, std::string> links_;
};

// The name under which a copy of the recording at `url` is stored: the URL's last path
// element, with ".mp3" appended unless it already ends in it (any case).
std::string CopyName(std::string_view url);
// The URL actually requested for `url` whose copy is named `name` (see FileStorage::Add).
std::string RequestUrl(std::string_view url, std::string_view name);
// `s` escaped as a URL query component: space as "+", reserved bytes as %XX.
std::string QueryEscape(std::string_view s);
// Deletes the copies (regular files named *.mp3, any case) directly inside `dir`; leaves
// anything else, and refuses a directory that is the filesystem root or the PBX recordings
// directory `recordings_dir` (or holds it). Returns how many files were deleted.
base::Result<int> RemoveCopies(const std::filesystem::path& dir,
                               const std::string& recordings_dir);

// The recordings locator: a recording id becomes a download URL through the request template
// (one "%s" for the id), the copy is fetched once an hour at most, and copies are opened by
// name from the copies directory. Thread-safe.
class Records : public RecordsGetter {
 public:
  Records(Storage* storage, std::string files_path, std::string request_template);

  base::Result<std::string> GetPath(std::string_view id, int timeout_seconds) override;
  base::Result<FilePtr> GetFile(std::string_view name) override;

 private:
  Storage* storage_;
  const std::string files_path_;
  const std::string request_template_;
};

// `request_template` with its first "%s" replaced by `id` ("%%" stands for "%").
std::string FormatRequest(std::string_view request_template, std::string_view id);

}  // namespace pbxlink::history
