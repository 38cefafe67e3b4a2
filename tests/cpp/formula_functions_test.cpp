// The built-in functions called straight through find_builtin, with a small
// interpreter of their own: what the suite does not reach (hostile numbers,
// bounds, lent values, broken UTF-8, the local time zone).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/json_reader.hpp"
#include "formula/function.hpp"
#include "formula/functions/support.hpp"

using namespace quillmar;
using namespace quillmar::formula;

namespace {

// An expression reference stands for a C++ function of `@`; its Node pointer
// is only a key, never read.
using Body = std::function<Outcome<Json>(const Json&)>;

// Runs built-ins without the real evaluator and records what they ask of it. A test sets the
// public fields, builds arguments from JSON text or from expression(), and sends them through
// call_args, which looks the function up, checks the call and runs its body against this object.
// The body comes back here to apply expressions, charge steps, read limits or define names.
// Results mostly end in outcome_text, so one string comparison covers both values and errors.
class FakeInterpreter : public Interpreter {
 public:
  Limits bounds;
  std::string lang = "en-US";
  // Adds up over all calls made with the same interpreter, so a test that measures a single call
  // sets it back to zero first.
  std::size_t steps = 0;
  Json here;
  // Holds names from both define calls. The pointers are not owned here; bodies_ keeps their
  // targets alive.
  std::map<std::string, const Node*> defined;
  std::vector<std::string> defined_with_params;

  // Each body gets its own heap allocation, so the pointer handed out stays valid while the vector
  // grows. It dies with the interpreter.
  const Node* expression(Body body) {
    bodies_.push_back(std::make_unique<Body>(std::move(body)));
    return reinterpret_cast<const Node*>(bodies_.back().get());
  }

  // Undoes the cast made in expression(), so the reference must come from there; a real Node would
  // be read as a Body. The current value is passed straight on, and here is not consulted.
  Outcome<Json> apply(const Node& expression, const Json& current) override {
    return (*reinterpret_cast<const Body*>(&expression))(current);
  }
  // The count is raised before the test, so reaching max_steps exactly is still allowed. Once past
  // it, later charges keep failing until steps is reset.
  std::optional<Error> charge(std::size_t n) override {
    steps += n;
    if (steps > bounds.max_steps) return Error{ErrorKind::Evaluation, "steps"};
    return std::nullopt;
  }
  const Limits& limits() const override { return bounds; }
  const Json& current() const override { return here; }
  std::string_view language() const override { return lang; }
  // The first definition of a name stays and a second is refused. Names of built-ins are not
  // looked at here, so a function that must refuse them has to do so before it calls this.
  std::optional<Error> define(std::string name, const Node& body) override {
    if (defined.count(name)) return Error{ErrorKind::Function, "defined"};
    defined[name] = &body;
    return std::nullopt;
  }
  std::optional<Error> define_with_params(std::string name, const Node& body) override {
    // The list takes its copy before the next line moves the name away. A name that define then
    // refuses is still listed.
    defined_with_params.push_back(name);
    return define(std::move(name), body);
  }

 private:
  std::vector<std::unique_ptr<Body>> bodies_;
};

// A text that does not parse marks the test as failed and yields null, so the remaining rows still
// run.
Json parse(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Json();
}

// An unknown name and a failed check come back as ordinary error outcomes, so tables can expect
// them like any result. The body runs only after the check has passed.
Outcome<Json> call_args(FakeInterpreter& in, std::string_view name, std::vector<Arg> args) {
  const Function* f = find_builtin(name);
  if (f == nullptr) return make_err(Error{ErrorKind::Function, "unknown"});
  // As the evaluator calls it: the row's signature is checked first.
  if (auto e = check_call(*f, args)) return make_err(*e);
  return f->body(in, args);
}

// Arguments as the elements of a JSON array text.
Outcome<Json> call(FakeInterpreter& in, std::string_view name, std::string_view args_json) {
  std::vector<Arg> args;
  // The loop keeps the parsed temporary alive until it ends, so its elements can be moved out
  // instead of copied.
  for (Json& v : parse(args_json)) args.push_back(Arg{std::move(v)});
  return call_args(in, name, std::move(args));
}

// An error gives its bare kind name, while a string result keeps its JSON quotes, so the two
// cannot be mistaken for each other.
std::string outcome_text(const Outcome<Json>& r) {
  if (!r.ok()) return std::string(kind_name(r.error().kind));
  return r.value().dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Expected texts are compact JSON without spaces. They also pin how a number is stored, since an
// integer prints as 2 and a floating value as 2.0.
struct Case {
  std::string_view name;
  std::string_view args;
  std::string_view expected;  // the result's JSON text, or an error kind
};

// A failing row does not stop the later ones. All rows share one interpreter, so the steps they
// charge add up.
void expect_cases(FakeInterpreter& in, std::initializer_list<Case> cases) {
  for (const Case& c : cases)
    EXPECT_EQ(outcome_text(call(in, c.name, c.args)), c.expected) << c.name << c.args;
}

// Numbers no JSON text holds: the evaluator's own arithmetic can make them.
Outcome<Json> call_number(FakeInterpreter& in, std::string_view name, std::string_view before, double v,
                          std::string_view after = "[]") {
  std::vector<Arg> args;
  for (Json& x : parse(before)) args.push_back(Arg{std::move(x)});
  // The number goes between the two lists: before ["abc"], v 1e300 and after [1] call mid("abc",
  // 1e300, 1).
  args.push_back(Arg{Json(v)});
  for (Json& x : parse(after)) args.push_back(Arg{std::move(x)});
  return call_args(in, name, std::move(args));
}

// A process-wide time zone for one test, restored after it.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied before setenv runs, since the pointer from getenv may not survive
    // the change.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the destructor needs the same call after it restores the
    // variable.
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is different from being set to an empty string, so the
  // destructor removes the variable in that case.
  std::optional<std::string> old_;
};

TEST(FormulaFunctions, EveryNameOfTheReferenceIsThere) {
  for (std::string_view name :
       {"abs", "acos", "and", "asin", "atan2", "avg", "avgA", "casefold", "ceil", "codePoint", "contains", "cos",
        "datedif", "datetime", "day", "debug", "deepScan", "endsWith", "entries", "eomonth", "exp", "false", "find",
        "floor", "fromCodePoint", "fromEntries", "fround", "hasProperty", "hour", "if", "join", "keys", "left",
        "length", "log", "log10", "lower", "map", "max", "maxA", "merge", "mid", "millisecond", "min", "minA",
        "minute", "mod", "month", "not", "notNull", "now", "null", "or", "power", "proper", "random", "reduce",
        "register", "registerWithParams", "replace", "rept", "reverse", "right", "round", "search", "second", "sign",
        "sin", "sort", "sortBy", "split", "sqrt", "startsWith", "stdev", "stdevA", "stdevp", "stdevpA", "substitute",
        "sum", "tan", "time", "toArray", "toDate", "today", "toNumber", "toString", "trim", "true", "trunc", "type",
        "unique", "upper", "value", "values", "weekday", "year", "zip"})
    EXPECT_NE(find_builtin(name), nullptr) << name;
  // Lookup is case-sensitive, and an empty name finds nothing.
  EXPECT_EQ(find_builtin("Abs"), nullptr);
  EXPECT_EQ(find_builtin(""), nullptr);
  // Stops the test on a null result, because the next line dereferences it.
  ASSERT_NE(find_builtin("if"), nullptr);
  // A lazy function receives its arguments as expressions and chooses which to evaluate; map gets
  // its array already evaluated.
  EXPECT_TRUE(find_builtin("if")->lazy);
  EXPECT_FALSE(find_builtin("map")->lazy);
}

// Every built-in is checked where it is called, against the signature on its
// own row: so each error names the function that was called (stdevA, not
// stdev), and a wrong type reads as the language's own message.
TEST(FormulaFunctions, EachCallIsCheckedAgainstItsOwnRow) {
  for (auto group : {functions::math_functions(), functions::text_functions(), functions::collection_functions(),
                     functions::date_functions(), functions::logic_functions()})
    for (const Function& f : group) {
      // A row without a signature ends the test here, before the next line would follow a null
      // pointer.
      ASSERT_NE(f.signature, nullptr) << f.name;
      EXPECT_EQ(f.signature->name, f.name);
      EXPECT_NE(f.checks, Checks::None) << f.name;
    }
  FakeInterpreter in;
  // The rows cover a wrong type, a wrong argument count and too few numbers. The A variants must
  // appear under their own names, and a parameter with several types lists them all.
  struct Message {
    std::string_view name, args, message;
  } cases[] = {
      {"keys", R"(["text"])", "keys expected argument to be type object but received type string instead."},
      {"stdevA", R"([{}])", "stdevA expected argument to be type array but received type object instead."},
      {"stdevpA", R"([[]])", "stdevpA() needs at least 1 number"},
      {"avgA", R"([[]])", "avgA() of no numbers"},
      {"maxA", R"([])", "maxA() takes at least 1 argument, not 0"},
      {"true", R"([1])", "true() takes 0 arguments, not 1"},
      {"contains", R"([{}, "a"])",
       "contains expected argument to be type string,array but received type object instead."},
  };
  for (const Message& c : cases) {
    auto got = call(in, c.name, c.args);
    // Reading error() below makes sense only for a failed call, so a success stops the test.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message, c.message);
  }
}

// A parameter takes a value of its types as it is, else the one coercion that
// reaches them; where two would (a boolean for a string or an array), none is made.
TEST(FormulaFunctions, ArgumentsCoerceOnlyWhereOneWayLeads) {
  FakeInterpreter in;
  // A wrong argument count is a FunctionError, a value that cannot be coerced a TypeError. In mid,
  // "1" and true both become 1, giving "b". In value, index 1.9 is cut to 1, giving 2. In zip, 3
  // becomes [3] and pairing ends with the shorter array. In join, the glue 0 becomes "0" and a
  // null element is written as null, not as empty text.
  expect_cases(in, {
                       {"length", "[null]", "0"},
                       {"length", "[true]", "TypeError"},
                       {"length", "[12]", "TypeError"},
                       {"contains", "[null, \"a\"]", "false"},
                       {"contains", "[false, \"f\"]", "TypeError"},
                       {"contains", "[\"123\", 1]", "TypeError"},
                       {"join", "[\"one\", 7]", "\"one\""},
                       {"join", "[[1, \"a\", null, [2.5]], 0]", "\"10a0null0[2.5]\""},
                       {"join", "[null, \",\"]", "TypeError"},
                       {"keys", "[null]", "TypeError"},
                       {"hasProperty", "[{\"2\": 1}, 2]", "TypeError"},
                       {"hasProperty", "[[1, 2], \"1\"]", "TypeError"},
                       {"hasProperty", "[\"ab\", 0]", "TypeError"},
                       {"hasProperty", "[[1, 2], -1]", "false"},
                       {"value", "[[1, 2], 1.9]", "2"},
                       {"mid", "[\"abcdef\", \"1\", true]", "\"b\""},
                       {"abs", "[]", "FunctionError"},
                       {"abs", "[1, 2]", "FunctionError"},
                       {"notNull", "[]", "FunctionError"},
                       {"merge", "[{\"a\": 1}, null]", "TypeError"},
                       {"zip", "[[1, 2], 3]", "[[1,3]]"},
                   });
}

// An expression reference where a value is wanted, or a value where an
// expression is, is a TypeError; the body never runs.
TEST(FormulaFunctions, ExpressionReferencesGoOnlyWhereDeclared) {
  FakeInterpreter in;
  bool ran = false;
  const Node* e = in.expression([&ran](const Json& at) -> Outcome<Json> {
    ran = true;
    return at;
  });
  // Each argument carries a null value beside its node. A function that ignored the node would
  // take that null as its input and might succeed, as toString or notNull could.
  for (std::string_view name : {"abs", "length", "upper", "and", "notNull", "toString", "round"})
    EXPECT_EQ(outcome_text(call_args(in, name, {Arg{Json(), e}})), "TypeError") << name;
  EXPECT_EQ(outcome_text(call_args(in, "map", {Arg{parse("[1]")}, Arg{Json(1)}})), "TypeError");
  EXPECT_EQ(outcome_text(call_args(in, "sortBy", {Arg{Json(), e}, Arg{Json(), e}})), "TypeError");
  // Has to come before the valid map call below, which does run the body.
  EXPECT_FALSE(ran);
  EXPECT_EQ(outcome_text(call_args(in, "map", {Arg{parse("[1, \"a\"]")}, Arg{Json(), e}})), "[1,\"a\"]");
  EXPECT_TRUE(ran);
}

// A value the evaluator lends (Arg::ref) is read, never changed, even where
// the function coerces or reorders it.
TEST(FormulaFunctions, LentValuesStayAsTheyAre) {
  FakeInterpreter in;
  const Json data = parse(R"({"n": 42, "list": [3, 1, 2], "o": {"a": 1}, "s": "x"})");
  // A deep copy to compare with at the end; a coercion made in place would turn the lent 42 into a
  // string and show up there.
  const Json before = data;
  // The argument points into data and owns nothing, so data must outlive each call.
  const auto lent = [&data](std::string_view key) { return Arg{Json(), nullptr, &data.at(std::string(key))}; };
  EXPECT_EQ(outcome_text(call_args(in, "upper", {lent("n")})), "\"42\"");
  EXPECT_EQ(outcome_text(call_args(in, "sort", {lent("list")})), "[1,2,3]");
  EXPECT_EQ(outcome_text(call_args(in, "reverse", {lent("list")})), "[2,1,3]");
  EXPECT_EQ(outcome_text(call_args(in, "join", {lent("n"), lent("s")})), "\"42\"");
  // The same object is lent twice, so merging into the first argument would alter both inputs.
  EXPECT_EQ(outcome_text(call_args(in, "merge", {lent("o"), lent("o")})), "{\"a\":1}");
  EXPECT_EQ(outcome_text(call_args(in, "entries", {lent("o")})), "[[\"a\",1]]");
  EXPECT_EQ(outcome_text(call_args(in, "toArray", {lent("list")})), "[3,1,2]");
  // Rounding to 42 places leaves whole numbers alone, so the result equals the input although it
  // passed through the function.
  EXPECT_EQ(outcome_text(call_args(in, "round", {lent("list"), lent("n")})), "[3,1,2]");
  // Replacing zero characters at index 0 inserts the coerced "42" before the x.
  EXPECT_EQ(outcome_text(call_args(in, "replace", {lent("s"), Arg{Json(0)}, Arg{Json(0)}, lent("n")})), "\"42x\"");
  EXPECT_EQ(data, before);
}

// NaN, the infinities and numbers far past any count: an error or a clamp,
// never a cast out of range.
TEST(FormulaFunctions, HostileNumbersNeverReachACast) {
  FakeInterpreter in;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Both before and after are JSON arrays of arguments, and v is the one placed between them.
  struct NumberCase {
    std::string_view name, before;
    double v;
    std::string_view after, expected;
  };
  // A count past the end is clamped, so left("abc", 1e300) is the whole text, while NaN has no
  // nearest count and is an error. substitute numbers occurrences from 0 and lets them overlap: in
  // "aaa" the text "aa" starts at 0 and at 1, so number 1 gives "ab". An indent of 1e300 is cut to
  // ten spaces.
  const NumberCase cases[] = {
      {"left", "[\"abc\"]", 1e300, "[]", "\"abc\""},
      {"left", "[\"abc\"]", nan, "[]", "EvaluationError"},
      {"right", "[[1, 2]]", 1e300, "[]", "[1,2]"},
      {"mid", "[\"abc\"]", 1e300, "[1]", "\"\""},
      {"mid", "[\"abc\", 1]", nan, "[]", "EvaluationError"},
      {"find", "[\"a\", \"abc\"]", 1e300, "[]", "null"},
      {"find", "[\"a\", \"abc\"]", nan, "[]", "EvaluationError"},
      {"search", "[\"a\", \"abc\"]", nan, "[]", "FunctionError"},
      {"search", "[\"a\", \"abc\"]", 1e300, "[]", "[]"},
      {"rept", "[\"ab\"]", 1e300, "[]", "EvaluationError"},
      {"rept", "[\"ab\"]", nan, "[]", "EvaluationError"},
      {"rept", "[\"\"]", 1e300, "[]", "\"\""},
      {"replace", "[\"abc\"]", nan, "[1, \"x\"]", "EvaluationError"},
      {"replace", "[[1, 2]]", 1e300, "[1e300, 9]", "[1,2,9]"},
      {"substitute", "[\"aa\", \"a\", \"b\"]", 1e300, "[]", "\"aa\""},
      {"substitute", "[\"aaa\", \"aa\", \"b\"]", 1, "[]", "\"ab\""},
      {"value", "[[1, 2]]", 1e300, "[]", "null"},
      {"value", "[[1, 2]]", -inf, "[]", "null"},
      {"fromCodePoint", "[]", 1e300, "[]", "EvaluationError"},
      {"fromCodePoint", "[]", 55296, "[]", "EvaluationError"},
      {"fromCodePoint", "[]", -1, "[]", "EvaluationError"},
      {"toString", "[[1]]", 1e300, "[]", "\"[\\n          1\\n]\""},
      {"toString", "[[1]]", nan, "[]", "\"[1]\""},
      {"round", "[1.5]", 400, "[]", "1.5"},
      {"round", "[1.5]", -400, "[]", "0"},
      {"trunc", "[-1.5]", 1e300, "[]", "-1.5"},
      {"fround", "[]", 1e300, "[]", "EvaluationError"},
      {"fround", "[]", 3.4028235e38, "[]", "3.4028234663852886e+38"},
      {"fround", "[]", -3.4028235677973366e38, "[]", "EvaluationError"},
      {"abs", "[]", inf, "[]", "EvaluationError"},
      {"power", "[10]", 400, "[]", "EvaluationError"},
      {"exp", "[]", 1e300, "[]", "EvaluationError"},
      {"mod", "[1]", 0, "[]", "EvaluationError"},
      {"datetime", "[]", 1e300, "[1, 1]", "EvaluationError"},
      {"datetime", "[2000, 1]", 1e11, "[]", "EvaluationError"},
      {"datetime", "[2000, 1, 1]", nan, "[]", "EvaluationError"},
      {"time", "[]", 1e300, "[]", "EvaluationError"},
      {"eomonth", "[0]", 1e300, "[]", "EvaluationError"},
      {"year", "[]", 1e300, "[]", "EvaluationError"},
      {"year", "[]", nan, "[]", "EvaluationError"},
      {"weekday", "[0]", nan, "[]", "FunctionError"},
      {"toNumber", "[\"11\"]", nan, "[]", "EvaluationError"},
  };
  // Some rows sit exactly on a limit. For fround, 3.4028235e38 still rounds to the largest float,
  // but 3.4028235677973366e38 is halfway to the next power of two and rounds out of range. 55296
  // is the first surrogate, which is no character by itself.
  for (const NumberCase& c : cases)
    EXPECT_EQ(outcome_text(call_number(in, c.name, c.before, c.v, c.after)), c.expected)
        << c.name << c.before << c.v << c.after;
}

// Every string and array a function builds stays inside the bounds, and work
// on outside data is charged: past either, an EvaluationError.
TEST(FormulaFunctions, WhatAFunctionBuildsStaysInsideTheBounds) {
  FakeInterpreter in;
  // Sixteen copies of "abcd" make exactly 64 bytes and pass; seventeen make 68 and fail. For join,
  // three tens and two glues of 20 come to 70, while glues of 13 come to 56.
  in.bounds.max_text_bytes = 64;
  // The limit counts what is built: eight split parts pass and nine fail, and merging four keys
  // with five new ones makes nine.
  in.bounds.max_elements = 8;
  // The outermost brackets of a row are the argument list, so seven in the text mean depth six. A
  // function that wraps its input must count the added levels: entries puts a value inside a pair
  // inside a list, so a value of depth three gives a result of depth five.
  in.bounds.max_depth = 6;
  // One byte over the text limit, not counting the quotes, which belong to the JSON spelling.
  const std::string long_text = "\"" + std::string(65, 'a') + "\"";
  expect_cases(in, {
                       {"rept", "[\"abcd\", 16]", "\"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd\""},
                       {"rept", "[\"abcd\", 17]", "EvaluationError"},
                       {"join", "[[\"0123456789\", \"0123456789\", \"0123456789\"], \"01234567890123456789\"]",
                        "EvaluationError"},
                       {"join", "[[\"0123456789\", \"0123456789\", \"0123456789\"], \"0123456789012\"]",
                        "\"01234567890123456789012012345678901234567890120123456789\""},
                       {"split", "[\"a,b,c,d,e,f,g,h\", \",\"]", "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\"]"},
                       {"split", "[\"a,b,c,d,e,f,g,h,i\", \",\"]", "EvaluationError"},
                       {"split", "[\"abcdefghi\", \"\"]", "EvaluationError"},
                       {"substitute", "[\"aaaaaaaaaaaaaaaa\", \"a\", \"bbbbb\"]", "EvaluationError"},
                       {"fromCodePoint", "[[1,1,1,1,1,1,1,1,1]]", "EvaluationError"},
                       {"abs", "[[1,2,3,4,5,6,7,8,9]]", "EvaluationError"},
                       {"upper", "[[[[[[[[\"a\"]]]]]]]]", "EvaluationError"},
                       {"upper", "[[[[[[[\"a\"]]]]]]]", "[[[[[[\"A\"]]]]]]"},
                       {"toString", "[[[[[[[[1]]]]]]]]", "EvaluationError"},
                       {"toString", "[[[[[[[1]]]]]]]", "\"[[[[[[1]]]]]]\""},
                       {"sum", "[[[[[[[[1]]]]]]]]", "EvaluationError"},
                       {"deepScan", "[[[[[[[[{\"a\": 1}]]]]]]], \"a\"]", "EvaluationError"},
                       {"merge", "[{\"a\":1,\"b\":2,\"c\":3,\"d\":4}, {\"e\":5,\"f\":6,\"g\":7,\"h\":8,\"i\":9}]",
                        "EvaluationError"},
                       {"entries", "[{\"a\": [[[1]]]}]", "[[\"a\",[[[1]]]]]"},
                       {"entries", "[{\"a\": [[[[[1]]]]]}]", "EvaluationError"},
                       {"toArray", "[{\"a\": [[[[[1]]]]]}]", "EvaluationError"},
                       {"toArray", "[[[[[[[1]]]]]]]", "[[[[[[1]]]]]]"},
                       {"zip", "[[[[[[[1]]]]]]]", "EvaluationError"},
                   });
  EXPECT_EQ(outcome_text(call(in, "toString", "[[" + long_text + "]]")), "EvaluationError");
  // Each piece of 40 bytes fits, but the 80 bytes of the result do not.
  EXPECT_EQ(outcome_text(call(in, "replace", "[\"" + std::string(40, 'a') + "\", 0, 0, \"" + std::string(40, 'b') +
                                                 "\"]")),
            "EvaluationError");
}

// A wildcard pattern that would backtrack without end costs steps in
// proportion to text times pattern for each start, and the bound stops it.
TEST(FormulaFunctions, AWildcardSearchIsChargedAndStops) {
  FakeInterpreter in;
  in.bounds.max_steps = 200'000;
  // The text holds no b, so the pattern fails at each start only after trying the ways to share
  // the text among its stars.
  const std::string text(2000, 'a');
  auto r = call(in, "search", "[\"*a*a*a*a*a*a*a*b\", \"" + text + "\"]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Evaluation);
  // The call above left the count past the limit, so without this reset the next charge would fail
  // at once.
  in.steps = 0;
  // Matching begins at index 1: a, an empty star, a, a star taking "yaa", then b.
  EXPECT_EQ(outcome_text(call(in, "search", "[\"a*a*b\", \"xaayaab\"]")), "[1,\"aayaab\"]");
  // Seven characters times five pattern characters is 35 for one start, and the match comes at the
  // second start.
  EXPECT_LT(in.steps, 200u);
}

TEST(FormulaFunctions, WildcardsMatchTheShortestRunOfCodePoints) {
  FakeInterpreter in;
  // Positions count code points, so t after one accented letter is at 1. A star takes as little as
  // it can: "a*b" in "xabbb" stops at "ab". An escaped star matches a literal star, and a
  // backslash at the end of the pattern matches itself. The third argument is the start, and
  // starting at the end of the text finds nothing.
  expect_cases(in, {
                       {"search", "[\"a*b\", \"xabbb\"]", "[1,\"ab\"]"},
                       {"search", "[\"?\", \"\\u00e9t\\u00e9\"]", "[0,\"\\u00e9\"]"},
                       {"search", "[\"t?\", \"\\u00e9t\\u00e9\"]", "[1,\"t\\u00e9\"]"},
                       {"search", "[\"a\\\\\", \"ba\\\\\"]", "[1,\"a\\\\\"]"},
                       {"search", "[\"\\\\*\", \"a*b\"]", "[1,\"*\"]"},
                       {"search", "[\"abcd\", \"abc\"]", "[]"},
                       {"search", "[\"*?\", \"xyz\", 2]", "[2,\"z\"]"},
                       {"search", "[\"??\", \"xyz\", 2]", "[]"},
                       {"search", "[\"a\", \"aaa\", 3]", "[]"},
                   });
}

// Text that is not UTF-8 (a lone byte) still splits, counts and joins
// back: each such byte is one code point of its own.
TEST(FormulaFunctions, BrokenUtf8CountsByteForByte) {
  FakeInterpreter in;
  const std::string broken = "a\xff\xc3\xa9\xe2\x82";  // a, lone byte, é, a cut three-byte sequence
  const auto with = [&](std::string_view name, std::vector<Json> extra = {}) {
    std::vector<Arg> args{Arg{Json(broken)}};
    for (Json& x : extra) args.push_back(Arg{std::move(x)});
    return call_args(in, name, std::move(args));
  };
  // The five are a, the lone byte, the two-byte letter as one, and the two bytes of the cut
  // sequence as one each.
  EXPECT_EQ(with("length")->get<int>(), 5);
  // The two-byte letter keeps its byte order while everything around it is reversed. The literal
  // is split before the a because a hex escape would otherwise absorb it as another digit.
  EXPECT_EQ(with("reverse")->get<std::string>(), "\x82\xe2\xc3\xa9\xff" "a");
  EXPECT_EQ(with("split", {Json("")})->size(), 5u);
  EXPECT_EQ(with("upper")->get<std::string>(), "A\xff\xc3\x89\xe2\x82");
  EXPECT_EQ(with("casefold")->get<std::string>(), "a\xff\xc3\xa9\xe2\x82");
  EXPECT_EQ(with("mid", {Json(2), Json(1)})->get<std::string>(), "\xc3\xa9");
  const auto find_in = [&](std::string_view part) {
    return call_args(in, "find", {Arg{Json(part)}, Arg{Json(broken)}})->dump();
  };
  // This byte occurs only as the second half of the two-byte letter, so a plain byte search would
  // wrongly find it.
  EXPECT_EQ(find_in("\xa9"), "null");
  EXPECT_EQ(find_in("\xff"), "1");
  EXPECT_EQ(find_in("\xe2"), "3");
  EXPECT_EQ(find_in("\xc3\xa9"), "2");
  EXPECT_EQ(with("contains", {Json("\xa9")})->dump(), "false");
  EXPECT_EQ(with("endsWith", {Json("\x82")})->dump(), "true");
  // The bytes do end the text, but they begin inside the two-byte letter, so this is not a match.
  EXPECT_EQ(with("endsWith", {Json("\xa9\xe2\x82")})->dump(), "false");
  EXPECT_EQ(with("split", {Json("\xff")})->size(), 2u);
  // Here the part is the first half of the letter; replacing it would tear the letter apart, so
  // the text comes back unchanged.
  EXPECT_EQ(with("substitute", {Json("\xc3"), Json("x")})->get<std::string>(), broken);
  EXPECT_EQ(with("codePoint")->get<int>(), 'a');
  EXPECT_EQ(outcome_text(call_args(in, "toString", {Arg{parse("[1]")}})), "\"[1]\"");
}

TEST(FormulaFunctions, CasefoldFollowsTheLanguage) {
  FakeInterpreter in;
  const auto fold = [&in](std::string_view text) {
    return call_args(in, "casefold", {Arg{Json(text)}})->get<std::string>();
  };
  EXPECT_EQ(fold("I\u0130\u00df\u03a3"), "ii\u0307ss\u03c3");
  in.lang = "tr-TR";
  EXPECT_EQ(fold("I\u0130"), "\u0131i");
  in.lang = "az";
  EXPECT_EQ(fold("I"), "\u0131");
  // Only the whole language subtag counts: "trk" starts with "tr" but gets the ordinary folding.
  in.lang = "trk";
  EXPECT_EQ(fold("I"), "i");
}

// The date model: days since the epoch in UTC, built from and read back in
// the local zone (here a fixed one three hours east of UTC, and UTC).
TEST(FormulaFunctions, DatesAreLocalTimeOverUtcDays) {
  FakeInterpreter in;
  {
    // POSIX zone strings give the hours to add to local time to reach UTC, so -3 means three hours
    // east.
    TimeZone east("<+03>-3");
    EXPECT_EQ(outcome_text(call(in, "datetime", "[1970, 1, 1, 3]")), "0");
    EXPECT_EQ(outcome_text(call(in, "hour", "[0]")), "3");
    // -0.125 days is 21:00 UTC on 31 December, which is local midnight on 1 January.
    EXPECT_EQ(outcome_text(call(in, "day", "[-0.125]")), "1");
    // Without an offset the text is local time, so 03:00 here is the epoch itself; the next two
    // carry their own offset. Midnight at -01:30 is 01:30 UTC, and 1.5 / 24 is 0.0625.
    EXPECT_EQ(outcome_text(call(in, "toDate", "[\"1970-01-01T03:00:00\"]")), "0");
    EXPECT_EQ(outcome_text(call(in, "toDate", "[\"1970-01-01T00:00:00Z\"]")), "0");
    EXPECT_EQ(outcome_text(call(in, "toDate", "[\"19700101T000000-0130\"]")), "0.0625");
  }
  // Declared after the inner block has closed, so the eastern zone is already undone when this one
  // saves the old value.
  TimeZone utc("UTC");
  // datetime lets parts overflow: 30 February 2024 becomes 1 March, day 19783, and month 0 is
  // December of the year before. Years below 100 count from 1900, so 99 is 1999, while 100 is
  // taken as it stands. toDate is strict, and the same 30 February gives null. From 1 March 2022
  // to 29 February 2024 is 23 full months, one day short of 24.
  expect_cases(in, {
                       {"datetime", "[2024, 2, 30]", "19783"},
                       {"datetime", "[2024, 0, 1]", "19692"},
                       {"datetime", "[2024, -11, 1]", "19358"},
                       {"datetime", "[99, 12, 31]", "10956"},
                       {"datetime", "[100, 1, 1]", "-683003"},
                       {"weekday", "[-1]", "4"},
                       {"weekday", "[-1, 3]", "2"},
                       {"month", "[-0.5]", "12"},
                       {"eomonth", "[19783, -25]", "19051"},
                       {"datedif", "[19783, 19783, \"Y\"]", "0"},
                       {"datedif", "[19417, 19782, \"yd\"]", "365"},
                       {"datedif", "[19052, 19782, \"m\"]", "23"},
                       {"datedif", "[1, 0, \"d\"]", "FunctionError"},
                       {"toDate", "[\"2024-02-30\"]", "null"},
                       {"toDate", "[\"2024-02-29T24:00\"]", "null"},
                       {"toDate", "[\"2024-02-29T12:30\"]", "19782.520833333332"},
                       {"toDate", "[\"2024-02-29T12:30:00.5Z\"]", "19782.52083912037"},
                       {"toDate", "[\"2024-02-29T12:30:00+\"]", "null"},
                       {"toDate", "[\"2024-02-29x\"]", "null"},
                       {"toDate", "[\"\"]", "null"},
                   });
}

// if() evaluates only the branch it chooses, over the caller's `@`.
TEST(FormulaFunctions, IfEvaluatesOneBranchOverTheCurrentNode) {
  FakeInterpreter in;
  // The condition reads x from the node it is handed, so if() has to pass this object on; 5 is
  // truthy and selects the second argument.
  in.here = parse(R"({"x": 5})");
  int evaluated = 0;
  const Node* condition = in.expression([&](const Json& at) -> Outcome<Json> {
    ++evaluated;
    return at.at("x");
  });
  const Node* yes = in.expression([&](const Json&) -> Outcome<Json> { return ++evaluated, Json("yes"); });
  // Fails when evaluated, so a wrong choice shows both in the result and in the count.
  const Node* no = in.expression([&](const Json&) -> Outcome<Json> {
    ++evaluated;
    return make_err(Error{ErrorKind::Evaluation, "not this one"});
  });
  EXPECT_EQ(outcome_text(call_args(in, "if", {Arg{Json(), condition}, Arg{Json(), yes}, Arg{Json(), no}})),
            "\"yes\"");
  // One evaluation for the condition and one for the chosen branch.
  EXPECT_EQ(evaluated, 2);
  // The missing third argument is an error even though the condition would never need it.
  EXPECT_EQ(outcome_text(call_args(in, "if", {Arg{Json(), condition}, Arg{Json(), yes}})), "FunctionError");
}

TEST(FormulaFunctions, RegisterDefinesThroughTheInterpreterButNoBuiltIn) {
  FakeInterpreter in;
  const Node* body = in.expression([](const Json& at) -> Outcome<Json> { return at; });
  EXPECT_EQ(outcome_text(call_args(in, "register", {Arg{Json("_one")}, Arg{Json(), body}})), "{}");
  EXPECT_EQ(outcome_text(call_args(in, "registerWithParams", {Arg{Json("Two")}, Arg{Json(), body}})), "{}");
  EXPECT_EQ(outcome_text(call_args(in, "register", {Arg{Json("_one")}, Arg{Json(), body}})), "FunctionError");
  // The fake's define would accept "sum", so this refusal comes from register itself.
  EXPECT_EQ(outcome_text(call_args(in, "register", {Arg{Json("sum")}, Arg{Json(), body}})), "FunctionError");
  EXPECT_EQ(outcome_text(call_args(in, "register", {Arg{parse("{}")}, Arg{Json(), body}})), "TypeError");
  // The refused calls left nothing behind: only _one and Two are stored.
  EXPECT_EQ(in.defined.size(), 2u);
  // Only the name registered with parameters went through the second define call.
  EXPECT_EQ(in.defined_with_params, std::vector<std::string>{"Two"});
}

// reduce() hands the expression one object and changes it between elements:
// each sees its own element and index, and the array once.
TEST(FormulaFunctions, ReduceSeesEachElementInTurn) {
  FakeInterpreter in;
  // Copies the accumulator and appends index, element and array size. A step that saw a stale
  // index or element would leave a wrong triple in the result.
  const Node* step = in.expression([](const Json& at) -> Outcome<Json> {
    Json acc = at.at("accumulated");
    acc.push_back(Json::array({at.at("index"), at.at("current"), at.at("array").size()}));
    return acc;
  });
  EXPECT_EQ(outcome_text(call_args(in, "reduce", {Arg{parse("[\"a\", \"b\"]")}, Arg{Json(), step}, Arg{parse("[]")}})),
            "[[0,\"a\",2],[1,\"b\",2]]");
  // With no elements and no initial value there is nothing to accumulate, so the result is null
  // and the step does not run.
  EXPECT_EQ(outcome_text(call_args(in, "reduce", {Arg{parse("[]")}, Arg{Json(), step}})), "null");
}

// log() follows the language's reference results, which are off a correctly
// rounded log by one unit in the last place for some arguments; never more.
TEST(FormulaFunctions, LogKeepsWithinOneUnitOfTheCorrectValue) {
  FakeInterpreter in;
  const auto log_of = [&in](double x) { return call_args(in, "log", {Arg{Json(x)}}); };
  // The correctly rounded value ends in 098; the reference result is the double just below it.
  EXPECT_EQ(log_of(3)->get<double>(), 1.0986122886681096);
  EXPECT_EQ(log_of(1)->get<double>(), 0.0);
  EXPECT_EQ(log_of(std::exp(1.0))->get<double>(), 1.0);
  EXPECT_EQ(outcome_text(log_of(0)), "EvaluationError");
  EXPECT_EQ(outcome_text(log_of(-1e-300)), "EvaluationError");
  int off_by_one = 0;
  // Starts among the subnormal numbers and grows by about 1.4 percent a step, which gives roughly
  // a hundred thousand arguments over nearly the whole range of positive doubles.
  for (double x = 1e-320; x < 1e308; x = x * 1.0137 + 1e-320) {
    const double want = std::log(x);
    const double got = log_of(x)->get<double>();
    if (got != want) ++off_by_one;
    // The allowed gap is the distance from the expected value to its neighbour toward zero. The
    // small factor and the tiny constant absorb rounding in the comparison itself.
    ASSERT_LE(std::fabs(got - want), std::fabs(std::nextafter(want, 0.0) - want) * 1.0001 + 1e-300) << x;
  }
  // Keeps the deviations rare as well as small, at about two in a hundred arguments.
  EXPECT_LT(off_by_one, 2000);
}

TEST(FormulaFunctions, UniqueAndSortCompareByValue) {
  FakeInterpreter in;
  // unique keeps the first of equal values, so 1 stays and 1.0 goes, and key order in objects does
  // not matter; 0, false, null and empty text remain distinct. sort puts numbers first, then
  // strings, booleans and null. Strings go by code point: U+FFFF comes before the emoji, whereas
  // UTF-16 units would reverse them.
  expect_cases(in, {
                       {"unique", "[[1, 1.0, {\"a\": 1, \"b\": 2}, {\"b\": 2, \"a\": 1}, [1, [2]], [1, [2]], [1, [3]]]]",
                        "[1,{\"a\":1,\"b\":2},[1,[2]],[1,[3]]]"},
                       {"unique", "[[0, -0.0, false, null, \"\", []]]", "[0,false,null,\"\",[]]"},
                       {"sort", "[[true, false, \"b\", \"a\", 2, -1.5, null]]", "[-1.5,2,\"a\",\"b\",false,true,null]"},
                       {"sort", "[[\"\\u00e9\", \"z\", \"\\ud83d\\ude00\", \"\\uffff\"]]",
                        "[\"z\",\"\\u00e9\",\"\\uffff\",\"\\ud83d\\ude00\"]"},
                       {"contains", "[[{\"a\": [1, 2.0]}], {\"a\": [1.0, 2]}]", "true"},
                   });
}

// Two separate functions, so comparing body pointers shows which of two rows with the same name
// was found.
Outcome<Json> first_body(Interpreter&, std::span<Arg>) { return Json("first"); }
Outcome<Json> second_body(Interpreter&, std::span<Arg>) { return Json("second"); }

TEST(FormulaFunctions, ACallersTableFindsEveryNameAndTheFirstOfTwins) {
  FunctionTable table;
  std::vector<std::string> names;
  // The names are all built before the first add, so no string moves within the vector after a row
  // has been made from it.
  for (int i = 0; i < 300; ++i) names.push_back("_f" + std::to_string(i));
  for (const std::string& n : names) table.add(Function{n, &second_body});
  const std::string twin = "_twin";
  table.add(Function{twin, &first_body});
  table.add(Function{twin, &second_body});
  for (const std::string& n : names) {
    const Function* f = table.find(n);
    ASSERT_NE(f, nullptr) << n;
    EXPECT_EQ(f->name, n);
  }
  ASSERT_NE(table.find(twin), nullptr);
  EXPECT_EQ(table.find(twin)->body, &first_body);
  // Near misses: one past the last name, a bare prefix, empty text, a longer name, and a built-in
  // that a caller's own table does not contain.
  for (std::string_view absent : {"_f300", "_f", "", "_twin_", "abs"}) EXPECT_EQ(table.find(absent), nullptr) << absent;
  // Searching a table with no rows gives null as well.
  EXPECT_EQ(FunctionTable{}.find("_f0"), nullptr);
}

}  // namespace
