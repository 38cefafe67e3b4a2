#include "rubrics/named_calls.hpp"

#include <array>
#include <utility>

#include "rubrics/rubric_model.hpp"

namespace quillmar::rubrics {
namespace {

thread_local NamedCallScope* t_scope = nullptr;

formula::Outcome<Json> fail(formula::ErrorKind kind, std::string message) {
  return make_err(formula::Error{kind, std::move(message)});
}

formula::Outcome<Json> call_named(std::size_t index, formula::Interpreter& in, std::span<formula::Arg> args) {
  NamedCallScope* scope = t_scope;
  if (!scope || index >= scope->rubric.named.size())
    return fail(formula::ErrorKind::Function, "a named expression called outside its rubric");
  const NamedExpression& named = scope->rubric.named[index];
  if (scope->depth >= kMaxCallDepth)
    return fail(formula::ErrorKind::Evaluation, "named expressions call each other deeper than " + std::to_string(kMaxCallDepth));
  if (++scope->calls > kMaxNamedCalls)
    return fail(formula::ErrorKind::Evaluation, "more than " + std::to_string(kMaxNamedCalls) + " calls of named expressions");
  if (auto e = in.charge(1)) return make_err(std::move(*e));

  // The slot exists from the start, so the globals object never grows while
  // an evaluation reads it; moving a value keeps its elements in place.
  Json& slot = scope->globals["$args"];
  Json saved = std::move(slot);
  // Arguments are moved in, not copied, where they can be given back after
  // the call: an element of the caller's own $args, or the statement's data
  // (copied once per scope). Expressions never change $args.
  struct Borrowed {
    std::size_t index;
    Json* home;
  };
  std::vector<Borrowed> borrowed;
  Json argv = json_array_with_room(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    formula::Arg& a = args[i];
    if (!a.ref) {
      argv.push_back(std::move(a.value));
      continue;
    }
    Json* home = nullptr;
    if (saved.is_array())
      for (Json& e : saved)
        if (&e == a.ref) home = &e;
    if (!home && a.ref == scope->data.front()) {
      if (!*scope->root_copy) scope->root_copy->emplace(*a.ref);
      home = &**scope->root_copy;
    }
    const Borrowed* taken = nullptr;
    for (const Borrowed& b : borrowed)
      if (b.home == home) taken = &b;
    if (taken) {
      argv.push_back(argv[taken->index]);  // the same value twice: the home is empty now
    } else if (home) {
      argv.push_back(std::move(*home));
      borrowed.push_back({i, home});
    } else {
      argv.push_back(*a.ref);
    }
  }
  slot = std::move(argv);
  const Json& data = args.empty() ? *scope->data.back() : slot[0];
  scope->data.push_back(&data);
  ++scope->depth;
  formula::Environment env = scope->env;
  env.globals = &scope->globals;
  env.extra = &scope->rubric.functions;
  // One call may not spend what a whole statement may.
  env.limits.max_steps = std::max<std::size_t>(scope->env.limits.max_steps / kNamedCallStepShare, 1);
  auto out = formula::evaluate(*named.program, data, env);
  --scope->depth;
  scope->data.pop_back();
  for (const Borrowed& b : borrowed) *b.home = std::move(slot[b.index]);
  slot = std::move(saved);
  return out;
}

template <std::size_t I>
formula::Outcome<Json> call_at(formula::Interpreter& in, std::span<formula::Arg> args) {
  return call_named(I, in, args);
}

template <std::size_t... I>
constexpr std::array<formula::FunctionBody, sizeof...(I)> bodies(std::index_sequence<I...>) {
  return {&call_at<I>...};
}

constexpr auto kBodies = bodies(std::make_index_sequence<kMaxNamedExpressions>{});

}  // namespace

formula::FunctionTable named_function_table(const std::vector<NamedExpression>& named) {
  formula::FunctionTable table;
  for (std::size_t i = 0; i < named.size() && i < kBodies.size(); ++i)
    table.add(formula::Function{named[i].name, kBodies[i], false});
  return table;
}

NamedCallScope::NamedCallScope(const Rubric& r, Json& g, const formula::Environment& e, const Json& d,
                               RootCopy& copy)
    : rubric(r), globals(g), env(e), previous_(t_scope) {
  if (copy.of != &d) {
    copy.of = &d;
    copy.value.reset();
  }
  root_copy = &copy.value;
  if (!globals.contains("$args")) globals["$args"] = Json::array();
  data.push_back(&d);
  t_scope = this;
}

NamedCallScope::~NamedCallScope() { t_scope = previous_; }

}  // namespace quillmar::rubrics
