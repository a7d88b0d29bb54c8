// Reading JSON text into nlohmann values, for the modules that decode files and request bodies.
// Include it from .cpp files only: public headers stay free of the JSON library.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quarrow {

enum class JSONInput {
  kWhole,       // the text holds exactly one value (files)
  kFirstValue,  // the first value is read and the rest ignored (request bodies)
};

// The parser's own error text on failure ("parse error at line 1, column 2: ..."). Nesting deeper
// than 10000 levels is refused before parsing: the parser recurses per level, and a hostile body
// nested deeply enough would overflow the stack.
Result<nlohmann::ordered_json> ParseJSON(std::string_view text, JSONInput input);

}  // namespace quarrow
