#include "pbxlink/history/file_storage.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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

// GETs `url` into `fd`, whatever the response status.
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
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteToFd);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return base::Ok();
  if (target.failed) return base::Fail("write recording copy: " + LowerErrno(errno));
  std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return base::Fail("Get \"" + url + "\": " + reason);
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

std::string CopyName(std::string_view url) {
  auto slash = url.rfind('/');
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  if (!EndsWithCopySuffix(name)) name += kCopySuffix;
  return name;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string RequestUrl(std::string_view url, std::string_view name) {
  std::string out(url);
  if (auto at = out.find(name); !name.empty() && at != std::string::npos) {
    out.replace(at, name.size(), QueryEscape(name));
  }
  std::string escaped;
  escaped.reserve(out.size());
  for (char ch : out) {
    if (ch == '+') {
      escaped += "%2B";
    } else {
      escaped += ch;
    }
  }
  return escaped;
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

base::Result<std::string> FileStorage::Add(std::string_view id, const std::string& url,
                                           int timeout_seconds) {
  std::error_code ec;
  fs::create_directories(dir_, ec);  // a failure shows when the copy is created

  std::string name = CopyName(url);
  std::string path = (fs::path(dir_) / name).string();
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.fd < 0) return tl::unexpected(OpenError(path, errno));

  std::string request = RequestUrl(url, name);
  if (options_.on_download) options_.on_download(request);
  auto timeout = timeout_seconds > 0 ? std::chrono::milliseconds(timeout_seconds * 1000LL)
                                     : options_.default_timeout;
  if (auto st = Download(request, fd.fd, timeout); !st) {
    // A partial body is no recording: nothing is served under this name.
    fs::remove(path, ec);
    return tl::unexpected(st.error());
  }
  links_.Set(std::string(id), name);
  return name;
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

Records::Records(Storage* storage, std::string files_path, std::string request_template)
    : storage_(storage),
      files_path_(std::move(files_path)),
      request_template_(std::move(request_template)) {}

base::Result<std::string> Records::GetPath(std::string_view id, int timeout_seconds) {
  if (auto name = storage_->Get(id)) return *name;
  if (request_template_.empty()) return base::Fail("no recordings request template is set");
  return storage_->Add(id, FormatRequest(request_template_, id), timeout_seconds);
}

base::Result<FilePtr> Records::GetFile(std::string_view name) {
  std::string path = (fs::path(files_path_) / std::string(name)).string();
  if (!PlainName(name)) return tl::unexpected(OpenError(path, ENOENT));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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

}  // namespace pbxlink::history
