// The template engine: hostile template texts at parse time, and hostile values in every context
// at execution. Input: template text, a NUL byte, then the value given to every field. With the
// bundled error page a value holding "<" or ">" must never come out as written (quotes may stand
// as they are in element text): it may occur no more often than in the page with empty fields,
// whose own markup holds strings such as "\">".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "html/template.h"

using namespace quarrow;

namespace {

const html::Template* ErrorPage() {
  static const auto* page = [] {
    auto t = html::LoadTemplate(QUARROW_SOURCE_DIR "/templates/error.html");
    if (!t) {
      std::fprintf(stderr, "error page: %s\n", t.error().Text().c_str());
      std::abort();
    }
    return new html::Template(std::move(*t));
  }();
  return page;
}

const char* const kFields[] = {"Code", "Title", "Message", "EdgeNode", "EdgeLocation", "RequestID"};

size_t Occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(part, pos)) != std::string_view::npos; pos += part.size()) {
    ++n;
  }
  return n;
}

// The error page with every field empty: its own text.
const std::string& BlankPage() {
  static const std::string* blank = [] {
    html::Values none;
    for (const char* field : kFields) none.Set(field, "");
    auto page = ErrorPage()->Execute(none);
    if (!page) std::abort();
    return new std::string(std::move(*page));
  }();
  return *blank;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  std::string value(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  html::Values values;
  for (const char* field : kFields) values.Set(field, value);
  auto page = ErrorPage()->Execute(values);
  if (!page) std::abort();  // every field has a value
  if (!value.empty() && value.find_first_of("<>") != std::string::npos &&
      Occurrences(*page, value) > Occurrences(BlankPage(), value)) {
    std::fprintf(stderr, "value came out unescaped\n");
    std::abort();
  }

  auto parsed = html::Template::Parse("fuzz", text);
  if (!parsed) return 0;
  // Fields the text names are unknown here: Execute may fail on a missing one, never crash.
  html::Values any;
  for (size_t pos = 0; (pos = text.find("{{.", pos)) != std::string_view::npos;) {
    size_t end = text.find("}}", pos);
    if (end == std::string_view::npos) break;
    any.Set(std::string(text.substr(pos + 3, end - pos - 3)), value);
    pos = end;
  }
  (void)parsed->Execute(any);
  return 0;
}
