// One HTTP request (request line, headers, body, as a client may send them) through the
// router and the handlers of the pbxlink API, with a real history store and recordings
// directory behind them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pbxlink/history/history.h"
#include "pbxlink/history/records_getter.h"
#include "pbxlink/http/http_server.h"

namespace {

// Opens plain names in one directory, as the recordings locator does; fetches nothing.
class LocalRecords : public pbxlink::RecordsGetter {
 public:
  explicit LocalRecords(std::filesystem::path dir) : dir_(std::move(dir)) {}
  base::Result<std::string> GetPath(std::string_view, int) override {
    return base::Fail("no recordings endpoint");
  }
  base::Result<pbxlink::FilePtr> GetFile(std::string_view name) override {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
      return base::Fail("bad file name");
    }
    std::FILE* f = std::fopen((dir_ / std::string(name)).c_str(), "rb");
    if (f == nullptr) return base::Fail("file not found");
    return pbxlink::FilePtr(f);
  }

 private:
  std::filesystem::path dir_;
};

struct World {
  std::filesystem::path dir;
  std::unique_ptr<pbxlink::history::History> history;
  std::unique_ptr<LocalRecords> records;
  std::unique_ptr<pbxlink::http::HttpServer> server;

  World() {
    char tmpl[] = "/tmp/http-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "files");
    std::ofstream(dir / "files" / "a.mp3") << std::string(1000, 'x');
    auto h = pbxlink::history::NewHistory((dir / "history.db").string());
    if (h) history = std::move(*h);
    records = std::make_unique<LocalRecords>(dir / "files");
    server = pbxlink::http::SetupHttpServer(history.get(), records.get(), nullptr, nullptr);
  }
  ~World() {
    server.reset();
    history.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::string_view line(std::string_view& in) {
  std::size_t end = in.find('\n');
  std::string_view l = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world_storage;
  World* world = &world_storage;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  pbxlink::http::HttpRequest req;
  std::string_view first = line(in);
  std::size_t sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  req.target = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  if (req.target.empty() || req.target[0] != '/') req.target = "/" + req.target;
  for (std::string_view l = line(in); !l.empty(); l = line(in)) {
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = l.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    req.headers.emplace_back(std::string(l.substr(0, colon)), std::string(v));
  }
  req.body = std::string(in);
  pbxlink::http::HttpResponse res = world->server->Handle(req);
  if (res.status < 100 || res.status > 599) std::abort();
  return 0;
}
