/*
 * Renders the process-wide HTML error page from one template file and writes complete error
 * responses. The template directory is read once, when processErrorPage first builds its static
 * page. Rendering falls back to plain text when the template cannot be loaded or executed, and
 * each of those two failures is logged only once.
 */
#include "proxy/errorpage.h"

#include <atomic>

#include "logger/logger.h"
#include "proxy/client_identity.h"
#include "proxy/edge_headers.h"
#include "proxy/identity.h"

namespace quarrow::proxy {
namespace {

// Function-local static holding the directory. SetTemplatePath overwrites it, but only before
// processErrorPage's first call has any effect.
std::string& templatePath() {
  static std::string path{kDefaultTemplatePath};
  return path;
}

html::Values toValues(const ErrorPageData& data) {
  html::Values v;
  v.Set("Code", std::to_string(data.Code));
  v.Set("Title", data.Title);
  v.Set("Message", data.Message);
  v.Set("RequestID", data.RequestID);
  v.Set("EdgeNode", data.EdgeNode);
  v.Set("EdgeLocation", data.EdgeLocation);
  return v;
}

// The page and its load check are built on the first call only, and later calls return the same
// page.
const ErrorPage& processErrorPage() {
  static const ErrorPage page(templateFile(templatePath(), kErrorTemplateName));
  // The template is loaded here, eagerly, so a missing template is reported at most once per
  // process.
  static const bool reported = [] {
    if (const auto& t = page.Loaded(); !t) {
      logger::App().Warn().Err(t.error()).Msg("Error page template unavailable, using plain text");
    }
    return true;
  }();
  (void)reported;
  return page;
}

// A broken template fails every page alike: say so once, not once per request.
std::atomic<bool> execution_failure_reported{false};

}  // namespace

void SetTemplatePath(std::string path) { templatePath() = std::move(path); }

std::filesystem::path templateFile(std::string_view template_path, std::string_view name) {
  // An empty directory means the default. lexically_normal folds "./templates//error.html" to
  // "templates/error.html".
  const std::filesystem::path dir(template_path.empty() ? kDefaultTemplatePath : template_path);
  return (dir / name).lexically_normal();
}

std::string errorPageFallback(int code, std::string_view title, std::string_view message) {
  std::string out = std::to_string(code);
  out += ' ';
  out += title;
  out += "\n\n";
  out += message;
  return out;
}

std::string ErrorPage::Render(ErrorPageData data) const {
  const auto& tmpl = file_.Get();
  // Without a template the fallback needs none of the identity fields, so they are not filled.
  if (!tmpl) return errorPageFallback(data.Code, data.Title, data.Message);
  if (data.RequestID.empty()) data.RequestID = generateRequestID();
  if (data.EdgeNode.empty()) data.EdgeNode = NodeName();
  if (data.EdgeLocation.empty()) data.EdgeLocation = NodeLocation();
  auto page = tmpl->Execute(toValues(data));
  if (!page) {
    // exchange returns the previous value, so only the first failing render across all threads
    // logs.
    if (!execution_failure_reported.exchange(true)) {
      logger::App().Warn().Err(page.error()).Msg("Error page template failed, using plain text");
    }
    return errorPageFallback(data.Code, data.Title, data.Message);
  }
  return std::move(*page);
}

std::string ErrorPageHTML(ErrorPageData data) { return processErrorPage().Render(std::move(data)); }

awaitable<Result<void>> serveErrorPage(net::http::ResponseWriter& writer, int code,
                                       std::string_view title, std::string_view message) {
  net::http::Headers& h = writer.Header();
  h.Set(kHeaderContentType, kContentTypeHtml);
  h.Set(kHeaderCacheControl, kCacheControlNoStore);
  // Common headers only: error pages carry neither "Server" nor "Alt-Svc".
  setCommonHeaders(h);
  std::string body =
      ErrorPageHTML(ErrorPageData{code, std::string(title), std::string(message), {}, {}, {}});
  // Every header is set before the status is written.
  writer.WriteHeader(code);
  co_return co_await writer.Write(body);
}

}  // namespace quarrow::proxy
