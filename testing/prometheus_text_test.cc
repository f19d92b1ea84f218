// The strict exposition reader refuses what a lenient one lets through, and what our own
// writer produces (escapes included) reads back exactly.
#include "testing/prometheus_text.h"

#include <gtest/gtest.h>

#include "base/metrics.h"

namespace testing_support {
namespace {

const char kGood[] =
    "# HELP up_total Times up.\n"
    "# TYPE up_total counter\n"
    "up_total{group=\"a\"} 3\n"
    "up_total{group=\"b\",x=\"q\\\"\\\\\\n\"} 4 1700000000000\n"
    "# a comment\n"
    "# TYPE depth gauge\n"
    "depth -1.5e3\n"
    "# TYPE lat histogram\n"
    "lat_bucket{le=\"+Inf\"} 2\n"
    "lat_sum 0.5\n"
    "lat_count 2\n";

TEST(PrometheusText, ReadsAWellFormedExposition) {
  auto f = ParsePrometheusText(kGood);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(PromValue(*f, "up_total", {{"group", "a"}}), 3);
  EXPECT_EQ(PromValue(*f, "up_total", {{"group", "b"}, {"x", "q\"\\\n"}}), 4);
  EXPECT_EQ(PromValue(*f, "depth"), -1500);
  EXPECT_EQ(PromSum(*f, "up_total"), 7);
  EXPECT_EQ(f->at("up_total").help, "Times up.");
  EXPECT_EQ(PromValue(*f, "lat_count"), 2);
  EXPECT_FALSE(PromValue(*f, "up_total").has_value());  // that series has labels
}

TEST(PrometheusText, RefusesWhatALenientReaderWouldTake) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case kCases[] = {
      {"no TYPE", "a_total 1\n"},
      {"no final line feed", "# TYPE a gauge\na 1"},
      {"blank line", "# TYPE a gauge\n\na 1\n"},
      {"family apart", "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na{x=\"1\"} 2\n"},
      {"family described twice", "# TYPE a gauge\na 1\n# TYPE b gauge\n# TYPE a gauge\n"},
      {"second HELP", "# HELP a x\n# HELP a y\n# TYPE a gauge\n"},
      {"TYPE after samples", "# HELP a x\n# TYPE a gauge\na 1\n# TYPE a gauge\n"},
      {"same series twice", "# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n"},
      {"bad metric name", "# TYPE 1a gauge\n1a 1\n"},
      {"bad label name", "# TYPE a gauge\na{1x=\"1\"} 1\n"},
      {"reserved label name", "# TYPE a gauge\na{__x=\"1\"} 1\n"},
      {"label twice", "# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n"},
      {"bad escape", "# TYPE a gauge\na{x=\"\\t\"} 1\n"},
      {"unclosed value", "# TYPE a gauge\na{x=\"1} 1\n"},
      {"unquoted value", "# TYPE a gauge\na{x=1} 1\n"},
      {"labels not separated", "# TYPE a gauge\na{x=\"1\" y=\"2\"} 1\n"},
      {"value no number", "# TYPE a gauge\na one\n"},
      {"no value", "# TYPE a gauge\na\n"},
      {"two spaces", "# TYPE a gauge\na  1\n"},
      {"bad time stamp", "# TYPE a gauge\na 1 soon\n"},
      {"unknown type", "# TYPE a meter\na 1\n"},
      {"counter without _total", "# TYPE a counter\na 1\n"},
      {"negative counter", "# TYPE a_total counter\na_total -1\n"},
      {"suffix on a gauge", "# TYPE a gauge\na_sum 1\n"},
      {"hash without space", "#TYPE a gauge\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParsePrometheusText(c.text).has_value());
  }
}

TEST(PrometheusText, OurWriterReadsBack) {
  base::MetricsText m;
  m.Family("x_events_total", "counter", "Events by group; \\ and\nnew lines");
  m.Sample("x_events_total", 5, {{"group", "a\"b\\c\nd"}});
  m.Sample("x_events_total", 0, {{"group", "other"}});
  m.Family("x_up", "gauge", "1 while up");
  m.Sample("x_up", 1);
  std::string text = m.Take();
  auto f = ParsePrometheusText(text);
  ASSERT_TRUE(f.has_value()) << f.error().message << "\n" << text;
  EXPECT_EQ(PromValue(*f, "x_events_total", {{"group", "a\"b\\c\nd"}}), 5);
  EXPECT_EQ(PromValue(*f, "x_events_total", {{"group", "other"}}), 0);
  EXPECT_EQ(PromValue(*f, "x_up"), 1);
  EXPECT_EQ(f->at("x_events_total").help, "Events by group; \\ and\nnew lines");
}

}  // namespace
}  // namespace testing_support
