/*
 * Renders the registry's collectors as Prometheus exposition text, counts histogram observations
 * per bucket and finds or creates the labelled series of vectors. Render holds the registry lock
 * and calls each collector's Write in turn. A vector writes one header and then each child through
 * writeChild. Counters and gauges become a single AppendSample line, and histograms become bucket,
 * sum and count lines built from a cumulative snapshot. Series lookup takes a shared lock first
 * and an exclusive lock only to create a series.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quarrow::metrics {
namespace {

// Only backslash and newline are escaped in help text; a double quote passes through, unlike in
// AppendEscapedLabelValue.
void appendEscapedHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// For bounds {0.1, 1} and observations 0.05, 0.5 and 3, the per-bucket counts {1,1,1} read as
// cumulative {1,2,3}. That gives le="0.1" 1, le="1" 2, le="+Inf" 3 and _count 3.
void writeHistogram(std::string& out, std::string_view name, std::span<const std::string> labels,
                    std::span<const std::string> values, const Histogram& h) {
  Histogram::Snapshot snap = h.Read();
  std::span<const double> bounds = h.Bounds();
  std::string le;
  for (size_t i = 0; i < bounds.size(); ++i) {
    le.clear();
    AppendValue(le, bounds[i]);
    AppendSample(out, name, "_bucket", labels, values, le, static_cast<double>(snap.cumulative[i]));
  }
  // The last cumulative entry is the +Inf total, so the +Inf bucket and _count come from one
  // snapshot and print the same number.
  const double count = static_cast<double>(snap.cumulative.back());
  AppendSample(out, name, "_bucket", labels, values, "+Inf", count);
  AppendSample(out, name, "_sum", labels, values, {}, snap.sum);
  AppendSample(out, name, "_count", labels, values, {}, count);
}

}  // namespace

void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
  out.append("# HELP ").append(name).append(" ");
  appendEscapedHelp(out, help);
  out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  std::to_chars_result r;
  // Whole numbers up to 2^53 print as integers, as byte and request counts are read.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // The 2^53 limit keeps the cast within int64, so 1024.0 prints "1024" and -0.0 prints "0". A
    // value such as 0.25 takes the other branch and prints its shortest round-trip form.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  out.append(buf, r.ptr);
}

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// The values span is indexed with the labels' positions, so it must hold at least as many entries
// as labels. The le label always comes last, after a comma when other labels precede it.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::span<const std::string> labels, std::span<const std::string> values,
                  std::string_view le, double v) {
  out.append(name).append(suffix);
  if (!labels.empty() || !le.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ',';
      out.append(labels[i]).append("=\"");
      AppendEscapedLabelValue(out, values[i]);
      out += '"';
    }
    if (!le.empty()) {
      if (!labels.empty()) out += ',';
      out.append("le=\"").append(le).append("\"");
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, v);
  out += '\n';
}

void AppendSample(std::string& out, std::string_view name, std::span<const std::string> labels,
                  std::span<const std::string> values, double v) {
  AppendSample(out, name, {}, labels, values, {}, v);
}

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

// With bounds {0.1, 1}, v=1 goes into index 1 because le is inclusive, and v=2 goes past every
// bound into index 2, the +Inf bucket.
void Histogram::Observe(double v) {
  // The first bucket whose upper bound is at least v ("le" is inclusive); NaN goes to +Inf.
  size_t i = std::isnan(v) ? bounds_.size()
                           : std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Each bucket is loaded independently with relaxed order. An Observe running concurrently may
// therefore show in some totals and not in others.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

template <class Child>
Vec<Child>::Vec(std::string name, std::string help, Names labels, std::string_view type)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), type_(type) {}

// These two overloads compare a stored key with a span of string_views. Together with
// is_transparent, they let find look up a key without building a vector of strings.
template <class Child>
bool Vec<Child>::Less::operator()(const std::vector<std::string>& a,
                                  std::span<const std::string_view> b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](std::string_view x, std::string_view y) { return x < y; });
}

template <class Child>
bool Vec<Child>::Less::operator()(std::span<const std::string_view> a,
                                  const std::vector<std::string>& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](std::string_view x, std::string_view y) { return x < y; });
}

template <class Child>
Child& Vec<Child>::WithLabelValues(Values values) {
  return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
}

template <class Child>
Child& Vec<Child>::WithLabelValues(std::span<const std::string_view> values) {
  {
    // The shared lock serves the common case where the series already exists. A misuse dummy is
    // returned here only if one was made before.
    std::shared_lock lock(mu_);
    if (values.size() != labels_.size()) {
      if (misuse_) return *misuse_;
    } else if (auto it = children_.find(values); it != children_.end()) {
      return *it->second;
    }
  }
  // Between the two locks another thread may have inserted the same key or the dummy, so both are
  // checked again under the exclusive lock before anything is created.
  std::unique_lock lock(mu_);
  if (values.size() != labels_.size()) {
    if (!misuse_) misuse_ = makeChild();
    return *misuse_;
  }
  auto it = children_.find(values);
  if (it == children_.end()) {
    it = children_.emplace(std::vector<std::string>(values.begin(), values.end()), makeChild())
             .first;
  }
  return *it->second;
}

template <class Child>
size_t Vec<Child>::Size() const {
  std::shared_lock lock(mu_);
  return children_.size();
}

template <class Child>
void Vec<Child>::Write(std::string& out) const {
  std::shared_lock lock(mu_);
  // An empty vector writes no header at all. The misuse dummy lives outside children_ and so is
  // never written.
  if (children_.empty()) return;
  AppendHeader(out, name_, help_, type_);
  for (const auto& [values, child] : children_) writeChild(out, values, *child);
}

// The member definitions of the template live in this file, so only these three child types can be
// used with Vec.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

void CounterVec::writeChild(std::string& out, const std::vector<std::string>& values,
                            const Counter& c) const {
  AppendSample(out, name_, labels_, values, c.Value());
}

void GaugeVec::writeChild(std::string& out, const std::vector<std::string>& values,
                          const Gauge& g) const {
  AppendSample(out, name_, labels_, values, g.Value());
}

void HistogramVec::writeChild(std::string& out, const std::vector<std::string>& values,
                              const Histogram& h) const {
  writeHistogram(out, name_, labels_, values, h);
}

// A counter family is written even while still 0; only GaugeFamily waits for a first Set or Add.
void CounterFamily::Write(std::string& out) const {
  AppendHeader(out, name_, help_, "counter");
  AppendSample(out, name_, {}, {}, value_.Value());
}

void GaugeFamily::Write(std::string& out) const {
  if (!value_.WasSet()) return;
  AppendHeader(out, name_, help_, "gauge");
  AppendSample(out, name_, {}, {}, value_.Value());
}

void HistogramFamily::Write(std::string& out) const {
  AppendHeader(out, name_, help_, "histogram");
  writeHistogram(out, name_, {}, {}, value_);
}

// The lock is held for the whole render, so a concurrent Add waits until the text is complete.
std::string Registry::Render() const {
  std::string out;
  out.reserve(8192);
  std::lock_guard lock(mu_);
  for (const auto& c : collectors_) c->Write(out);
  return out;
}

}  // namespace quarrow::metrics
