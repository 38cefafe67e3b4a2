// The numeric functions: the scalar ones under the array balancing, and the
// aggregates, which flatten nested arrays.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "formula/functions/support.hpp"

namespace quillmar::formula::functions {

namespace {

// Half values round up, toward positive infinity, as JavaScript's Math.round.
double round_half_up(double x) {
  const double r = std::floor(x);
  return x - r >= 0.5 ? r + 1 : r;
}

// Rounding at a number of decimal places: past what a double can scale the
// value stays as it is (places > 0) or goes to zero (places < 0).
double at_places(double x, double places, double (*to_integer)(double)) {
  if (places == 0) return to_integer(x);
  const double scale = std::pow(10.0, std::fabs(places));
  if (places > 0) {
    const double scaled = x * scale;
    if (!std::isfinite(scaled) || !std::isfinite(scale)) return x;
    return to_integer(scaled) / scale;
  }
  if (!std::isfinite(scale)) return 0;
  return to_integer(x / scale) * scale;
}

double trunc_double(double x) { return std::trunc(x); }

// The natural logarithm as the language's reference results have it: the
// classic freely distributable algorithm (reduction to [sqrt(2)/2, sqrt(2)],
// then a polynomial in s = f / (2 + f)), which differs from a correctly
// rounded log in the last bit for some arguments, log(3) among them.
double reference_log(double x) {
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kTwo54 = 1.80143985094819840000e+16;
  constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                   kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                   kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                   kLg7 = 1.479819860511658591e-01;
  const auto high = [](double v) { return static_cast<std::int32_t>(std::bit_cast<std::uint64_t>(v) >> 32); };
  const auto low = [](double v) { return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(v)); };
  const auto with_high = [](double v, std::int32_t h) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    return std::bit_cast<double>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(h)) << 32) |
                                 (bits & 0xffffffffu));
  };
  std::int32_t hx = high(x);
  const std::uint32_t lx = low(x);
  std::int32_t k = 0;
  if (hx < 0x00100000) {
    if (((hx & 0x7fffffff) | static_cast<std::int32_t>(lx)) == 0) return -std::numeric_limits<double>::infinity();
    if (hx < 0) return std::numeric_limits<double>::quiet_NaN();
    k -= 54;
    x *= kTwo54;
    hx = high(x);
  }
  if (hx >= 0x7ff00000) return x + x;
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  const std::int32_t i = (hx + 0x95f64) & 0x100000;
  x = with_high(x, hx | (i ^ 0x3ff00000));
  k += i >> 20;
  const double f = x - 1.0;
  const double dk = k;
  if ((0x000fffff & (2 + hx)) < 3) {
    if (f == 0) return k == 0 ? 0.0 : dk * kLn2Hi + dk * kLn2Lo;
    const double r = f * f * (0.5 - 0.33333333333333333 * f);
    return k == 0 ? f - r : dk * kLn2Hi - ((r - dk * kLn2Lo) - f);
  }
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const double r = t2 + t1;
  if (((hx - 0x6147a) | (0x6b851 - hx)) > 0) {
    const double hfsq = 0.5 * f * f;
    return k == 0 ? f - (hfsq - s * (hfsq + r)) : dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
  }
  return k == 0 ? f - s * (f - r) : dk * kLn2Hi - ((s * (f - r) - dk * kLn2Lo) - f);
}

#define QM_UNARY(fn_name, expression)                                               \
  constexpr Signature k_##fn_name{#fn_name, 1, 1, 1, {kNumber}};                    \
  Outcome<Json> leaf_##fn_name(Interpreter&, Scalars s) {              \
    const double x = num(s[0]);                                                      \
    return finite(expression, #fn_name "()");                                        \
  }

QM_UNARY(abs, std::fabs(x))
QM_UNARY(acos, std::acos(x))
QM_UNARY(asin, std::asin(x))
QM_UNARY(ceil, std::ceil(x))
QM_UNARY(cos, std::cos(x))
QM_UNARY(exp, std::exp(x))
QM_UNARY(floor, std::floor(x))
QM_UNARY(log, reference_log(x))
QM_UNARY(log10, std::log10(x))
QM_UNARY(sign, x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0)
QM_UNARY(sin, std::sin(x))
QM_UNARY(sqrt, std::sqrt(x))
QM_UNARY(tan, std::tan(x))

#undef QM_UNARY

// The nearest single-precision value; past the largest float (by more than
// half its last unit) there is none, as JavaScript's Math.fround gives Infinity.
constexpr Signature k_fround{"fround", 1, 1, 1, {kNumber}};
Outcome<Json> leaf_fround(Interpreter&, Scalars s) {
  const double x = num(s[0]);
  constexpr double kLargest = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::fabs(x) >= kOverflow) return make_err(evaluation_error("fround() has no finite result"));
  if (std::fabs(x) > kLargest) return make_number(std::copysign(kLargest, x));
  return make_number(static_cast<double>(static_cast<float>(x)));
}

constexpr Signature k_atan2{"atan2", 2, 2, 2, {kNumber, kNumber}};
Outcome<Json> leaf_atan2(Interpreter&, Scalars s) {
  return finite(std::atan2(num(s[0]), num(s[1])), "atan2()");
}

constexpr Signature k_mod{"mod", 2, 2, 2, {kNumber, kNumber}};
Outcome<Json> leaf_mod(Interpreter&, Scalars s) {
  return finite(std::fmod(num(s[0]), num(s[1])), "mod()");
}

constexpr Signature k_power{"power", 2, 2, 2, {kNumber, kNumber}};
Outcome<Json> leaf_power(Interpreter&, Scalars s) {
  return finite(std::pow(num(s[0]), num(s[1])), "power()");
}

constexpr Signature k_round{"round", 1, 2, 2, {kNumber, kInteger}};
Outcome<Json> leaf_round(Interpreter&, Scalars s) {
  return finite(at_places(num(s[0]), s.size() > 1 ? num(s[1]) : 0.0, round_half_up), "round()");
}

constexpr Signature k_trunc{"trunc", 1, 2, 2, {kNumber, kInteger}};
Outcome<Json> leaf_trunc(Interpreter&, Scalars s) {
  return finite(at_places(num(s[0]), s.size() > 1 ? num(s[1]) : 0.0, trunc_double), "trunc()");
}

// The numbers an aggregate works on. The plain forms take the numbers among
// the flattened values and pass over the rest; the A forms pass over null and
// coerce everything else, a value that does not coerce being a TypeError.
enum class Take : std::uint8_t { NumbersOnly, Coerced };

Outcome<std::vector<double>> numbers_of(Interpreter& in, std::span<Arg> args, Take take) {
  std::vector<const Json*> leaves;
  for (const Arg& a : args)
    if (auto e = flatten_into(in, a.get(), leaves)) return make_err(*e);
  std::vector<double> out;
  out.reserve(leaves.size());
  for (const Json* v : leaves) {
    if (auto n = number_value(*v)) {
      out.push_back(*n);
    } else if (take == Take::Coerced && !v->is_null()) {
      auto c = to_number(*v);
      if (!c) return make_err(type_error("a value of the collection is not a number: " + c.error().message));
      out.push_back(*c);
    }
  }
  return out;
}

// The aggregates take one array; their messages name the function called.
#define QM_AGGREGATE(fn_name) constexpr Signature k_##fn_name{#fn_name, 1, 1, 1, {kArray}};
QM_AGGREGATE(sum)
QM_AGGREGATE(avg)
QM_AGGREGATE(avgA)
QM_AGGREGATE(stdev)
QM_AGGREGATE(stdevA)
QM_AGGREGATE(stdevp)
QM_AGGREGATE(stdevpA)
#undef QM_AGGREGATE

std::string called(const Signature& sig) { return std::string(sig.name) + "()"; }

double sum_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

template <Take T>
Outcome<Json> fn_sum(Interpreter& in, std::span<Arg> args) {
  QM_TRY_ASSIGN(auto v, numbers_of(in, args, T));
  return finite(sum_of(v), "sum()");
}

template <Take T, const Signature& S>
Outcome<Json> fn_avg(Interpreter& in, std::span<Arg> args) {
  QM_TRY_ASSIGN(auto v, numbers_of(in, args, T));
  if (v.empty()) return make_err(evaluation_error(called(S) + " of no numbers"));
  return finite(sum_of(v) / static_cast<double>(v.size()), called(S));
}

// Standard deviation of a sample (sample = true: n - 1 in the divisor, at
// least two numbers) or of a whole population (at least one).
template <Take T, bool Sample, const Signature& S>
Outcome<Json> fn_stdev(Interpreter& in, std::span<Arg> args) {
  QM_TRY_ASSIGN(auto v, numbers_of(in, args, T));
  const std::size_t least = Sample ? 2 : 1;
  if (v.size() < least)
    return make_err(evaluation_error(called(S) + " needs at least " + std::to_string(least) + " number" +
                                     (least == 1 ? "" : "s")));
  const auto n = static_cast<double>(v.size());
  const double mean = sum_of(v) / n;
  double variance = 0;
  if constexpr (Sample) {
    for (double x : v) variance += (x - mean) * (x - mean);
    variance /= n - 1;
  } else {
    // The mean of the squares less the square of the mean, which is what
    // the language's own results are; rounding may take it below zero.
    double squares = 0;
    for (double x : v) squares += x * x;
    variance = std::max(0.0, squares / n - mean * mean);
  }
  return finite(std::sqrt(variance), called(S));
}

constexpr Signature k_max{"max", 1, kVariadic, 1, {kAny}};
constexpr Signature k_maxA{"maxA", 1, kVariadic, 1, {kAny}};
constexpr Signature k_min{"min", 1, kVariadic, 1, {kAny}};
constexpr Signature k_minA{"minA", 1, kVariadic, 1, {kAny}};

// max() and min(): no number at all gives 0.
template <Take T, bool Max>
Outcome<Json> fn_extreme(Interpreter& in, std::span<Arg> args) {
  QM_TRY_ASSIGN(auto v, numbers_of(in, args, T));
  if (v.empty()) return make_number(0);
  double best = v.front();
  for (double x : v) best = Max ? std::max(best, x) : std::min(best, x);
  return make_number(best);
}

constexpr Signature k_random{"random", 0, 0, 0, {}};
Outcome<Json> fn_random(Interpreter&, std::span<Arg> args) {
  // Not for secrets: a per-thread generator seeded from the clock and the thread.
  thread_local std::mt19937_64 generator{static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^
      reinterpret_cast<std::uintptr_t>(&generator))};
  return make_number(std::uniform_real_distribution<double>(0.0, 1.0)(generator));
}

constexpr Function kMath[] = {
    balanced_row<k_abs, leaf_abs>(),
    balanced_row<k_acos, leaf_acos>(),
    balanced_row<k_asin, leaf_asin>(),
    balanced_row<k_atan2, leaf_atan2>(),
    checked(k_avg, fn_avg<Take::NumbersOnly, k_avg>),
    checked(k_avgA, fn_avg<Take::Coerced, k_avgA>),
    balanced_row<k_ceil, leaf_ceil>(),
    balanced_row<k_cos, leaf_cos>(),
    balanced_row<k_exp, leaf_exp>(),
    balanced_row<k_floor, leaf_floor>(),
    balanced_row<k_fround, leaf_fround>(),
    balanced_row<k_log, leaf_log>(),
    balanced_row<k_log10, leaf_log10>(),
    checked(k_max, fn_extreme<Take::NumbersOnly, true>),
    checked(k_maxA, fn_extreme<Take::Coerced, true>),
    checked(k_min, fn_extreme<Take::NumbersOnly, false>),
    checked(k_minA, fn_extreme<Take::Coerced, false>),
    balanced_row<k_mod, leaf_mod>(),
    balanced_row<k_power, leaf_power>(),
    checked(k_random, fn_random),
    balanced_row<k_round, leaf_round>(),
    balanced_row<k_sign, leaf_sign>(),
    balanced_row<k_sin, leaf_sin>(),
    balanced_row<k_sqrt, leaf_sqrt>(),
    checked(k_stdev, fn_stdev<Take::NumbersOnly, true, k_stdev>),
    checked(k_stdevA, fn_stdev<Take::Coerced, true, k_stdevA>),
    checked(k_stdevp, fn_stdev<Take::NumbersOnly, false, k_stdevp>),
    checked(k_stdevpA, fn_stdev<Take::Coerced, false, k_stdevpA>),
    checked(k_sum, fn_sum<Take::NumbersOnly>),
    balanced_row<k_tan, leaf_tan>(),
    balanced_row<k_trunc, leaf_trunc>(),
};

}  // namespace

std::span<const Function> math_functions() { return kMath; }

}  // namespace quillmar::formula::functions
