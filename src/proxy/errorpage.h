// The HTML error page: a template file read once per process, filled with the status, a short
// title, a sentence for the visitor and the node's identity. Without a usable template every page
// is plain text in the form "<code> <title>\n\n<message>".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "html/template.h"
#include "net/asio.h"
#include "net/http/response_writer.h"

namespace quarrow::proxy {

inline constexpr std::string_view kDefaultTemplatePath = "./templates/";
inline constexpr std::string_view kErrorTemplateName = "error.html";

// The data the page shows, in this order.
struct ErrorPageData {
  int Code = 0;
  std::string Title;
  std::string Message;
  std::string RequestID;
  std::string EdgeNode;
  std::string EdgeLocation;
};

// The directory holding the page templates ("templatePath"); empty means ./templates/. Start-up
// only: the error page reads it at its first use and never again.
void SetTemplatePath(std::string path);
// The template file inside `template_path`, with the empty path meaning ./templates/.
std::filesystem::path templateFile(std::string_view template_path, std::string_view name);

// "%d %s\n\n%s".
std::string errorPageFallback(int code, std::string_view title, std::string_view message);

// An error page bound to one template file, loaded at its first render.
class ErrorPage {
 public:
  explicit ErrorPage(std::filesystem::path file) : file_(std::move(file)) {}
  // Fills an empty RequestID, EdgeNode and EdgeLocation, then renders; the text fallback when the
  // template cannot be loaded or executed.
  std::string Render(ErrorPageData data) const;
  // The template, or why it could not be loaded; loads on first call.
  const Result<html::Template>& Loaded() const { return file_.Get(); }

 private:
  html::TemplateFile file_;
};

// The page for `data` from the process's error template.
std::string ErrorPageHTML(ErrorPageData data);

// A complete error response: HTML content type, no caching, the common identity headers, status
// `code`, the page as body.
awaitable<Result<void>> serveErrorPage(net::http::ResponseWriter& writer, int code,
                                       std::string_view title, std::string_view message);

}  // namespace quarrow::proxy
