// The per-thread field list header sections are built in: names lower-cased, skipped fields
// left out, every name still readable after a section larger than any before it.
#include "net/quic/field_list.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrow::net::quic {
namespace {

std::string_view Name(const nghttp3_nv& nv) {
  return {reinterpret_cast<const char*>(nv.name), nv.namelen};
}
std::string_view Value(const nghttp3_nv& nv) {
  return {reinterpret_cast<const char*>(nv.value), nv.valuelen};
}
bool SkipUpgrade(std::string_view name) { return http::EqualFold(name, "Upgrade"); }

TEST(FieldListTest, LowerCasesKeepsOrderAndSkips) {
  http::Headers headers;
  headers.Add("Content-Type", "text/plain");
  headers.Add("Upgrade", "h2c");
  headers.Add("X-Custom-ID", "Mixed-Case-Value");
  FieldList& list = FieldList::Scratch();
  list.Push(":status", "200");
  list.Add(headers, SkipUpgrade);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(Name(list.data()[0]), ":status");
  EXPECT_EQ(Name(list.data()[1]), "content-type");
  EXPECT_EQ(Value(list.data()[1]), "text/plain");
  EXPECT_EQ(Name(list.data()[2]), "x-custom-id");
  EXPECT_EQ(Value(list.data()[2]), "Mixed-Case-Value");  // values untouched
}

TEST(FieldListTest, LowersOnlyTheLettersAToZ) {
  // The bytes next to 'A' and 'Z' on either side, digits, separators and non-ASCII bytes stay
  // as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"@AZ[", "@az["},
      {"`az{", "`az{"},
      {"X-Forwarded-For_2", "x-forwarded-for_2"},
      {"\xc3\x84"
       "Bc",
       "\xc3\x84"
       "bc"},
      {"ALLCAPS-AND-A-LONGER-NAME-THAN-A-WORD", "allcaps-and-a-longer-name-than-a-word"},
  };
  http::Headers headers;
  for (const auto& [name, lower] : cases) headers.Add(name, "v");
  FieldList& list = FieldList::Scratch();
  list.Add(headers, SkipUpgrade);
  ASSERT_EQ(list.size(), std::size(cases));
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(Name(list.data()[i]), cases[i].second);
}

TEST(FieldListTest, PreparedFieldsGoInTheirLowerCaseWithoutWhatNoSectionCarries) {
  http::PreparedFields prepared;
  prepared.Add("X-Edge", "1", /*replaces=*/true);
  prepared.Add("Upgrade", "h2c");
  prepared.Add("Te", "gzip");
  prepared.Add("X-Split", "a\r\nb");
  prepared.Add("Te", "trailers");
  prepared.Add("Cache-Status", "MISS");
  prepared.Seal();
  FieldList& list = FieldList::Scratch();
  list.Add(prepared);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(Name(list.data()[0]), "x-edge");
  EXPECT_EQ(Value(list.data()[0]), "1");
  EXPECT_EQ(Name(list.data()[1]), "te");
  EXPECT_EQ(Value(list.data()[1]), "trailers");
  EXPECT_EQ(Name(list.data()[2]), "cache-status");
  EXPECT_EQ(Value(list.data()[2]), "MISS");
}

TEST(FieldListTest, LargerSectionAfterSmallOneKeepsEveryName) {
  // The first section leaves a small buffer behind; the next one must not point into a buffer
  // that grew under it.
  http::Headers small;
  small.Add("A", "1");
  FieldList::Scratch().Add(small, SkipUpgrade);

  http::Headers large;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    std::string name = "X-Long-Header-Name-Number-" + std::to_string(i);
    large.Add(name, std::to_string(i));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    expected.push_back(name);
  }
  FieldList& list = FieldList::Scratch();
  list.Add(large, SkipUpgrade);
  ASSERT_EQ(list.size(), expected.size());  // emptied: nothing of the first section is left
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Name(list.data()[i]), expected[i]);
    EXPECT_EQ(Value(list.data()[i]), std::to_string(i));
  }
}

// nghttp3 encodes a kept list's section only when the stream is written: it may point at what
// outlives that (the list's own lowered names, pushed fields, a prepared block the stream holds),
// never at a map's value, which the map's owner may still change; a scratch list is copied whole.
TEST(FieldListTest, KeptListLetsNghttp3PointOnlyAtWhatOutlivesTheEncoding) {
  http::Headers headers;
  headers.Add("Content-Type", "text/plain");
  http::PreparedFields prepared;
  prepared.Add("X-Edge", "1");
  prepared.Seal();
  constexpr uint8_t kName = NGHTTP3_NV_FLAG_NO_COPY_NAME;
  constexpr uint8_t kBoth = NGHTTP3_NV_FLAG_NO_COPY_NAME | NGHTTP3_NV_FLAG_NO_COPY_VALUE;
  struct Case {
    FieldList::Kind kind;
    uint8_t pushed, from_map, from_prepared;
  };
  for (const Case& c : {Case{FieldList::Kind::kKept, kBoth, kName, kBoth},
                        Case{FieldList::Kind::kScratch, 0, 0, 0}}) {
    FieldList kept(c.kind);
    FieldList& list = c.kind == FieldList::Kind::kKept ? kept : FieldList::Scratch();
    list.Push(":status", "200");
    list.Add(headers, SkipUpgrade);
    list.Add(prepared);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.data()[0].flags, c.pushed);
    EXPECT_EQ(list.data()[1].flags, c.from_map);
    EXPECT_EQ(Name(list.data()[1]), "content-type");
    EXPECT_EQ(list.data()[2].flags, c.from_prepared);
    // Emptied for the next section.
    list.Clear();
    EXPECT_EQ(list.size(), 0u);
  }
}

}  // namespace
}  // namespace quarrow::net::quic
