// Member names in the order an object is built from them, for the readers and
// converters that build objects: a repeated name keeps its first position and
// takes the last value, which is what setting members of a Json one by one
// gives (`assigned_object`).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quillmar::key_sequences {

struct KeySequence {
  const char* name;
  std::vector<std::string> keys;
};

// "0", "1", ... "n-1".
inline std::vector<std::string> distinct_keys(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(std::to_string(k));
  return out;
}

inline std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Repeats on either side of the size where the scan gives way to the index.
inline std::vector<KeySequence> small_cases() {
  constexpr std::size_t kScan = JsonObjectBuilder::kScanMembers;
  const std::string nul(std::string("a\0b", 3));
  std::vector<std::string> reversed = distinct_keys(kScan + 1);
  std::reverse(reversed.begin(), reversed.end());
  return {
      {"empty", {}},
      {"one", {"a"}},
      {"twice", {"a", "a"}},
      {"empty key and a NUL inside", {"", "a", nul, "", nul, "a"}},
      {"repeats while scanning", joined(distinct_keys(kScan - 1), {"0", std::to_string(kScan - 2), "0"})},
      {"repeat when the index is built", joined(distinct_keys(kScan), {"0"})},
      {"new key after the index, then repeated",
       joined(distinct_keys(kScan), {"new", "new", std::to_string(kScan - 1), "7", "new"})},
      {"every key again in reverse", joined(distinct_keys(kScan + 1), reversed)},
  };
}

// n names, new ones and repeats of earlier ones mixed over the whole object
// (about a third of the names are new).
inline std::vector<std::string> many(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::to_string((i * i + 7 * i) % 4001));
  return out;
}

// Member i takes the number i, set one by one on a Json.
inline Json assigned_object(const std::vector<std::string>& keys) {
  Json o = Json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) o[keys[i]] = i;
  return o;
}

}  // namespace quillmar::key_sequences
