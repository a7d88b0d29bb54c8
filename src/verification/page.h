// The challenge page, rendered from the template file "verification.html" in the template
// directory. The file is read once per process; without it the page is a short error text.
#pragma once

#include <string>
#include <string_view>

namespace quarrow::verification {

inline constexpr std::string_view kVerificationTemplateName = "verification.html";
inline constexpr std::string_view kDefaultVerificationTemplate = "./templates/verification.html";

std::string VerificationPageHTML(std::string_view siteKey, std::string_view originalPath);

}  // namespace quarrow::verification
