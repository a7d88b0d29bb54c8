/*
 * Answers a client that must prove to be a browser with status 403 and the challenge page, built
 * from the configured captcha site key and the original URI, with the edge's common headers and
 * caching forbidden.
 */
#include "proxy/verification_page.h"

#include "config/config.h"
#include "proxy/edge_headers.h"
#include "verification/page.h"

namespace quarrow::proxy {

awaitable<Result<void>> serveVerificationPage(net::http::ResponseWriter& writer,
                                              std::string_view originalURI) {
  writer.Header().Set(kHeaderContentType, kContentTypeHtml);
  writer.Header().Set(kHeaderCacheControl, kCacheControlNoStore);
  setCommonHeaders(writer);
  const std::string body =
      verification::VerificationPageHTML(config::Get().HCaptchaSiteKey, originalURI);
  writer.WriteHeader(403);
  co_return co_await writer.Write(body);
}

}  // namespace quarrow::proxy
