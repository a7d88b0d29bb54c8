// Loading config.yaml into the configuration record.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/result.h"
#include "config/config.h"

namespace quarrow::config {

// Why a configuration could not be loaded: the file could not be read or parsed as YAML, or a value
// does not fit its field.
struct LoadError {
  enum class Stage { kRead, kDecode };
  Stage stage;
  Error error;
};

// Decodes YAML text. Keys match without regard to case and unknown keys are ignored; a number where
// text is expected becomes its decimal text; a list may be given as one text split at ",".
tl::expected<AppConfig, LoadError> Decode(std::string_view yaml);

// Reads and decodes the file at `path`, then runs Compute.
tl::expected<AppConfig, LoadError> LoadFile(const std::string& path);

// Loads `configPath` + "config.yaml" (no separator is added: the directory must end in "/") into
// the process-wide record. Ends the process with status 1 when the file cannot be read or decoded.
void Read(std::string_view configPath);

}  // namespace quarrow::config
