/*
 * Parses JSON with nlohmann after a quick depth scan; parser exceptions become kInvalid failures
 * whose text drops the library's bracketed prefix.
 */
#include "common/json.h"

#include <sstream>

namespace quarrow {
namespace {

constexpr int kMaxDepth = 10000;

std::string parserMessage(const std::exception& e) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    // Without "] " the message is kept whole.
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Counts nesting outside string literals, so brackets in strings don't count; unbalanced closers
// just lower the depth.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::ordered_json> ParseJSON(std::string_view text, JSONInput input) {
  using Json = nlohmann::ordered_json;
  if (tooDeep(text)) return Fail("exceeded max depth", ErrorKind::kInvalid);
  try {
    if (input == JSONInput::kWhole) return Json::parse(text.begin(), text.end());
    // Streaming reads only the first value and leaves the rest unread.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return Fail(parserMessage(e), ErrorKind::kInvalid);
  }
}

}  // namespace quarrow
