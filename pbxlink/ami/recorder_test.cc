#include "pbxlink/ami/recorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/mutex.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace pbxlink {
namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

base::Time at(const char* rfc3339) { return *base::ParseRfc3339(rfc3339); }

// A clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(base::Time t) : now_(t) {}
  void Set(base::Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  Recorder::Clock Fn() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return now_;
    };
  }

 private:
  std::mutex mu_;
  base::Time now_;
};

TEST(RecorderTest, FileNamesLineFormatAndMode) {
  testing_support::TempDir dir;
  FakeClock clock(at("2024-04-23T10:14:03.5+03:00"));
  struct Case {
    const char* name;
    RecordMode mode;
    const char* file;
  };
  const Case kCases[] = {
      {"daily", RecordMode::kDaily, "2024-04-23.ami.log"},
      {"per run", RecordMode::kPerRun, "20240423101403.log"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir.File(c.name);  // created when missing
    auto rec = NewRecorder(sub, c.mode, clock.Fn(), 1h);
    ASSERT_TRUE(rec.has_value()) << rec.error().message;
    EXPECT_EQ((*rec)->FileName(), sub + "/" + c.file);
    ASSERT_TRUE((*rec)->Write("Newchannel", R"({"Event":"Newchannel"})", "AMI").has_value());
    ASSERT_TRUE((*rec)->Write("calls", R"({"id":"1-1"})", "UNI").has_value());
    EXPECT_EQ(testing_support::ReadFile((*rec)->FileName()),
              "AMI[2024-04-23T10:14:03+03:00] Newchannel {\"Event\":\"Newchannel\"}\n"
              "UNI[2024-04-23T10:14:03+03:00] calls {\"id\":\"1-1\"}\n");
    struct stat st {};
    ASSERT_EQ(::stat((*rec)->FileName().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(RecorderTest, AppendsToAnExistingDailyFile) {
  testing_support::TempDir dir;
  FakeClock clock(at("2024-04-23T10:00:00+03:00"));
  {
    auto rec = NewRecorder(dir.Path().string(), RecordMode::kDaily, clock.Fn());
    ASSERT_TRUE(rec.has_value());
    ASSERT_TRUE((*rec)->Write("A", "{}", "AMI").has_value());
  }
  auto rec = NewRecorder(dir.Path().string(), RecordMode::kDaily, clock.Fn());
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE((*rec)->Write("B", "{}", "AMI").has_value());
  EXPECT_EQ(testing_support::ReadFile((*rec)->FileName()),
            "AMI[2024-04-23T10:00:00+03:00] A {}\nAMI[2024-04-23T10:00:00+03:00] B {}\n");
}

TEST(RecorderTest, DailyFileSwitchesAtLocalMidnight) {
  testing_support::TempDir dir;
  // 23:59:59 local (+03:00) is 20:59:59 UTC; the day changes by the local date.
  FakeClock clock(at("2024-04-23T23:59:59+03:00"));
  auto rec = NewRecorder(dir.Path().string(), RecordMode::kDaily, clock.Fn());
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE((*rec)->Write("Before", "{}", "AMI").has_value());
  clock.Set(at("2024-04-24T00:00:01+03:00"));
  ASSERT_TRUE((*rec)->Write("After", "{}", "AMI").has_value());
  clock.Set(at("2024-04-24T18:00:00+03:00"));
  ASSERT_TRUE((*rec)->Write("Later", "{}", "AMI").has_value());

  EXPECT_EQ((*rec)->FileName(), dir.File("2024-04-24.ami.log"));
  EXPECT_EQ(testing_support::ReadFile(dir.File("2024-04-23.ami.log")),
            "AMI[2024-04-23T23:59:59+03:00] Before {}\n");
  EXPECT_EQ(testing_support::ReadFile(dir.File("2024-04-24.ami.log")),
            "AMI[2024-04-24T00:00:01+03:00] After {}\n"
            "AMI[2024-04-24T18:00:00+03:00] Later {}\n");
}

TEST(RecorderTest, UnwritableDirectoryIsAnError) {
  testing_support::TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  auto rec = NewRecorder(dir.File("file") + "/sub", RecordMode::kDaily);
  EXPECT_FALSE(rec.has_value());
}

// Three writes in quick succession, a quiet time, one write and a quiet time: one marker after
// the quiet start, one after each burst, and none more however long the quiet lasts.
TEST(RecorderTest, PerRunMarkersFollowQuietTimes) {
  testing_support::TempDir dir;
  auto rec = NewRecorder(dir.Path().string(), RecordMode::kPerRun, nullptr, 200ms);
  ASSERT_TRUE(rec.has_value());
  Recorder& r = **rec;
  auto content = [&] { return testing_support::ReadFile(r.FileName()); };
  auto stripTimes = [](std::string s) {
    std::string out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) {
      auto open = line.find('[');
      auto close = line.find("] ");
      if (open != std::string::npos && close != std::string::npos && line[0] != '#') {
        line = line.substr(0, open) + line.substr(close + 1);
      }
      out += line + "\n";
    }
    return out;
  };

  ASSERT_TRUE(WaitFor([&] { return content() == "# 1\n"; }));
  for (const char* name : {"A", "B", "C"}) ASSERT_TRUE(r.Write(name, "{}", "AMI").has_value());
  ASSERT_TRUE(WaitFor([&] { return content().find("# 2\n") != std::string::npos; }));
  ASSERT_TRUE(r.Write("D", "{}", "AMI").has_value());
  ASSERT_TRUE(WaitFor([&] { return content().find("# 3\n") != std::string::npos; }));
  const int checks = r.TEST_MarkerChecks();
  ASSERT_TRUE(WaitFor([&] { return r.TEST_MarkerChecks() >= checks + 3; }));
  r.Terminate();
  ASSERT_TRUE(r.Write("E", "{}", "AMI").has_value());  // still writes after the marker task ends

  EXPECT_EQ(stripTimes(content()), "# 1\nAMI A {}\nAMI B {}\nAMI C {}\n# 2\nAMI D {}\n# 3\nAMI E {}\n");
}

std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Daily files older than the days kept go when the recorder starts and when the day changes;
// files of any other name stay, and without a bound nothing goes.
TEST(RecorderTest, OldDailyFilesAreDeletedAtStartAndAtTheDaysChange) {
  const std::vector<std::string> kPresent = {
      "2024-03-31.ami.log", "2024-04-19.ami.log", "2024-04-20.ami.log", "2024-04-21.ami.log",
      "2024-04-22.ami.log", "2024-04-20.ami.log.gz", "2024-02-30.ami.log", "vozi.log",
      "20240401101403.log"};
  struct Case {
    const char* name;
    int keep_days;
    std::vector<std::string> after_start;   // the files left once the recorder started
    std::vector<std::string> after_change;  // and once a write of the next day came
  };
  const std::vector<std::string> kOthers = {"2024-02-30.ami.log", "2024-04-20.ami.log.gz",
                                            "20240401101403.log", "vozi.log"};
  auto with = [&](std::vector<std::string> daily) {
    daily.insert(daily.end(), kOthers.begin(), kOthers.end());
    std::sort(daily.begin(), daily.end());
    return daily;
  };
  const Case kCases[] = {
      {"three days", 3,
       with({"2024-04-21.ami.log", "2024-04-22.ami.log", "2024-04-23.ami.log"}),
       with({"2024-04-22.ami.log", "2024-04-23.ami.log", "2024-04-24.ami.log"})},
      {"today only", 1, with({"2024-04-23.ami.log"}), with({"2024-04-24.ami.log"})},
      {"unbounded", 0,
       with({"2024-03-31.ami.log", "2024-04-19.ami.log", "2024-04-20.ami.log",
             "2024-04-21.ami.log", "2024-04-22.ami.log", "2024-04-23.ami.log"}),
       with({"2024-03-31.ami.log", "2024-04-19.ami.log", "2024-04-20.ami.log",
             "2024-04-21.ami.log", "2024-04-22.ami.log", "2024-04-23.ami.log",
             "2024-04-24.ami.log"})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    for (const std::string& f : kPresent) testing_support::WriteFile(dir.File(f), "x\n");
    // Local time decides the day: 01:00 at +03:00 is still the 22nd in UTC.
    FakeClock clock(at("2024-04-23T01:00:00+03:00"));
    auto rec = NewRecorder(dir.Path().string(), RecordMode::kDaily, clock.Fn(), 1s,
                           RecordLimits{c.keep_days, 0});
    ASSERT_TRUE(rec.has_value()) << rec.error().message;
    EXPECT_EQ(FilesIn(dir.Path()), c.after_start);
    clock.Set(at("2024-04-23T23:59:59+03:00"));
    ASSERT_TRUE((*rec)->Write("Late", "{}", "AMI").has_value());
    EXPECT_EQ(FilesIn(dir.Path()), c.after_start);
    clock.Set(at("2024-04-24T00:00:00+03:00"));
    ASSERT_TRUE((*rec)->Write("Next", "{}", "AMI").has_value());
    EXPECT_EQ(FilesIn(dir.Path()), c.after_change);
  }
}

// The day's file stops growing at its bound, with whole lines and one warning; the next day's
// file starts afresh (and warns again once it is full). Without a bound it keeps growing.
TEST(RecorderTest, DailyFileStopsAtItsSizeBoundWithOneWarning) {
  auto logs = std::make_shared<base::log::CaptureHook>();
  base::log::Default().AddHook(logs);
  auto warnings = [&] {
    int n = 0;
    for (const auto& r : logs->Records()) {
      if (r.level == base::log::Level::kWarning &&
          r.message.find("daily size limit") != std::string::npos) {
        n++;
      }
    }
    return n;
  };
  // Each line is "AMI[2024-04-23T10:00:00+03:00] E {}\n": 36 bytes.
  const std::string kLine = "AMI[2024-04-23T10:00:00+03:00] E {}\n";
  ASSERT_EQ(kLine.size(), 36u);
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    std::size_t lines_kept;  // of 10 written
    int warnings;
  };
  const Case kCases[] = {
      {"bound between lines", 100, 2, 1},
      {"bound on a line's end", 108, 3, 1},
      {"unbounded", 0, 10, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    logs->Clear();
    testing_support::TempDir dir;
    FakeClock clock(at("2024-04-23T10:00:00+03:00"));
    auto rec = NewRecorder(dir.Path().string(), RecordMode::kDaily, clock.Fn(), 1s,
                           RecordLimits{7, c.max_bytes});
    ASSERT_TRUE(rec.has_value()) << rec.error().message;
    for (int i = 0; i < 10; i++) ASSERT_TRUE((*rec)->Write("E", "{}", "AMI").has_value());
    std::string want;
    for (std::size_t i = 0; i < c.lines_kept; i++) want += kLine;
    EXPECT_EQ(testing_support::ReadFile(dir.File("2024-04-23.ami.log")), want);
    EXPECT_EQ(warnings(), c.warnings);

    clock.Set(at("2024-04-24T00:00:01+03:00"));
    ASSERT_TRUE((*rec)->Write("E", "{}", "AMI").has_value());
    EXPECT_EQ(testing_support::ReadFile(dir.File("2024-04-24.ami.log")),
              "AMI[2024-04-24T00:00:01+03:00] E {}\n");
    for (int i = 0; i < 10; i++) ASSERT_TRUE((*rec)->Write("E", "{}", "AMI").has_value());
    EXPECT_EQ(warnings(), 2 * c.warnings);
  }
  base::log::Default().ClearHooks();
}

// A restart on a day whose file is already at its bound adds nothing to it.
TEST(RecorderTest, SizeBoundCountsWhatTheFileAlreadyHolds) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.File("2024-04-23.ami.log"), std::string(90, 'x') + "\n");
  FakeClock clock(at("2024-04-23T10:00:00+03:00"));
  auto rec = NewRecorder(dir.Path().string(), RecordMode::kDaily, clock.Fn(), 1s,
                         RecordLimits{0, 100});
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE((*rec)->Write("E", "{}", "AMI").has_value());
  EXPECT_EQ(testing_support::ReadFile(dir.File("2024-04-23.ami.log")),
            std::string(90, 'x') + "\n");
}

}  // namespace
}  // namespace pbxlink
