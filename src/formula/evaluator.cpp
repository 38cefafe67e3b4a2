// The evaluator. A value is a reference: into the data, into a literal of the
// program, or into a result the evaluation built, which it shares; so a field
// access copies nothing. New arrays and objects are built only where the
// language builds them (projections, lists, hashes, operators on arrays).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/no_destructor.hpp"
#include "common/process_exit.hpp"
#include "formula/coerce.hpp"
#include "formula/function.hpp"
#include "formula/node.hpp"
#include "formula/stack.hpp"

// Forced inline only where the build optimizes: unoptimized (sanitized) builds
// would give every call site a copy of the callee's frame, and the walk's
// stack budget holds a depth only with frames of their usual size.
#if defined(__OPTIMIZE__)
#define QM_HOT_INLINE [[gnu::always_inline]]
#else
#define QM_HOT_INLINE
#endif

namespace quillmar::formula {

namespace {

// At namespace scope, so that reading them checks no guard: values are made null all the time.
const NoDestructor<Json> kNullJson;
const NoDestructor<Json> kTrueJson(true);
const NoDestructor<Json> kFalseJson(false);

const Json& null_json() { return *kNullJson; }
const Json& bool_json(bool b) { return b ? *kTrueJson : *kFalseJson; }

class Value;
class Pool;

// One result the evaluation built, which its values share: a value of its
// own, or the elements a projection gave, each where it lives (written out
// as one array only when something reads the whole of it, and then once).
// An evaluation runs on one thread, so the count needs no atomics.
struct Holder {
  std::uint32_t refs = 0;
  bool is_list = false;
  std::optional<Json> json;  // made in place by own(), ended by put()
  std::vector<Value> items;
  std::optional<Json> written;
  Pool* pool = nullptr;
  Holder* next_free = nullptr;
};

// The holders a thread's evaluations take again once free, so that most
// evaluations allocate none; it keeps at most kMaxFree of them, none with
// the room of a long list.
class Pool {
 public:
  static constexpr std::size_t kMaxFree = 128;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();
  Holder* get(bool is_list);
  void put(Holder* h);

 private:
  Holder* free_ = nullptr;
  std::size_t free_count_ = 0;
};

class Value {
 public:
  Value() : p_(&null_json()) {}
  Value(const Value& o) : p_(o.p_), h_(o.h_), lasting_(o.lasting_), list_(o.list_) {
    if (h_ != nullptr) ++h_->refs;
  }
  Value(Value&& o) noexcept : p_(o.p_), h_(std::exchange(o.h_, nullptr)), lasting_(o.lasting_), list_(o.list_) {
    o.p_ = &null_json();
    o.list_ = false;
  }
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, &null_json());
      h_ = std::exchange(o.h_, nullptr);
      lasting_ = o.lasting_;
      list_ = std::exchange(o.list_, false);
    }
    return *this;
  }
  QM_HOT_INLINE ~Value() { release(); }

  static Value borrow(const Json& j, bool lasting = false) {
    Value v;
    v.p_ = &j;
    v.lasting_ = lasting;
    return v;
  }
  static Value own(Pool& pool, Json j) {
    Value v;
    v.h_ = pool.get(false);
    v.p_ = &v.h_->json.emplace(std::move(j));
    return v;
  }
  // An empty list, filled through list_items().
  static Value list(Pool& pool) {
    Value v;
    v.h_ = pool.get(true);
    v.p_ = nullptr;
    v.list_ = true;
    return v;
  }
  // A part of this value, sharing its holder.
  Value part(const Json& inner) const {
    Value v(*this);
    v.p_ = &inner;
    return v;
  }
  // Whether this lives where the environment's lasting data does.
  bool lasting() const { return lasting_ && h_ == nullptr; }
  bool is_list() const { return list_; }
  const std::vector<Value>& items() const { return h_->items; }
  std::vector<Value>& list_items() { return h_->items; }
  bool is_array() const { return is_list() || p_->is_array(); }
  Type type() const { return is_list() ? Type::Array : type_of(*p_); }

  QM_HOT_INLINE const Json& operator*() const { return is_list() ? written() : *p_; }
  const Json* operator->() const { return &**this; }
  // Whether this is the only holder of a result built whole: taking it moves.
  bool alone() const { return !list_ && h_ != nullptr && h_->refs == 1 && p_ == &*h_->json; }
  // The value as a Json of its own: moved out when nothing else holds it.
  Json take() && {
    if (alone()) return std::move(*h_->json);
    if (is_list() && h_->refs == 1 && !h_->written) {
      Json out = json_array_with_room(h_->items.size());
      for (Value& item : h_->items) out.push_back(std::move(item).take());
      return out;
    }
    return **this;
  }

 private:
  QM_HOT_INLINE void release() {
    if (h_ != nullptr && --h_->refs == 0) h_->pool->put(h_);
    h_ = nullptr;
  }
  const Json& written() const {
    if (!h_->written) {
      Json out = json_array_with_room(h_->items.size());
      for (const Value& item : h_->items) out.push_back(*item);
      h_->written = std::move(out);
    }
    return *h_->written;
  }

  const Json* p_;
  Holder* h_ = nullptr;
  bool lasting_ = false;
  bool list_ = false;  // h_->is_list, kept here so that telling needs no read of the holder
};

Pool::~Pool() {
  while (free_ != nullptr) delete std::exchange(free_, free_->next_free);
}

Holder* Pool::get(bool is_list) {
  Holder* h = free_;
  if (h != nullptr) {
    free_ = h->next_free;
    --free_count_;
  } else {
    h = new Holder;
    h->pool = this;
  }
  h->refs = 1;
  h->is_list = is_list;
  return h;
}

void Pool::put(Holder* h) {
  h->json.reset();
  // The elements may free holders of their own, which go back first.
  if (h->items.capacity() > 64)
    std::vector<Value>().swap(h->items);
  else
    h->items.clear();
  h->written.reset();
  if (free_count_ >= kMaxFree) {
    delete h;
    return;
  }
  h->next_free = free_;
  free_ = h;
  ++free_count_;
}

using VOutcome = Outcome<Value>;

// The value of an outcome, read where the outcome holds it rather than moved out.
#define QM_TRY_VALUE(name, expr)                                                              \
  auto QM_CONCAT(qm_res_, __LINE__) = (expr);                                                 \
  if (!QM_CONCAT(qm_res_, __LINE__).ok())                                                     \
    return ::quillmar::make_err(std::move(QM_CONCAT(qm_res_, __LINE__)).error());             \
  Value& name = *QM_CONCAT(qm_res_, __LINE__)

// Whether ending an object would do nothing: an argument lent rather than
// moved in has a null value, whose end frees nothing, and most are lent.
inline bool holds_nothing(const Arg& a) { return a.value.is_null(); }
template <class T>
bool holds_nothing(const T&) {
  return false;
}

// `count` values of T, made in place when there are at most N (and only as
// many as asked for), else in a vector.
template <class T, std::size_t N>
class Held {
 public:
  explicit Held(std::size_t count) : count_(count) {
    if (count > N) {
      more_.resize(count);
    } else {
      for (std::size_t i = 0; i < count; ++i) std::construct_at(&slots_.items[i]);
    }
  }
  ~Held() {
    if (count_ <= N)
      for (std::size_t i = 0; i < count_; ++i)
        if (!holds_nothing(slots_.items[i])) std::destroy_at(&slots_.items[i]);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  std::span<T> span() { return count_ > N ? std::span<T>(more_) : std::span<T>(slots_.items, count_); }

 private:
  union Slots {
    Slots() {}
    ~Slots() {}
    T items[N];
  } slots_;
  std::vector<T> more_;
  std::size_t count_;
};

bool valid_function_name(std::string_view name) {
  if (name.empty()) return false;
  const char f = name.front();
  if (!(f == '_' || (f >= 'A' && f <= 'Z'))) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
      return false;
  return true;
}

// Nodes and bytes that copying a value costs, counted as steps: copies are
// what lets an expression grow memory, so they draw on the same budget.
std::size_t copy_cost(const Json& v, std::size_t stop) {
  switch (v.type()) {
    case Json::value_t::string: return 1 + v.get_ref<const std::string&>().size() / 16;
    case Json::value_t::array: {
      std::size_t n = 1;
      for (const Json& e : v) {
        n += copy_cost(e, stop);
        if (n > stop) return n;
      }
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 1;
      for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
        n += 1 + k.size() / 16 + copy_cost(e, stop);
        if (n > stop) return n;
      }
      return n;
    }
    default: return 1;
  }
}

// Whether a value nests arrays and objects more than `levels` deep.
bool nests_deeper(const Json& v, std::size_t levels) {
  if (!v.is_array() && !v.is_object()) return false;
  if (levels == 0) return true;
  if (v.is_array()) {
    for (const Json& e : v)
      if (nests_deeper(e, levels - 1)) return true;
  } else {
    for (const auto& [k, e] : v.get_ref<const Json::object_t&>())
      if (nests_deeper(e, levels - 1)) return true;
  }
  return false;
}

// Numbers as the language has them, doubles: integral ones within 2^53 are
// written as integers, and integers past it as the doubles they read as.
void normalize_numbers(Json& v) {
  if (v.is_number()) {
    constexpr double kMaxExact = 9007199254740992.0;
    const double d = *number_value(v);
    if (v.is_number_float() || std::fabs(d) > kMaxExact) v = make_number(d);
  } else if (v.is_array()) {
    for (Json& e : v) normalize_numbers(e);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.get_ref<Json::object_t&>()) normalize_numbers(e);
  }
}

struct Registered {
  std::string name;
  const Node* body;
  bool with_params;
};

bool truthy_value(const Value& v) { return v.is_list() ? !v.items().empty() : truthy(*v); }

class Evaluator final : public Interpreter {
 public:
  explicit Evaluator(const Environment& env)
      : env_(env), max_steps_(env.limits.max_steps), max_eval_depth_(env.limits.max_depth * 4) {}

  // The leaves most expressions are made of are read here, where the caller
  // is; every other node in a frame of its own.
  QM_HOT_INLINE VOutcome eval(const Node& n, const Value& cur) {
    if (depth_ + 1 > max_eval_depth_ || stack_.exceeded()) [[unlikely]]
      return too_deep();
    switch (n.kind) {
      case NodeKind::Field:
        if (++steps_ > max_steps_) [[unlikely]]
          return over_steps();
        return field(cur, n.name);
      case NodeKind::Literal:
        if (++steps_ > max_steps_) [[unlikely]]
          return over_steps();
        return Value::borrow(n.literal, env_.lasting);
      default: return eval_node(n, cur);
    }
  }

  // Interpreter
  Outcome<Json> apply(const Node& expression, const Json& current) override {
    QM_TRY_VALUE(v, eval(expression, Value::borrow(current)));
    // A result that lives elsewhere (`@`, the data, a global) is copied out for the function: each element
    // copied is a step, or an expression run once an element could copy the whole state each time.
    if (!v.alone() && !v.is_list())
      if (auto e = charge_copy(*v)) return make_err(std::move(*e));
    return std::move(v).take();
  }
  std::optional<Error> charge(std::size_t steps) override {
    steps_ += steps;
    if (steps_ > max_steps_) [[unlikely]]
      return too_many_steps();
    return std::nullopt;
  }
  const Limits& limits() const override { return env_.limits; }
  const Json& current() const override { return current_ != nullptr ? *current_ : null_json(); }
  std::string_view language() const override { return env_.language; }
  std::optional<Error> define(std::string name, const Node& body) override {
    return add_function(std::move(name), body, false);
  }
  std::optional<Error> define_with_params(std::string name, const Node& body) override {
    return add_function(std::move(name), body, true);
  }

 private:
  // Frames of evaluation: each level of the tree, and each call of a
  // registered function, is one; four per level of the tree allowed leaves
  // room for registered functions and expression references within.
  std::size_t max_eval_depth() const { return max_eval_depth_; }

  [[gnu::noinline]] VOutcome eval_node(const Node& n, const Value& cur) {
    ++depth_;
    auto out = step(n, cur);
    --depth_;
    return out;
  }

  [[gnu::noinline, gnu::cold]] static VOutcome too_deep() {
    return make_err(evaluation_error("Evaluation is nested too deeply"));
  }

  // The failures of a node are made out of line, so that the frames of the
  // walk hold no room for an error.
  [[gnu::noinline, gnu::cold]] VOutcome over_steps() const { return make_err(too_many_steps()); }
  [[gnu::noinline, gnu::cold]] static VOutcome misplaced_expression() {
    return make_err(type_error("An expression reference is only an argument of a function"));
  }
  // eval() reads fields itself; step()'s case of one keeps the lookup out of its frame.
  [[gnu::noinline]] VOutcome field_node(const Node& n, const Value& cur) { return field(cur, n.name); }

  [[gnu::noinline, gnu::cold]] Error too_many_steps() const {
    return evaluation_error("Evaluation took more than " + std::to_string(env_.limits.max_steps) + " steps");
  }

  std::optional<Error> add_function(std::string name, const Node& body, bool with_params) {
    if (!valid_function_name(name)) return function_error("Invalid function name \"" + name + "\"");
    if (find_builtin(name) != nullptr || (env_.extra != nullptr && env_.extra->find(name) != nullptr))
      return function_error("Cannot override function \"" + name + "\"");
    for (const Registered& r : registered_) {
      if (r.name != name) continue;
      if (r.body == &body && r.with_params == with_params) return std::nullopt;
      return function_error("Function \"" + name + "\" is already defined");
    }
    registered_.push_back(Registered{std::move(name), &body, with_params});
    return std::nullopt;
  }

  std::optional<Error> charge_copy(const Json& v) {
    if (v.is_primitive()) return charge(1);
    const std::size_t room = env_.limits.max_steps >= steps_ ? env_.limits.max_steps - steps_ : 0;
    return charge(copy_cost(v, room));
  }

  Status<Error> check_elements(std::size_t n) const {
    if (n > env_.limits.max_elements)
      return make_err(evaluation_error("Array of more than " + std::to_string(env_.limits.max_elements) +
                                       " elements"));
    return kOk;
  }

  // One node. Each kind has a function of its own, kept out of line, so that
  // a level of recursion holds only the frame of the kind being evaluated.
  VOutcome step(const Node& n, const Value& cur) {
    if (++steps_ > max_steps_) [[unlikely]]
      return over_steps();
    switch (n.kind) {
      case NodeKind::Literal: return Value::borrow(n.literal, env_.lasting);
      case NodeKind::Current: return cur;
      case NodeKind::Field: return field_node(n, cur);
      case NodeKind::Global: return global(n, cur);
      case NodeKind::Subexpression:
      case NodeKind::Pipe: return chain(n, cur);
      case NodeKind::Index: return index(n, cur);
      case NodeKind::Slice: return slice(n, cur);
      case NodeKind::Flatten: return flatten(n, cur);
      case NodeKind::Projection: return projection(n, cur);
      case NodeKind::ValueProjection: return value_projection(n, cur);
      case NodeKind::FilterProjection: return filter_projection(n, cur);
      case NodeKind::Or:
      case NodeKind::And: return logical(n, cur);
      case NodeKind::Not: return logical_not(n, cur);
      case NodeKind::Negate: return negation(n, cur);
      case NodeKind::Compare: return compare(n, cur);
      case NodeKind::Arithmetic:
      case NodeKind::Concat: return operation(n, cur);
      case NodeKind::Union: return union_of(n, cur);
      case NodeKind::List: return list(n, cur);
      case NodeKind::Hash: return hash(n, cur);
      case NodeKind::Call: return call(n, cur);
      case NodeKind::ExpressionRef: break;
    }
    return misplaced_expression();
  }

  [[gnu::noinline]] VOutcome global(const Node& n, const Value& cur) {
    if (env_.has_lent && n.name == env_.lent_name) {
      Value out = Value::list(pool_);
      std::vector<Value>& items = out.list_items();
      items.reserve(env_.lent_items.size());
      for (const Json* j : env_.lent_items) items.push_back(Value::borrow(*j, env_.lasting));
      return out;
    }
    if (env_.globals != nullptr && env_.globals->is_object()) {
      const auto& g = env_.globals->get_ref<const Json::object_t&>();
      if (auto it = g.find_key(n.name); it != g.end()) return Value::borrow(it->second, env_.lasting);
    }
    return field(cur, n.name);
  }

  [[gnu::noinline]] VOutcome chain(const Node& n, const Value& cur) {
    QM_TRY_VALUE(left, eval(n.child(0), cur));
    return eval(n.child(1), left);
  }

  [[gnu::noinline]] VOutcome logical(const Node& n, const Value& cur) {
    QM_TRY_VALUE(left, eval(n.child(0), cur));
    if (truthy_value(left) == (n.kind == NodeKind::Or)) return std::move(left);
    return eval(n.child(1), cur);
  }

  [[gnu::noinline]] VOutcome logical_not(const Node& n, const Value& cur) {
    QM_TRY_VALUE(v, eval(n.child(0), cur));
    return Value::borrow(bool_json(!truthy_value(v)));
  }

  [[gnu::noinline]] VOutcome negation(const Node& n, const Value& cur) {
    QM_TRY_VALUE(v, eval(n.child(0), cur));
    QM_TRY_ASSIGN(Json r, negate(*v));
    return Value::own(pool_, std::move(r));
  }

  [[gnu::noinline]] VOutcome operation(const Node& n, const Value& cur) {
    QM_TRY_VALUE(a, eval(n.child(0), cur));
    QM_TRY_VALUE(b, eval(n.child(1), cur));
    QM_TRY_ASSIGN(Json r, binary(n.kind, n.op, *a, *b));
    return Value::own(pool_, std::move(r));
  }

  static VOutcome field(const Value& cur, const std::string& name) {
    if (!cur->is_object()) return Value();
    const auto& o = cur->get_ref<const Json::object_t&>();
    auto it = o.find_key(name);
    if (it == o.end()) return Value();
    return cur.part(it->second);
  }

  static std::size_t length(const Value& v) { return v.is_list() ? v.items().size() : v->size(); }
  static Value element(const Value& v, std::size_t i) { return v.is_list() ? v.items()[i] : v.part((*v)[i]); }

  // What holding a value in a new array may cost once written out: a list's
  // elements were counted when it was made.
  std::optional<Error> charge_held(const Value& v) { return v.is_list() ? charge(1) : charge_copy(*v); }

  [[gnu::noinline]] VOutcome index(const Node& n, const Value& cur) {
    const Node& of = n.child(0);
    if (of.kind == NodeKind::Global && env_.has_lent && of.name == env_.lent_name) {
      // One of the lent values, without the list of all of them.
      if (auto e = charge(1)) return make_err(std::move(*e));
      const auto size = static_cast<std::int64_t>(env_.lent_items.size());
      const std::int64_t i = n.index < 0 ? n.index + size : n.index;
      if (i < 0 || i >= size) return Value();
      return Value::borrow(*env_.lent_items[static_cast<std::size_t>(i)], env_.lasting);
    }
    QM_TRY_VALUE(v, eval(of, cur));
    if (!v.is_array()) return Value();
    const auto size = static_cast<std::int64_t>(length(v));
    std::int64_t i = n.index;
    if (i < 0) i += size;
    if (i < 0 || i >= size) return Value();
    return element(v, static_cast<std::size_t>(i));
  }

  [[gnu::noinline]] VOutcome slice(const Node& n, const Value& cur) {
    QM_TRY_VALUE(v, eval(n.child(0), cur));
    if (!v.is_array()) return Value();
    const std::int64_t step = n.has[2] ? n.slice[2] : 1;
    if (step == 0) return make_err(evaluation_error("Slice step cannot be 0"));
    const auto len = static_cast<std::int64_t>(length(v));
    auto bound = [&](bool given, std::int64_t x, bool is_start) -> std::int64_t {
      if (!given) return step > 0 ? (is_start ? 0 : len) : (is_start ? len - 1 : -1);
      if (x < 0) {
        x += len;
        if (x < 0) x = step > 0 ? 0 : -1;
      } else if (x >= len) {
        x = step > 0 ? len : len - 1;
      }
      return x;
    };
    const std::int64_t start = bound(n.has[0], n.slice[0], true);
    const std::int64_t stop = bound(n.has[1], n.slice[1], false);
    Value list = Value::list(pool_);
    std::vector<Value>& out = list.list_items();
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
      Value e = element(v, static_cast<std::size_t>(i));
      if (auto err = charge_held(e)) return make_err(std::move(*err));
      out.push_back(std::move(e));
    }
    return list;
  }

  [[gnu::noinline]] VOutcome flatten(const Node& n, const Value& cur) {
    QM_TRY_VALUE(v, eval(n.child(0), cur));
    if (!v.is_array()) return Value();
    Value list = Value::list(pool_);
    std::vector<Value>& out = list.list_items();
    const std::size_t len = length(v);
    for (std::size_t i = 0; i < len; ++i) {
      Value e = element(v, i);
      if (e.is_array()) {
        const std::size_t inner = length(e);
        QM_TRY(check_elements(out.size() + inner));
        for (std::size_t k = 0; k < inner; ++k) {
          Value x = element(e, k);
          if (auto err = charge_held(x)) return make_err(std::move(*err));
          out.push_back(std::move(x));
        }
      } else {
        if (auto err = charge_held(e)) return make_err(std::move(*err));
        out.push_back(std::move(e));
      }
    }
    return list;
  }

  // Each element through the right-hand side; nulls are kept.
  Status<Error> project_element(const Node& rhs, const Value& element, std::vector<Value>& out) {
    QM_TRY_VALUE(r, eval(rhs, element));
    if (auto err = charge_held(r)) return make_err(std::move(*err));
    out.push_back(std::move(r));
    return kOk;
  }

  [[gnu::noinline]] VOutcome projection(const Node& n, const Value& cur) {
    QM_TRY_VALUE(base, eval(n.child(0), cur));
    if (!base.is_array()) return Value();
    const Node& rhs = n.child(1);
    if (rhs.kind == NodeKind::Current) return std::move(base);
    Value list = Value::list(pool_);
    std::vector<Value>& out = list.list_items();
    const std::size_t len = length(base);
    out.reserve(len);
    for (std::size_t i = 0; i < len; ++i) QM_TRY(project_element(rhs, element(base, i), out));
    return list;
  }

  [[gnu::noinline]] VOutcome value_projection(const Node& n, const Value& cur) {
    QM_TRY_VALUE(base, eval(n.child(0), cur));
    if (base.is_list() || !base->is_object()) return Value();
    const Node& rhs = n.child(1);
    Value list = Value::list(pool_);
    std::vector<Value>& out = list.list_items();
    out.reserve(base->size());
    for (const auto& [k, e] : base->get_ref<const Json::object_t&>()) QM_TRY(project_element(rhs, base.part(e), out));
    return list;
  }

  [[gnu::noinline]] VOutcome filter_projection(const Node& n, const Value& cur) {
    QM_TRY_VALUE(base, eval(n.child(0), cur));
    if (!base.is_array()) return Value();
    const Node& rhs = n.child(1);
    const Node& condition = n.child(2);
    Value list = Value::list(pool_);
    std::vector<Value>& out = list.list_items();
    const std::size_t len = length(base);
    for (std::size_t i = 0; i < len; ++i) {
      Value e = element(base, i);
      QM_TRY_VALUE(keep, eval(condition, e));
      if (!truthy_value(keep)) continue;
      QM_TRY(project_element(rhs, e, out));
    }
    return list;
  }

  [[gnu::noinline]] VOutcome compare(const Node& n, const Value& cur) {
    QM_TRY_VALUE(a, eval(n.child(0), cur));
    QM_TRY_VALUE(b, eval(n.child(1), cur));
    bool r = false;
    // Values of two types are never equal: a list need not be written out to tell.
    const bool same_type = a.type() == b.type();
    switch (n.op) {
      case Op::Eq: r = same_type && equal(*a, *b); break;
      case Op::Ne: r = !same_type || !equal(*a, *b); break;
      case Op::Lt: r = ordered(Ordering::Less, *a, *b); break;
      case Op::Le: r = ordered(Ordering::LessEqual, *a, *b); break;
      case Op::Gt: r = ordered(Ordering::Greater, *a, *b); break;
      case Op::Ge: r = ordered(Ordering::GreaterEqual, *a, *b); break;
      default: break;
    }
    return Value::borrow(bool_json(r));
  }

  Outcome<Json> negate(const Json& v) {
    if (v.is_array()) {
      QM_TRY(check_elements(v.size()));
      Json out = json_array_with_room(v.size());
      for (const Json& e : v) {
        if (auto err = charge(1)) return make_err(std::move(*err));
        QM_TRY_ASSIGN(Json r, negate(e));
        out.push_back(std::move(r));
      }
      return out;
    }
    QM_TRY_ASSIGN(double x, to_number(v));
    return make_number(-x);
  }

  // + - * / and &, element by element over arrays: the shorter padded with
  // nulls, a scalar repeated.
  Outcome<Json> binary(NodeKind kind, Op op, const Json& a, const Json& b) {
    if (a.is_array() || b.is_array()) {
      const std::size_t len = std::max(a.is_array() ? a.size() : 0, b.is_array() ? b.size() : 0);
      QM_TRY(check_elements(len));
      Json out = json_array_with_room(len);
      for (std::size_t i = 0; i < len; ++i) {
        if (auto err = charge(1)) return make_err(std::move(*err));
        const Json& x = a.is_array() ? (i < a.size() ? a[i] : null_json()) : a;
        const Json& y = b.is_array() ? (i < b.size() ? b[i] : null_json()) : b;
        QM_TRY_ASSIGN(Json r, binary(kind, op, x, y));
        out.push_back(std::move(r));
      }
      return out;
    }
    if (kind == NodeKind::Concat) {
      QM_TRY_ASSIGN(std::string x, to_string(a));
      QM_TRY_ASSIGN(std::string y, to_string(b));
      if (x.size() + y.size() > env_.limits.max_text_bytes)
        return make_err(evaluation_error("Text of more than " + std::to_string(env_.limits.max_text_bytes) +
                                         " bytes"));
      if (auto err = charge(1 + (x.size() + y.size()) / 16)) return make_err(std::move(*err));
      x += y;
      return Json(std::move(x));
    }
    QM_TRY_ASSIGN(double x, to_number(a));
    QM_TRY_ASSIGN(double y, to_number(b));
    switch (op) {
      case Op::Add: return make_number(x + y);
      case Op::Sub: return make_number(x - y);
      case Op::Mul: return make_number(x * y);
      case Op::Div:
        if (y == 0) return make_err(evaluation_error("Division by zero"));
        return make_number(x / y);
      default: break;
    }
    return make_err(evaluation_error("Unknown operator"));
  }

  [[gnu::noinline]] VOutcome union_of(const Node& n, const Value& cur) {
    QM_TRY_VALUE(a, eval(n.child(0), cur));
    QM_TRY_VALUE(b, eval(n.child(1), cur));
    for (const Value* v : {&a, &b})
      if ((*v)->is_object()) return make_err(type_error("Failed to convert object to array"));
    const std::size_t len = (a->is_array() ? a->size() : 1) + (b->is_array() ? b->size() : 1);
    QM_TRY(check_elements(len));
    Json out = json_array_with_room(len);
    for (const Value* v : {&a, &b}) {
      if (auto err = charge_copy(**v)) return make_err(std::move(*err));
      if ((*v)->is_array()) {
        for (const Json& e : **v) out.push_back(e);
      } else {
        out.push_back(**v);
      }
    }
    return Value::own(pool_, std::move(out));
  }

  Status<Error> check_nesting(const Json& v) const {
    if (nests_deeper(v, env_.limits.max_depth))
      return make_err(evaluation_error("Value is nested more than " + std::to_string(env_.limits.max_depth) +
                                       " levels deep"));
    return kOk;
  }

  [[gnu::noinline]] VOutcome list(const Node& n, const Value& cur) {
    Json out = json_array_with_room(n.children.size());
    for (const auto& c : n.children) {
      QM_TRY_VALUE(v, eval(*c, cur));
      if (auto err = charge_copy(*v)) return make_err(std::move(*err));
      QM_TRY(check_nesting(*v));
      out.push_back(std::move(v).take());
    }
    return Value::own(pool_, std::move(out));
  }

  [[gnu::noinline]] VOutcome hash(const Node& n, const Value& cur) {
    Json out = Json::object();
    JsonObjectBuilder members(out);
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      QM_TRY_VALUE(v, eval(n.child(i), cur));
      if (auto err = charge_copy(*v)) return make_err(std::move(*err));
      QM_TRY(check_nesting(*v));
      members.set(n.keys[i], std::move(v).take());
    }
    return Value::own(pool_, std::move(out));
  }

  [[gnu::noinline]] VOutcome call(const Node& n, const Value& cur) {
    const Function* f = n.builtin;
    if (f == nullptr && env_.extra != nullptr) f = env_.extra->find(n.name, n.name_hash);
    if (f == nullptr) {
      for (const Registered& r : registered_)
        if (r.name == n.name) return call_registered(r, n, cur);
      return make_err(function_error("Unknown function: " + n.name + "()"));
    }
    // A result built for the call is moved in; any other value is lent where
    // it lives, held here until the call returns. Most calls take a few
    // arguments: those are held in the frame.
    const std::size_t count = n.children.size();
    Held<Arg, 4> held_args(count);
    Held<Value, 4> held_lent(count);
    const std::span<Arg> args = held_args.span();
    const std::span<Value> lent = held_lent.span();
    bool lists = false;
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      const Node& c = n.child(i);
      if (f->lazy) {
        args[i].expression = &c;
      } else if (c.kind == NodeKind::ExpressionRef) {
        args[i].expression = &c.child(0);
      } else {
        QM_TRY_VALUE(v, eval(c, cur));
        if (v.alone()) {
          args[i].value = std::move(v).take();
        } else {
          args[i].lasting = v.lasting();
          lent[i] = std::move(v);
          if (!lent[i].is_list())
            args[i].ref = &*lent[i];
          else
            lists = true;
        }
      }
    }
    // The length of a projection's elements is their count: writing them out
    // as one array would copy each. Nothing of the row can refuse an array.
    if (lists && count == 1 && f == length_function()) {
      if (depth_ + 1 > max_eval_depth()) return too_deep();
      return Value::own(pool_, make_number(static_cast<double>(lent[0].items().size())));
    }
    if (lists)
      for (std::size_t i = 0; i < count; ++i)
        if (lent[i].is_list()) args[i].ref = &*lent[i];
    if (auto e = check_call(*f, args)) return make_err(std::move(*e));
    if (f == values_function() && count == 1 && args[0].expression == nullptr && args[0].get().is_object())
      return members_of(args[0], lent[0]);
    if (++depth_ > max_eval_depth()) {
      --depth_;
      return make_err(evaluation_error("Evaluation is nested too deeply"));
    }
    const Json* outer = current_;
    current_ = &*cur;
    if (f->lent_body != nullptr) {
      auto kept = f->lent_body(*this, args);
      current_ = outer;
      --depth_;
      if (!kept) return make_err(std::move(kept).error());
      return Value::borrow(**kept, env_.lasting);
    }
    auto out = f->body(*this, args);
    current_ = outer;
    --depth_;
    if (!out) return make_err(std::move(out).error());
    // A test's true or false, or a null, is the one kept for all: no holder is taken for it.
    if (out->is_boolean()) return Value::borrow(bool_json(out->get<bool>()));
    if (out->is_null()) return Value();
    return Value::own(pool_, std::move(*out));
  }

  static const Function* length_function() {
    static const Function* const kLength = find_builtin("length");
    return kLength;
  }

  static const Function* values_function() {
    static const Function* const kValues = find_builtin("values");
    return kValues;
  }

  // values() of an object: its members where they live, as a projection
  // holds them; the rubrics filter the values of every assertion, which
  // copying made the largest part of their cost.
  VOutcome members_of(Arg& arg, const Value& lent) {
    if (auto e = charge(arg.get().size())) return make_err(std::move(*e));
    const Value object = arg.ref != nullptr ? lent : Value::own(pool_, std::move(arg.value));
    Value list = Value::list(pool_);
    std::vector<Value>& parts = list.list_items();
    parts.reserve(object->size());
    for (const auto& [key, member] : object->get_ref<const Json::object_t&>()) parts.push_back(object.part(member));
    return list;
  }

  [[gnu::noinline]] VOutcome call_registered(const Registered& r, const Node& n, const Value& cur) {
    if (!r.with_params) {
      if (n.children.size() > 1)
        return make_err(function_error("Function " + r.name + "() takes at most one argument"));
      if (n.children.empty()) return eval(*r.body, Value());
      QM_TRY_VALUE(arg, eval(n.child(0), cur));
      return eval(*r.body, arg);
    }
    Json args = json_array_with_room(n.children.size());
    for (const auto& c : n.children) {
      QM_TRY_VALUE(v, eval(*c, cur));
      if (auto err = charge_copy(*v)) return make_err(std::move(*err));
      args.push_back(std::move(v).take());
    }
    return eval(*r.body, Value::own(pool_, std::move(args)));
  }

  Pool& pool_ = process_exit::thread_memo<Pool>();
  const Environment& env_;
  const std::size_t max_steps_;
  const std::size_t max_eval_depth_;
  StackBudget stack_{kMaxStackBytes};
  std::size_t depth_ = 0;
  std::size_t steps_ = 0;
  const Json* current_ = nullptr;
  std::vector<Registered> registered_;
};

}  // namespace

Outcome<Json> evaluate(const Program& program, const Json& data, const Environment& env) {
  try {
    Evaluator evaluator(env);
    auto v = evaluator.eval(program.root(), Value::borrow(data, env.lasting));
    if (!v) return make_err(std::move(v).error());
    Json out = std::move(*v).take();
    normalize_numbers(out);
    return out;
  } catch (const std::bad_alloc&) {
    return make_err(evaluation_error("Out of memory"));
  } catch (const std::exception& e) {
    return make_err(evaluation_error(std::string("Evaluation failed: ") + e.what()));
  }
}

Outcome<LentResult> evaluate_lent(const Program& program, const Json& data, const Environment& env) {
  try {
    Evaluator evaluator(env);
    auto v = evaluator.eval(program.root(), Value::borrow(data, env.lasting));
    if (!v) return make_err(std::move(v).error());
    LentResult out;
    if (v->lasting()) {
      out.ref = &**v;
      return out;
    }
    out.value = std::move(*v).take();
    normalize_numbers(out.value);
    return out;
  } catch (const std::bad_alloc&) {
    return make_err(evaluation_error("Out of memory"));
  } catch (const std::exception& e) {
    return make_err(evaluation_error(std::string("Evaluation failed: ") + e.what()));
  }
}

Outcome<Json> evaluate(std::string_view expression, const Json& data, const Environment& env) {
  QM_TRY_ASSIGN(CompiledProgram program, compile(expression, env.limits));
  return evaluate(*program, data, env);
}

}  // namespace quillmar::formula
