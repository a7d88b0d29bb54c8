/*
 * Renders the challenge page by filling the template with the site key, the original path and the
 * solver key; a load or execution error turns into plain error text instead of a page.
 */
#include "verification/page.h"

#include <filesystem>

#include "config/config.h"
#include "html/template.h"
#include "verification/bot_detection.h"

namespace quarrow::verification {
namespace {

const html::TemplateFile& pageTemplate() {
  // A function-local static: the path is resolved from config on the first call and the
  // TemplateFile is built once, so a later change to TemplatePath has no effect.
  static const html::TemplateFile file([] {
    const std::string& dir = config::Get().TemplatePath;
    if (dir.empty()) return std::filesystem::path(kDefaultVerificationTemplate);
    return std::filesystem::path(dir) / kVerificationTemplateName;
  }());
  return file;
}

}  // namespace

std::string renderVerificationPage(const Result<html::Template>& tmpl, std::string_view siteKey,
                                   std::string_view originalPath) {
  if (!tmpl) return "Error loading verification template: " + tmpl.error().Text();
  html::Values values;
  values.Set("SiteKey", std::string(siteKey));
  values.Set("OriginalPath", std::string(originalPath));
  values.Set("SolverKey", SolverKey());
  auto page = tmpl->Execute(values);
  if (!page) return "Error executing verification template: " + page.error().Text();
  return std::move(*page);
}

std::string VerificationPageHTML(std::string_view siteKey, std::string_view originalPath) {
  return renderVerificationPage(pageTemplate().Get(), siteKey, originalPath);
}

}  // namespace quarrow::verification
