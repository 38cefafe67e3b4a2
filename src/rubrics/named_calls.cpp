/*
 * Lets a rubric's expressions call its named expressions as functions, and reuses the result when
 * an equal call comes again. A plain function has nowhere to carry an index, so each table
 * position gets its own template instance, while rubric, limits and cache come from the thread's
 * current scope. A call searches the cache; on a miss it adds an entry, stores the arguments
 * there, evaluates, and files the entry only on success. Results are pointers into entries or
 * lasting data, so the cache is trimmed only when a scope opens.
 */
#include "rubrics/named_calls.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "rubrics/rubric_model.hpp"

namespace quillmar::rubrics {
namespace {

// The innermost live scope of this thread, null outside any; scopes nest by saving and restoring
// it.
thread_local NamedCallScope* t_scope = nullptr;

formula::Outcome<const Json*> fail(formula::ErrorKind kind, std::string message) {
  return make_err(formula::Error{kind, std::move(message)});
}

// Equal as values and as kinds of number: 1 and 1.0 are written apart, so a
// kept result of one does not stand for the other.
bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_ref<const Json::object_t&>();
    const auto& y = b.get_ref<const Json::object_t&>();
    if (x.size() != y.size()) return false;
    auto i = x.begin();
    auto j = y.begin();
    for (; i != x.end(); ++i, ++j)
      if (i->first != j->first || !same_value(i->second, j->second)) return false;
    return true;
  }
  return a == b;
}

// The slot a key starts at: keys built of addresses differ mostly in their high bits.
std::size_t spread(std::size_t k) {
  // Slots are picked by the low bits alone, so the high bits are folded down into them first.
  std::uint64_t x = k;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

// Must agree with same_value: equal values hash alike. Non-strings hash by type only, so 1 and 2
// as first arguments share a key and are told apart by the full comparison in find().
std::size_t hash_of(const Json& v) {
  if (v.is_string()) return std::hash<std::string>{}(v.get_ref<const std::string&>());
  return static_cast<std::size_t>(v.type());
}

formula::Outcome<const Json*> call_named(std::size_t index, formula::Interpreter& in, std::span<formula::Arg> args) {
  NamedCallScope* scope = t_scope;
  if (!scope || index >= scope->rubric.named.size())
    return fail(formula::ErrorKind::Function, "a named expression called outside its rubric");
  const NamedExpression& named = scope->rubric.named[index];
  // Also keeps the data stack in bounds: the scope's own `@` plus 64 nested calls is 65 of its 66
  // places.
  if (scope->depth >= kMaxCallDepth)
    return fail(formula::ErrorKind::Evaluation, "named expressions call each other deeper than " + std::to_string(kMaxCallDepth));
  // Counted before the lookup, so calls answered from the cache use up the limit too.
  if (++scope->calls > kMaxNamedCalls)
    return fail(formula::ErrorKind::Evaluation, "more than " + std::to_string(kMaxNamedCalls) + " calls of named expressions");
  if (auto e = in.charge(1)) return make_err(std::move(*e));

  // Without arguments the result depends on the caller's `@`, so that address becomes part of the
  // call's identity.
  const Json* at = args.empty() ? scope->data.back() : nullptr;
  std::size_t key = 0;
  // The key is computed here and held until keep(), since argument values may be moved out below.
  if (CallCache::Entry* hit = scope->cache.find(index, at, args, key)) return hit->result;

  // The arguments are lent where they last; any other is kept in the entry,
  // so that what the call reads outlives it.
  CallCache::Entry& entry = scope->cache.add(index, at);
  const std::span<const Json*> lent = entry.set_args(args.size());
  // Most arguments live in the document: a copy is made room for only when one does not.
  if (std::any_of(args.begin(), args.end(), [](const formula::Arg& a) { return !(a.ref && a.lasting); }))
    entry.owned.resize(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    formula::Arg& a = args[i];
    if (a.ref && a.lasting) {
      lent[i] = a.ref;
    } else {
      // A reference that does not last is copied, because its value belongs to someone else; a
      // value held by the argument itself is moved.
      entry.owned[i].emplace(a.ref ? *a.ref : std::move(a.value));
      lent[i] = &*entry.owned[i];
    }
  }
  const Json& data = args.empty() ? *scope->data.back() : *lent[0];
  scope->data.push_back(&data);
  ++scope->depth;
  // Nested calls come back through the same scope, sharing its depth and call counts, but each
  // takes its step share from the scope's limits, not from its caller's reduced ones.
  formula::Environment env = scope->env;
  env.globals = &scope->globals;
  env.extra = &scope->rubric.functions;
  env.lent_name = "$args";
  env.lent_items = entry.args();
  env.has_lent = true;
  env.lasting = true;
  // One call may not spend what a whole statement may.
  env.limits.max_steps = std::max<std::size_t>(scope->env.limits.max_steps / kNamedCallStepShare, 1);
  auto out = formula::evaluate_lent(*named.program, data, env);
  // Unwound before the outcome is checked, so a failed call leaves the stack as it found it.
  --scope->depth;
  scope->data.pop_back();
  // The entry stays unfiled with a null result, so an equal call later evaluates again.
  if (!out) return make_err(std::move(out).error());
  // A part of the document is lent where it lives: copying a whole manifest for `manifests[0]` was most of a call.
  if (out->ref != nullptr) {
    entry.result = out->ref;
  } else {
    entry.kept.emplace(std::move(out->value));
    entry.result = &*entry.kept;
  }
  scope->cache.keep(key, entry);
  return entry.result;
}

template <std::size_t I>
formula::Outcome<const Json*> lent_at(formula::Interpreter& in, std::span<formula::Arg> args) {
  return call_named(I, in, args);
}

template <std::size_t I>
formula::Outcome<Json> call_at(formula::Interpreter& in, std::span<formula::Arg> args) {
  auto kept = call_named(I, in, args);
  if (!kept) return make_err(std::move(kept).error());
  return **kept;
}

template <std::size_t... I>
constexpr std::array<formula::FunctionBody, sizeof...(I)> bodies(std::index_sequence<I...>) {
  return {&call_at<I>...};
}
template <std::size_t... I>
constexpr std::array<formula::LentFunctionBody, sizeof...(I)> lent_bodies(std::index_sequence<I...>) {
  return {&lent_at<I>...};
}

constexpr auto kBodies = bodies(std::make_index_sequence<kMaxNamedExpressions>{});
constexpr auto kLentBodies = lent_bodies(std::make_index_sequence<kMaxNamedExpressions>{});

}  // namespace

std::size_t CallCache::key(std::size_t index, const Json* first) {
  return std::hash<const void*>{}(first) * 31 + index;
}

// Up to four arguments sit inside the entry; with five, all five go to `more`. args() picks the
// side by the same test.
std::span<const Json*> CallCache::Entry::set_args(std::size_t count) {
  arg_count = count;
  if (count <= kHeld) return {held.data(), count};
  more.resize(count);
  return more;
}

CallCache::Entry* CallCache::find(std::size_t index, const Json* data, std::span<formula::Arg> args,
                                  std::size_t& k) {
  const Json* first = data;
  if (!args.empty()) {
    const formula::Arg& a = args[0];
    first = a.ref && a.lasting ? a.ref : nullptr;
    // Later arguments do not enter the key: f(x, 1) and f(x, 2) collide and are separated by the
    // comparison below.
    k = first ? key(index, first) : key(index, nullptr) ^ hash_of(a.get());
  } else {
    k = key(index, first);
  }
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  // Ends at an empty slot, which the half-full bound guarantees.
  for (std::size_t at = spread(k) & mask; slots_[at].entry != nullptr; at = (at + 1) & mask) {
    if (slots_[at].key != k) continue;
    Entry& e = *slots_[at].entry;
    const std::span<const Json* const> kept_args = e.args();
    if (!e.result || e.index != index || e.data != data || kept_args.size() != args.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < args.size() && same; ++i) {
      const formula::Arg& a = args[i];
      // An argument kept by address matches only that address, even if an owned one has an equal
      // value; a miss here just costs another evaluation.
      if (a.ref && a.lasting)
        same = (e.owned.empty() || !e.owned[i]) && kept_args[i] == a.ref;
      else
        same = !e.owned.empty() && e.owned[i] && same_value(*e.owned[i], a.get());
    }
    if (same) return &e;
  }
  return nullptr;
}

CallCache::Entry& CallCache::add(std::size_t index, const Json* data) {
  if (count_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<Entry[]>(kBlock));
  Entry& e = blocks_[count_ / kBlock][count_ % kBlock];
  ++count_;
  e.index = index;
  e.data = data;
  return e;
}

void CallCache::keep(std::size_t k, Entry& entry) {
  // Sizes stay powers of two, as the mask requires: 64 slots hold 32 entries, and the 33rd doubles
  // them. Only slots are refiled; entries do not move.
  if (2 * (kept_ + 1) > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    kept_ = 0;
    for (const Slot& s : old)
      if (s.entry != nullptr) keep(s.key, *s.entry);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = spread(k) & mask;
  while (slots_[at].entry != nullptr) at = (at + 1) & mask;
  slots_[at] = Slot{k, &entry};
  ++kept_;
}

void CallCache::trim() {
  // Counts failed entries as well as kept ones.
  if (count_ <= kMaxEntries) return;
  slots_.clear();
  kept_ = 0;
  blocks_.clear();
  count_ = 0;
}

formula::FunctionTable named_function_table(const std::vector<NamedExpression>& named) {
  formula::FunctionTable table;
  // Position i must match the index its body was instantiated with. Names point into `named`,
  // which has to outlive the table.
  for (std::size_t i = 0; i < named.size() && i < kBodies.size(); ++i)
    table.add(formula::Function{named[i].name, kBodies[i], false, kLentBodies[i]});
  return table;
}

NamedCallScope::NamedCallScope(const Rubric& r, const Json& g, const formula::Environment& e, const Json& d,
                               CallCache& c)
    : rubric(r), globals(g), env(e), cache(c), previous_(t_scope) {
  cache.trim();
  // The bottom item, so that a call made at depth zero finds an `@`.
  data.push_back(&d);
  t_scope = this;
}

NamedCallScope::~NamedCallScope() { t_scope = previous_; }

}  // namespace quillmar::rubrics
