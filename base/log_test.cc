#include "base/log.h"

#include <gtest/gtest.h>

namespace base::log {
namespace {

TEST(Log, LevelFiltersConsoleAndHooks) {
  Logger logger;
  std::string console;
  logger.SetOutput([&](std::string_view l) { console += l; }, false);
  auto hook = std::make_shared<CaptureHook>();
  logger.AddHook(hook);
  logger.SetLevel(Level::kWarning);
  logger.Log(Level::kInfo, "hidden");
  logger.Log(Level::kError, "cannot read config file", {{"error", "boom"}, {"n", 3}});
  EXPECT_EQ(console.find("hidden"), std::string::npos);
  EXPECT_NE(console.find("level=error msg=\"cannot read config file\" error=boom n=3"),
            std::string::npos)
      << console;
  ASSERT_EQ(hook->Records().size(), 1u);
  EXPECT_TRUE(hook->Has("cannot read config file", "error", "boom"));
}

TEST(Log, ColouredConsoleAndPlainFileLayout) {
  Record r{Level::kWarning, *ParseRfc3339("2024-04-23T10:14:03+03:00"), "a b",
           {{"file", "x y"}}};
  std::string plain = TextFormatter(false).Format(r);
  EXPECT_EQ(plain, "time=2024-04-23T10:14:03+03:00 level=warning msg=\"a b\" file=\"x y\"\n");
  std::string coloured = TextFormatter(true).Format(r);
  EXPECT_NE(coloured.find("\x1b[33mWARN\x1b[0m[2024-04-23T10:14:03+03:00] a b"),
            std::string::npos);
}

TEST(Log, HookSeesOnlyItsLevels) {
  class ErrorsOnly : public CaptureHook {
   public:
    std::vector<Level> Levels() const override { return {Level::kError}; }
  };
  Logger logger;
  logger.SetOutput(nullptr, false);
  logger.SetLevel(Level::kTrace);
  auto hook = std::make_shared<ErrorsOnly>();
  logger.AddHook(hook);
  logger.Log(Level::kInfo, "info");
  logger.Log(Level::kError, "error");
  ASSERT_EQ(hook->Records().size(), 1u);
  EXPECT_EQ(hook->Records()[0].message, "error");
}

}  // namespace
}  // namespace base::log
