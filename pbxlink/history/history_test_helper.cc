// A second process for the history tests.
//   history_test_helper open <path>      opens the history; prints "waiting" when the file is
//                                        locked by someone else, then "opened" or the error
//                                        (exit status 2)
//   history_test_helper put-loop <path>  puts records of calls "call-1", "call-2", ... for
//                                        ever, printing each number once its Put returned
#include <cstdio>
#include <string>

#include "pbxlink/history/history.h"

namespace {

using pbxlink::history::NewHistory;
using pbxlink::history::Record;

int Open(const std::string& path) {
  pbxlink::history::StoreOptions o;
  o.on_lock_wait = [] {
    std::printf("waiting\n");
    std::fflush(stdout);
  };
  auto h = NewHistory(path, o);
  if (!h) {
    std::printf("%s\n", h.error().message.c_str());
    return 2;
  }
  std::printf("opened\n");
  return 0;
}

int PutLoop(const std::string& path) {
  auto h = NewHistory(path);
  if (!h) {
    std::printf("%s\n", h.error().message.c_str());
    return 2;
  }
  for (unsigned long i = 1;; i++) {
    Record r;
    r.Event = "provider.v1.cdr";
    r.EntireID = "call-" + std::to_string(i);
    pbxlink::uni::UniversalCdrDetail d;
    d.CallId = r.EntireID + "-1";
    d.From.Number = "201";
    d.To.Number = "202";
    r.Details = {d};
    if (auto st = (*h)->Put(pbxlink::history::kHistorySection, r); !st) {
      std::printf("put failed: %s\n", st.error().message.c_str());
      return 2;
    }
    std::printf("%lu\n", i);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "open") return Open(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "put-loop") return PutLoop(argv[2]);
  std::fprintf(stderr, "usage: history_test_helper open|put-loop PATH\n");
  return 1;
}
