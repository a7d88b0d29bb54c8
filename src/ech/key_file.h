// One ECH key file: a JSON object with "publicName", "configId", "privateKey" and "config", the
// last two in standard base64 with padding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ech/ech.h"

namespace quarrow::ech {

Result<ECHKey> loadKeyFile(const std::string& path);

// Standard base64 with padding; an input that is not exactly that is an error.
Result<std::vector<uint8_t>> decodeBase64(std::string_view text);
std::string encodeBase64(const std::vector<uint8_t>& bytes);

}  // namespace quarrow::ech
