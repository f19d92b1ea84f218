#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace testing_support {

// A strict reader of the Prometheus text exposition format (version 0.0.4), for tests that
// scrape /metrics: it refuses what a lenient scraper would let through.
//
// Refused: a sample without a "# TYPE" line before it; a family described twice or whose
// samples are not together; a duplicated series; a bad metric or label name (or a label
// named "__..."); a label value with a bad escape or no closing quote; a duplicated label; a
// value that is no number; a blank line or text without a final line feed; a sample whose
// name does not fit its family's type; a counter whose name does not end in "_total" or that
// is negative.
struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromFamily {
  std::string name;
  std::string type;
  std::string help;
  std::vector<PromSample> samples;
};

using PromFamilies = std::map<std::string, PromFamily>;

base::Result<PromFamilies> ParsePrometheusText(std::string_view text);

// The value of the series `name` with exactly `labels`; nothing when absent.
std::optional<double> PromValue(const PromFamilies& families, const std::string& name,
                                const std::map<std::string, std::string>& labels = {});
// The sum of every series of the family `name` (0 when absent).
double PromSum(const PromFamilies& families, const std::string& name);

}  // namespace testing_support
