#include "pbxlink/ami/recorder.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pbxlink
