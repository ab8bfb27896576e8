// metrics_test.cpp - the registry's text in the Prometheus format: exact
// lines for counters, gauges and histograms with labels, escaping, the
// names the format refuses, values in their shortest exact form, and the
// text passed by promtool.
#include "metrics/metrics.h"

#include "tests/support/promtool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

// Builds a registry in each test and compares its whole text, or what it throws, with what the
// Prometheus format calls for. The first test fills all three kinds of metric and has promtool
// judge the same text, the second tries names, labels and bounds that must be refused, and the
// third formats single numbers. A metric is reached by name and labels, so asking again for the
// same pair gives the same child: telnet gets 3 and then 2 and shows 5, under the help text given
// first.
TEST(Metrics, TheTextFormatLineByLine) {
  metrics::Registry registry;
  registry.counter("tarnvale_calls_total", "Calls taken on a line, by way in.", {{"way", "telnet"}}).add(3);
  registry.counter("tarnvale_calls_total", "ignored", {{"way", "web"}}).add();
  registry.counter("tarnvale_calls_total", "ignored", {{"way", "telnet"}}).add(2);  // the same child
  // Help text has its newline and backslash escaped; label values, as in the next metric, have
  // their double quotes escaped too.
  registry.gauge("tarnvale_jackpot_credits", "The jackpot.\nIn credits \\ now.").set(1250);
  registry.gauge("tarnvale_ratio", "A fraction.", {{"text", "say \"hi\"\n\\"}}).set(0.25);
  metrics::Histogram& h =
      registry.histogram("tarnvale_command_duration_seconds", "How long a command took.", {0.001, 0.01, 0.1});
  // Buckets are cumulative and their bounds inclusive: 0.0005 and 0.001 give 2 at the first bound,
  // 0.002 makes 3, 0.05 makes 4, and 3.0 lies past every bound and counts only in +Inf, for 5.
  for (double v : {0.0005, 0.001, 0.002, 0.05, 3.0}) h.observe(v);
  // Metrics are expected in the order they were registered, not by name.
  EXPECT_EQ(registry.text(),
            "# HELP tarnvale_calls_total Calls taken on a line, by way in.\n"
            "# TYPE tarnvale_calls_total counter\n"
            "tarnvale_calls_total{way=\"telnet\"} 5\n"
            "tarnvale_calls_total{way=\"web\"} 1\n"
            "# HELP tarnvale_jackpot_credits The jackpot.\\nIn credits \\\\ now.\n"
            "# TYPE tarnvale_jackpot_credits gauge\n"
            "tarnvale_jackpot_credits 1250\n"
            "# HELP tarnvale_ratio A fraction.\n"
            "# TYPE tarnvale_ratio gauge\n"
            "tarnvale_ratio{text=\"say \\\"hi\\\"\\n\\\\\"} 0.25\n"
            "# HELP tarnvale_command_duration_seconds How long a command took.\n"
            "# TYPE tarnvale_command_duration_seconds histogram\n"
            "tarnvale_command_duration_seconds_bucket{le=\"0.001\"} 2\n"
            "tarnvale_command_duration_seconds_bucket{le=\"0.01\"} 3\n"
            "tarnvale_command_duration_seconds_bucket{le=\"0.1\"} 4\n"
            "tarnvale_command_duration_seconds_bucket{le=\"+Inf\"} 5\n"
            "tarnvale_command_duration_seconds_sum 3.0535\n"
            "tarnvale_command_duration_seconds_count 5\n");
  tv::PromtoolVerdict verdict = tv::promtool_check(registry.text());
  // Without promtool the test fails instead of passing unchecked.
  ASSERT_TRUE(verdict.ran) << "promtool is missing: run scripts/install-deps";
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

TEST(Metrics, NamesTheFormatRefusesAreTheProgramsMistake) {
  metrics::Registry registry;
  EXPECT_THROW(registry.counter("tarnvale_calls", "a counter without _total"), std::invalid_argument);
  EXPECT_THROW(registry.gauge("tarnvale_calls_total", "a gauge named as a counter"), std::invalid_argument);
  EXPECT_THROW(registry.gauge("9lives", "starts with a digit"), std::invalid_argument);
  EXPECT_THROW(registry.gauge("tarnvale-x", "a dash"), std::invalid_argument);
  EXPECT_THROW(registry.gauge("tarnvale_x", "bad label", {{"a-b", "1"}}), std::invalid_argument);
  EXPECT_THROW(registry.gauge("tarnvale_x", "reserved label", {{"__name", "1"}}), std::invalid_argument);
  EXPECT_THROW(registry.gauge("tarnvale_x", "twice", {{"a", "1"}, {"a", "2"}}), std::invalid_argument);
  // The histogram writes the le label itself on every bucket line, so a caller may not bring one.
  EXPECT_THROW(registry.histogram("tarnvale_h", "le is the bucket's", {1}, {{"le", "1"}}), std::invalid_argument);
  EXPECT_THROW(registry.histogram("tarnvale_h2", "descending", {2, 1}), std::invalid_argument);
  registry.gauge("tarnvale_y", "a gauge");
  EXPECT_THROW(registry.counter("tarnvale_y", "another type"), std::invalid_argument);
  // None of the refused calls may leave a trace: only tarnvale_y is listed, still as a gauge, with
  // 0 as its value before any set.
  EXPECT_EQ(registry.text(), "# HELP tarnvale_y a gauge\n# TYPE tarnvale_y gauge\ntarnvale_y 0\n");
}

TEST(Metrics, ValuesAreWrittenAsTheFormatReadsThem) {
  struct Case {
    double value;
    const char* text;
  };
  // One third needs 16 digits to be read back as the same double, while 0.1 needs only one.
  // Comparing texts also lets NaN be checked, which never equals itself as a number.
  for (const Case& c :
       {Case{0, "0"}, Case{-3, "-3"}, Case{1e6, "1000000"}, Case{0.1, "0.1"}, Case{1.0 / 3, "0.3333333333333333"},
        Case{1e300, "1e+300"}, Case{INFINITY, "+Inf"}, Case{-INFINITY, "-Inf"}, Case{NAN, "NaN"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(metrics::format_value(c.value), c.text);
  }
}

}  // namespace
