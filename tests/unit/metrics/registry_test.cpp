/*
 * Tests the registry that renders metric families as Prometheus text. Add takes ownership of a
 * counter, gauge or histogram family and returns it for use, WithLabelValues or Get yields a
 * series to update, and Render writes # HELP and # TYPE headers followed by the series. The cases
 * pin down ordering, escaping, cumulative histogram buckets, which families are left out, how
 * values print, and how bad updates are ignored.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarrow::metrics {
namespace {

TEST(Registry, WritesFamiliesInRegistrationOrderAndSeriesInLabelOrder) {
  Registry reg;
  auto& b = reg.Add(std::make_unique<CounterVec>("b_total", "Second", Names{"zone", "code"}));
  auto& a = reg.Add(std::make_unique<GaugeFamily>("a_value", "First"));
  // Series are inserted as z2/404, z1/500, z1/200 but rendered sorted by label values, while
  // families keep registration order, so b_total comes before a_value.
  b.WithLabelValues({"z2", "404"}).Add(2);
  b.WithLabelValues({"z1", "500"}).Inc();
  b.WithLabelValues({"z1", "200"}).Add(3);
  a.Get().Set(1.5);
  EXPECT_EQ(reg.Render(),
            "# HELP b_total Second\n"
            "# TYPE b_total counter\n"
            "b_total{zone=\"z1\",code=\"200\"} 3\n"
            "b_total{zone=\"z1\",code=\"500\"} 1\n"
            "b_total{zone=\"z2\",code=\"404\"} 2\n"
            "# HELP a_value First\n"
            "# TYPE a_value gauge\n"
            "a_value 1.5\n");
}

TEST(Registry, EscapesLabelValuesAndHelpText) {
  Registry reg;
  auto& v = reg.Add(
      std::make_unique<CounterVec>("e_total", "back\\slash\nnew \"quoted\"", Names{"upstream"}));
  v.WithLabelValues({"a\"b\\c\nd"}).Inc();
  EXPECT_EQ(reg.Render(),
            "# HELP e_total back\\\\slash\\nnew \"quoted\"\n"
            "# TYPE e_total counter\n"
            "e_total{upstream=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(Registry, HistogramBucketsAreCumulativeWithInclusiveUpperBounds) {
  Registry reg;
  auto& h = reg.Add(std::make_unique<HistogramVec>("t_seconds", "Time", Names{"zone"},
                                                   std::vector<double>{0.25, 1, 2.5}));
  Histogram& z = h.WithLabelValues({"z"});
  // Bounds are inclusive and counts cumulative: 0.125 and 0.25 give 2 at 0.25, 0.5 and 1.0 raise
  // it to 4, and 3 and 100 count only at +Inf, reaching 6; the sum is 104.875.
  for (double v : {0.125, 0.25, 0.5, 1.0, 3.0, 100.0}) z.Observe(v);
  EXPECT_EQ(reg.Render(),
            "# HELP t_seconds Time\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{zone=\"z\",le=\"0.25\"} 2\n"
            "t_seconds_bucket{zone=\"z\",le=\"1\"} 4\n"
            "t_seconds_bucket{zone=\"z\",le=\"2.5\"} 4\n"
            "t_seconds_bucket{zone=\"z\",le=\"+Inf\"} 6\n"
            "t_seconds_sum{zone=\"z\"} 104.875\n"
            "t_seconds_count{zone=\"z\"} 6\n");
}

// Without labels, the bucket lines carry only le, and count and sum have no braces; 60 falls in
// le="60" because bounds are inclusive.
TEST(Registry, UnlabelledHistogramHasOnlyTheLeLabel) {
  Registry reg;
  auto& h = reg.Add(
      std::make_unique<HistogramFamily>("age_seconds", "Age", std::vector<double>{60, 300}));
  h.Get().Observe(60);
  std::string text = reg.Render();
  EXPECT_NE(text.find("age_seconds_bucket{le=\"60\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("age_seconds_bucket{le=\"+Inf\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("age_seconds_count 1\n"), std::string::npos) << text;
}

TEST(Registry, EmptyVectorsAndUnsetGaugesAreLeftOut) {
  Registry reg;
  // A labelled family with no series and a gauge never set print nothing, not even headers, while
  // an unlabelled counter prints 0; setting the gauge to 0 makes it appear.
  reg.Add(std::make_unique<CounterVec>("none_total", "Nothing yet", Names{"result"}));
  auto& size = reg.Add(std::make_unique<GaugeFamily>("size", "Size"));
  reg.Add(std::make_unique<CounterFamily>("bans_total", "Bans"));
  EXPECT_EQ(reg.Render(), "# HELP bans_total Bans\n# TYPE bans_total counter\nbans_total 0\n");
  size.Get().Set(0);
  EXPECT_NE(reg.Render().find("\nsize 0\n"), std::string::npos);
}

TEST(Registry, ValuesPrintAsPrometheusReadsThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e20, "1e+20"},
      {9007199254740992.0, "9007199254740992"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Whole numbers print without a decimal point even at 2^53, 1e20 switches to exponent form, and
  // infinities and NaN use the spellings Prometheus reads.
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(Registry, CountersNeverGoBackAndWrongLabelCountsStayUnexposed) {
  Registry reg;
  auto& v = reg.Add(std::make_unique<CounterVec>("c_total", "C", Names{"zone"}));
  v.WithLabelValues({"z"}).Add(5);
  // The negative add is ignored, leaving 5, and a call with two values for a one-label family
  // yields a series that is never stored or rendered.
  v.WithLabelValues({"z"}).Add(-2);
  v.WithLabelValues({"z", "extra"}).Add(9);
  EXPECT_EQ(v.Size(), 1u);
  EXPECT_EQ(v.WithLabelValues({"z"}).Value(), 5);
  EXPECT_EQ(reg.Render().find("extra"), std::string::npos);
}

}  // namespace
}  // namespace quarrow::metrics
