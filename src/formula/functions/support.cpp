/*
 * Checks and coerces arguments against a signature, spreads scalar functions over arrays, and
 * supplies bounded helpers for numbers, text, nesting and JSON output. check_call picks the amount
 * of checking from the function's row. A fully checked call has its arguments coerced in place
 * before the body runs, while balance() walks the arrays first and coerces copies of the scalars
 * at the leaves. Walks over nested values charge their steps to the Interpreter and compare depth
 * or size with its limits as they go. An empty optional<Error> means success throughout.
 */
#include "formula/functions/support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/byte_reader.hpp"
#include "common/no_destructor.hpp"
#include "common/utf8.hpp"

namespace quillmar::formula::functions {

namespace {

// Static, because balance_at stores the address of this null in its argument lists.
const Json& null_json() {
  static const NoDestructor<Json> kNull;
  return *kNull;
}

std::string arity_text(const Signature& sig) {
  if (sig.max == kVariadic) return "at least " + std::to_string(sig.min);
  if (sig.min == sig.max) return std::to_string(sig.min);
  return std::to_string(sig.min) + " to " + std::to_string(sig.max);
}

std::optional<Error> check_arity(const Signature& sig, std::size_t given) {
  if (given >= sig.min && (sig.max == kVariadic || given <= sig.max)) return std::nullopt;
  // The singular goes with "1" and "at least 1", but "1 to 2" takes the plural.
  const bool one = sig.min == 1 && (sig.max == 1 || sig.max == kVariadic);
  return function_error(std::string(sig.name) + "() takes " + arity_text(sig) + " argument" + (one ? "" : "s") +
                        ", not " + std::to_string(given));
}

std::string where_text(const Signature& sig, std::size_t i) {
  return std::string(sig.name) + "() argument " + std::to_string(i + 1);
}

// Which of the wanted types a value of another type coerces to.
bool reaches(Type from, Types to) {
  // Arrays and objects coerce to nothing, and null does not become an array. A number wanted as a
  // number is not listed, since holds() has already accepted it.
  switch (from) {
    case Type::Number: return (to & (kString | kArray)) != 0;
    case Type::String: return (to & (kNumber | kInteger | kArray)) != 0;
    case Type::Boolean: return (to & (kNumber | kInteger | kString | kArray)) != 0;
    case Type::Null: return (to & (kNumber | kInteger | kString)) != 0;
    default: return false;
  }
}

// Counts the distinct targets a value could be coerced to, with number and integer as one. A
// boolean against number or string gives 2, which coerce() refuses as ambiguous; null against
// string or array gives 1.
unsigned coercions(Type from, Types to) {
  unsigned n = 0;
  for (Types t : {static_cast<Types>(kNumber | kInteger), kString, kArray})
    if ((to & t) && reaches(from, to & t)) ++n;
  return n;
}

// A number counts as held even where only an integer is wanted; coercion_needed and coerce deal
// with that narrower case themselves.
bool holds(Type t, Types types) {
  switch (t) {
    case Type::Number: return (types & (kNumber | kInteger)) != 0;
    case Type::String: return (types & kString) != 0;
    case Type::Boolean: return (types & kBoolean) != 0;
    case Type::Array: return (types & kArray) != 0;
    case Type::Object: return (types & kObject) != 0;
    case Type::Null: return (types & kNull) != 0;
    case Type::Expression: break;
  }
  return false;
}

// The names of a set of types, as the language's own messages write them.
std::string type_names(Types types) {
  std::string out;
  auto add = [&](Types t, std::string_view name) {
    if (!(types & t)) return;
    if (!out.empty()) out += ',';
    out += name;
  };
  // Both numeric flags go in one call, so "number" appears once.
  add(kNumber | kInteger, "number");
  add(kString, "string");
  add(kBoolean, "boolean");
  add(kArray, "array");
  add(kObject, "object");
  add(kNull, "null");
  // An expression is named only when no other type is: a parameter taking a string or an
  // expression reads "string".
  if (out.empty()) add(kExpression, "expression");
  return out;
}

std::optional<Error> type_mismatch(const Signature& sig, Types types, Type got) {
  return type_error(std::string(sig.name) + " expected argument to be type " + type_names(types) +
                    " but received type " + std::string(type_name(got)) + " instead.");
}

std::optional<Error> to_integer_in_place(Json& value, const Signature& sig, std::size_t i) {
  auto n = to_integer(value);
  if (!n) return type_error(where_text(sig, i) + ": " + n.error().message);
  value = make_number(*n);
  return std::nullopt;
}

// Tells callers whether coerce() has work to do, so that they can avoid copying a value. It must
// stay in step with coerce(), and it is also true for a hopeless mismatch, so that coerce() gets
// to report the error.
bool coercion_needed(const Json& value, Types types) {
  if (types & kAny) return false;
  const Type t = type_of(value);
  if (!holds(t, types)) return true;
  if (t != Type::Number || !(types & kInteger) || (types & kNumber)) return false;
  const double d = number_value(value).value_or(0.0);
  // For an integer-only parameter, 2 stored as an integer needs nothing; 2.5 does, and so does 2.0
  // stored as a float, which coerce() rebuilds through make_number.
  return std::trunc(d) != d || value.is_number_float();
}

}  // namespace

std::optional<Error> coerce(Json& value, Types types, const Signature& sig, std::size_t i) {
  if (types & kAny) return std::nullopt;
  const Type t = type_of(value);
  if (holds(t, types)) {
    if (t == Type::Number && (types & kInteger) && !(types & kNumber)) return to_integer_in_place(value, sig, i);
    return std::nullopt;
  }
  // Zero means no coercion exists and more than one means the choice is ambiguous; both are type
  // errors.
  if (coercions(t, types) != 1) return type_mismatch(sig, types, t);
  // Testing the wanted types alone is enough here. Strings, booleans and null all reach a number
  // if one is wanted, and with exactly one target possible, the first branch that matches is that
  // target.
  if (types & (kNumber | kInteger)) {
    auto n = (types & kNumber) ? to_number(value) : to_integer(value);
    if (!n) return type_error(where_text(sig, i) + ": " + n.error().message);
    value = make_number(*n);
  } else if (types & kString) {
    auto s = to_string(value);
    if (!s) return type_error(where_text(sig, i) + ": " + s.error().message);
    value = Json(std::move(*s));
  } else {
    // A lone value wanted as an array becomes an array of one, so 5 turns into [5].
    Json one = Json::array();
    one.push_back(std::move(value));
    value = std::move(one);
  }
  return std::nullopt;
}

// Checks the argument count and which arguments are expression references, without looking at the
// types of values.
std::optional<Error> check_shape(const Signature& sig, std::span<Arg> args) {
  if (auto e = check_arity(sig, args.size())) return e;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool wants_expression = (sig.type_at(i) & kExpression) != 0;
    const bool is_expression = args[i].expression != nullptr;
    if (is_expression && !wants_expression)
      return type_error(where_text(sig, i) + ": an expression reference is not accepted here");
    // Fails only when an expression is the sole thing accepted. A parameter of kExpression | kAny,
    // as in if(), takes a plain value too.
    if (!is_expression && wants_expression && !(sig.type_at(i) & ~kExpression))
      return type_error(where_text(sig, i) + ": an expression reference (&...) is wanted");
  }
  return std::nullopt;
}

std::optional<Error> coerce_arg(Arg& arg, Types types, const Signature& sig, std::size_t i) {
  if (!coercion_needed(arg.get(), types)) return std::nullopt;
  // A borrowed value is copied before it is changed, so whatever ref points to stays as it was.
  // Clearing ref makes the argument's own value the current one.
  if (arg.ref) {
    arg.value = *arg.ref;
    arg.ref = nullptr;
  }
  return coerce(arg.value, types, sig, i);
}

// Copies a borrowed value but moves an owned one out, so an argument should not be read again
// afterwards.
Json take(Arg& arg) {
  if (arg.ref) return *arg.ref;
  return std::move(arg.value);
}

std::optional<Error> check(const Signature& sig, std::span<Arg> args) {
  if (auto e = check_shape(sig, args)) return e;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Types types = sig.type_at(i);
    // Expression references have no value to coerce, and kAny accepts whatever is there.
    if (args[i].expression || (types & kAny)) continue;
    if (auto e = coerce_arg(args[i], types, sig, i)) return e;
  }
  return std::nullopt;
}

namespace {

// What stays the same through the recursion of balance_at; only the values and the depth change.
struct BalanceRun {
  Interpreter& in;
  const Signature& sig;
  Leaf leaf;
};

Outcome<Json> balance_at(BalanceRun& run, std::span<const Json* const> values, std::size_t depth) {
  // any_array is kept apart from longest because empty arrays leave longest at 0, yet must give an
  // empty array rather than reach the leaf.
  std::size_t longest = 0;
  bool any_array = false;
  for (const Json* v : values)
    if (v->is_array()) any_array = true, longest = std::max(longest, v->size());
  if (!any_array) {
    // Most scalars are of their parameter's type already: only the others are copied, to be coerced.
    std::size_t first = 0;
    while (first < values.size() && !coercion_needed(*values[first], run.sig.type_at(first))) ++first;
    // Nothing needs coercing, so the leaf reads the caller's values directly.
    if (first == values.size()) return run.leaf(run.in, Scalars(values));
    // Starts as the original pointers; only the entries that need coercing are redirected to
    // copies. Those before first are already known to need none.
    std::vector<const Json*> at(values.begin(), values.end());
    std::vector<Json> copies;
    copies.reserve(values.size());  // never moves: `at` points into it
    for (std::size_t i = first; i < values.size(); ++i) {
      if (!coercion_needed(*values[i], run.sig.type_at(i))) continue;
      copies.push_back(*values[i]);
      if (auto e = coerce(copies.back(), run.sig.type_at(i), run.sig, i)) return make_err(*e);
      at[i] = &copies.back();
    }
    return run.leaf(run.in, Scalars(at));
  }
  // The result array adds a level. Depth, length and cost are all settled before room for it is
  // allocated.
  if (auto e = check_depth(run.in, depth + 1)) return make_err(*e);
  if (auto e = check_element_count(run.in, longest)) return make_err(*e);
  if (auto e = charge(run.in, longest)) return make_err(*e);
  Json out = json_array_with_room(longest);
  std::vector<const Json*> at(values.size());
  for (std::size_t k = 0; k < longest; ++k) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const Json& v = *values[i];
      // A scalar is repeated for every position and a shorter array is filled out with null.
      // power([2, 3], 2) runs on (2, 2) and (3, 2) and gives [4, 9]; with [1, 2] and [10], the
      // second pair is 2 and null.
      at[i] = !v.is_array() ? &v : k < v.size() ? &v[k] : &null_json();
    }
    QM_TRY_ASSIGN(Json item, balance_at(run, at, depth + 1));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// The call has checked the shape against the row's signature (check_call).
Outcome<Json> balance(Interpreter& in, const Signature& sig, std::span<Arg> args, Leaf leaf) {
  // These point into args, which therefore have to stay in place until balance_at returns.
  std::vector<const Json*> values;
  values.reserve(args.size());
  for (const Arg& a : args) values.push_back(&a.get());
  BalanceRun run{in, sig, leaf};
  return balance_at(run, values, 0);
}

// JSON has no NaN or infinity, so a result such as sqrt(-1) becomes an error here, with what
// naming the function in the message.
Outcome<Json> finite(double v, std::string_view what) {
  if (!std::isfinite(v)) return make_err(evaluation_error(std::string(what) + " has no finite result"));
  return make_number(v);
}

// The bound itself is accepted, so 3 fits a bound of 3. NaN fails the first comparison. A fraction
// is not refused.
bool fits_index(double v, std::size_t bound) {
  return v >= 0 && v <= static_cast<double>(bound);
}

std::optional<Error> charge(Interpreter& in, std::size_t steps) { return in.charge(steps); }

std::optional<Error> check_text_size(Interpreter& in, std::size_t bytes) {
  if (bytes <= in.limits().max_text_bytes) return std::nullopt;
  return evaluation_error("a string of " + std::to_string(bytes) + " bytes is past the bound of " +
                          std::to_string(in.limits().max_text_bytes));
}

std::optional<Error> check_element_count(Interpreter& in, std::size_t elements) {
  if (elements <= in.limits().max_elements) return std::nullopt;
  return evaluation_error("an array of " + std::to_string(elements) + " elements is past the bound of " +
                          std::to_string(in.limits().max_elements));
}

std::optional<Error> check_depth(Interpreter& in, std::size_t depth) {
  if (depth <= in.limits().max_depth) return std::nullopt;
  return evaluation_error("values nested deeper than " + std::to_string(in.limits().max_depth));
}

namespace {

// Whether a value placed at `depth` keeps within the depth bound.
std::optional<Error> nesting_within(Interpreter& in, const Json& value, std::size_t depth) {
  // Only arrays and objects add a level, so a scalar sitting exactly at the limit is accepted.
  if (!value.is_array() && !value.is_object()) return std::nullopt;
  if (auto e = check_depth(in, depth + 1)) return e;
  if (auto e = charge(in, value.size())) return e;
  if (value.is_array()) {
    for (const Json& item : value)
      if (auto e = nesting_within(in, item, depth + 1)) return e;
  } else {
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>())
      if (auto e = nesting_within(in, item, depth + 1)) return e;
  }
  return std::nullopt;
}

}  // namespace

// levels is the number of containers already around the value. With a limit of 3 and levels of 2,
// [1] passes and [[1]] does not.
std::optional<Error> check_nesting(Interpreter& in, const Json& value, std::size_t levels) {
  return nesting_within(in, value, levels);
}

CodePoints::CodePoints(std::string_view text) : text_(text) {
  // There is at most one start for each byte, plus the end offset added last.
  starts_.reserve(text.size() + 1);
  const Bytes bytes = as_bytes(text);
  std::size_t at = 0;
  while (at < text.size()) {
    starts_.push_back(at);
    char32_t cp = 0;
    const std::size_t n = utf8::decode(bytes, at, cp);
    // A byte that does not decode counts as one character, so the loop always advances.
    at += n == 0 ? 1 : n;
  }
  // The end of the text counts as a boundary too. For "aé", where é takes two bytes, the starts
  // are 0, 1 and 3.
  starts_.push_back(text.size());
}

// Turns a byte offset into a character index by binary search, which works because the starts
// ascend. In "aé" offset 3 gives 2, while offset 2 falls inside é and gives nothing.
std::optional<std::size_t> CodePoints::index_at(std::size_t at) const {
  auto it = std::lower_bound(starts_.begin(), starts_.end(), at);
  if (it == starts_.end() || *it != at) return std::nullopt;
  return static_cast<std::size_t>(it - starts_.begin());
}

char32_t CodePoints::value(std::size_t i) const {
  char32_t cp = 0;
  // A malformed byte gets a value above the last Unicode code point, so it cannot equal a real
  // character: 0xFF becomes 0x1100FF. The index must not be that of the end offset, which has no
  // byte to read.
  if (utf8::decode(as_bytes(text_), starts_[i], cp) == 0)
    return 0x110000 + static_cast<unsigned char>(text_[starts_[i]]);
  return cp;
}

// Steps exactly as the CodePoints constructor does, malformed bytes included, but stores no
// offsets. The two loops have to agree for lengths and indexes to match.
std::size_t count_code_points(std::string_view text) {
  const Bytes bytes = as_bytes(text);
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) {
    char32_t cp = 0;
    const std::size_t len = utf8::decode(bytes, at, cp);
    at += len == 0 ? 1 : len;
  }
  return n;
}

BoundaryFinder::BoundaryFinder(std::string_view text, std::string_view part) : text_(text), part_(part) {
  // In UTF-8 a lead byte cannot be mistaken for a trailing one, so a well-formed, non-empty part
  // does not match inside a character. A malformed part, such as a lone trailing byte, could, and
  // only then are the offsets gathered.
  if (!utf8::valid(part)) cps_.emplace(text);
}

std::optional<std::size_t> BoundaryFinder::next(std::size_t from) const {
  if (from > text_.size()) return std::nullopt;
  // Both ends of a match must be boundaries, otherwise the search resumes one byte further on. The
  // single byte 0xA9 is found at offset 1 of "é" but passed over, since no character starts there.
  for (std::size_t at = text_.find(part_, from); at != std::string_view::npos; at = text_.find(part_, at + 1))
    if (!cps_ || (cps_->index_at(at) && cps_->index_at(at + part_.size()))) return at;
  return std::nullopt;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would pass for
    // control characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

struct TextRun {
  Interpreter& in;
  std::size_t indent;
  std::string out;
};

std::optional<Error> write_json(TextRun& run, const Json& v, std::size_t depth) {
  if (auto e = check_depth(run.in, depth)) return e;
  // Tested at every value, so a large structure stops while it is being written rather than after
  // it is complete.
  if (auto e = check_text_size(run.in, run.out.size())) return e;
  if (auto e = charge(run.in, 1)) return e;
  // With no indent this writes nothing and the text stays compact. With an indent of 2, [1] takes
  // three lines, the 1 after two spaces.
  const auto newline = [&](std::size_t level) {
    if (run.indent == 0) return;
    run.out.push_back('\n');
    run.out.append(run.indent * level, ' ');
  };
  switch (type_of(v)) {
    case Type::Number: run.out += number_to_string(*number_value(v)); return std::nullopt;
    case Type::String: append_json_string(run.out, v.get_ref<const std::string&>()); return std::nullopt;
    case Type::Boolean: run.out += v.get<bool>() ? "true" : "false"; return std::nullopt;
    case Type::Array: {
      // An empty array is written whole here; going on would put a line break between its brackets
      // when indenting.
      if (v.empty()) {
        run.out += "[]";
        return std::nullopt;
      }
      run.out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) run.out.push_back(',');
        first = false;
        newline(depth + 1);
        if (auto e = write_json(run, item, depth + 1)) return e;
      }
      newline(depth);
      run.out.push_back(']');
      return std::nullopt;
    }
    case Type::Object: {
      if (v.empty()) {
        run.out += "{}";
        return std::nullopt;
      }
      run.out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) run.out.push_back(',');
        first = false;
        newline(depth + 1);
        append_json_string(run.out, key);
        run.out += run.indent ? ": " : ":";
        if (auto e = write_json(run, item, depth + 1)) return e;
      }
      newline(depth);
      run.out.push_back('}');
      return std::nullopt;
    }
    default: run.out += "null"; return std::nullopt;
  }
}

}  // namespace

Outcome<std::string> json_text(Interpreter& in, const Json& value, std::size_t indent) {
  TextRun run{in, indent, {}};
  if (auto e = write_json(run, value, 0)) return make_err(*e);
  // write_json measures the text before adding each value, so the last pieces written are measured
  // only here.
  if (auto e = check_text_size(in, run.out.size())) return make_err(*e);
  // run.out is a member, not a local variable, so without the explicit move it would be copied.
  return std::move(run.out);
}

// Collects the non-array values in order, depth first: [1, [2, []], null] gives 1, 2 and null, and
// objects are kept whole. The pointers lead into value, which must outlive out and stay unchanged.
std::optional<Error> flatten_into(Interpreter& in, const Json& value, std::vector<const Json*>& out,
                                  std::size_t depth) {
  if (!value.is_array()) {
    out.push_back(&value);
    return std::nullopt;
  }
  if (auto e = check_depth(in, depth + 1)) return e;
  if (auto e = charge(in, value.size())) return e;
  for (const Json& item : value)
    if (auto e = flatten_into(in, item, out, depth + 1)) return e;
  // out may already hold leaves from earlier calls, as when an aggregate flattens several
  // arguments, so the bound applies to their total.
  return check_element_count(in, out.size());
}

}  // namespace quillmar::formula::functions

namespace quillmar::formula {

std::optional<Error> check_call(const Function& f, std::span<Arg> args) {
  // A function without a signature has nothing to be checked against and is let through.
  if (f.signature == nullptr) return std::nullopt;
  switch (f.checks) {
    case Checks::None: return std::nullopt;
    case Checks::Shape: return functions::check_shape(*f.signature, args);
    case Checks::Full: return functions::check(*f.signature, args);
  }
  return std::nullopt;
}

}  // namespace quillmar::formula
