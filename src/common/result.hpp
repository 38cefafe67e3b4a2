// Errors travel as values: a Result holds either the value or the error.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmar {

// Marks a value as an error, so that a Result whose value and error types are the same, such as
// `Result<std::string, std::string>`, can still tell which of the two a return statement means.
template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // Accepts an error of another type when E can be built from it: `make_err("text")` decays to an
  // Err holding a `const char*` and still converts to a Result whose error is a std::string.
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The caller checks ok() first. Where NDEBUG removes the assert, std::get still throws
  // std::bad_variant_access for the wrong alternative.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing but may fail.
struct Unit {};

template <typename E>
using Status = Result<Unit, E>;

inline constexpr Unit kOk{};

}  // namespace quillmar

// Propagate an error out of the enclosing function.
#define QM_TRY_ASSIGN(lhs, expr)                        \
  auto QM_CONCAT(qm_res_, __LINE__) = (expr);           \
  if (!QM_CONCAT(qm_res_, __LINE__).ok())               \
    return ::quillmar::make_err(std::move(QM_CONCAT(qm_res_, __LINE__)).error()); \
  lhs = std::move(QM_CONCAT(qm_res_, __LINE__)).value()

#define QM_TRY(expr)                                    \
  do {                                                  \
    auto qm_res_ = (expr);                              \
    if (!qm_res_.ok()) return ::quillmar::make_err(std::move(qm_res_).error()); \
  } while (0)

// The extra level lets __LINE__ expand before ## pastes it, giving a name such as qm_res_42. Two
// QM_TRY_ASSIGN uses in one scope therefore have to stand on different lines.
#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)
