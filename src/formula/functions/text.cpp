// The text functions. Positions and lengths count code points, never bytes;
// search() matches its own wildcard pattern and builds no regular expression.
#include <algorithm>
#include <cmath>
#include <string>
#include <utf8proc.h>

#include "common/utf8.hpp"
#include "formula/functions/support.hpp"

namespace quillmar::formula::functions {

namespace {

// The value must already hold a string, which the kString coercion of the leaf's signature or an
// is_string() test ensures. The reference points into `v` and lives only as long as it does.
const std::string& str(const Json& v) { return v.get_ref<const std::string&>(); }

// A count clamped to [0, size]; NaN, which no caller lets through, is size.
std::size_t clamp_count(double v, std::size_t size) {
  // The comparison is made in double and negated, so NaN and anything at or above `size` leave
  // here and the cast below sees only values that fit. With size 5, a v of 7 gives 5, 3 gives 3
  // and -2 gives 0.
  if (!(v < static_cast<double>(size))) return size;
  if (!(v > 0)) return 0;
  return static_cast<std::size_t>(v);
}

// Refuses a negative v, and NaN too because the test is negated. A v past `size` is no error but
// is cut to it, so left("abc", 10) takes all three code points.
Outcome<std::size_t> non_negative(double v, std::size_t size, std::string_view what) {
  if (!(v >= 0)) return make_err(evaluation_error(std::string(what) + " must not be negative"));
  return clamp_count(v, size);
}

// Each code point mapped through `map`; a byte outside any well-formed
// sequence is copied as it is.
template <class Map>
Outcome<Json> map_code_points(Interpreter& in, std::string_view text, Map map) {
  if (auto e = charge(in, text.size())) return make_err(*e);
  const CodePoints cps(text);
  std::string out;
  out.reserve(text.size());
  // `map` writes its result here and returns how many entries it filled. It must not write more
  // than the room it is given, and a return of 0 would drop the code point.
  utf8proc_int32_t buffer[8];
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps.value(i);
    // CodePoints marks a lone byte with a value from 0x110000 up. Such a value is no code point to
    // map or encode, so the byte itself is copied and `map` never sees it.
    if (cp >= 0x110000) {
      out += cps.slice(i, i + 1);
      continue;
    }
    const std::size_t n = map(cp, buffer, std::size(buffer));
    for (std::size_t k = 0; k < n; ++k) append_utf8(out, static_cast<std::uint32_t>(buffer[k]));
    // A mapping can yield more code points than it was given, so the bound is tested against the
    // output as it grows and not against the input.
    if (auto e = check_text_size(in, out.size())) return make_err(*e);
  }
  return Json(std::move(out));
}

// The common case of the maps below: one code point in, one out.
std::size_t one(utf8proc_int32_t* out, utf8proc_int32_t cp) {
  out[0] = cp;
  return 1;
}

constexpr Signature k_lower{"lower", 1, 1, 1, {kString}};
Outcome<Json> leaf_lower(Interpreter& in, Scalars s) {
  return map_code_points(in, str(s[0]), [](char32_t cp, utf8proc_int32_t* out, std::size_t) {
    return one(out, utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  });
}

constexpr Signature k_upper{"upper", 1, 1, 1, {kString}};
Outcome<Json> leaf_upper(Interpreter& in, Scalars s) {
  // The return type is spelled out because `return 2` is an int and one() returns std::size_t,
  // which would make the deduced types conflict.
  return map_code_points(in, str(s[0]), [](char32_t cp, utf8proc_int32_t* out, std::size_t) -> std::size_t {
    // utf8proc_toupper gives one code point for one, so the two-letter result has to be written by
    // hand: "straße" becomes "STRASSE".
    if (cp == U'\u00DF') {  // sharp s has no capital of one code point
      out[0] = out[1] = 'S';
      return 2;
    }
    return one(out, utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
  });
}

// Turkish and Azerbaijani fold the dotted and dotless I apart from the rest.
bool turkic(std::string_view language) {
  // Only the part before the first "-" or "_" counts, so "tr-TR" is read as "tr". Without a
  // separator find_first_of gives npos and substr keeps the whole tag.
  const std::string_view primary = language.substr(0, language.find_first_of("-_"));
  return primary == "tr" || primary == "az" || primary == "TR" || primary == "AZ";
}

constexpr Signature k_casefold{"casefold", 1, 1, 1, {kString}};
Outcome<Json> leaf_casefold(Interpreter& in, Scalars s) {
  const bool dotted_apart = turkic(in.language());
  return map_code_points(in, str(s[0]), [dotted_apart](char32_t cp, utf8proc_int32_t* out, std::size_t room) {
    if (dotted_apart && cp == U'I') return one(out, 0x0131);
    if (dotted_apart && cp == U'\u0130') return one(out, 'i');
    int boundclass = 0;
    // This is the full case folding, which may write several code points: sharp s becomes "ss".
    // That is why the map takes `room` and returns a count.
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), out,
                                                       static_cast<utf8proc_ssize_t>(room), UTF8PROC_CASEFOLD,
                                                       &boundclass);
    // An error, or a folding that needs more than `room`, leaves the code point as it was; the
    // buffer's content is then not used.
    if (n <= 0 || static_cast<std::size_t>(n) > room) return one(out, static_cast<utf8proc_int32_t>(cp));
    return static_cast<std::size_t>(n);
  });
}

bool word_separator(char32_t cp) {
  if (cp >= 0x110000) return false;
  // Only the ASCII digits separate words. Other digits go on to the category test, which lists
  // punctuation alone, so they count as part of a word, as do symbols such as "+".
  if (utf8::is_white_space(cp) || (cp >= U'0' && cp <= U'9')) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: return true;
    default: return false;
  }
}

// Words are runs between white space, digits and punctuation: each begins
// upper case and goes on lower case.
constexpr Signature k_proper{"proper", 1, 1, 1, {kString}};
// The lambda keeps `word_start` by reference from one code point to the next, so it relies on
// map_code_points visiting the text in order. The apostrophe is punctuation and 2 a digit, so
// "it's 2nd" becomes "It'S 2Nd".
Outcome<Json> leaf_proper(Interpreter& in, Scalars s) {
  bool word_start = true;
  return map_code_points(in, str(s[0]), [&word_start](char32_t cp, utf8proc_int32_t* out, std::size_t) {
    const auto c = static_cast<utf8proc_int32_t>(cp);
    if (word_separator(cp)) {
      word_start = true;
      return one(out, c);
    }
    // The flag is read before it is cleared, since this code point is the word's first only if a
    // separator or the text's start came just before it.
    const bool first = word_start;
    word_start = false;
    return one(out, first ? utf8proc_toupper(c) : utf8proc_tolower(c));
  });
}

// Spaces (U+0020 only) off both ends, and each inner run of them made one.
constexpr Signature k_trim{"trim", 1, 1, 1, {kString}};
Outcome<Json> leaf_trim(Interpreter& in, Scalars s) {
  const std::string& text = str(s[0]);
  if (auto e = charge(in, text.size())) return make_err(*e);
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  // Going byte by byte is enough here: in UTF-8 the byte 0x20 never occurs inside a longer
  // sequence, so no code point is split.
  for (char c : text) {
    if (c == ' ') {
      // A space is only remembered, and written once a later byte that is no space arrives.
      // Leading spaces are dropped because `out` is still empty, trailing ones because nothing
      // follows: "  a  b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return Json(std::move(out));
}

constexpr Signature k_codePoint{"codePoint", 1, 1, 1, {kString}};
Outcome<Json> leaf_codePoint(Interpreter&, Scalars s) {
  const std::string& text = str(s[0]);
  // Only the first code point is looked at; an empty text has none and gives null.
  if (text.empty()) return Json(nullptr);
  char32_t cp = 0;
  // When decode returns 0 the result is U+FFFD, the number 65533, and not whatever `cp` holds.
  if (utf8::decode(as_bytes(text), 0, cp) == 0) cp = 0xFFFD;
  return make_number(static_cast<double>(cp));
}

constexpr Signature k_startsWith{"startsWith", 2, 2, 2, {kString, kString}};
Outcome<Json> leaf_startsWith(Interpreter&, Scalars s) {
  const std::string& text = str(s[0]);
  const std::string& prefix = str(s[1]);
  // The plain byte comparison comes first, so the boundary search runs only for a text that does
  // begin with these bytes.
  if (prefix.size() > text.size() || text.compare(0, prefix.size(), prefix) != 0) return Json(false);
  // Equal bytes are not enough: a prefix that ends inside a multi-byte code point of the text must
  // not count. If next() finds nothing, the empty optional compares unequal to 0 and the answer is
  // false.
  return Json(BoundaryFinder(text, prefix).next(0) == 0);
}

constexpr Signature k_endsWith{"endsWith", 2, 2, 2, {kString, kString}};
Outcome<Json> leaf_endsWith(Interpreter&, Scalars s) {
  const std::string& text = str(s[0]);
  const std::string& suffix = str(s[1]);
  // The length test must stay first, as the unsigned subtraction after it would wrap for a suffix
  // longer than the text.
  if (suffix.size() > text.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return Json(false);
  // The search begins at the one offset where the suffix can end the text, and the answer is true
  // only if that offset also lies on code point boundaries.
  return Json(BoundaryFinder(text, suffix).next(text.size() - suffix.size()) == text.size() - suffix.size());
}

// find(findText, withinText, [start]): the code point index, or null.
constexpr Signature k_find{"find", 2, 3, 3, {kString, kString, kInteger}};
Outcome<Json> leaf_find(Interpreter& in, Scalars s) {
  const std::string& part = str(s[0]);
  const std::string& text = str(s[1]);
  const double start = s.size() > 2 ? num(s[2]) : 0.0;
  if (!(start >= 0)) return make_err(evaluation_error("find() start must not be negative"));
  if (auto e = charge(in, text.size())) return make_err(*e);
  const CodePoints cps(text);
  // A start equal to the size is let through, as offset(size) is the text's end. Anything larger
  // gives null here, before the cast and the lookup in `cps`.
  if (start > static_cast<double>(cps.size())) return Json(nullptr);
  const auto from = static_cast<std::size_t>(start);
  auto at = BoundaryFinder(text, part).next(cps.offset(from));
  if (!at) return Json(nullptr);
  // The search ran on bytes, so its offset is turned back into an index. In "éab" the letter b is
  // at byte 3, but find("b", "éab") gives 2.
  return make_number(static_cast<double>(*cps.index_at(*at)));
}

// The wildcard pattern of search(): `*` any run of code points, `?` one, a
// backslash makes the next code point literal.
struct PatternItem {
  // `cp` has a meaning only for Literal; the other two kinds leave it 0.
  enum Kind : std::uint8_t { Literal, One, Any } kind;
  char32_t cp = 0;
};

std::vector<PatternItem> read_pattern(std::string_view pattern) {
  const CodePoints cps(pattern);
  std::vector<PatternItem> items;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps.value(i);
    // A backslash at the very end has nothing to escape and falls through to the last branch,
    // where it is a literal backslash.
    if (cp == U'\\' && i + 1 < cps.size()) {
      items.push_back({PatternItem::Literal, cps.value(++i)});
    } else if (cp == U'*') {
      // A run of `*` matches just what one does, so it is kept as a single item: "a**b" reads as
      // three items, which keeps the state count down.
      if (items.empty() || items.back().kind != PatternItem::Any) items.push_back({PatternItem::Any});
    } else if (cp == U'?') {
      items.push_back({PatternItem::One});
    } else {
      items.push_back({PatternItem::Literal, cp});
    }
  }
  return items;
}

// The states reached once the `*` items, which may match nothing, are passed over.
void close_over_any(const std::vector<PatternItem>& pattern, std::vector<char>& states) {
  // Going upwards makes one pass enough, since a state set at i + 1 is looked at in the next step.
  // `states` needs one entry more than the pattern, for the state after its last item.
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (states[i] && pattern[i].kind == PatternItem::Any) states[i + 1] = 1;
}

// The end of the shortest match of the pattern that starts at code point
// `start`, found by running the pattern's states along the text.
Outcome<std::optional<std::size_t>> shortest_match(Interpreter& in, const std::vector<PatternItem>& pattern,
                                                   const std::vector<char32_t>& text, std::size_t start) {
  // State i means that the first i items have matched the text from `start` up to the current
  // point; state m is a full match.
  const std::size_t m = pattern.size();
  std::vector<char> states(m + 1, 0), next(m + 1, 0);
  states[0] = 1;
  close_over_any(pattern, states);
  // A pattern that is empty or only `*` matches before any text is read, so the end is `start`
  // itself and the matched text is empty.
  if (states[m]) return std::optional<std::size_t>(start);
  for (std::size_t j = start; j < text.size(); ++j) {
    // Each code point read costs a pass over all the states, so the charge grows with text length
    // times pattern length, for every start that is tried.
    if (auto e = charge(in, m + 1)) return make_err(*e);
    std::fill(next.begin(), next.end(), 0);
    bool alive = false;
    for (std::size_t i = 0; i < m; ++i) {
      if (!states[i]) continue;
      const PatternItem& item = pattern[i];
      if (item.kind == PatternItem::Any) {
        // `*` takes the code point and stays where it is; moving on past it is left to
        // close_over_any below.
        next[i] = 1;
        alive = true;
      } else if (item.kind == PatternItem::One || item.cp == text[j]) {
        next[i + 1] = 1;
        alive = true;
      }
    }
    // With no state left no longer text can match, so the rest need not be read.
    if (!alive) break;
    close_over_any(pattern, next);
    states.swap(next);
    // Testing after each code point makes the first hit the shortest. For a*c on "abcc" state 3 is
    // first set after the third code point, so the end is 3 and the match "abc".
    if (states[m]) return std::optional<std::size_t>(j + 1);
  }
  return std::optional<std::size_t>();
}

// search(findText, withinText, [startPos]): [position, matched text], or [].
constexpr Signature k_search{"search", 2, 3, 3, {kString, kString, kInteger}};
Outcome<Json> leaf_search(Interpreter& in, Scalars s) {
  const std::string& text = str(s[1]);
  const double start = s.size() > 2 ? num(s[2]) : 0.0;
  if (!(start >= 0)) return make_err(function_error("search() startPos must not be negative"));
  if (auto e = charge(in, text.size() + str(s[0]).size())) return make_err(*e);
  const std::vector<PatternItem> pattern = read_pattern(str(s[0]));
  const CodePoints cps(text);
  // The code points are worked out once, as shortest_match may read the same ones again for each
  // start.
  std::vector<char32_t> values(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) values[i] = cps.value(i);
  // The earliest start with a match wins, and the shortest match there. A start at or past the end
  // runs no step and gives []; search("b?", "abcd") gives [1, "bc"].
  for (std::size_t p = clamp_count(start, cps.size()); p < cps.size(); ++p) {
    QM_TRY_ASSIGN(auto end, shortest_match(in, pattern, values, p));
    if (end) return Json::array({make_number(static_cast<double>(p)), Json(std::string(cps.slice(p, *end)))});
  }
  return Json::array();
}

constexpr Signature k_split{"split", 2, 2, 2, {kString, kString}};
Outcome<Json> leaf_split(Interpreter& in, Scalars s) {
  const std::string& text = str(s[0]);
  const std::string& separator = str(s[1]);
  if (auto e = charge(in, text.size())) return make_err(*e);
  Json out = Json::array();
  // An empty separator splits into single code points, so an empty text gives an empty array. With
  // any other separator an empty text gives one empty string.
  if (separator.empty()) {
    const CodePoints cps(text);
    if (auto e = check_element_count(in, cps.size())) return make_err(*e);
    for (std::size_t i = 0; i < cps.size(); ++i) out.push_back(std::string(cps.slice(i, i + 1)));
    return out;
  }
  const BoundaryFinder finder(text, separator);
  std::size_t from = 0;
  while (true) {
    auto at = finder.next(from);
    // The piece up to the next separator, or the rest of the text when there is none. Neighbouring
    // separators leave empty pieces: "a,,b" at "," gives "a", "" and "b".
    out.push_back(text.substr(from, (at ? *at : text.size()) - from));
    if (auto e = check_element_count(in, out.size())) return make_err(*e);
    if (!at) break;
    from = *at + separator.size();
  }
  return out;
}

// substitute(text, old, new, [which]): every occurrence of old, from the
// left and without overlap, or only the which-th (from 0).
constexpr Signature k_substitute{"substitute", 3, 4, 4, {kString, kString, kString, kInteger}};
Outcome<Json> leaf_substitute(Interpreter& in, Scalars s) {
  const std::string& text = str(s[0]);
  const std::string& old = str(s[1]);
  const std::string& replacement = str(s[2]);
  const bool every = s.size() < 4;
  const double which = every ? 0.0 : num(s[3]);
  if (!(which >= 0)) return make_err(evaluation_error("substitute() which must not be negative"));
  if (auto e = charge(in, text.size())) return make_err(*e);
  // An empty `old` changes nothing. It must be caught here, because the loop at the end moves on
  // by old.size() and would not advance.
  if (old.empty()) return Json(text);
  const BoundaryFinder finder(text, old);
  if (!every) {
    // The which-th occurrence, counting those that overlap ("aaa" holds "aa" twice).
    double seen = 0;
    // Moving on by a single byte finds overlapping occurrences too. In substitute("aaa", "aa",
    // "b", 1) the hit at 0 is passed over and the one at 1 replaced, giving "ab".
    for (auto at = finder.next(0); at; at = finder.next(*at + 1)) {
      if (auto e = charge(in, 1)) return make_err(*e);
      if (seen++ != which) continue;
      std::string out = text.substr(0, *at) + replacement + text.substr(*at + old.size());
      if (auto e = check_text_size(in, out.size())) return make_err(*e);
      return Json(std::move(out));
    }
    // Fewer occurrences than asked for leave the text as it was.
    return Json(text);
  }
  std::string out;
  std::size_t from = 0;
  // The search goes on in the original text behind the replaced part, so a replacement is never
  // searched itself: substitute("aaa", "aa", "a") replaces once and gives "aa".
  while (auto at = finder.next(from)) {
    out.append(text, from, *at - from);
    out += replacement;
    if (auto e = check_text_size(in, out.size())) return make_err(*e);
    from = *at + old.size();
  }
  // What follows the last occurrence, or the whole text if there was none.
  out.append(text, from, std::string::npos);
  if (auto e = check_text_size(in, out.size())) return make_err(*e);
  return Json(std::move(out));
}

constexpr Signature k_rept{"rept", 2, 2, 2, {kString, kInteger}};
Outcome<Json> leaf_rept(Interpreter& in, Scalars s) {
  const std::string& text = str(s[0]);
  const double count = num(s[1]);
  if (!(count >= 0)) return make_err(evaluation_error("rept() count must not be negative"));
  // This also keeps an empty text away from the division below, where its size is the divisor.
  if (text.empty() || count == 0) return Json(std::string());
  // Dividing the bound, instead of multiplying size by count, cannot overflow. With a bound of 10
  // bytes and a text of 3, at most 3 repeats pass, and the later text.size() * times stays within
  // the bound.
  const std::size_t bound = in.limits().max_text_bytes / text.size();
  if (!fits_index(count, bound))
    return make_err(evaluation_error("rept() would build a string past the bound of " +
                                     std::to_string(in.limits().max_text_bytes) + " bytes"));
  const auto times = static_cast<std::size_t>(count);
  if (auto e = charge(in, times)) return make_err(*e);
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t k = 0; k < times; ++k) out += text;
  return Json(std::move(out));
}

// fromCodePoint(integer | integer[]): one string of all the code points.
constexpr Signature k_fromCodePoint{"fromCodePoint", 1, 1, 1, {kInteger | kArray}};
Outcome<Json> fn_fromCodePoint(Interpreter& in, std::span<Arg> args) {
  // These point into the argument's value, so it must stay unchanged until the loop is done.
  std::vector<const Json*> leaves;
  if (auto e = flatten_into(in, args[0].get(), leaves)) return make_err(*e);
  std::string out;
  for (const Json* v : leaves) {
    // The signature lets an array through as it is, so its elements are converted one by one here.
    // Nested arrays were flattened before: [72, [105]] gives "Hi".
    auto n = to_integer(*v);
    if (!n) return make_err(type_error("fromCodePoint(): " + n.error().message));
    const double cp = *n;
    // Surrogates, 0xD800 to 0xDFFF, are refused along with values out of range, as UTF-8 has no
    // form for them. The test comes before the cast to an unsigned type.
    if (!(cp >= 0 && cp <= 0x10FFFF) || (cp >= 0xD800 && cp <= 0xDFFF))
      return make_err(evaluation_error("fromCodePoint(): " + number_to_string(cp) + " is not a Unicode scalar value"));
    append_utf8(out, static_cast<std::uint32_t>(cp));
    if (auto e = check_text_size(in, out.size())) return make_err(*e);
  }
  return Json(std::move(out));
}

// The functions over a string or an array: the string by code points.
constexpr Signature k_left{"left", 1, 2, 2, {kString | kArray, kInteger}};
constexpr Signature k_right{"right", 1, 2, 2, {kString | kArray, kInteger}};

// The half-open range [from, to) of the subject. `cps` must be the subject's own code points when
// it is a string and null when it is an array; the caller keeps to <= size.
Json part_of(const Json& subject, std::size_t from, std::size_t to, const CodePoints* cps) {
  if (cps) return Json(std::string(cps->slice(from, to)));
  Json out = json_array_with_room(to - from);
  for (std::size_t i = from; i < to; ++i) out.push_back(subject[i]);
  return out;
}

template <bool Left>
Outcome<Json> fn_end_part(Interpreter& in, std::span<Arg> args) {
  const Json& subject = args[0].get();
  std::optional<CodePoints> cps;
  // CodePoints holds a view of the argument's string and does not own it, so the argument must
  // stay in place while `cps` is used.
  if (subject.is_string()) cps.emplace(str(subject));
  const std::size_t size = cps ? cps->size() : subject.size();
  if (auto e = charge(in, size)) return make_err(*e);
  // A missing count means 1. The result is at most `size`, so size - n below cannot wrap:
  // right("abcd", 2) takes [2, 4), "cd".
  QM_TRY_ASSIGN(const std::size_t n, non_negative(args.size() > 1 ? num(args[1].get()) : 1.0, size,
                                                  Left ? "left() elements" : "right() elements"));
  return Left ? part_of(subject, 0, n, cps ? &*cps : nullptr) : part_of(subject, size - n, size, cps ? &*cps : nullptr);
}

constexpr Signature k_mid{"mid", 3, 3, 3, {kString | kArray, kInteger, kInteger}};
Outcome<Json> fn_mid(Interpreter& in, std::span<Arg> args) {
  const Json& subject = args[0].get();
  std::optional<CodePoints> cps;
  if (subject.is_string()) cps.emplace(str(subject));
  const std::size_t size = cps ? cps->size() : subject.size();
  if (auto e = charge(in, size)) return make_err(*e);
  QM_TRY_ASSIGN(const std::size_t from, non_negative(num(args[1].get()), size, "mid() startPos"));
  // The length is cut to what is left after `from`, which keeps from + length within the size:
  // mid("hello", 3, 10) gives "lo". A startPos past the end leaves nothing and gives an empty
  // result.
  QM_TRY_ASSIGN(const std::size_t length, non_negative(num(args[2].get()), size - from, "mid() length"));
  return part_of(subject, from, from + length, cps ? &*cps : nullptr);
}

// replace(subject, start, length, replacement): into a string the
// replacement as a string; into an array an array's elements, or any other
// value as one element.
constexpr Signature k_replace{"replace", 4, 4, 4, {kString | kArray, kInteger, kInteger, kAny}};
Outcome<Json> fn_replace(Interpreter& in, std::span<Arg> args) {
  const Json& subject = args[0].get();
  if (!(num(args[1].get()) >= 0)) return make_err(evaluation_error("replace() start must not be negative"));
  if (!(num(args[2].get()) >= 0)) return make_err(evaluation_error("replace() length must not be negative"));
  if (subject.is_string()) {
    // The signature takes any value here, because only a string subject needs the replacement as a
    // string; an array keeps it as it is.
    if (auto e = coerce_arg(args[3], kString, k_replace, 3)) return make_err(*e);
    const CodePoints cps(str(subject));
    if (auto e = charge(in, cps.size())) return make_err(*e);
    const std::size_t from = clamp_count(num(args[1].get()), cps.size());
    // `to` never passes the end. replace("hello", 1, 3, "u") cuts out [1, 4) and gives "huo"; a
    // length of 0 only inserts.
    const std::size_t to = from + clamp_count(num(args[2].get()), cps.size() - from);
    std::string out(cps.slice(0, from));
    out += str(args[3].get());
    out += cps.slice(to, cps.size());
    if (auto e = check_text_size(in, out.size())) return make_err(*e);
    return Json(std::move(out));
  }
  const std::size_t size = subject.size();
  const std::size_t from = clamp_count(num(args[1].get()), size);
  const std::size_t to = from + clamp_count(num(args[2].get()), size - from);
  const Json& replacement = args[3].get();
  // An array is spliced in by one level: replacing one element of [1, 2, 3] at 1 by [8, 9] gives
  // [1, 8, 9, 3], of size 3 - 1 + 2. To insert an array as a single element it has to be wrapped
  // in another.
  const std::size_t added = replacement.is_array() ? replacement.size() : 1;
  if (auto e = check_element_count(in, size - (to - from) + added)) return make_err(*e);
  if (auto e = charge(in, size + added)) return make_err(*e);
  Json out = json_array_with_room(size - (to - from) + added);
  for (std::size_t i = 0; i < from; ++i) out.push_back(subject[i]);
  if (replacement.is_array()) {
    for (const Json& v : replacement) out.push_back(v);
  } else {
    out.push_back(replacement);
  }
  for (std::size_t i = to; i < size; ++i) out.push_back(subject[i]);
  return out;
}

constexpr Signature k_reverse{"reverse", 1, 1, 1, {kString | kArray}};
Outcome<Json> fn_reverse(Interpreter& in, std::span<Arg> args) {
  const Json& subject = args[0].get();
  if (subject.is_string()) {
    const CodePoints cps(str(subject));
    if (auto e = charge(in, cps.size())) return make_err(*e);
    std::string out;
    out.reserve(str(subject).size());
    // Whole code points are moved, so the bytes within each keep their order. Counting from size
    // down to 1 avoids an unsigned index going below 0.
    for (std::size_t i = cps.size(); i > 0; --i) out += cps.slice(i - 1, i);
    return Json(std::move(out));
  }
  if (auto e = charge(in, subject.size())) return make_err(*e);
  // take() may move the array out of the argument, so `subject` must not be read after this line;
  // its size is charged before.
  Json out = take(args[0]);
  std::reverse(out.begin(), out.end());
  return out;
}

// Functions over scalars go through balanced_row, which runs the leaf for each element of an array
// argument. Those that take a whole array as their subject use checked(), since balancing would
// hand them its elements one at a time.
constexpr Function kText[] = {
    balanced_row<k_casefold, leaf_casefold>(),
    balanced_row<k_codePoint, leaf_codePoint>(),
    balanced_row<k_endsWith, leaf_endsWith>(),
    balanced_row<k_find, leaf_find>(),
    checked(k_fromCodePoint, fn_fromCodePoint),
    checked(k_left, fn_end_part<true>),
    balanced_row<k_lower, leaf_lower>(),
    checked(k_mid, fn_mid),
    balanced_row<k_proper, leaf_proper>(),
    checked(k_replace, fn_replace),
    balanced_row<k_rept, leaf_rept>(),
    checked(k_reverse, fn_reverse),
    checked(k_right, fn_end_part<false>),
    balanced_row<k_search, leaf_search>(),
    balanced_row<k_split, leaf_split>(),
    balanced_row<k_startsWith, leaf_startsWith>(),
    balanced_row<k_substitute, leaf_substitute>(),
    balanced_row<k_trim, leaf_trim>(),
    balanced_row<k_upper, leaf_upper>(),
};

}  // namespace

// The span refers to a table of static storage, so it stays valid for the whole run.
std::span<const Function> text_functions() { return kText; }

}  // namespace quillmar::formula::functions
