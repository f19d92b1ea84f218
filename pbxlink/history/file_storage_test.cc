#include "pbxlink/history/file_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/http_peer.h"
#include "testing/temp_dir.h"

namespace pbxlink::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback HTTP peer standing in for the recordings endpoint: answers every GET with a fixed
// body and status (the body kEcho: the request target), or, when silent, reads the request
// and never answers.
constexpr const char* kEcho = "<echo>";
class RecordingsPeer : public testing_support::HttpPeer {
 public:
  explicit RecordingsPeer(std::string body, bool silent = false, int status = 200)
      : HttpPeer([body = std::move(body), silent,
                  status](const std::string& target) -> std::optional<Answer> {
          if (silent) return std::nullopt;
          return Answer{status, body == kEcho ? target : body};
        }) {}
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

// Each id has its own copy, named by a hash of the whole id beside its last segment; the id is
// escaped segment by segment into the template.
TEST(FileStorageTest, CopyNamesAndRequestedUrls) {
  struct Case {
    const char* name;
    std::string id;
    std::string want_tail;  // the name after the hash and "-"
    std::string want_target;
  };
  const Case kCases[] = {
      {"wav gets mp3 appended", "/2024/04/23/in-101.wav", "in-101.wav.mp3",
       "/r/2024/04/23/in-101.wav"},
      {"mp3 in capitals kept", "/REC.MP3", "REC.MP3", "/r/REC.MP3"},
      {"plus in the name", "/a+b.mp3", "a+b.mp3", "/r/a%2Bb.mp3"},
      {"space in the name", "/a b.mp3", "a b.mp3", "/r/a%20b.mp3"},
      {"reserved bytes in the name", "/x&y=1.mp3", "x&y=1.mp3", "/r/x%26y%3D1.mp3"},
      {"plus in a directory", "/a+b/in.wav", "in.wav.mp3", "/r/a%2Bb/in.wav"},
      {"short name", "/abc", "abc.mp3", "/r/abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir tmp;
    RecordingsPeer peer("x");
    FileStorage store(tmp.File("copies"), 1h);
    Records records(&store, store.Dir(), peer.Url("/r%s"));
    auto name = records.GetPath(c.id, 0);
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, ShortHash(c.id) + "-" + c.want_tail);
    EXPECT_EQ(CopyName(c.id), *name);
    EXPECT_EQ(peer.Targets(), std::vector<std::string>{c.want_target});
  }
  EXPECT_NE(CopyName("/2024/04/23/in.wav"), CopyName("/2024/04/24/in.wav"));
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
  EXPECT_EQ(*name, CopyName("/2024/04/23/in-101.wav"));
  EXPECT_TRUE(name->ends_with("-in-101.wav.mp3")) << *name;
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
  EXPECT_EQ(*name, ShortHash("q+1 2.mp3") + "-q+1 2.mp3");
  EXPECT_TRUE(fs::exists(fs::path(store.Dir()) / *name));
  EXPECT_EQ(peer.Targets(), std::vector<std::string>{"/rec/q%2B1%202.mp3"});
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
  EXPECT_FALSE(fs::exists(fs::path(store.Dir()) / CopyName("/in-101.wav")));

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

TEST(FileStorageTest, RecordIdsOnlyAsPlainRelativePaths) {
  struct Case {
    std::string id;
    std::string want;  // the relative path, or empty when refused
  };
  const Case kCases[] = {
      {"/2024/04/23/in-101.wav", "2024/04/23/in-101.wav"},
      {"in-101.wav", "in-101.wav"},
      {"/a b+c.wav", "a b+c.wav"},
      {"", ""},
      {"/", ""},
      {"//host/x.wav", ""},
      {"/a//b.wav", ""},
      {"/a/", ""},
      {"/../secret.txt", ""},
      {"/a/../../secret.txt", ""},
      {"/./a.wav", ""},
      {"@127.0.0.1:9/secret.txt", ""},
      {"/x@host/a.wav", ""},
      {"/a\\..\\b.wav", ""},
      {"/a%2F..%2Fb.wav", ""},
      {"http://host/a.wav", ""},
      {"/a.wav?x=1", ""},
      {"/a.wav#f", ""},
      {std::string("/a\0b.wav", 8), ""},
      {"/a\r\nb.wav", ""},
      {"/" + std::string(2000, 'a'), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    auto path = RecordPath(c.id);
    if (c.want.empty()) {
      EXPECT_FALSE(path);
    } else {
      ASSERT_TRUE(path) << path.error().message;
      EXPECT_EQ(*path, c.want);
    }
  }
  // A refused id sends nothing, whatever the template.
  testing_support::TempDir tmp;
  RecordingsPeer peer("x");
  FileStorage store(tmp.File("copies"), 1h);
  Records records(&store, store.Dir(), peer.Url("/r%s"));
  EXPECT_FALSE(records.GetPath("/../x.wav", 1));
  EXPECT_FALSE(records.GetPath("@127.0.0.1:1/x.wav", 1));
  EXPECT_TRUE(peer.Targets().empty());
  // A template that would let the id name the host is refused as a whole.
  Records hostless(&store, store.Dir(), "http://%s/x");
  EXPECT_FALSE(hostless.GetPath("/a.wav", 1));
  EXPECT_TRUE(IdAfterHost("http://h:1/r%s"));
  EXPECT_TRUE(IdAfterHost("http://h/get?id=%s"));
  EXPECT_FALSE(IdAfterHost("http://h%s"));
  EXPECT_FALSE(IdAfterHost("%s/x"));
}

TEST(FileStorageTest, ErrorAnswersGiveNoCopy) {
  for (int status : {404, 500, 301, 204}) {
    SCOPED_TRACE(status);
    testing_support::TempDir tmp;
    RecordingsPeer peer("Not Found page", false, status);
    FileStorage store(tmp.File("copies"), 1h);
    Records records(&store, store.Dir(), peer.Url("/r%s"));
    auto name = records.GetPath("/missing.wav", 2);
    if (status == 204) {  // a 2xx without a body is an empty recording
      EXPECT_TRUE(name);
      continue;
    }
    ASSERT_FALSE(name);
    EXPECT_FALSE(store.Get("/missing.wav"));
    EXPECT_TRUE(fs::is_empty(store.Dir())) << "a copy or a partial file was left";
  }
}

TEST(FileStorageTest, TwoIdsWithOneFileNameHaveTwoCopies) {
  testing_support::TempDir tmp;
  RecordingsPeer peer(kEcho);
  FileStorage store(tmp.File("copies"), 1h);
  Records records(&store, store.Dir(), peer.Url("/r%s"));
  auto a = records.GetPath("/2024/04/23/in.wav", 1);
  auto b = records.GetPath("/2024/04/24/in.wav", 1);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ReadAll(fs::path(store.Dir()) / *a), "/r/2024/04/23/in.wav");
  EXPECT_EQ(ReadAll(fs::path(store.Dir()) / *b), "/r/2024/04/24/in.wav");
}

// Requests for one id made while its download runs wait for it instead of starting their own:
// the endpoint holds every request, and since a failure is not remembered, callers that did
// not share would each have sent one.
TEST(FileStorageTest, ConcurrentRequestsShareOneDownload) {
  testing_support::TempDir tmp;
  RecordingsPeer silent("", /*silent=*/true);
  FileStorage store(tmp.File("copies"), 1h);
  Records records(&store, store.Dir(), silent.Url("/r%s"));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (!records.GetPath("/same.wav", 3)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 6);
  EXPECT_EQ(silent.Targets().size(), 1u);
}

// Without a request template, ids name files below the PBX's recordings directory, by a path
// relative to it or by the full path events carry; nothing outside it and no link is followed.
TEST(FileStorageTest, CopiesFromTheRecordingsDirectory) {
  testing_support::TempDir tmp;
  fs::path rec = tmp.Path() / "monitor";
  fs::create_directories(rec / "2024/04/23");
  WriteFile(rec / "2024/04/23/in-101.wav", "RIFF-101");
  WriteFile(rec / "2024/04/23/a b+c.wav", "RIFF-abc");
  WriteFile(tmp.Path() / "secret.txt", "top secret");
  fs::create_symlink(tmp.Path() / "secret.txt", rec / "2024/04/23/link.wav");
  fs::create_directory_symlink(tmp.Path(), rec / "up");
  ASSERT_EQ(::mkfifo((rec / "2024/04/23/fifo.wav").c_str(), 0600), 0);

  FileStorage store(tmp.File("copies"), 1h);
  RecordsOptions opts;
  opts.recordings_dir = rec.string();
  Records records(&store, store.Dir(), "", opts);

  struct Case {
    std::string id;
    std::string want;  // the copy's content, or empty when refused
  };
  const Case kCases[] = {
      {"/2024/04/23/in-101.wav", "RIFF-101"},
      {"2024/04/23/a b+c.wav", "RIFF-abc"},
      {(rec / "2024/04/23/in-101.wav").string(), "RIFF-101"},
      {"/2024/04/23/link.wav", ""},
      {"/up/secret.txt", ""},
      {"/2024/04/23/fifo.wav", ""},
      {"/2024/04/23/missing.wav", ""},
      {"/2024/../../secret.txt", ""},
      {"/2024/04/23", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    auto name = records.GetPath(c.id, 1);
    if (c.want.empty()) {
      EXPECT_FALSE(name);
      continue;
    }
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(ReadAll(fs::path(store.Dir()) / *name), c.want);
  }
}

TEST(FileStorageTest, GetFileRefusesWhatIsNoRegularFile) {
  testing_support::TempDir tmp;
  fs::path dir = tmp.Path() / "copies";
  FileStorage store(dir.string(), 1h);
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo.mp3").c_str(), 0600), 0);
  Records records(&store, dir.string(), "");
  // Returns at once: opening a FIFO without a writer would otherwise wait for one.
  auto f = records.GetFile("fifo.mp3");
  EXPECT_FALSE(f);
  EXPECT_FALSE(records.GetFile(".part-1-1.mp3"));
}

TEST(FileStorageTest, SignedLinks) {
  std::int64_t now = 1'700'000'000;
  LinkSigner signer("tok", std::chrono::seconds(60), [&] { return now; });
  LinkSigner other("tok2", std::chrono::seconds(60), [&] { return now; });
  LinkSigner none("", std::chrono::seconds(60), [&] { return now; });
  std::string q = signer.Query("a b.mp3");
  auto amp = q.find("&sig=");
  ASSERT_TRUE(q.starts_with("expires=") && amp != std::string::npos) << q;
  std::string expires = q.substr(8, amp - 8), sig = q.substr(amp + 5);
  EXPECT_EQ(expires, std::to_string(now + 60));
  EXPECT_TRUE(signer.Valid("a b.mp3", expires, sig));
  EXPECT_FALSE(signer.Valid("a b2.mp3", expires, sig));
  EXPECT_FALSE(signer.Valid("a b.mp3", std::to_string(now + 6000), sig));
  EXPECT_FALSE(signer.Valid("a b.mp3", expires, ""));
  EXPECT_FALSE(other.Valid("a b.mp3", expires, sig));
  EXPECT_FALSE(none.Valid("a b.mp3", expires, sig));
  EXPECT_EQ(none.Query("a b.mp3"), "");
  now += 60;
  EXPECT_FALSE(signer.Valid("a b.mp3", expires, sig));
}

}  // namespace
}  // namespace pbxlink::history
