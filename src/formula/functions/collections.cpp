// The functions over arrays and objects, and those that apply an expression
// reference to each element.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "formula/functions/support.hpp"

namespace quillmar::formula::functions {

namespace {

// A whole-number index into an array of `size`, or none when out of range.
std::optional<std::size_t> index_into(double index, std::size_t size) {
  // Written as a negation so that NaN, which fails every comparison, is refused too. Both bounds
  // are tested before the cast, since converting a double that does not fit an unsigned type is
  // undefined.
  if (!(index >= 0) || index >= static_cast<double>(size)) return std::nullopt;
  return static_cast<std::size_t>(index);
}

// hasProperty() and value(): a member of an object by a string, an element of
// an array by an integer, nothing of null; any other pairing is a TypeError.
Outcome<const Json*> lookup(const Json& subject, const Json& name, std::string_view fn) {
  // A null pointer means that nothing was found, which is no error: null as a subject, a missing
  // member and an index out of range all end this way. A pointer that is found leads into the
  // subject and holds no longer than it does.
  if (subject.is_null()) return static_cast<const Json*>(nullptr);
  if (subject.is_object()) {
    if (!name.is_string()) return make_err(type_error(std::string(fn) + "() looks up an object by a string"));
    auto it = subject.find(name.get_ref<const std::string&>());
    return it == subject.end() ? nullptr : &*it;
  }
  if (subject.is_array()) {
    if (!name.is_number()) return make_err(type_error(std::string(fn) + "() looks up an array by an integer"));
    // Truncation is toward zero, so 1.9 reads element 1 and -0.5 reads element 0, while -1 finds
    // nothing.
    auto at = index_into(std::trunc(num(name)), subject.size());
    return at ? &subject[*at] : nullptr;
  }
  return make_err(type_error(std::string(fn) + "() looks up an object, an array or null, not a " +
                             std::string(type_name(subject))));
}

// The subject is declared kAny because which type the second argument must have depends on the
// first, and a signature cannot say that; lookup() settles the pairing.
constexpr Signature k_hasProperty{"hasProperty", 2, 2, 2, {kAny, kString | kInteger}};
Outcome<Json> fn_hasProperty(Interpreter&, std::span<Arg> args) {
  QM_TRY_ASSIGN(const Json* found, lookup(args[0].get(), args[1].get(), "hasProperty"));
  return Json(found != nullptr);
}

constexpr Signature k_value{"value", 2, 2, 2, {kAny, kString | kInteger}};
Outcome<Json> fn_value(Interpreter&, std::span<Arg> args) {
  QM_TRY_ASSIGN(const Json* found, lookup(args[0].get(), args[1].get(), "value"));
  // The element is copied out of the subject. A missing member and a member that holds null both
  // give null here; hasProperty() tells them apart.
  return found ? *found : Json(nullptr);
}

constexpr Signature k_length{"length", 1, 1, 1, {kString | kArray | kObject}};
Outcome<Json> fn_length(Interpreter& in, std::span<Arg> args) {
  const Json& v = args[0].get();
  // Arrays and objects know their size, so no steps are charged for them. A string has to be
  // walked, and is charged by its bytes although the result counts code points: two bytes that
  // encode one character cost 2 and give 1.
  if (!v.is_string()) return make_number(static_cast<double>(v.size()));
  if (auto e = charge(in, v.get_ref<const std::string&>().size())) return make_err(*e);
  return make_number(static_cast<double>(count_code_points(v.get_ref<const std::string&>())));
}

constexpr Signature k_keys{"keys", 1, 1, 1, {kObject}};
constexpr Signature k_values{"values", 1, 1, 1, {kObject}};

// One body serves keys() and values(), chosen at compile time by the flag; the table at the end
// names both instances.
template <bool Keys>
Outcome<Json> fn_members(Interpreter& in, std::span<Arg> args) {
  if (auto e = charge(in, args[0].get().size())) return make_err(*e);
  Json out = json_array_with_room(args[0].get().size());
  if constexpr (Keys) {
    for (const auto& member : args[0].get().get_ref<const Json::object_t&>()) out.push_back(member.first);
  } else {
    // The object is a local value, so its members can be moved into the result without a second
    // copy.
    Json object = take(args[0]);
    for (auto& [key, value] : object.get_ref<Json::object_t&>()) out.push_back(std::move(value));
  }
  return out;
}

// entries(): [key, value] pairs of an object, or ["index", element] of an array.
constexpr Signature k_entries{"entries", 1, 1, 1, {kObject | kArray}};
Outcome<Json> fn_entries(Interpreter& in, std::span<Arg> args) {
  // Every value ends up one array deeper than it was, hence the 1: {"a": [1]} becomes [["a",
  // [1]]]. The check comes before the argument is taken and anything is built.
  if (auto e = check_nesting(in, args[0].get(), 1)) return make_err(*e);
  Json subject = take(args[0]);
  if (auto e = charge(in, subject.size())) return make_err(*e);
  Json out = json_array_with_room(subject.size());
  if (subject.is_object()) {
    for (auto& [key, value] : subject.get_ref<Json::object_t&>()) out.push_back(Json::array({key, std::move(value)}));
  } else {
    std::size_t i = 0;
    // The index is given as a string, like the key of an object: ["x", "y"] becomes [["0", "x"],
    // ["1", "y"]].
    for (Json& value : subject) out.push_back(Json::array({std::to_string(i++), std::move(value)}));
  }
  return out;
}

// fromEntries(): each element exactly [string key, value]; a later key wins.
constexpr Signature k_fromEntries{"fromEntries", 1, 1, 1, {kArray}};
Outcome<Json> fn_fromEntries(Interpreter& in, std::span<Arg> args) {
  Json pairs = take(args[0]);
  if (auto e = charge(in, pairs.size())) return make_err(*e);
  Json out = Json::object();
  JsonObjectBuilder builder(out);
  for (Json& pair : pairs) {
    // The order of the tests matters: pair[0] may be read once the element is known to be an array
    // of two. One bad pair fails the whole call.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
      return make_err(type_error("fromEntries() takes pairs of a string key and a value"));
    builder.set(pair[0].get<std::string>(), std::move(pair[1]));
  }
  return out;
}

constexpr Signature k_merge{"merge", 1, kVariadic, 1, {kObject}};
Outcome<Json> fn_merge(Interpreter& in, std::span<Arg> args) {
  Json out = Json::object();
  JsonObjectBuilder builder(out);
  std::size_t members = 0;
  for (Arg& a : args) {
    // Counts the members of the arguments, not of the result, so a key that two objects share
    // counts twice: {"a": 1} and {"a": 2} count 2 and merge to one member. The bound is therefore
    // met before the objects are copied in.
    members += a.get().size();
    if (auto e = charge(in, a.get().size())) return make_err(*e);
    if (auto e = check_element_count(in, members)) return make_err(*e);
    Json object = take(a);
    for (auto& [key, value] : object.get_ref<Json::object_t&>()) builder.set(key, std::move(value));
  }
  return out;
}

constexpr Signature k_toArray{"toArray", 1, 1, 1, {kAny}};
Outcome<Json> fn_toArray(Interpreter& in, std::span<Arg> args) {
  // An array comes back as it is, so a second toArray() changes nothing. Any other value is
  // wrapped, null included, which gives [null].
  if (args[0].get().is_array()) return take(args[0]);
  if (auto e = check_nesting(in, args[0].get(), 1)) return make_err(*e);
  Json v = take(args[0]);
  return Json::array({std::move(v)});
}

// contains(): an element equal to search, or within a string the string search.
constexpr Signature k_contains{"contains", 2, 2, 2, {kString | kArray, kAny}};
Outcome<Json> fn_contains(Interpreter& in, std::span<Arg> args) {
  const Json& subject = args[0].get();
  const Json& search = args[1].get();
  if (subject.is_string()) {
    if (!search.is_string()) return make_err(type_error("contains() searches a string for a string"));
    const std::string& text = subject.get_ref<const std::string&>();
    const std::string& part = search.get_ref<const std::string&>();
    if (auto e = charge(in, text.size())) return make_err(*e);
    return Json(BoundaryFinder(text, part).next(0).has_value());
  }
  // A step an element looked at, counted once the scan ends: equal() charges
  // nothing, so the bound falls where it fell element by element.
  const auto& items = subject.get_ref<const Json::array_t&>();
  // Starts as the whole length, which is the cost of a search that finds nothing; a match at index
  // 2 lowers it to 3.
  std::size_t looked = items.size();
  bool found = false;
  // The type of the search value is tested once here, so the loop can compare strings directly
  // instead of calling equal() on each element.
  if (search.is_string()) {
    const std::string& text = search.get_ref<const std::string&>();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].is_string() && items[i].get_ref<const std::string&>() == text) {
        looked = i + 1;
        found = true;
        break;
      }
  } else {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (equal(items[i], search)) {
        looked = i + 1;
        found = true;
        break;
      }
  }
  // An empty array has nothing to look at and is not charged.
  if (looked != 0)
    if (auto e = charge(in, looked)) return make_err(*e);
  return Json(found);
}

// join(): strings as they are, every other element as its JSON text.
constexpr Signature k_join{"join", 2, 2, 2, {kArray, kString}};
Outcome<Json> fn_join(Interpreter& in, std::span<Arg> args) {
  const std::string& glue = args[1].get().get_ref<const std::string&>();
  std::string out;
  bool first = true;
  for (const Json& item : args[0].get()) {
    // A flag rather than a test for empty output, because the first element may be an empty
    // string: ["", "a"] joined by "-" is "-a".
    if (!first) out += glue;
    first = false;
    if (item.is_string()) {
      out += item.get_ref<const std::string&>();
    } else {
      QM_TRY_ASSIGN(std::string text, json_text(in, item, 0));
      out += text;
    }
    // Checked after each element, so the text can pass the bound by no more than one glue and one
    // element before the call fails.
    if (auto e = check_text_size(in, out.size())) return make_err(*e);
    if (auto e = charge(in, 1)) return make_err(*e);
  }
  return Json(std::move(out));
}

constexpr Signature k_zip{"zip", 1, kVariadic, 1, {kArray}};
Outcome<Json> fn_zip(Interpreter& in, std::span<Arg> args) {
  // Reading args[0] needs no test, since the signature asks for at least one array. The shortest
  // array sets the number of groups: lengths 3 and 2 give two groups, and the third element is
  // dropped.
  std::size_t shortest = args[0].get().size();
  for (const Arg& a : args) shortest = std::min(shortest, a.get().size());
  if (auto e = check_element_count(in, shortest)) return make_err(*e);
  // Each group holds one element from every argument, so the number of arguments is bounded as an
  // array size as well.
  if (auto e = check_element_count(in, args.size())) return make_err(*e);
  for (const Arg& a : args)
    if (auto e = check_nesting(in, a.get(), 1)) return make_err(*e);
  Json out = json_array_with_room(shortest);
  for (std::size_t i = 0; i < shortest; ++i) {
    // Charged a group at a time, before the group is built, so a large zip stops part way once the
    // steps run out.
    if (auto e = charge(in, args.size())) return make_err(*e);
    Json group = json_array_with_room(args.size());
    for (const Arg& a : args) group.push_back(a.get()[i]);
    out.push_back(std::move(group));
  }
  return out;
}

// deepScan(): depth first, a match before what lies within it; a string
// names object members, an integer array elements.
constexpr Signature k_deepScan{"deepScan", 2, 2, 2, {kObject | kArray | kNull, kString | kInteger}};

// Holds what stays the same through the recursion, and the one result that all levels append to.
// The references are borrowed from the call, so it must not outlive fn_deepScan().
struct ScanRun {
  Interpreter& in;
  const Json& name;
  Json out = Json::array();
};

std::optional<Error> scan(ScanRun& run, const Json& node, std::size_t depth) {
  if (!node.is_object() && !node.is_array()) return std::nullopt;
  // Tested before going further down, so deeply nested data ends in an error rather than in an
  // exhausted stack.
  if (auto e = check_depth(run.in, depth)) return e;
  if (auto e = charge(run.in, node.size())) return e;
  if (node.is_object()) {
    for (const auto& [key, value] : node.get_ref<const Json::object_t&>()) {
      // The search goes on inside a match, so {"a": {"a": 1}} scanned for "a" gives [{"a": 1}, 1].
      if (run.name.is_string() && key == run.name.get_ref<const std::string&>()) run.out.push_back(value);
      if (auto e = scan(run, value, depth + 1)) return e;
    }
  } else {
    // No index equals -1, so a string name matches no array element, yet the elements are still
    // searched for objects within them.
    const double wanted = run.name.is_number() ? num(run.name) : -1;
    for (std::size_t i = 0; i < node.size(); ++i) {
      if (static_cast<double>(i) == wanted) run.out.push_back(node[i]);
      if (auto e = scan(run, node[i], depth + 1)) return e;
    }
  }
  return check_element_count(run.in, run.out.size());
}

Outcome<Json> fn_deepScan(Interpreter& in, std::span<Arg> args) {
  ScanRun run{in, args[1].get()};
  if (auto e = scan(run, args[0].get(), 0)) return make_err(*e);
  return std::move(run.out);
}

// A hash that equal values share: numbers by value, objects whatever the
// order of their members.
std::size_t hash_of(const Json& v, std::size_t depth, std::size_t max_depth) {
  switch (type_of(v)) {
    case Type::Number: {
      const double d = num(v);
      // Negative zero equals zero, so both are hashed as 0.0.
      return std::hash<double>{}(d == 0 ? 0.0 : d);
    }
    case Type::String: return std::hash<std::string>{}(v.get_ref<const std::string&>());
    case Type::Boolean: return v.get<bool>() ? 0x9e37u : 0x7f4au;
    case Type::Array: {
      std::size_t h = 0xa11u + v.size();
      if (depth < max_depth)
        for (const Json& item : v) h = h * 1000003u ^ hash_of(item, depth + 1, max_depth);
      return h;
    }
    case Type::Object: {
      std::size_t h = 0x0b1u + v.size();
      if (depth < max_depth)
        for (const auto& [key, item] : v.get_ref<const Json::object_t&>())
          h += std::hash<std::string>{}(key) * 31u ^ hash_of(item, depth + 1, max_depth);
      return h;
    }
    default: return 0x2u;
  }
}

constexpr Signature k_unique{"unique", 1, 1, 1, {kArray}};
Outcome<Json> fn_unique(Interpreter& in, std::span<Arg> args) {
  Json input = take(args[0]);
  if (auto e = charge(in, input.size())) return make_err(*e);
  // From a hash to the places in `out` of the kept values that have it. Places are stored, not
  // pointers, because `out` may move its elements as it grows.
  std::unordered_map<std::size_t, std::vector<std::size_t>> kept_by_hash;
  Json out = Json::array();
  // Hashing stops at a small depth: deeper values only share buckets.
  constexpr std::size_t kHashDepth = 8;
  for (Json& item : input) {
    auto& bucket = kept_by_hash[hash_of(item, 0, kHashDepth)];
    bool seen = false;
    for (std::size_t at : bucket) {
      // Values that share a hash are compared one by one, so each comparison is charged; otherwise
      // input with many collisions would cost far more than its length.
      if (auto e = charge(in, 1)) return make_err(*e);
      if (equal(out[at], item)) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    // The size before the push is the place the item is about to take. The first of equal values
    // is the one kept, so [3, 1, 3] gives [3, 1].
    bucket.push_back(out.size());
    out.push_back(std::move(item));
  }
  return out;
}

// sort(): numbers, then strings by code point, then booleans, then nulls.
int sort_rank(const Json& v) {
  switch (type_of(v)) {
    case Type::Number: return 0;
    case Type::String: return 1;
    case Type::Boolean: return 2;
    default: return 3;
  }
}

// A strict ordering, as std::stable_sort requires: equal values, and any two nulls, come before
// each other in neither direction. False sorts before true.
bool sorts_before(const Json& a, const Json& b) {
  const int ra = sort_rank(a), rb = sort_rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 0: return num(a) < num(b);
    case 1: return compare_code_points(a.get_ref<const std::string&>(), b.get_ref<const std::string&>()) < 0;
    case 2: return !a.get<bool>() && b.get<bool>();
    default: return false;
  }
}

// An estimate of n times the base-2 logarithm of n, rounded up and at least 1: 5 elements give 5 *
// 3 = 15, one gives 1, none gives 0. The cap at 63 keeps the shift within the width of the type.
std::size_t sort_cost(std::size_t n) {
  std::size_t log = 1;
  while ((std::size_t{1} << log) < n && log < 63) ++log;
  return n * log;
}

constexpr Signature k_sort{"sort", 1, 1, 1, {kArray}};
Outcome<Json> fn_sort(Interpreter& in, std::span<Arg> args) {
  Json list = take(args[0]);
  // Refused up front, because sort_rank() would otherwise place arrays and objects among the
  // nulls.
  for (const Json& v : list)
    if (v.is_array() || v.is_object()) return make_err(evaluation_error("sort() cannot order arrays or objects"));
  if (auto e = charge(in, sort_cost(list.size()))) return make_err(*e);
  std::stable_sort(list.begin(), list.end(), sorts_before);
  return list;
}

// sortBy(): keys all numbers or all strings; equal keys keep their order.
constexpr Signature k_sortBy{"sortBy", 2, 2, 2, {kArray, kExpression}};
Outcome<Json> fn_sortBy(Interpreter& in, std::span<Arg> args) {
  const Json& elements = args[0].get();
  std::vector<Json> keys;
  keys.reserve(elements.size());
  for (const Json& element : elements) {
    QM_TRY_ASSIGN(Json key, in.apply(*args[1].expression, element));
    if (!key.is_number() && !key.is_string())
      return make_err(type_error("sortBy() keys must be numbers or strings, not a " + std::string(type_name(key))));
    // Comparing with the first key is enough, as every key kept so far has passed the same test.
    if (!keys.empty() && key.is_number() != keys.front().is_number())
      return make_err(type_error("sortBy() keys must be all numbers or all strings"));
    keys.push_back(std::move(key));
  }
  if (auto e = charge(in, sort_cost(keys.size()))) return make_err(*e);
  // Positions are sorted instead of the elements, so that keys and elements stay matched by index.
  // Keys 3, 1, 2 give the order 1, 2, 0, and the elements are then copied out in that order.
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&keys](std::size_t a, std::size_t b) { return sorts_before(keys[a], keys[b]); });
  Json out = json_array_with_room(order.size());
  for (std::size_t i : order) out.push_back(elements[i]);
  return out;
}

constexpr Signature k_map{"map", 2, 2, 2, {kArray, kExpression}};
Outcome<Json> fn_map(Interpreter& in, std::span<Arg> args) {
  const Json& elements = args[0].get();
  Json out = json_array_with_room(elements.size());
  for (const Json& element : elements) {
    // Charged before the expression runs, whatever the expression itself spends; an error in it
    // ends the call with no partial result.
    if (auto e = charge(in, 1)) return make_err(*e);
    QM_TRY_ASSIGN(Json mapped, in.apply(*args[1].expression, element));
    out.push_back(std::move(mapped));
  }
  return out;
}

// reduce(): the expression sees {accumulated, current, index, array}; the
// array is put in once, not once an element.
constexpr Signature k_reduce{"reduce", 2, 3, 3, {kArray, kExpression, kAny}};
Outcome<Json> fn_reduce(Interpreter& in, std::span<Arg> args) {
  // Read before the array is taken out of the argument below, after which the argument may no
  // longer hold it.
  const std::size_t n = args[0].get().size();
  Json state = Json::object();
  state["accumulated"] = args.size() > 2 ? take(args[2]) : Json(nullptr);
  // All four members exist before the loop, so the assignments in it replace values and add no
  // member.
  state["current"] = nullptr;
  state["index"] = 0;
  state["array"] = take(args[0]);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto e = charge(in, 1)) return make_err(*e);
    state["current"] = state["array"][i];
    state["index"] = make_number(static_cast<double>(i));
    QM_TRY_ASSIGN(Json next, in.apply(*args[1].expression, state));
    // The result becomes what the next element sees. Summing [1, 2, 3] from 0 passes through 1, 3
    // and 6. With an empty array the loop is skipped and the initial value is returned, or null if
    // none was given.
    state["accumulated"] = std::move(next);
  }
  return std::move(state["accumulated"]);
}

// Ties each signature to its body; a function that has no row here cannot be found through
// collection_functions().
constexpr Function kCollections[] = {
    checked(k_contains, fn_contains),
    checked(k_deepScan, fn_deepScan),
    checked(k_entries, fn_entries),
    checked(k_fromEntries, fn_fromEntries),
    checked(k_hasProperty, fn_hasProperty),
    checked(k_join, fn_join),
    checked(k_keys, fn_members<true>),
    checked(k_length, fn_length),
    checked(k_map, fn_map),
    checked(k_merge, fn_merge),
    checked(k_reduce, fn_reduce),
    checked(k_sort, fn_sort),
    checked(k_sortBy, fn_sortBy),
    checked(k_toArray, fn_toArray),
    checked(k_unique, fn_unique),
    checked(k_value, fn_value),
    checked(k_values, fn_members<false>),
    checked(k_zip, fn_zip),
};

}  // namespace

// The span views a table with static lifetime, so callers may keep it and pointers to its rows.
std::span<const Function> collection_functions() { return kCollections; }

}  // namespace quillmar::formula::functions
