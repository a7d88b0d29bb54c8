/*
 * Checks ErrorPage rendering, its plain-text fallback, templateFile path joining, and the full
 * response serveErrorPage writes. Render takes code, title, message, request ID, node and
 * location. An empty ID is filled with a generated hex ID, and empty node and location come from
 * the node identity. The fallback text is "code title", a blank line, then the message, unescaped.
 * It is used when the template is missing or fails while rendering. ErrorPageTest gives each test
 * its own directory named by process ID and test name, writes templates there as error.html, and
 * clears the node identity in TearDown.
 */
#include "proxy/errorpage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "proxy/identity.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::proxy {
namespace {

using testing::RecordingWriter;
using testing::RunSync;

// Points at the templates directory of the source tree, holding the template the program ships.
const std::string kShippedTemplates = std::string(QUARROW_SOURCE_DIR) + "/templates/";

class ErrorPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarrow_errorpage_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SetNodeIdentity("", "");
  }
  std::filesystem::path write(const std::string& text) {
    std::ofstream(dir_ / "error.html", std::ios::binary) << text;
    return dir_ / "error.html";
  }
  std::filesystem::path dir_;
};

TEST(ErrorPageFallback, ExactText) {
  EXPECT_EQ(errorPageFallback(502, "Bad Gateway", "The origin did not answer."),
            "502 Bad Gateway\n\nThe origin did not answer.");
  // Even -1 and empty strings keep the layout: "-1 " followed by two newlines.
  EXPECT_EQ(errorPageFallback(-1, "", ""), "-1 \n\n");
}

TEST_F(ErrorPageTest, MissingTemplateGivesTheFallback) {
  ErrorPage page(dir_ / "absent" / "error.html");
  // The fallback is plain text, so "<did not>" passes through unescaped.
  EXPECT_EQ(page.Render({502, "Bad Gateway", "The origin <did not> answer.", {}, {}, {}}),
            "502 Bad Gateway\n\nThe origin <did not> answer.");
  EXPECT_FALSE(page.Loaded().has_value());
}

TEST_F(ErrorPageTest, ExecutionFailureFallsBackForThatPage) {
  // The template loads, because Loaded has a value, but the unknown field fails during Render, so
  // only that render falls back.
  ErrorPage page(write("<p>{{.Code}} {{.NoSuchField}}</p>"));
  ASSERT_TRUE(page.Loaded().has_value());
  EXPECT_EQ(page.Render({504, "Gateway Timeout", "Too slow.", {}, {}, {}}),
            "504 Gateway Timeout\n\nToo slow.");
}

TEST_F(ErrorPageTest, FillsEmptyFieldsAndEscapes) {
  SetNodeIdentity("edge-7", "Lyon, FR");
  ErrorPage page(
      write("{{.Code}}|{{.Title}}|{{.Message}}|{{.RequestID}}|{{.EdgeNode}}|"
            "{{.EdgeLocation}}"));
  // The double quote must become &#34; and the angle brackets &lt; and &gt;.
  const std::string out = page.Render({502, "Bad <Gateway>", "\"onmouseover=x", {}, {}, {}});
  const std::string prefix = "502|Bad &lt;Gateway&gt;|&#34;onmouseover=x|";
  ASSERT_EQ(out.substr(0, prefix.size()), prefix) << out;
  const std::string suffix = "|edge-7|Lyon, FR";
  ASSERT_EQ(out.substr(out.size() - suffix.size()), suffix) << out;
  // The ID sits between the fixed prefix and suffix and must be non-empty lowercase hex.
  const std::string id = out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  // Given values are kept.
  EXPECT_EQ(page.Render({500, "T", "M", "abc", "node", "place"}), "500|T|M|abc|node|place");
}

TEST_F(ErrorPageTest, ShippedTemplateShowsAllFields) {
  ErrorPage page(templateFile(kShippedTemplates, kErrorTemplateName));
  ASSERT_TRUE(page.Loaded().has_value()) << page.Loaded().error().Text();
  const std::string out =
      page.Render({503, "Service Unavailable", "</script><script>alert(1)</script>", "1f", "edge-9",
                   "Oslo, NO"});
  EXPECT_NE(out.find("<title>503 Service Unavailable</title>"), std::string::npos);
  EXPECT_NE(out.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // No raw "<script>" may remain, so the script-like message appears only in escaped form.
  EXPECT_EQ(out.find("<script>"), std::string::npos);
  for (const char* s : {">1f<", ">edge-9<", ">Oslo, NO<", "name=\"viewport\""}) {
    EXPECT_NE(out.find(s), std::string::npos) << s;
  }
}

TEST(TemplateFile, JoinsTheTemplatePath) {
  // An empty directory gives "templates/", a leading "./" is dropped, and a trailing slash or none
  // gives the same path.
  EXPECT_EQ(templateFile("", "error.html"), std::filesystem::path("templates/error.html"));
  EXPECT_EQ(templateFile("./templates/", "error.html"),
            std::filesystem::path("templates/error.html"));
  EXPECT_EQ(templateFile("/srv/t", "error.html"), std::filesystem::path("/srv/t/error.html"));
  EXPECT_EQ(templateFile("/srv/t/", "error.html"), std::filesystem::path("/srv/t/error.html"));
}

TEST(ServeErrorPage, WritesACompleteResponse) {
  SetTemplatePath(kShippedTemplates);
  SetNodeIdentity("edge-1", "");
  RecordingWriter w;
  // The preset caching header must be replaced by a single no-store value, not added alongside it.
  w.Header().Set("Cache-Control", "public, max-age=60");  // replaced
  auto r = RunSync(serveErrorPage(w, 502, "Bad Gateway", "The origin did not answer."));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(w.Status(), 502);
  const net::http::Headers& h = w.SentHeader();
  EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
  ASSERT_EQ(h.Values("Cache-Control").size(), 1u);
  EXPECT_EQ(h.Get("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(h.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains; preload");
  EXPECT_EQ(h.Get("Edge-Node"), "edge-1");
  EXPECT_FALSE(h.Has("Edge-Location"));
  EXPECT_FALSE(h.Has("Server"));
  // The whole page goes out in one Write.
  EXPECT_EQ(w.Writes(), 1);
  EXPECT_NE(w.Body().find("<h1>Bad Gateway</h1>"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("The origin did not answer."), std::string::npos);
  SetNodeIdentity("", "");
}

// The process loads its error template once, so a missing one needs a fresh process.
TEST(ServeErrorPageDeathTest, MissingTemplateSendsTheTextFallbackAsHtml) {
  // The threadsafe style runs the child in a fresh execution of the test binary, so its first
  // template load sees the nonexistent path rather than the template loaded by the earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    SetTemplatePath("/nonexistent/quarrow/templates");
    RecordingWriter w;
    auto r = RunSync(serveErrorPage(w, 502, "Bad Gateway", "The origin did not answer."));
    const bool ok = r.has_value() && w.Status() == 502 &&
                    w.Body() == "502 Bad Gateway\n\nThe origin did not answer." &&
                    w.SentHeader().Get("Content-Type") == "text/html; charset=utf-8";
    // _Exit ends the child without destructors or exit handlers, and its exit code carries the
    // result to EXPECT_EXIT.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarrow::proxy
