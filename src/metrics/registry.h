// A small metrics registry with the Prometheus text exposition (format 0.0.4): counters, gauges,
// histograms with fixed buckets, and labelled vectors of each. Every type is safe for concurrent
// use; series are created on first use and never removed.
//
//   Registry reg;
//   auto& hits = reg.Add(std::make_unique<CounterVec>("x_hits_total", "Hits", Names{"zone"}));
//   hits.WithLabelValues({"z"}).Inc();
//   std::string text = reg.Render();
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarrow::metrics {

using Names = std::vector<std::string>;

class Counter {
 public:
  void Inc() { Add(1); }
  // Negative amounts are ignored: a counter never goes back.
  void Add(double v) {
    if (v > 0) value_.fetch_add(v, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) {
    value_.store(v, std::memory_order_relaxed);
    set_.store(true, std::memory_order_relaxed);
  }
  void Add(double v) {
    value_.fetch_add(v, std::memory_order_relaxed);
    set_.store(true, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  bool WasSet() const { return set_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
  std::atomic<bool> set_{false};
};

class Histogram {
 public:
  // `bounds` are the upper bounds of the buckets, ascending; +Inf is implied.
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot Read() const;
  std::span<const double> Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bucket, not cumulative; last is +Inf
  std::atomic<double> sum_{0};
};

// One metric family: name, help, type, and how it writes itself.
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends the family's HELP, TYPE and sample lines; nothing when it has no series.
  virtual void Write(std::string& out) const = 0;
};

// Label names given at construction; series keyed by their label values, written in the order of
// those values (byte order), so every scrape lists them alike.
template <class Child>
class Vec : public Collector {
 public:
  using Values = std::initializer_list<std::string_view>;

  // The series for `values` (one per label name), created on first use. The reference stays valid
  // for the life of the vector. A call with the wrong number of values gets a shared dummy
  // series that is never exposed.
  Child& WithLabelValues(Values values);
  Child& WithLabelValues(std::span<const std::string_view> values);
  size_t Size() const;

 protected:
  Vec(std::string name, std::string help, Names labels, std::string_view type);
  virtual std::unique_ptr<Child> makeChild() const = 0;
  void Write(std::string& out) const override;
  virtual void writeChild(std::string& out, const std::vector<std::string>& values,
                          const Child& child) const = 0;

  std::string name_;
  std::string help_;
  Names labels_;
  std::string_view type_;

 private:
  struct Less {
    using is_transparent = void;
    bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
      return a < b;
    }
    bool operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const;
    bool operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const;
  };
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Child>, Less> children_;
  std::unique_ptr<Child> misuse_;
};

class CounterVec : public Vec<Counter> {
 public:
  CounterVec(std::string name, std::string help, Names labels)
      : Vec(std::move(name), std::move(help), std::move(labels), "counter") {}

 private:
  std::unique_ptr<Counter> makeChild() const override { return std::make_unique<Counter>(); }
  void writeChild(std::string& out, const std::vector<std::string>& values,
                  const Counter& c) const override;
};

class GaugeVec : public Vec<Gauge> {
 public:
  GaugeVec(std::string name, std::string help, Names labels)
      : Vec(std::move(name), std::move(help), std::move(labels), "gauge") {}

 private:
  std::unique_ptr<Gauge> makeChild() const override { return std::make_unique<Gauge>(); }
  void writeChild(std::string& out, const std::vector<std::string>& values,
                  const Gauge& g) const override;
};

class HistogramVec : public Vec<Histogram> {
 public:
  HistogramVec(std::string name, std::string help, Names labels, std::vector<double> bounds)
      : Vec(std::move(name), std::move(help), std::move(labels), "histogram"),
        bounds_(std::move(bounds)) {}

 private:
  std::unique_ptr<Histogram> makeChild() const override {
    return std::make_unique<Histogram>(bounds_);
  }
  void writeChild(std::string& out, const std::vector<std::string>& values,
                  const Histogram& h) const override;
  std::vector<double> bounds_;
};

// Families without labels: a single series. A gauge is written from its first Set on, so a gauge
// whose source never reported shows nothing rather than a 0 nobody measured.
class CounterFamily : public Collector {
 public:
  CounterFamily(std::string name, std::string help)
      : name_(std::move(name)), help_(std::move(help)) {}
  Counter& Get() { return value_; }
  void Write(std::string& out) const override;

 private:
  std::string name_, help_;
  Counter value_;
};

class GaugeFamily : public Collector {
 public:
  GaugeFamily(std::string name, std::string help)
      : name_(std::move(name)), help_(std::move(help)) {}
  Gauge& Get() { return value_; }
  void Write(std::string& out) const override;

 private:
  std::string name_, help_;
  Gauge value_;
};

class HistogramFamily : public Collector {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<double> bounds)
      : name_(std::move(name)), help_(std::move(help)), value_(bounds) {}
  Histogram& Get() { return value_; }
  void Write(std::string& out) const override;

 private:
  std::string name_, help_;
  Histogram value_;
};

// The families in registration order.
class Registry {
 public:
  template <class C>
  C& Add(std::unique_ptr<C> collector) {
    C& ref = *collector;
    std::lock_guard lock(mu_);
    collectors_.push_back(std::move(collector));
    return ref;
  }
  // The whole exposition.
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Collector>> collectors_;
};

// The exposition's content type.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Exposition pieces, shared with collectors outside this file.
void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN", otherwise the shortest
// text that reads back as the same double.
void AppendValue(std::string& out, double v);
// `name{l1="v1",...} value` and a newline; the label list is left out when empty.
void AppendSample(std::string& out, std::string_view name, std::span<const std::string> labels,
                  std::span<const std::string> values, double v);
// The same with a name suffix ("_bucket") and an optional last label le="...".
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::span<const std::string> labels, std::span<const std::string> values,
                  std::string_view le, double v);
// Backslash, double quote and newline escaped as in a label value.
void AppendEscapedLabelValue(std::string& out, std::string_view value);

}  // namespace quarrow::metrics
