#include "pbxlink/history/file_storage.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/log.h"

namespace pbxlink::history {

namespace fs = std::filesystem;
namespace log = base::log;

namespace {

constexpr std::string_view kCopySuffix = ".mp3";
constexpr std::size_t kMaxIdBytes = 1024;
constexpr long long kMaxCopyBytes = 1LL << 30;

std::string LowerErrno(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error OpenError(const std::string& path, int err) {
  return base::Error("open " + path + ": " + LowerErrno(err));
}

bool EndsWithCopySuffix(std::string_view name) {
  if (name.size() < kCopySuffix.size()) return false;
  std::string_view tail = name.substr(name.size() - kCopySuffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kCopySuffix[i]) return false;
  }
  return true;
}

// A name that stays inside its directory: not empty, not "." or "..", no separator or NUL.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct WriteTarget {
  int fd;
  bool failed = false;
};

std::size_t WriteToFd(char* data, std::size_t size, std::size_t n, void* user) {
  auto* target = static_cast<WriteTarget*>(user);
  std::size_t total = size * n;
  std::size_t done = 0;
  while (done < total) {
    ssize_t w = ::write(target->fd, data + done, total - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      target->failed = true;
      return 0;  // makes the transfer fail with a write error
    }
    done += static_cast<std::size_t>(w);
  }
  return total;
}

// GETs `url` into `fd`; only a 2xx answer counts. Redirects are not followed: the request
// goes to the configured host and nowhere else. The error is for the log.
base::Status Download(const std::string& url, int fd, std::chrono::milliseconds timeout) {
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Fail("cannot create http client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  WriteTarget target{fd};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxCopyBytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteToFd);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (target.failed) return base::Fail("write recording copy: " + LowerErrno(errno));
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::Fail("Get \"" + url + "\": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return base::Fail("Get \"" + url + "\": status " + std::to_string(status));
  }
  return base::Ok();
}

// Copies the regular file `relative` below `root` into `out`, opening every directory on the
// way and the file itself without following links, and the file without blocking.
base::Status CopyLocal(const std::string& root, std::string_view relative, int out) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return base::Fail("open " + root + ": " + LowerErrno(errno));
  std::string_view rest = relative;
  while (true) {
    auto slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      Fd file(::openat(dir.fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.fd < 0) {
        return base::Fail("open " + std::string(relative) + ": " + LowerErrno(errno));
      }
      struct stat st {};
      if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return base::Fail("open " + std::string(relative) + ": not a regular file");
      }
      if (st.st_size > kMaxCopyBytes) return base::Fail("recording too large");
      char buf[1 << 16];
      while (true) {
        ssize_t n = ::read(file.fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail("read " + std::string(relative) + ": " + LowerErrno(errno));
        if (n == 0) return base::Ok();
        WriteTarget target{out};
        const auto size = static_cast<std::size_t>(n);
        if (WriteToFd(buf, 1, size, &target) != size) {
          return base::Fail("write recording copy: " + LowerErrno(errno));
        }
      }
    }
    Fd next(::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return base::Fail("open " + std::string(relative) + ": " + LowerErrno(errno));
    std::swap(dir.fd, next.fd);
    rest.remove_prefix(slash + 1);
  }
}

// True when `dir` is `other` or one of its ancestors.
bool Covers(const fs::path& dir, const fs::path& other) {
  auto d = dir.begin(), o = other.begin();
  for (; d != dir.end(); ++d, ++o) {
    if (d->empty()) continue;  // the trailing separator of "a/b/"
    if (o == other.end() || *d != *o) return false;
  }
  return true;
}

fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

base::Result<std::string> RecordPath(std::string_view id) {
  if (id.size() > kMaxIdBytes) return base::Fail("record id too long");
  if (!id.empty() && id.front() == '/') id.remove_prefix(1);
  if (id.empty()) return base::Fail("empty record id");
  std::string_view rest = id;
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty()) return base::Fail("empty segment in record id");
    if (part == "." || part == "..") return base::Fail("dot segment in record id");
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f || c == '\\' || c == '@' || c == ':' || c == '%' || c == '?' ||
          c == '#') {
        return base::Fail("forbidden character in record id");
      }
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(id);
}

std::string CopyName(std::string_view id) {
  auto slash = id.rfind('/');
  std::string last(slash == std::string_view::npos ? id : id.substr(slash + 1));
  std::string name = ShortHash(id) + "-" + last;
  if (!EndsWithCopySuffix(name)) name += kCopySuffix;
  return name;
}

std::string EscapeRecordPath(std::string_view relative) {
  std::string out;
  while (true) {
    auto slash = relative.find('/');
    out += PathSegmentEscape(relative.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    relative.remove_prefix(slash + 1);
  }
}

base::Result<int> RemoveCopies(const fs::path& dir, const std::string& recordings_dir) {
  fs::path target = Resolved(dir);
  if (target == target.root_path()) {
    return base::Fail("refusing to clean the filesystem root");
  }
  if (!recordings_dir.empty() && Covers(target, Resolved(recordings_dir))) {
    return base::Fail("refusing to clean the recordings directory " + recordings_dir);
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return base::Fail(ec.message());
  }
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (!EndsWithCopySuffix(p.filename().string())) continue;
    if (fs::remove(p, ec)) ++removed;
  }
  return removed;
}

struct FileStorage::Flight {
  base::Mutex mu;
  std::condition_variable_any done_cv;
  bool done GUARDED_BY(mu) = false;
  base::Result<std::string> result GUARDED_BY(mu) = base::Fail("not fetched");
};

FileStorage::FileStorage(std::string dir, std::chrono::steady_clock::duration lifetime,
                         FileStorageOptions options)
    : dir_(std::move(dir)), options_(std::move(options)), links_(lifetime, lifetime / 3,
                                                                  options_.clock) {
  links_.OnEvicted([dir = dir_](const std::string&, const std::string& name) {
    std::error_code ec;
    if (PlainName(name)) fs::remove(fs::path(dir) / name, ec);
  });
  auto removed = RemoveCopies(dir_, options_.recordings_dir);
  if (!removed) {
    log::Warn("recording copies left in place", {{"error", removed.error()}, {"dir", dir_}});
  }
  InitCurlOnce();
}

base::Result<std::string> FileStorage::fetchOnce(std::string_view id, const Fill& fill) {
  std::shared_ptr<Flight> flight;
  bool mine = false;
  {
    base::MutexLock lock(&mu_);
    auto it = flights_.find(id);
    if (it == flights_.end()) {
      flight = std::make_shared<Flight>();
      flights_.emplace(std::string(id), flight);
      mine = true;
    } else {
      flight = it->second;
    }
  }
  if (!mine) {
    base::MutexLock lock(&flight->mu);
    flight->done_cv.wait(flight->mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return flight->done; });
    return flight->result;
  }
  auto result = fetch(id, fill);
  {
    base::MutexLock lock(&mu_);
    flights_.erase(flights_.find(id));
  }
  {
    base::MutexLock lock(&flight->mu);
    flight->done = true;
    flight->result = result;
  }
  flight->done_cv.notify_all();
  return result;
}

base::Result<std::string> FileStorage::fetch(std::string_view id, const Fill& fill) {
  if (auto name = links_.Get(std::string(id))) return *name;  // fetched while we waited
  std::error_code ec;
  fs::create_directories(dir_, ec);  // a failure shows when the copy is created

  static std::atomic<std::uint64_t> counter{0};
  const std::string name = CopyName(id);
  const std::string part = (fs::path(dir_) / (".part-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(++counter) + std::string(kCopySuffix)))
                               .string();
  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.fd < 0) return tl::unexpected(OpenError(part, errno));
  if (auto st = fill(fd.fd); !st) {
    // A partial or refused body is no recording: nothing is served under this name.
    fs::remove(part, ec);
    return tl::unexpected(st.error());
  }
  const std::string path = (fs::path(dir_) / name).string();
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const int err = errno;
    fs::remove(part, ec);
    return base::Fail("rename " + path + ": " + LowerErrno(err));
  }
  links_.Set(std::string(id), name);
  return name;
}

base::Result<std::string> FileStorage::Add(std::string_view id, const std::string& url,
                                           int timeout_seconds) {
  if (timeout_seconds > kMaxDownloadSeconds) timeout_seconds = kMaxDownloadSeconds;
  auto timeout = timeout_seconds > 0 ? std::chrono::milliseconds(timeout_seconds * 1000LL)
                                     : options_.default_timeout;
  return fetchOnce(id, [&](int fd) {
    if (options_.on_download) options_.on_download(url);
    return Download(url, fd, timeout);
  });
}

base::Result<std::string> FileStorage::AddLocal(std::string_view id, const std::string& root,
                                                std::string_view relative) {
  return fetchOnce(id, [&](int fd) { return CopyLocal(root, relative, fd); });
}

std::optional<std::string> FileStorage::Get(std::string_view id) {
  return links_.Get(std::string(id));
}

std::string FormatRequest(std::string_view request_template, std::string_view id) {
  std::string out;
  out.reserve(request_template.size() + id.size());
  bool substituted = false;
  for (std::size_t i = 0; i < request_template.size(); ++i) {
    char ch = request_template[i];
    if (ch == '%' && i + 1 < request_template.size()) {
      char next = request_template[i + 1];
      if (next == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (next == 's' && !substituted) {
        out += id;
        substituted = true;
        ++i;
        continue;
      }
    }
    out += ch;
  }
  return out;
}

bool IdAfterHost(std::string_view request_template) {
  // Where the id goes: the first "%s" that is not the second half of "%%".
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i + 1 < request_template.size(); ++i) {
    if (request_template[i] != '%') continue;
    if (request_template[i + 1] == '%') {
      ++i;
      continue;
    }
    if (request_template[i + 1] == 's') {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return true;  // no id at all: nothing to steer
  auto scheme = request_template.find("://");
  if (scheme == std::string_view::npos || scheme > at) return false;
  auto path = request_template.find_first_of("/?#", scheme + 3);
  return path != std::string_view::npos && path < at;
}

Records::Records(Storage* storage, std::string files_path, std::string request_template,
                 RecordsOptions options)
    : storage_(storage),
      files_path_(std::move(files_path)),
      request_template_(std::move(request_template)),
      options_(std::move(options)),
      signer_(options_.token, options_.link_lifetime, options_.clock) {}

base::Result<std::string> Records::GetPath(std::string_view id, int timeout_seconds) {
  auto relative = RecordPath(id);
  if (!relative) return tl::unexpected(relative.error());
  if (auto name = storage_->Get(id)) return *name;
  if (!request_template_.empty()) {
    if (!IdAfterHost(request_template_)) {
      return base::Fail("the recordings request template must put the id after its host");
    }
    const std::string escaped = (id.front() == '/' ? "/" : "") + EscapeRecordPath(*relative);
    return storage_->Add(id, FormatRequest(request_template_, escaped), timeout_seconds);
  }
  if (!options_.recordings_dir.empty()) {
    // Events name recordings by their full path: below the directory, that path is the id;
    // any other id is taken relative to the directory.
    std::string root = options_.recordings_dir;
    if (root.back() != '/') root += '/';
    std::string_view below = *relative;
    const std::string full = "/" + *relative;
    if (root.front() == '/' && full.size() > root.size() && full.starts_with(root)) {
      below = std::string_view(*relative).substr(root.size() - 1);
    }
    return storage_->AddLocal(id, options_.recordings_dir, below);
  }
  return base::Fail("no recordings request template is set");
}

base::Result<FilePtr> Records::GetFile(std::string_view name) {
  std::string path = (fs::path(files_path_) / std::string(name)).string();
  if (!PlainName(name) || name.front() == '.') return tl::unexpected(OpenError(path, ENOENT));
  // Without blocking: a FIFO or a device put here must not hold the caller's thread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) return tl::unexpected(OpenError(path, errno == ELOOP ? ENOENT : errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return tl::unexpected(OpenError(path, ENOENT));
  }
  FilePtr file(::fdopen(fd.fd, "rb"));
  if (!file) return tl::unexpected(OpenError(path, errno));
  fd.release();
  return file;
}

std::string Records::LinkPath(std::string_view name) {
  std::string link = RecordsGetter::LinkPath(name);
  if (signer_.Enabled()) link += "?" + signer_.Query(name);
  return link;
}

bool Records::LinkSigned(std::string_view name, std::string_view expires, std::string_view sig) {
  return signer_.Valid(name, expires, sig);
}

}  // namespace pbxlink::history

namespace pbxlink {

std::string RecordsGetter::LinkPath(std::string_view name) {
  return "/history/files/" + history::PathSegmentEscape(name);
}

}  // namespace pbxlink
