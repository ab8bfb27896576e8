// metrics.cpp - the registry and the text exposition format.
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace metrics {

namespace {

// Keeps metrics in families and writes them out as text. A request for a metric checks its labels,
// finds or makes the family by name, then finds or makes the child with those labels, and returns
// a reference the program updates directly. Registry::text() later walks families and children in
// the order they were made and reads their current values. Checks come before anything is stored,
// so a rejected request leaves no family behind.
enum Type { COUNTER, GAUGE, HISTOGRAM };
// Indexed by Type, so both lists must keep the same order.
constexpr const char* TYPE_NAMES[] = {"counter", "gauge", "histogram"};

// Metric names may hold a colon, label names may not. A digit is accepted anywhere but in first
// place: "a1" passes, "1a" does not.
bool valid_name(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ends_with(std::string_view text, std::string_view end) {
  // The size test comes first because a shorter text would make the subtraction wrap and substr
  // throw.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A label value: backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// HELP text: backslash and line feed escaped.
void append_help(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// {a="x",b="y"} with an extra label at the end (a bucket's le); nothing
// when there are none.
std::string label_text(const Labels& labels, const std::pair<std::string, std::string>* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return {};
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::pair<std::string, std::string>& label) {
    if (!first) out += ',';
    first = false;
    out += label.first;
    out += "=\"";
    append_label_value(out, label.second);
    out += '"';
  };
  for (const auto& label : labels) add(label);
  if (extra != nullptr) add(*extra);
  out += '}';
  return out;
}

void check_labels(const Labels& labels) {
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& name = labels[i].first;
    // Names starting with two underscores are reserved by the format, and "le" is the label text()
    // adds to a histogram's buckets.
    if (!valid_name(name, false) || name.rfind("__", 0) == 0 || name == "le")
      throw std::invalid_argument("metrics: bad label name \"" + name + "\"");
    for (size_t j = 0; j < i; ++j) {
      if (labels[j].first == name) throw std::invalid_argument("metrics: label \"" + name + "\" given twice");
    }
  }
}

}  // namespace

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // Whole numbers below 1e15 are written out in full; 1e15 itself takes the other branch and
  // becomes "1e+15".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    // Seventeen significant digits always read back as the same double, so this stands if no
    // shorter form does. For 0.1 it gives 0.10000000000000001, which the loop replaces with "0.1"
    // at its first try.
    std::snprintf(text, sizeof text, "%.17g", value);
    // The shortest form that reads back the same.
    for (int digits = 1; digits < 17; ++digits) {
      char shorter[32];
      std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
      if (std::strtod(shorter, nullptr) == value) {
        std::snprintf(text, sizeof text, "%s", shorter);
        break;
      }
    }
  }
  return text;
}

// ---- the histogram -----------------------------------------------------------

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size(), 0) {
  // Sorting alone would let equal neighbours through, so they are looked for separately. An empty
  // list is accepted, and its observations then show only in the count and sum.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end())
    throw std::invalid_argument("metrics: a histogram's bounds must ascend");
}

void Histogram::observe(double value) {
  // Finds the first bound not below the value, so a value equal to a bound belongs to that bucket.
  // With bounds 1 and 5, a 5 goes into the second bucket, while a 7 goes into none and is seen
  // only in count_.
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  if (at != bounds_.end()) ++counts_[static_cast<size_t>(at - bounds_.begin())];
  ++count_;
  sum_ += value;
}

uint64_t Histogram::cumulative(size_t i) const {
  uint64_t total = 0;
  // Per-bucket counts of 2 and 3 give 2 for i = 0 and 5 for i = 1; an i past the last bucket gives
  // the sum of them all.
  for (size_t b = 0; b <= i && b < counts_.size(); ++b) total += counts_[b];
  return total;
}

// ---- the registry -------------------------------------------------------------

struct Registry::Family {
  std::string name, help;
  int type;
  std::vector<double> bounds;  // a histogram's
  struct Child {
    Labels labels;
    // Each child has a counter and a gauge, but only the member matching the family's type is
    // used; the histogram is allocated just for histogram families.
    Counter counter;
    Gauge gauge;
    std::unique_ptr<Histogram> histogram;
  };
  // Held by pointer so that references handed out earlier survive the vector's growth.
  std::vector<std::unique_ptr<Child>> children;

  // Labels already checked.
  Child& child(const Labels& labels) {
    for (auto& c : children) {
      // The order of labels counts: the same pairs in another order make a second child.
      if (c->labels == labels) return *c;
    }
    auto made = std::make_unique<Child>();
    made->labels = labels;
    if (type == HISTOGRAM) made->histogram = std::make_unique<Histogram>(bounds);
    children.push_back(std::move(made));
    return *children.back();
  }
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Family& Registry::family(std::string_view name, std::string_view help, int type) {
  for (auto& f : families_) {
    if (f->name != name) continue;
    // Without this, one name could hand out a member that text() never prints for the family's
    // type.
    if (f->type != type) throw std::invalid_argument("metrics: " + std::string(name) + " made with another type");
    return *f;
  }
  if (!valid_name(name, true)) throw std::invalid_argument("metrics: bad metric name \"" + std::string(name) + "\"");
  // Works both ways: a counter without the ending is refused, and so is a gauge or histogram with
  // it.
  if ((type == COUNTER) != ends_with(name, "_total"))
    throw std::invalid_argument("metrics: " + std::string(name) + ": only a counter's name ends in _total");
  families_.push_back(std::make_unique<Family>());
  Family& f = *families_.back();
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  check_labels(labels);
  return family(name, help, COUNTER).child(labels).counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  check_labels(labels);
  return family(name, help, GAUGE).child(labels).gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                               const Labels& labels) {
  check_labels(labels);
  // Built only for its check, before family() can add an entry that would be left without
  // children.
  Histogram checked(bounds);  // throws for bounds that do not ascend
  Family& f = family(name, help, HISTOGRAM);
  // A family without children is new and takes these bounds; later requests must repeat them
  // exactly, as all its children share them.
  if (f.children.empty()) f.bounds = bounds;
  if (f.bounds != bounds) throw std::invalid_argument("metrics: " + std::string(name) + " made with other bounds");
  return *f.child(labels).histogram;
}

std::string Registry::text() const {
  std::string out;
  for (const auto& f : families_) {
    out += "# HELP " + f->name + " ";
    append_help(out, f->help);
    out += "\n# TYPE " + f->name + " " + TYPE_NAMES[f->type] + "\n";
    for (const auto& c : f->children) {
      switch (f->type) {
        case COUNTER: out += f->name + label_text(c->labels) + " " + std::to_string(c->counter.value()) + "\n"; break;
        case GAUGE: out += f->name + label_text(c->labels) + " " + format_value(c->gauge.value()) + "\n"; break;
        case HISTOGRAM: {
          const Histogram& h = *c->histogram;
          // Runs one step past the last bound for the +Inf bucket, which takes the total count.
          // With bounds 1 and 5 and observations 0.5, 5 and 7, the buckets read 1, 2 and 3, and
          // the sum is 12.5.
          for (size_t i = 0; i <= h.bounds().size(); ++i) {
            bool last = i == h.bounds().size();
            std::pair<std::string, std::string> le{"le", last ? "+Inf" : format_value(h.bounds()[i])};
            out += f->name + "_bucket" + label_text(c->labels, &le) + " " +
                   std::to_string(last ? h.count() : h.cumulative(i)) + "\n";
          }
          out += f->name + "_sum" + label_text(c->labels) + " " + format_value(h.sum()) + "\n";
          out += f->name + "_count" + label_text(c->labels) + " " + std::to_string(h.count()) + "\n";
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace metrics
