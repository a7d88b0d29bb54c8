/*
 * Parses a template into alternating literal text and insertions, then executes it against a set
 * of field values. Parse splits the text at each "{{...}}", feeds each literal through
 * detail::Advance to track the HTML context, and uses escapingFor to fix one or two escapers per
 * insertion, refusing the whole template if any insertion stands where none applies. ExecuteTo
 * replays the literals and applies the stored escapers to each looked-up value, inner step first
 * into a scratch buffer when an outer step exists. LoadTemplate reads a file for Parse, and
 * TemplateFile runs that load once and keeps its result.
 */
#include "html/template.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "html/context.h"
#include "html/escape.h"

namespace quarrow::html {
namespace {

using detail::Context;
using detail::CssState;
using detail::JsState;
using detail::State;
using Escaper = Template::Escaper;

// One or two escapers for an insertion; outer stays kNone when inner alone is enough, which lets
// ExecuteTo skip the scratch buffer.
struct Escaping {
  Escaper inner = Escaper::kNone;
  Escaper outer = Escaper::kNone;
};

// Where an insertion was refused, for the error text.
const char* placeName(const Context& ctx) {
  switch (ctx.state) {
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kTagName:
      return "a tag name";
    case State::kTag:
    case State::kAttrName:
    case State::kAfterAttrName:
      return "an attribute name";
    case State::kComment:
    case State::kMarkup:
      return "a comment or declaration";
    default:
      break;
  }
  // Reached for raw-text and attribute-value states, which are refused only when the script or
  // style escaper returned nullopt.
  if (detail::IsScriptContext(ctx))
    return "a script comment, template string or regular expression";
  if (detail::IsStyleContext(ctx)) return "a style comment";
  return "this place";
}

std::optional<Escaper> scriptEscaper(const Context& ctx) {
  // Right after a backslash the first byte of the inserted output would join that escape, so no
  // escaper is offered.
  if (ctx.js_escape) return std::nullopt;
  // In code the value becomes a whole quoted literal; inside a quoted string only its content is
  // escaped; template strings, regular expressions and comments get nothing.
  switch (ctx.js) {
    case JsState::kCode:
      return Escaper::kJsString;
    case JsState::kDoubleString:
    case JsState::kSingleString:
      return Escaper::kJsStringContent;
    default:
      return std::nullopt;
  }
}

std::optional<Escaper> styleEscaper(const Context& ctx) {
  // The same rules for style: after a backslash or inside a comment no escaper exists.
  if (ctx.css_escape) return std::nullopt;
  switch (ctx.css) {
    case CssState::kCode:
      return Escaper::kCssString;
    case CssState::kDoubleString:
    case CssState::kSingleString:
      return Escaper::kCssStringContent;
    default:
      return std::nullopt;
  }
}

std::optional<Escaper> attrValueEscaper(const Context& ctx) {
  switch (ctx.attr_kind) {
    case detail::AttrKind::kPlain:
      // Plain attributes need no inner step; the quoting-dependent outer step chosen in
      // escapingFor does all the work.
      return Escaper::kNone;
    case detail::AttrKind::kScript:
      return scriptEscaper(ctx);
    case detail::AttrKind::kStyle:
      return styleEscaper(ctx);
    case detail::AttrKind::kUrl:
      break;
  }
  // The URL part picks the escaper: at the start the scheme is checked, later in the path bytes
  // are only normalized, and in a query every reserved byte is encoded.
  switch (ctx.url_part) {
    case detail::UrlPart::kStart:
      return Escaper::kUrlFilter;
    case detail::UrlPart::kPath:
      return Escaper::kUrlNormalize;
    case detail::UrlPart::kQuery:
      return Escaper::kUrlComponent;
  }
  return std::nullopt;
}

std::optional<Escaping> escapingFor(const Context& ctx) {
  if (ctx.state == State::kText) return Escaping{Escaper::kText};
  if (ctx.state == State::kRawText) {
    // Raw-text elements other than script and style, such as title and textarea, take text
    // escaping.
    std::optional<Escaper> e = Escaper::kText;  // title, textarea
    if (ctx.element == "script") e = scriptEscaper(ctx);
    if (ctx.element == "style") e = styleEscaper(ctx);
    if (!e) return std::nullopt;
    return Escaping{*e};
  }
  if (ctx.state != State::kAttrValue) return std::nullopt;
  // Example: in href="{{.U}}" at the URL start, U = "a b&c" becomes "a%20b&c" through FilterUrl,
  // then "a%20b&amp;c" through EscapeText.
  auto inner = attrValueEscaper(ctx);
  if (!inner) return std::nullopt;
  // Quoted values need the same five characters escaped as element text.
  return Escaping{*inner,
                  ctx.delim == detail::Delim::kNone ? Escaper::kUnquotedAttr : Escaper::kText};
}

void applyEscaper(Escaper e, std::string_view value, std::string& out) {
  switch (e) {
    case Escaper::kNone:
      out += value;
      break;
    case Escaper::kText:
      EscapeText(value, out);
      break;
    case Escaper::kUnquotedAttr:
      EscapeUnquotedAttr(value, out);
      break;
    case Escaper::kUrlFilter:
      FilterUrl(value, out);
      break;
    case Escaper::kUrlNormalize:
      NormalizeUrl(value, out);
      break;
    case Escaper::kUrlComponent:
      EscapeUrlComponent(value, out);
      break;
    case Escaper::kJsString:
      JsString(value, out);
      break;
    case Escaper::kJsStringContent:
      JsStringContent(value, out);
      break;
    case Escaper::kCssString:
      CssString(value, out);
      break;
    case Escaper::kCssStringContent:
      CssStringContent(value, out);
      break;
  }
}

bool isIdentifier(std::string_view s) {
  // The first character must be a letter or '_', digits only after it, so "a1" passes and "1a"
  // fails.
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The field named by an action's text ".Name"; nullopt for anything else.
std::optional<std::string_view> fieldOfAction(std::string_view action) {
  // Only spaces and tabs around the action are ignored, so "{{ .Name }}" works but ". Name" or
  // ".a.b" is refused.
  action = trimSpaces(action);
  if (action.size() < 2 || action[0] != '.') return std::nullopt;
  action.remove_prefix(1);
  if (!isIdentifier(action)) return std::nullopt;
  return action;
}

}  // namespace

Values& Values::Set(std::string name, std::string value) {
  // Linear search; setting an existing name replaces its value, so each name appears once and the
  // last Set wins.
  for (auto& [n, v] : fields_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The pointer refers into fields_ and stays valid only until a Set adds a new name, which may
// reallocate the vector.
const std::string* Values::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return &v;
  }
  return nullptr;
}

Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  t.name_ = std::string(name);
  const std::string where = "template " + t.name_;
  Context ctx;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    // The search starts after the "{{", so "{{}}" yields an empty action, which fieldOfAction
    // refuses.
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos)
      return Fail(where + ": unclosed action", ErrorKind::kInvalid);
    const std::string_view action = text.substr(open + 2, close - open - 2);
    const auto field = fieldOfAction(action);
    if (!field) {
      return Fail(where + ": unsupported action {{" + std::string(action) + "}}",
                  ErrorKind::kInvalid);
    }
    const std::string_view literal = text.substr(pos, open - pos);
    // The literal must move the context before the escaper is chosen, since the right escaping
    // depends on all text before the insertion.
    detail::Advance(ctx, literal);
    detail::PrepareInsertion(ctx);
    const auto escaping = escapingFor(ctx);
    if (!escaping) {
      return Fail(where + ": ." + std::string(*field) + " stands in " + placeName(ctx),
                  ErrorKind::kInvalid);
    }
    // The literal is stored with its insertion so ExecuteTo emits text and values in source order.
    t.insertions_.push_back(
        Insertion{std::string(literal), std::string(*field), escaping->inner, escaping->outer});
    // Marks the value as present, so for example a later piece of the same URL no longer counts as
    // its start.
    detail::AfterInsertion(ctx);
    pos = close + 2;
  }
  // The remaining text holds no "{{" and is emitted verbatim after all insertions.
  t.tail_ = std::string(text.substr(pos));
  return t;
}

Result<void> Template::ExecuteTo(const Values& values, std::string& out) const {
  // Reused across insertions to hold the inner step's output for the outer step.
  std::string scratch;
  for (const Insertion& ins : insertions_) {
    out += ins.literal;
    const std::string* value = values.Find(ins.field);
    if (value == nullptr) {
      // On failure the literals and values already appended stay in out.
      return Fail("template " + name_ + ": no value for ." + ins.field, ErrorKind::kInvalid);
    }
    if (ins.outer == Escaper::kNone) {
      applyEscaper(ins.inner, *value, out);
      continue;
    }
    scratch.clear();
    applyEscaper(ins.inner, *value, scratch);
    applyEscaper(ins.outer, scratch, out);
  }
  out += tail_;
  return {};
}

Result<std::string> Template::Execute(const Values& values) const {
  size_t literal_size = tail_.size();
  for (const Insertion& ins : insertions_) literal_size += ins.literal.size();
  std::string out;
  // Reserves the literal text plus a guess of 64 bytes per inserted value.
  out.reserve(literal_size + insertions_.size() * 64);
  if (auto r = ExecuteTo(values, out); !r) return Fail(r.error());
  return out;
}

Result<Template> LoadTemplate(const std::filesystem::path& path) {
  const std::string where = "read template " + path.string();
  std::error_code ec;
  // The size is checked before opening, so a file over kMaxTemplateSize (1 MiB) is refused without
  // being read.
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(where + ": " + ec.message(), ErrorKind::kIo);
  if (size > kMaxTemplateSize) return Fail(where + ": file too large", ErrorKind::kInvalid);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(where + ": " + std::strerror(errno), ErrorKind::kIo);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(where + ": read failed", ErrorKind::kIo);
  // Only the file name, not the full path, labels parse errors.
  return Template::Parse(path.filename().string(), text.str());
}

const Result<Template>& TemplateFile::Get() const {
  // call_once makes concurrent first callers wait for one load; a failed load is stored like a
  // success and returned on every later call.
  std::call_once(once_, [this] { result_.emplace(LoadTemplate(path_)); });
  return *result_;
}

}  // namespace quarrow::html
