#include <gtest/gtest.h>

#include "config/config.h"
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

}  // namespace
}  // namespace quarrow::verification
