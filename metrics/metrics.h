// metrics.h - the host's counters, gauges and histograms, and their text in
// the Prometheus exposition format (version 0.0.4) that a monitoring
// system scrapes.
//
// A Registry holds families of one name and type, each with children told
// apart by their labels. Names follow the format's rules (a counter's ends
// in _total) and are checked when a metric is made: a bad one is the
// program's mistake and throws std::invalid_argument. References to
// metrics stay valid while the registry lives. One thread uses a registry
// (the server's loop); nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void add(uint64_t n = 1) { value_ += n; }
  // For a count kept elsewhere (the flusher's flushes): its latest value.
  void set(uint64_t total) { value_ = total; }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0;
};

class Gauge {
 public:
  void set(double value) { value_ = value; }
  double value() const { return value_; }

 private:
  double value_ = 0;
};

// Observations counted into buckets by their upper bounds (in the base
// unit, seconds for a duration), with their sum and count.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);  // ascending
  void observe(double value);
  const std::vector<double>& bounds() const { return bounds_; }
  // Observations at most bounds()[i], and the count and sum of all.
  uint64_t cumulative(size_t i) const;
  uint64_t count() const { return count_; }
  double sum() const { return sum_; }

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative
  uint64_t count_ = 0;
  double sum_ = 0;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The child with the labels of the family name, made on first use; help
  // is the family's description (the first one given stays).
  Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                       const Labels& labels = {});

  // Every family, in the order they were made, in the text format.
  std::string text() const;

 private:
  struct Family;
  Family& family(std::string_view name, std::string_view help, int type);
  std::vector<std::unique_ptr<Family>> families_;
};

// A sample value as the format writes it: "+Inf", "-Inf", "NaN", integers
// without a fraction, others with as many digits as they need.
std::string format_value(double value);

}  // namespace metrics
