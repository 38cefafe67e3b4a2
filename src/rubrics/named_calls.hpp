// Named expressions as functions of the rubric's expressions. A call binds
// `$args` to all of its arguments and `@` to the first (the caller's `@`
// when there is none), as the published rubrics are written.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/json.hpp"
#include "formula/formula.hpp"
#include "formula/function.hpp"
#include "rubrics/rubrics.hpp"

namespace quillmar::rubrics {

struct NamedExpression;
class Rubric;

formula::FunctionTable named_function_table(const std::vector<NamedExpression>& named);

// Results of named calls within one evaluation of one rubric over one
// document. The expressions are pure, so a call of the same expression with
// the same arguments over the same data gives what it gave before: arguments
// that live in the document (or in another kept result) are known by their
// address, others by their value, kept here.
class CallCache {
 public:
  // Kept results past which the cache starts again at the next statement:
  // what a hostile rubric can make it hold.
  static constexpr std::size_t kMaxEntries = 4096;

  struct Entry {
    std::size_t index = 0;
    const Json* data = nullptr;                  // `@` of a call without arguments
    std::vector<std::optional<Json>> owned;      // or kept here, when it lives nowhere lasting (empty: none)
    const Json* result = nullptr;                // set once the call succeeded: `kept`, or where it lives
    std::optional<Json> kept;

    // Each argument where it lives.
    std::span<const Json* const> args() const { return {arg_count > kHeld ? more.data() : held.data(), arg_count}; }
    std::span<const Json*> set_args(std::size_t count);

   private:
    static constexpr std::size_t kHeld = 4;
    std::array<const Json*, kHeld> held{};
    std::vector<const Json*> more;
    std::size_t arg_count = 0;
  };

  // `key` is set to what add() and keep() take, whether found or not.
  Entry* find(std::size_t index, const Json* data, std::span<formula::Arg> args, std::size_t& key);
  Entry& add(std::size_t index, const Json* data);
  // Makes an entry whose call succeeded one that find() gives.
  void keep(std::size_t key, Entry& entry);
  // Between statements: drops everything once past the bound.
  void trim();

 private:
  static std::size_t key(std::size_t index, const Json* first);
  // Entries in blocks, so that each keeps its place while later ones are added.
  static constexpr std::size_t kBlock = 16;
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  std::size_t count_ = 0;
  // Open addressing over the kept entries, at most half full; one key may be
  // filed more than once.
  struct Slot {
    std::size_t key = 0;
    Entry* entry = nullptr;
  };
  std::vector<Slot> slots_;
  std::size_t kept_ = 0;
};

// While alive, named expressions called on this thread evaluate with these
// globals and limits, and keep their results in `cache`.
class NamedCallScope {
 public:
  NamedCallScope(const Rubric& rubric, const Json& globals, const formula::Environment& env, const Json& data,
                 CallCache& cache);
  ~NamedCallScope();
  NamedCallScope(const NamedCallScope&) = delete;
  NamedCallScope& operator=(const NamedCallScope&) = delete;

  const Rubric& rubric;
  const Json& globals;
  const formula::Environment& env;
  CallCache& cache;
  // `@` of each call under way, innermost last: at most one a level of calls.
  class DataStack {
   public:
    void push_back(const Json* d) { items_[size_++] = d; }
    void pop_back() { --size_; }
    const Json* back() const { return items_[size_ - 1]; }

   private:
    std::array<const Json*, kMaxCallDepth + 2> items_;  // only read below size_: not cleared for each statement
    std::size_t size_ = 0;
  };
  DataStack data;
  std::size_t depth = 0;
  std::size_t calls = 0;

 private:
  NamedCallScope* previous_;
};

}  // namespace quillmar::rubrics
