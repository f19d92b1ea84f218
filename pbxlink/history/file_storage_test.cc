#include "pbxlink/history/file_storage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace pbxlink::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback HTTP peer standing in for the recordings endpoint: answers every GET with a fixed
// body, or, when silent, reads the request and never answers.
class RecordingsPeer {
 public:
  explicit RecordingsPeer(std::string body, bool silent = false)
      : body_(std::move(body)), silent_(silent) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingsPeer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Targets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  void Serve() {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::istringstream line(head.substr(0, head.find("\r\n")));
      std::string method, target;
      line >> method >> target;
      {
        std::lock_guard<std::mutex> lock(mu_);
        targets_.push_back(target);
      }
      if (silent_) {
        held_.push_back(fd);
        continue;
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(fd, answer.data(), answer.size());
      ::close(fd);
    }
  }

  const std::string body_;
  const bool silent_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::vector<int> held_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  FileStorageOptions::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(FileStorageTest, CopyNamesAndRequestedUrls) {
  struct Case {
    const char* name;
    std::string url;
    std::string want_name;
    std::string want_url;
  };
  const Case kCases[] = {
      {"wav gets mp3 appended, url unchanged", "http://pbx/r/2024/04/23/in-101.wav",
       "in-101.wav.mp3", "http://pbx/r/2024/04/23/in-101.wav"},
      {"mp3 in capitals kept", "http://pbx/r/REC.MP3", "REC.MP3", "http://pbx/r/REC.MP3"},
      {"plus in the name", "http://pbx/r/a+b.mp3", "a+b.mp3", "http://pbx/r/a%2Bb.mp3"},
      {"space in the name", "http://pbx/r/a b.mp3", "a b.mp3", "http://pbx/r/a%2Bb.mp3"},
      {"reserved bytes in the name", "http://pbx/r/x&y=1.mp3", "x&y=1.mp3",
       "http://pbx/r/x%26y%3D1.mp3"},
      {"plus outside an appended name", "http://pbx/a+b/in.wav", "in.wav.mp3",
       "http://pbx/a%2Bb/in.wav"},
      {"short name", "http://pbx/r/abc", "abc.mp3", "http://pbx/r/abc"},
      {"nothing after the slash", "http://pbx/r/", ".mp3", "http://pbx/r/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string name = CopyName(c.url);
    EXPECT_EQ(name, c.want_name);
    EXPECT_EQ(RequestUrl(c.url, name), c.want_url);
  }
}

TEST(FileStorageTest, FormatRequest) {
  EXPECT_EQ(FormatRequest("http://pbx/get?id=%s&x=100%%", "/2024/in.wav"),
            "http://pbx/get?id=/2024/in.wav&x=100%");
  EXPECT_EQ(FormatRequest("http://pbx%s/%s", "/a"), "http://pbx/a/%s");
}

TEST(FileStorageTest, DownloadsOncePerHourAndDeletesExpiredCopies) {
  testing_support::TempDir tmp;
  RecordingsPeer peer("ID3-audio-bytes");
  ManualClock clock;
  std::atomic<int> downloads{0};
  FileStorageOptions opts;
  opts.clock = clock.Fn();
  opts.on_download = [&](const std::string&) { ++downloads; };
  FileStorage store(tmp.File("copies"), 1h, opts);
  Records records(&store, store.Dir(), peer.Url("/rec%s"));

  auto name = records.GetPath("/2024/04/23/in-101.wav", 0);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "in-101.wav.mp3");
  EXPECT_EQ(ReadAll(fs::path(store.Dir()) / *name), "ID3-audio-bytes");
  EXPECT_EQ(peer.Targets(), std::vector<std::string>{"/rec/2024/04/23/in-101.wav"});

  clock.now += 59min;
  auto again = records.GetPath("/2024/04/23/in-101.wav", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *name);
  EXPECT_EQ(downloads.load(), 1);

  auto file = records.GetFile(*name);
  ASSERT_TRUE(file) << file.error().message;
  char buf[64] = {0};
  EXPECT_EQ(std::fread(buf, 1, sizeof(buf), file->get()), 15u);

  clock.now += 2min;
  store.TEST_Purge();
  EXPECT_FALSE(store.Get("/2024/04/23/in-101.wav"));
  EXPECT_FALSE(fs::exists(fs::path(store.Dir()) / *name));
  ASSERT_TRUE(records.GetPath("/2024/04/23/in-101.wav", 0));
  EXPECT_EQ(downloads.load(), 2);
}

TEST(FileStorageTest, EscapedNameIsRequested) {
  testing_support::TempDir tmp;
  RecordingsPeer peer("x");
  FileStorage store(tmp.File("copies"), 1h);
  Records records(&store, store.Dir(), peer.Url("/rec/%s"));
  auto name = records.GetPath("q+1 2.mp3", 0);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "q+1 2.mp3");
  EXPECT_TRUE(fs::exists(fs::path(store.Dir()) / "q+1 2.mp3"));
  EXPECT_EQ(peer.Targets(), std::vector<std::string>{"/rec/q%2B1%2B2.mp3"});
}

TEST(FileStorageTest, FailedDownloads) {
  testing_support::TempDir tmp;
  RecordingsPeer silent("", /*silent=*/true);
  FileStorage store(tmp.File("copies"), 1h);

  Records no_template(&store, store.Dir(), "");
  EXPECT_FALSE(no_template.GetPath("/in-101.wav", 1));

  Records records(&store, store.Dir(), silent.Url("/rec%s"));
  // The peer holds the request: only the 1 s time-out ends the download.
  auto name = records.GetPath("/in-101.wav", 1);
  ASSERT_FALSE(name);
  EXPECT_NE(name.error().message.find("in-101.wav"), std::string::npos) << name.error().message;
  EXPECT_FALSE(store.Get("/in-101.wav"));
  EXPECT_FALSE(fs::exists(fs::path(store.Dir()) / "in-101.wav.mp3"));

  Records refused(&store, store.Dir(), "http://127.0.0.1:1/rec%s");
  EXPECT_FALSE(refused.GetPath("/in-102.wav", 1));
}

TEST(FileStorageTest, StartRemovesOnlyCopies) {
  testing_support::TempDir tmp;
  fs::path dir = tmp.Path() / "copies";
  fs::create_directories(dir / "sub");
  for (const char* f : {"a.mp3", "B.MP3", "keep.txt", "sub/c.mp3"}) WriteFile(dir / f, "x");
  fs::create_symlink(dir / "keep.txt", dir / "link.mp3");

  FileStorage store(dir.string(), 1h);
  EXPECT_FALSE(fs::exists(dir / "a.mp3"));
  EXPECT_FALSE(fs::exists(dir / "B.MP3"));
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir / "sub/c.mp3"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.mp3"));
}

TEST(FileStorageTest, RefusesToCleanSharedDirectories) {
  testing_support::TempDir tmp;
  fs::path rec = tmp.Path() / "monitor";
  fs::create_directories(rec);
  WriteFile(rec / "call.mp3", "x");

  struct Case {
    const char* name;
    fs::path dir;
    std::string recordings;
  };
  const Case kCases[] = {
      {"the root", "/", ""},
      {"the recordings directory", rec, rec.string()},
      {"the same directory spelled differently", rec / "." / "", rec.string() + "/"},
      {"a parent of the recordings directory", tmp.Path(), rec.string()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(RemoveCopies(c.dir, c.recordings));
  }
  EXPECT_TRUE(fs::exists(rec / "call.mp3"));

  auto removed = RemoveCopies(rec, (tmp.Path() / "elsewhere").string());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  auto missing = RemoveCopies(tmp.Path() / "never-made", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
}

TEST(FileStorageTest, GetFileStaysInsideTheDirectory) {
  testing_support::TempDir tmp;
  fs::path dir = tmp.Path() / "copies";
  FileStorage store(dir.string(), 1h);
  fs::create_directories(dir / "sub.mp3");
  WriteFile(dir / "ok.mp3", "audio");
  WriteFile(tmp.Path() / "secret", "secret");
  fs::create_symlink(tmp.Path() / "secret", dir / "link.mp3");
  Records records(&store, dir.string(), "");

  auto ok = records.GetFile("ok.mp3");
  ASSERT_TRUE(ok);
  char buf[16] = {0};
  EXPECT_EQ(std::fread(buf, 1, sizeof(buf), ok->get()), 5u);

  const std::string_view kRefused[] = {
      "", ".", "..", "../secret", "sub.mp3/../../secret", "/etc/passwd",
      std::string_view("ok.mp3\0x", 8), "link.mp3", "sub.mp3", "missing.mp3",
  };
  for (std::string_view name : kRefused) {
    SCOPED_TRACE(std::string(name));
    auto f = records.GetFile(name);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message.find("no such file or directory"), std::string::npos)
        << f.error().message;
  }
}

}  // namespace
}  // namespace pbxlink::history
