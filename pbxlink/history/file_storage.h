#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expiring_cache.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pbxlink/history/links.h"
#include "pbxlink/history/records_getter.h"

namespace pbxlink::history {

// The longest download time-out a caller can ask for.
inline constexpr int kMaxDownloadSeconds = 60;

// A store of recording copies, by recording id.
// Implementations are thread-safe.
class Storage {
 public:
  virtual ~Storage() = default;
  // Downloads `url` into the copies directory within `timeout_seconds` (0: the default; at most
  // kMaxDownloadSeconds) and remembers the copy under `id`; returns the copy's file name. Only
  // a 2xx answer gives a copy.
  virtual base::Result<std::string> Add(std::string_view id, const std::string& url,
                                        int timeout_seconds) = 0;
  // Copies the regular file `relative` below the directory `root` (never following a link on
  // the way) and remembers the copy under `id`; returns the copy's file name.
  virtual base::Result<std::string> AddLocal(std::string_view id, const std::string& root,
                                             std::string_view relative) = 0;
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
// At start the copies an earlier run left behind are deleted. A copy is written under a
// temporary name and renamed into place once whole, so a reader never sees half of one.
// Thread-safe: Add and Get run on HTTP and command threads at once; concurrent requests for
// one id wait for one fetch and share its outcome.
class FileStorage : public Storage {
 public:
  FileStorage(std::string dir, std::chrono::steady_clock::duration lifetime,
              FileStorageOptions options = {});

  base::Result<std::string> Add(std::string_view id, const std::string& url,
                                int timeout_seconds) override;
  base::Result<std::string> AddLocal(std::string_view id, const std::string& root,
                                     std::string_view relative) override;
  std::optional<std::string> Get(std::string_view id) override;

  const std::string& Dir() const { return dir_; }
  // Runs the expiry now (tests on a manual clock).
  void TEST_Purge() { links_.Purge(); }

 private:
  struct Flight;
  using Fill = std::function<base::Status(int fd)>;
  // Runs `fill` into a new copy of `id` unless another caller is already doing so, in which
  // case its outcome is shared.
  base::Result<std::string> fetchOnce(std::string_view id, const Fill& fill);
  base::Result<std::string> fetch(std::string_view id, const Fill& fill);

  const std::string dir_;
  const FileStorageOptions options_;
  base::ExpiringCache<std::string, std::string> links_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_ GUARDED_BY(mu_);
};

// The id of a recording as a relative path: one leading "/" dropped, then plain segments only
// (not empty, not "." or "..", no "\", "@", ":", "%", "?", "#" or control bytes), at most
// 1024 bytes. Anything else is refused: such an id could leave the recordings folder or reach
// another host.
base::Result<std::string> RecordPath(std::string_view id);
// The name under which the copy of recording `id` is stored: a short hash of the whole id,
// "-", and the id's last segment, with ".mp3" appended unless it already ends in it (any case).
std::string CopyName(std::string_view id);
// `relative` (a RecordPath) escaped segment by segment for a URL path; "/" stays.
std::string EscapeRecordPath(std::string_view relative);
// Deletes the copies (regular files named *.mp3, any case) directly inside `dir`; leaves
// anything else, and refuses a directory that is the filesystem root or the PBX recordings
// directory `recordings_dir` (or holds it). Returns how many files were deleted.
base::Result<int> RemoveCopies(const std::filesystem::path& dir,
                               const std::string& recordings_dir);

struct RecordsOptions {
  // The PBX's own recordings directory: copies come from there when no request template is set.
  std::string recordings_dir;
  // With a token, links carry a signature valid for `link_lifetime`.
  std::string token;
  std::chrono::seconds link_lifetime{3600};
  LinkSigner::Clock clock;  // the system clock when unset
};

// The recordings locator: a recording id becomes a download URL through the request template
// (one "%s" for the id, which must come after the template's host), or, without a template, a
// file below the PBX's recordings directory; the copy is fetched once an hour at most, and
// copies are opened by name from the copies directory. Thread-safe.
class Records : public RecordsGetter {
 public:
  Records(Storage* storage, std::string files_path, std::string request_template,
          RecordsOptions options = {});

  base::Result<std::string> GetPath(std::string_view id, int timeout_seconds) override;
  base::Result<FilePtr> GetFile(std::string_view name) override;
  std::string LinkPath(std::string_view name) override;
  bool LinkSigned(std::string_view name, std::string_view expires, std::string_view sig) override;

 private:
  Storage* storage_;
  const std::string files_path_;
  const std::string request_template_;
  const RecordsOptions options_;
  const LinkSigner signer_;
};

// `request_template` with its first "%s" replaced by `id` ("%%" stands for "%").
std::string FormatRequest(std::string_view request_template, std::string_view id);
// True when the first "%s" of `request_template` comes after its host, so that no id can
// change where the request goes.
bool IdAfterHost(std::string_view request_template);

}  // namespace pbxlink::history
