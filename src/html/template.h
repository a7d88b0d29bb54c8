// A small HTML template engine with contextual escaping. A template is HTML with insertions
// "{{.Field}}"; parsing works out where each insertion stands (element text, attribute value, URL,
// script, style) and fixes the escaping that keeps a value inside that context. Contexts where no
// escaping could make a value safe (tag and attribute names, comments) are refused at parse time.
// A parsed template is immutable: execute it from any number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quarrow::html {

// The field values of one execution.
class Values {
 public:
  Values& Set(std::string name, std::string value);
  const std::string* Find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Template {
 public:
  // `name` only labels error texts.
  static Result<Template> Parse(std::string_view name, std::string_view text);

  // Appends the page to `out`; fails when a field has no value.
  Result<void> ExecuteTo(const Values& values, std::string& out) const;
  Result<std::string> Execute(const Values& values) const;

  // Escaping steps, applied inner first; kNone skips a step.
  enum class Escaper : uint8_t {
    kNone,
    kText,
    kUnquotedAttr,
    kUrlFilter,
    kUrlNormalize,
    kUrlComponent,
    kJsString,
    kJsStringContent,
    kCssString,
    kCssStringContent,
  };

 private:
  struct Insertion {
    std::string literal;  // template text before the insertion
    std::string field;
    Escaper inner = Escaper::kNone;
    Escaper outer = Escaper::kNone;
  };

  std::string name_;
  std::vector<Insertion> insertions_;
  std::string tail_;  // template text after the last insertion
};

inline constexpr uintmax_t kMaxTemplateSize = 1 << 20;

// Reads and parses a template file.
Result<Template> LoadTemplate(const std::filesystem::path& path);

// A template file loaded on first use. Concurrent first users wait for the one load; its outcome,
// template or error, holds for the life of the object.
class TemplateFile {
 public:
  explicit TemplateFile(std::filesystem::path path) : path_(std::move(path)) {}
  const Result<Template>& Get() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::once_flag once_;
  mutable std::optional<Result<Template>> result_;
};

}  // namespace quarrow::html
