// The challenge page, rendered from the template file "verification.html" in the template
// directory. The file is read once per process; without it the page is a short error text.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quarrow::html {
class Template;
}

namespace quarrow::verification {

inline constexpr std::string_view kVerificationTemplateName = "verification.html";
inline constexpr std::string_view kDefaultVerificationTemplate = "./templates/verification.html";

// The fields the template sees: SiteKey and OriginalPath as given, and SolverKey, the key the
// page's solver signs its answer with (the installed `challengeSolverKey`).
std::string VerificationPageHTML(std::string_view siteKey, std::string_view originalPath);

// The page from an already loaded template (or its load error).
std::string renderVerificationPage(const Result<html::Template>& tmpl, std::string_view siteKey,
                                   std::string_view originalPath);

}  // namespace quarrow::verification
