// Where in an HTML document a point of the template text stands, and how literal template text
// moves that point. The template engine runs this over the template once, at parse time, to learn
// the context of every insertion.
#pragma once

#include <string>
#include <string_view>

namespace quarrow::html::detail {

enum class State {
  kText,           // element content
  kRawText,        // content of script, style, title or textarea, up to its end tag
  kTagOpen,        // just after '<'
  kEndTagOpen,     // just after "</"
  kTagName,        // inside a tag's name
  kTag,            // between attributes
  kAttrName,       // inside an attribute's name
  kAfterAttrName,  // after a name, before '=' or the next attribute
  kBeforeValue,    // after '='
  kAttrValue,      // inside an attribute value
  kComment,        // <!-- ... -->
  kMarkup,         // <!DOCTYPE ...>, <? ...>
};

enum class Delim { kNone, kDouble, kSingle };
// What the browser does with an attribute's value.
enum class AttrKind { kPlain, kUrl, kScript, kStyle };
enum class UrlPart { kStart, kPath, kQuery };
// Where a script (element body or event handler) stands.
enum class JsState {
  kCode,
  kDoubleString,
  kSingleString,
  kTemplateString,
  kRegexp,
  kRegexpClass,
  kLineComment,
  kBlockComment,
};
enum class CssState { kCode, kDoubleString, kSingleString, kComment };

struct Context {
  State state = State::kText;
  std::string element;  // lower-case name of the tag being read or of the raw-text element
  bool end_tag = false;
  std::string attr;  // lower-case name of the attribute being read
  AttrKind attr_kind = AttrKind::kPlain;
  Delim delim = Delim::kNone;
  UrlPart url_part = UrlPart::kStart;
  JsState js = JsState::kCode;
  bool js_escape = false;          // the previous byte was a backslash inside a string or regexp
  bool js_slash_is_regexp = true;  // a '/' in code would start a regular expression
  CssState css = CssState::kCode;
  bool css_escape = false;
};

// Moves `ctx` over one piece of literal template text. Pieces are separated by insertions, so a
// token never continues from one piece into the next and no lookahead crosses a piece boundary.
void Advance(Context& ctx, std::string_view text);

// Script or style body: the raw-text elements whose content is code.
bool IsScriptContext(const Context& ctx);
bool IsStyleContext(const Context& ctx);

// An insertion right after '=' begins an unquoted value.
void PrepareInsertion(Context& ctx);

// Records that an inserted value now stands at the current point (a value is never empty as far
// as the URL part is concerned: the template author placed something there).
void AfterInsertion(Context& ctx);

}  // namespace quarrow::html::detail
