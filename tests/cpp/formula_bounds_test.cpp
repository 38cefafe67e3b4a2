// Expressions and data are outside input: past any bound an evaluation ends
// with a json-formula error, quickly, never with a crash or a hang.
#include <pthread.h>

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "formula/coerce.hpp"
#include "formula/formula.hpp"
#include "formula/function.hpp"

namespace quillmar::formula {
namespace {

// _define(name, &body): register() as a caller's function, so that these
// tests can recurse without the built-ins.
Outcome<Json> define_fn(Interpreter& in, std::span<Arg> args) {
  if (args.size() != 2 || !args[0].get().is_string() || args[1].expression == nullptr)
    return make_err(function_error("_define(name, &body)"));
  if (auto e = in.define(args[0].get().get<std::string>(), *args[1].expression)) return make_err(std::move(*e));
  return Json::object();
}
Outcome<Json> define_params_fn(Interpreter& in, std::span<Arg> args) {
  if (args.size() != 2 || !args[0].get().is_string() || args[1].expression == nullptr)
    return make_err(function_error("_defineParams(name, &body)"));
  if (auto e = in.define_with_params(args[0].get().get<std::string>(), *args[1].expression))
    return make_err(std::move(*e));
  return Json::object();
}

const FunctionTable& table();

// _again(x): evaluates "_again(@)" over x in an evaluation of its own, as a
// caller's function that runs expressions does; so without end.
Outcome<Json> again_fn(Interpreter&, std::span<Arg> args) {
  Environment env;
  env.extra = &table();
  return evaluate("_again(@)", args.empty() ? Json() : args[0].get(), env);
}

const FunctionTable& table() {
  static const FunctionTable t = [] {
    FunctionTable f;
    f.add(Function{"_define", &define_fn});
    f.add(Function{"_defineParams", &define_params_fn});
    f.add(Function{"_again", &again_fn});
    return f;
  }();
  return t;
}

Outcome<Json> run(const std::string& expression, const Json& data = Json::object(), const Json* globals = nullptr,
                  const Limits& limits = {}) {
  Environment env;
  env.extra = &table();
  env.globals = globals;
  env.limits = limits;
  return evaluate(expression, data, env);
}

// Bounds small enough that reaching each is quick in every build (the
// sanitizers' too); what is tested is that each one stops what grows.
Limits small_limits() {
  Limits l;
  l.max_depth = 60;
  l.max_steps = 300'000;
  l.max_text_bytes = 1u << 20;
  l.max_elements = 1u << 16;
  return l;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FormulaBounds, DeepExpressionsAreSyntaxErrors) {
  const std::string cases[] = {
      repeat("(", 20000) + "1" + repeat(")", 20000),
      repeat("-", 20000) + "1",
      repeat("!", 20000) + "1",
      repeat("[", 20000) + "1" + repeat("]", 20000),
      repeat("{a:", 20000) + "1" + repeat("}", 20000),
      "a" + repeat(".a", 20000),        // a chain the parser builds in a loop, not by recursion
      "1" + repeat(" + 1", 20000),
      "a" + repeat("[*].a", 5000),      // a long projection chain
      "a" + repeat("[*]", 20000),       // projections that recurse through brackets alone
      "a" + repeat("[?b", 20000) + repeat("]", 20000),
      repeat("*.", 20000) + "*",
      repeat("f(", 20000) + repeat(")", 20000),
      "`" + repeat("[", 20000) + repeat("]", 20000) + "`",
  };
  for (const auto& e : cases) {
    auto r = run(e);
    ASSERT_FALSE(r) << e.substr(0, 40);
    EXPECT_EQ(r.error().kind, ErrorKind::Syntax) << e.substr(0, 40) << ": " << r.error().message;
  }
  // Within the bound the same shapes evaluate.
  EXPECT_EQ(*run(repeat("(", 150) + "1" + repeat(")", 150)), Json(1));
  EXPECT_EQ(*run("1" + repeat(" + 1", 150)), Json(151));
  EXPECT_EQ(*run(repeat("-", 150) + "1"), Json(1));
}

TEST(FormulaBounds, LongExpressionTextIsRefused) {
  auto r = run("a" + repeat(" ", 70 * 1024));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Syntax);
}

TEST(FormulaBounds, DeepDataIsWalkedWithinTheReadersBound) {
  // The deepest data the JSON reader gives.
  std::string text = repeat("{\"a\":", 126) + "[1]" + repeat("}", 126);
  auto data = parse_json(text);
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(*run(repeat("a.", 125) + "a[0]", *data), Json(1));
  auto values = run(repeat("*.", 125) + "*", *data);  // projections nested as deep as the data
  ASSERT_TRUE(values) << values.error().message;
  auto wrapped = run("[[[@]]] == [[[@]]]", *data);
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  EXPECT_EQ(*wrapped, Json(true));
}

TEST(FormulaBounds, SelfRecursiveFunctionsStopAtTheDepthBound) {
  const char* cases[] = {
      "_define(\"_f\", &_f(@)) || _f(1)",
      "_define(\"_f\", &_f(@) + 1) || _f(1)",
      "_defineParams(\"F\", &F(@, @)) || F(1)",
      "_define(\"_w\", &_w([@])) || _w(1)",     // each call nests the value one level more
      "_define(\"_a\", &_b(@)) || _define(\"_b\", &_a(@)) || _a(1)",
  };
  for (const char* e : cases) {
    auto r = run(e, Json::object(), nullptr, small_limits());
    ASSERT_FALSE(r) << e;
    EXPECT_EQ(r.error().kind, ErrorKind::Evaluation) << e << ": " << r.error().message;
  }
}

// The deepest walks the bounds allow, on a thread whose stack is not much
// more than the walks may use: the depth bounds alone would not keep them
// within it where frames are large (as under the sanitizers).
TEST(FormulaBounds, DeepWalksFitASmallThreadStack) {
  struct Run {
    static void* body(void* out) {
      auto* errors = static_cast<std::vector<ErrorKind>*>(out);
      for (const std::string& e : {std::string("_define(\"_f\", &_f(\"B\" & @)) || _f(\"ab\")"),
                                   repeat("(", 190) + "_define(\"_g\", &_g(@ + 1)) || _g(1)" + repeat(")", 190),
                                   repeat("(", 399) + "1" + repeat(")", 399), "a" + repeat("[*]", 399),
                                   std::string("_again(1)")}) {
        auto r = run(e);
        errors->push_back(r ? ErrorKind::Evaluation : r.error().kind);
      }
      return nullptr;
    }
  };
  std::vector<ErrorKind> kinds;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{3} << 19);  // 1.5 MiB
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &Run::body, &kinds), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(kinds.size(), 5u);
  EXPECT_EQ(kinds[0], ErrorKind::Evaluation);
  EXPECT_EQ(kinds[1], ErrorKind::Evaluation);
  // Evaluations nested in evaluations share one stack budget: the walk that
  // reaches its end, the inner compile or an evaluation, says so.
  EXPECT_TRUE(kinds[4] == ErrorKind::Evaluation || kinds[4] == ErrorKind::Syntax);
}

TEST(FormulaBounds, GrowthThroughOperatorsStopsAtTheSizeBounds) {
  const char* cases[] = {
      "_define(\"_t\", &_t(@ & @)) || _t(\"ab\")",          // text doubles each call
      "_define(\"_u\", &_u(@ ~ @)) || _u([1])",              // an array doubles each call
      "_define(\"_m\", &_m([@, @, @, @])) || _m(\"abcdefgh\")",  // nodes grow fourfold each call
      "_define(\"_p\", &_p(@ + @)) || _p([1, 2, 3])",        // elementwise work at each level
  };
  for (const char* e : cases) {
    auto r = run(e, Json::object(), nullptr, small_limits());
    ASSERT_FALSE(r) << e;
    EXPECT_EQ(r.error().kind, ErrorKind::Evaluation) << e << ": " << r.error().message;
  }
}

TEST(FormulaBounds, NestedProjectionsStopAtTheStepBound) {
  Json big = Json::array();
  for (int i = 0; i < 1000; ++i) big.push_back(i);
  Json globals = Json::object();
  globals["$big"] = big;
  auto r = run("$big[*].[$big[*].[$big[*]]]", Json::object(), &globals, small_limits());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Evaluation) << r.error().message;
}

// contains() counts a step for each element it looks at, up to the one it finds (all of them when none is):
// the fewest steps an evaluation needs moves by exactly that.
TEST(FormulaBounds, ContainsCountsEachElementItLooksAt) {
  Json list = Json::array();
  for (int i = 0; i < 40; ++i) list.push_back("e" + std::to_string(i));
  list.push_back(7);
  auto fewest = [&](const std::string& expression) {
    for (std::size_t steps = 1; steps < 200; ++steps) {
      Limits limits;
      limits.max_steps = steps;
      auto r = run(expression, list, nullptr, limits);
      if (r) return steps;
      EXPECT_EQ(r.error().message, "Evaluation took more than " + std::to_string(steps) + " steps");
    }
    return std::size_t{0};
  };
  const std::size_t first = fewest("contains(@, \"e0\")");
  ASSERT_NE(first, 0u);
  EXPECT_EQ(fewest("contains(@, \"e9\")"), first + 9);
  EXPECT_EQ(fewest("contains(@, \"none\")"), first + 40);
  EXPECT_EQ(fewest("contains(@, `7`)"), first + 40);
  EXPECT_EQ(fewest("contains(@, `8`)"), first + 40);
}

// An expression that a function runs once an element, whose result is the whole of what it was given: each
// copy is counted, so the default step bound ends it.
TEST(FormulaBounds, CopiesOfTheStateAreCountedAsSteps) {
  Json big = Json::array();
  for (int i = 0; i < 2500; ++i) big.push_back(i);
  Json globals = Json::object();
  globals["$big"] = big;
  const std::string xs = repeat("x", 7200);
  for (const std::string& e : {"split(\"" + xs + "\",\"\").reduce(@, &a || if(@ = \"\", \"\", @) < \"\")",
                               std::string("map($big, &$big)"), std::string("map($big, &if(@ > -1, $big, 0))")}) {
    auto r = run(e, Json::object(), &globals, Limits{});
    ASSERT_FALSE(r) << e.substr(0, 40);
    EXPECT_EQ(r.error().kind, ErrorKind::Evaluation);
    EXPECT_EQ(r.error().message, "Evaluation took more than 5000000 steps");
  }
  // Once per evaluation, the same result is no cost to speak of.
  auto once = run("if(true(), $big, 0)", Json::object(), &globals, Limits{});
  ASSERT_TRUE(once);
  EXPECT_EQ(once->size(), 2500u);
}

TEST(FormulaBounds, RegisteredNamesFollowTheRules) {
  const struct {
    const char* expression;
    ErrorKind kind;
  } errors[] = {
      {"_define(\"lower\", &1)", ErrorKind::Function},          // lower case first
      {"_define(\"_x-y\", &1)", ErrorKind::Function},
      {"_define(\"\", &1)", ErrorKind::Function},
      {"_define(\"_define\", &1)", ErrorKind::Function},        // a caller's function
      {"_define(\"_x\", &1) || _define(\"_x\", &2)", ErrorKind::Function},  // another body
      {"_define(\"_x\", &@) || _x(1, 2)", ErrorKind::Function}, // one argument at most
  };
  for (const auto& c : errors) {
    auto r = run(c.expression);
    ASSERT_FALSE(r) << c.expression;
    EXPECT_EQ(r.error().kind, c.kind) << c.expression << ": " << r.error().message;
  }
  EXPECT_EQ(*run("_define(\"_x\", &@) || _x()"), Json(nullptr));
  EXPECT_EQ(*run("_define(\"_x\", &@ * 2) || [_x(21)]"), Json::parse("[42]"));
  EXPECT_EQ(*run("_defineParams(\"Sum2\", &@[0] + @[1]) || Sum2(40, 2)"), Json(42));
  EXPECT_EQ(*run("_defineParams(\"Count\", &@) || Count()"), Json::array());
  // The same definition met again, as in a projection, is no redefinition.
  EXPECT_EQ(*run("[1, 2][*].[_define(\"_y\", &@ + 1), _y(@)] | [*][1]"), Json::parse("[2, 3]"));
}

}  // namespace
}  // namespace quillmar::formula
