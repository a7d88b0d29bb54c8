#include <gtest/gtest.h>

#include "config/config.h"
#include "html/template.h"
#include "verification/bot_detection.h"
#include "verification/page.h"

namespace quarrow::verification {
namespace {

// The template is read once per process, so this binary only sees it missing.
TEST(Page, MissingTemplateGivesTheErrorText) {
  config::AppConfig cfg;
  cfg.TemplatePath = "/nonexistent-quarrow-templates";
  config::Set(cfg);
  const std::string page = VerificationPageHTML("site-key", "/a");
  EXPECT_EQ(page.rfind("Error loading verification template: ", 0), 0u) << page;
  EXPECT_NE(page.find("/nonexistent-quarrow-templates/verification.html"), std::string::npos)
      << page;
  EXPECT_EQ(VerificationPageHTML("k", "/b"), page);  // loaded once, the outcome kept
}

// The shipped page: a visitor-controlled return path stays inside each context it lands in.
TEST(Page, ShippedTemplateKeepsAHostilePathInert) {
  const auto tmpl = html::LoadTemplate(QUARROW_SOURCE_DIR "/templates/verification.html");
  ASSERT_TRUE(tmpl) << tmpl.error().Text();
  SetSolverKey(std::string(64, 'f'));
  const std::string hostile = "/a?q=\"><script>alert(1)</script>&x='y'";
  const std::string page = renderVerificationPage(tmpl, "site\"key", hostile);
  SetSolverKey("");
  EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
  EXPECT_NE(page.find("data-return=\"/a?q=&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;x=&#39;y&#39;\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<span>/a?q=&#34;&gt;&lt;script&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("data-site-key=\"site&#34;key\""), std::string::npos) << page;
  EXPECT_NE(page.find("data-solver-key=\"" + std::string(64, 'f') + "\""), std::string::npos);
}

}  // namespace
}  // namespace quarrow::verification
