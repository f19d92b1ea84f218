#include "base/rotating_file.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace base {
namespace {
namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rotating-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(RotatingFileTest, RotatesBeforeAWriteWouldPassTheLimit) {
  Time now = *ParseRfc3339("2024-04-23T10:14:03.120Z");
  RotatingFile f((dir_ / "vozi.log").string(), 10, std::chrono::hours(24 * 14),
                 [&] { return now; });
  ASSERT_TRUE(f.Write("12345"));
  ASSERT_TRUE(f.Write("67890"));  // exactly at the limit: no rotation yet
  EXPECT_EQ(Files(), std::set<std::string>{"vozi.log"});
  ASSERT_TRUE(f.Write("abc"));
  EXPECT_EQ(Files(), (std::set<std::string>{"vozi.log", "vozi-2024-04-23T10-14-03.120.log"}));
  EXPECT_EQ(Read(dir_ / "vozi-2024-04-23T10-14-03.120.log"), "1234567890");
  EXPECT_EQ(Read(dir_ / "vozi.log"), "abc");
}

TEST_F(RotatingFileTest, RotatedNamesAreStrictlyIncreasingInOneMillisecond) {
  Time now = *ParseRfc3339("2024-04-23T10:14:03.999+03:00");
  RotatingFile f((dir_ / "vozi.log").string(), 4, std::chrono::hours(24 * 14),
                 [&] { return now; });
  for (int i = 0; i < 4; i++) ASSERT_TRUE(f.Write("abcd"));
  // Names are in UTC; the clock did not move, so each rotation takes the next millisecond.
  EXPECT_EQ(Files(), (std::set<std::string>{"vozi.log", "vozi-2024-04-23T07-14-03.999.log",
                                            "vozi-2024-04-23T07-14-04.000.log",
                                            "vozi-2024-04-23T07-14-04.001.log"}));
}

TEST_F(RotatingFileTest, DeletesRotatedFilesOlderThanTheMaxAge) {
  std::ofstream(dir_ / "vozi-2024-04-01T00-00-00.000.log") << "old";
  std::ofstream(dir_ / "vozi-2024-04-20T00-00-00.000.log") << "recent";
  std::ofstream(dir_ / "other-2024-04-01T00-00-00.000.log") << "not ours";
  Time now = *ParseRfc3339("2024-04-23T00:00:00Z");
  RotatingFile f((dir_ / "vozi.log").string(), 3, std::chrono::hours(24 * 14),
                 [&] { return now; });
  ASSERT_TRUE(f.Write("abc"));
  ASSERT_TRUE(f.Write("d"));
  EXPECT_EQ(Files(), (std::set<std::string>{"vozi.log", "vozi-2024-04-20T00-00-00.000.log",
                                            "vozi-2024-04-23T00-00-00.000.log",
                                            "other-2024-04-01T00-00-00.000.log"}));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  std::ofstream(dir_ / "vozi.log") << "12345678";
  Time now = *ParseRfc3339("2024-04-23T00:00:00Z");
  RotatingFile f((dir_ / "vozi.log").string(), 10, std::chrono::hours(1), [&] { return now; });
  ASSERT_TRUE(f.Write("abc"));
  EXPECT_EQ(Read(dir_ / "vozi-2024-04-23T00-00-00.000.log"), "12345678");
  EXPECT_FALSE(f.Write(std::string(11, 'x')));  // larger than any file may be
}

}  // namespace
}  // namespace base
