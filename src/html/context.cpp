/*
 * Tracks how far into an HTML document a sequence of text pieces has reached, so callers can tell
 * what kind of place a value put between pieces lands in. Advance feeds each piece through step,
 * which dispatches on ctx.state to one function per state. Each function returns the next index to
 * read, which may skip several bytes, or return the same index after a state change so that the
 * byte is read again. Inside script and style bodies and inside on*, style and URL attribute
 * values, nested JS, CSS and URL states follow strings, comments, regular expressions and URL
 * parts. Context carries all of this from one piece to the next. PrepareInsertion and
 * AfterInsertion adjust it around an inserted value.
 */
#include "html/context.h"

#include <array>

namespace quarrow::html::detail {
namespace {

// HTML whitespace; unlike C's isspace it leaves out '\v'.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// substr clamps at the end, so near the end of a piece a prefix that does not fit simply fails to
// match.
bool startsWith(std::string_view text, size_t i, std::string_view prefix) {
  return text.substr(i, prefix.size()) == prefix;
}

// All four hold raw text up to their end tag; only script and style get JS or CSS tracking inside
// it.
bool isRawTextElement(std::string_view name) {
  return name == "script" || name == "style" || name == "title" || name == "textarea";
}

// Names arrive already lower-cased. A namespace prefix and then "data-" are removed before the
// checks. For example "xlink:href" becomes "href" and so a URL, "data-onclick" becomes "onclick"
// and so script, and "imageurl" is a URL by substring. A bare "on" stays plain because of the
// length test.
AttrKind attrKindOf(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kUrlAttrs = {
      "href",   "src",      "action",   "formaction", "cite",     "background",
      "poster", "codebase", "longdesc", "usemap",     "manifest", "icon",
      "data",   "srcset",   "ping",     "xmlns",      "archive"};
  // "xlink:href" is an href, and "data-src" holds what "src" would.
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    name.remove_prefix(colon + 1);
  }
  if (name.substr(0, 5) == "data-") name.remove_prefix(5);
  if (name.size() > 2 && name.substr(0, 2) == "on") return AttrKind::kScript;
  if (name == "style") return AttrKind::kStyle;
  for (std::string_view u : kUrlAttrs) {
    if (name == u) return AttrKind::kUrl;
  }
  if (name.find("url") != std::string_view::npos || name.find("uri") != std::string_view::npos) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

// Each script or style body and each attribute value starts in code. A '/' at the very start
// begins a regular expression.
void resetCode(Context& ctx) {
  ctx.js = JsState::kCode;
  ctx.js_escape = false;
  ctx.js_slash_is_regexp = true;
  ctx.css = CssState::kCode;
  ctx.css_escape = false;
}

void startValue(Context& ctx, Delim delim) {
  ctx.state = State::kAttrValue;
  ctx.delim = delim;
  ctx.attr_kind = attrKindOf(ctx.attr);
  ctx.url_part = UrlPart::kStart;
  resetCode(ctx);
}

// After a start tag of a raw-text element the name is kept, because rawTextStep searches for its
// end tag; after any other tag it is cleared.
void endOfTag(Context& ctx) {
  if (!ctx.end_tag && isRawTextElement(ctx.element)) {
    ctx.state = State::kRawText;
    resetCode(ctx);
  } else {
    ctx.state = State::kText;
    ctx.element.clear();
  }
  ctx.end_tag = false;
  ctx.attr.clear();
}

// True when "</" + the raw-text element's name starts at `i` and is followed by a byte that ends
// a tag name (or by the end of the piece, which an insertion follows).
bool endTagAt(const Context& ctx, std::string_view text, size_t i) {
  const std::string& name = ctx.element;
  if (!startsWith(text, i, "</")) return false;
  // Checked before the loop, so the comparison never reads past the piece. Because the stored name
  // is lower-case, "</SCRIPT>" matches while "</scripts" does not.
  if (text.size() - i < 2 + name.size()) return false;
  for (size_t k = 0; k < name.size(); ++k) {
    if (lower(text[i + 2 + k]) != name[k]) return false;
  }
  const size_t after = i + 2 + name.size();
  return after == text.size() || isSpace(text[after]) || text[after] == '/' || text[after] == '>';
}

// A '/' in code after one of these ends an operand (division); after anything else it starts a
// regular expression.
bool endsOperand(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == ')' || c == ']';
}

size_t jsCodeStep(Context& ctx, std::string_view text, size_t i) {
  const char c = text[i];
  switch (c) {
    case '"':
      ctx.js = JsState::kDoubleString;
      return i + 1;
    case '\'':
      ctx.js = JsState::kSingleString;
      return i + 1;
    case '`':
      ctx.js = JsState::kTemplateString;
      return i + 1;
    case '/':
      if (startsWith(text, i, "//")) {
        ctx.js = JsState::kLineComment;
        return i + 2;
      }
      if (startsWith(text, i, "/*")) {
        ctx.js = JsState::kBlockComment;
        return i + 2;
      }
      if (ctx.js_slash_is_regexp) {
        ctx.js = JsState::kRegexp;
      } else {
        // After a division the next operand is expected, so a further '/' would start a regular
        // expression.
        ctx.js_slash_is_regexp = true;
      }
      return i + 1;
    default:
      // Whitespace leaves the flag alone. In "a / b" the 'a' makes the slash a division, while in
      // "x = /re/" the '=' makes it a regular expression.
      if (!isSpace(c)) ctx.js_slash_is_regexp = !endsOperand(c);
      return i + 1;
  }
}

// Strings, template strings and regular expressions: a backslash hides the next byte.
void jsQuotedStep(Context& ctx, char c, char close) {
  if (ctx.js_escape) {
    ctx.js_escape = false;
  } else if (c == '\\') {
    ctx.js_escape = true;
  } else if (c == close || (c == '\n' && close != '`')) {
    ctx.js = JsState::kCode;
    ctx.js_slash_is_regexp = false;
  }
}

size_t jsStep(Context& ctx, std::string_view text, size_t i) {
  const char c = text[i];
  switch (ctx.js) {
    case JsState::kCode:
      return jsCodeStep(ctx, text, i);
    case JsState::kDoubleString:
      jsQuotedStep(ctx, c, '"');
      break;
    case JsState::kSingleString:
      jsQuotedStep(ctx, c, '\'');
      break;
    case JsState::kTemplateString:
      jsQuotedStep(ctx, c, '`');
      break;
    case JsState::kRegexp:
      // A '/' inside a class such as /[/]/ does not end the regular expression, so classes get
      // their own state.
      if (!ctx.js_escape && c == '[') {
        ctx.js = JsState::kRegexpClass;
      } else {
        jsQuotedStep(ctx, c, '/');
      }
      break;
    case JsState::kRegexpClass:
      if (ctx.js_escape) {
        ctx.js_escape = false;
      } else if (c == '\\') {
        ctx.js_escape = true;
      } else if (c == ']') {
        ctx.js = JsState::kRegexp;
      }
      break;
    case JsState::kLineComment:
      if (c == '\n' || c == '\r') ctx.js = JsState::kCode;
      break;
    case JsState::kBlockComment:
      if (startsWith(text, i, "*/")) {
        ctx.js = JsState::kCode;
        return i + 2;
      }
      break;
  }
  return i + 1;
}

size_t cssStep(Context& ctx, std::string_view text, size_t i) {
  const char c = text[i];
  switch (ctx.css) {
    case CssState::kCode:
      if (c == '"') ctx.css = CssState::kDoubleString;
      if (c == '\'') ctx.css = CssState::kSingleString;
      if (startsWith(text, i, "/*")) {
        ctx.css = CssState::kComment;
        return i + 2;
      }
      break;
    case CssState::kDoubleString:
    case CssState::kSingleString: {
      const char close = ctx.css == CssState::kDoubleString ? '"' : '\'';
      if (ctx.css_escape) {
        ctx.css_escape = false;
      } else if (c == '\\') {
        ctx.css_escape = true;
      } else if (c == close || c == '\n') {
        ctx.css = CssState::kCode;
      }
      break;
    }
    case CssState::kComment:
      if (startsWith(text, i, "*/")) {
        ctx.css = CssState::kCode;
        return i + 2;
      }
      break;
  }
  return i + 1;
}

size_t textStep(Context& ctx, std::string_view text, size_t i) {
  const size_t lt = text.find('<', i);
  // Text between tags is skipped in one step, and with no '<' the whole rest of the piece is
  // consumed.
  if (lt == std::string_view::npos) return text.size();
  ctx.state = State::kTagOpen;
  return lt + 1;
}

size_t tagOpenStep(Context& ctx, std::string_view text, size_t i) {
  const char c = text[i];
  // "<!--" starts a comment, returning past "!--". Other "<!" and "<?" forms are markup skipped up
  // to '>'.
  if (c == '!') {
    if (startsWith(text, i + 1, "--")) {
      ctx.state = State::kComment;
      return i + 3;
    }
    ctx.state = State::kMarkup;
  } else if (c == '?') {
    ctx.state = State::kMarkup;
  } else if (c == '/') {
    ctx.state = State::kEndTagOpen;
  } else if (isLetter(c)) {
    ctx.state = State::kTagName;
    ctx.end_tag = false;
    ctx.element.assign(1, lower(c));
  } else {
    ctx.state = State::kText;  // a lone '<' is text
    // Returns the same index so the byte is read again as text.
    return i;
  }
  return i + 1;
}

size_t endTagOpenStep(Context& ctx, std::string_view text, size_t i) {
  const char c = text[i];
  if (isLetter(c)) {
    ctx.state = State::kTagName;
    ctx.end_tag = true;
    ctx.element.assign(1, lower(c));
  } else {
    // "</>" is dropped as text, while "</" followed by a non-letter becomes markup skipped up to
    // '>'.
    ctx.state = c == '>' ? State::kText : State::kMarkup;
  }
  return i + 1;
}

size_t tagNameStep(Context& ctx, char c, size_t i) {
  // The '/' of "<br/>" leads to kTag, which ignores it.
  if (isSpace(c) || c == '/') {
    ctx.state = State::kTag;
  } else if (c == '>') {
    endOfTag(ctx);
  } else {
    ctx.element += lower(c);
  }
  return i + 1;
}

void startAttrName(Context& ctx, char c) {
  ctx.state = State::kAttrName;
  ctx.attr.assign(1, lower(c));
}

size_t tagStep(Context& ctx, char c, size_t i) {
  if (c == '>') {
    endOfTag(ctx);
  } else if (!isSpace(c) && c != '/') {
    startAttrName(ctx, c);
  }
  return i + 1;
}

// A name without '=' stays in attr only until the next name replaces it.
size_t attrNameStep(Context& ctx, char c, size_t i) {
  if (isSpace(c)) {
    ctx.state = State::kAfterAttrName;
  } else if (c == '/') {
    ctx.state = State::kTag;
  } else if (c == '=') {
    ctx.state = State::kBeforeValue;
  } else if (c == '>') {
    endOfTag(ctx);
  } else {
    ctx.attr += lower(c);
  }
  return i + 1;
}

size_t afterAttrNameStep(Context& ctx, char c, size_t i) {
  if (c == '/') {
    ctx.state = State::kTag;
  } else if (c == '=') {
    ctx.state = State::kBeforeValue;
  } else if (c == '>') {
    endOfTag(ctx);
  } else if (!isSpace(c)) {
    // In "a b", the 'b' starts a new attribute; "a = b" still reaches the value.
    startAttrName(ctx, c);
  }
  return i + 1;
}

size_t beforeValueStep(Context& ctx, char c, size_t i) {
  if (isSpace(c)) return i + 1;
  if (c == '"') {
    startValue(ctx, Delim::kDouble);
  } else if (c == '\'') {
    startValue(ctx, Delim::kSingle);
  } else if (c == '>') {
    endOfTag(ctx);
  } else {
    startValue(ctx, Delim::kNone);
    // An unquoted value's first byte is read again in kAttrValue, so in onclick=f() the 'f' goes
    // through jsStep.
    return i;
  }
  return i + 1;
}

bool endsValue(const Context& ctx, char c) {
  switch (ctx.delim) {
    case Delim::kDouble:
      return c == '"';
    case Delim::kSingle:
      return c == '\'';
    case Delim::kNone:
      return isSpace(c) || c == '>';
  }
  return false;
}

size_t attrValueStep(Context& ctx, std::string_view text, size_t i) {
  const char c = text[i];
  // The delimiter test comes before the JS and CSS states, so a quote ends a quoted value even
  // inside a JS string.
  if (endsValue(ctx, c)) {
    if (c == '>') {
      endOfTag(ctx);
    } else {
      ctx.state = State::kTag;
    }
    return i + 1;
  }
  switch (ctx.attr_kind) {
    case AttrKind::kPlain:
      return i + 1;
    case AttrKind::kUrl:
      // url_part goes from kStart to kPath at the first byte and to kQuery at the first '?' or
      // '#', then stays there. For example "a?b" is kPath after 'a' and kQuery from '?'.
      if (c == '?' || c == '#') {
        ctx.url_part = UrlPart::kQuery;
      } else if (ctx.url_part == UrlPart::kStart) {
        ctx.url_part = UrlPart::kPath;
      }
      return i + 1;
    case AttrKind::kScript:
      return jsStep(ctx, text, i);
    case AttrKind::kStyle:
      return cssStep(ctx, text, i);
  }
  return i + 1;
}

size_t rawTextStep(Context& ctx, std::string_view text, size_t i) {
  // Tested before the JS or CSS step at every byte, because the end tag closes the element even
  // inside a JS string or comment.
  if (endTagAt(ctx, text, i)) {
    ctx.state = State::kTag;
    ctx.end_tag = true;
    // Jumps past "</" and the name. kTag with end_tag set makes the closing '>' go through
    // endOfTag to kText and clear the element.
    return i + 2 + ctx.element.size();
  }
  if (ctx.element == "script") return jsStep(ctx, text, i);
  if (ctx.element == "style") return cssStep(ctx, text, i);
  return i + 1;
}

size_t skipPast(Context& ctx, std::string_view text, size_t i, std::string_view end) {
  const size_t at = text.find(end, i);
  // When the terminator is not in this piece, the rest is consumed and the state stays, so the
  // next piece keeps searching.
  if (at == std::string_view::npos) return text.size();
  ctx.state = State::kText;
  return at + end.size();
}

size_t step(Context& ctx, std::string_view text, size_t i) {
  const char c = text[i];
  switch (ctx.state) {
    case State::kText:
      return textStep(ctx, text, i);
    case State::kRawText:
      return rawTextStep(ctx, text, i);
    case State::kTagOpen:
      return tagOpenStep(ctx, text, i);
    case State::kEndTagOpen:
      return endTagOpenStep(ctx, text, i);
    case State::kTagName:
      return tagNameStep(ctx, c, i);
    case State::kTag:
      return tagStep(ctx, c, i);
    case State::kAttrName:
      return attrNameStep(ctx, c, i);
    case State::kAfterAttrName:
      return afterAttrNameStep(ctx, c, i);
    case State::kBeforeValue:
      return beforeValueStep(ctx, c, i);
    case State::kAttrValue:
      return attrValueStep(ctx, text, i);
    case State::kComment:
      return skipPast(ctx, text, i, "-->");
    case State::kMarkup:
      return skipPast(ctx, text, i, ">");
  }
  return i + 1;
}

}  // namespace

// Ends only because every step either advances or changes state to one that will advance.
void Advance(Context& ctx, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) i = step(ctx, text, i);
}

// True anywhere in script, whatever the JS sub-state: inside a string, a comment or code.
bool IsScriptContext(const Context& ctx) {
  return (ctx.state == State::kRawText && ctx.element == "script") ||
         (ctx.state == State::kAttrValue && ctx.attr_kind == AttrKind::kScript);
}

bool IsStyleContext(const Context& ctx) {
  return (ctx.state == State::kRawText && ctx.element == "style") ||
         (ctx.state == State::kAttrValue && ctx.attr_kind == AttrKind::kStyle);
}

void PrepareInsertion(Context& ctx) {
  // A value inserted right after '=' begins an unquoted value. Starting it here sets the attribute
  // kind and resets the URL and code state first.
  if (ctx.state == State::kBeforeValue) startValue(ctx, Delim::kNone);
}

void AfterInsertion(Context& ctx) {
  if (ctx.state != State::kAttrValue && ctx.state != State::kRawText) return;
  // An inserted value fills the start of a URL, so the bytes that follow count as path until a '?'
  // or '#'.
  if (ctx.url_part == UrlPart::kStart) ctx.url_part = UrlPart::kPath;
  // A value inserted in code is a string literal: an operand.
  if (ctx.js == JsState::kCode) ctx.js_slash_is_regexp = false;
}

}  // namespace quarrow::html::detail
