// The built-in functions by name, gathered once from their groups, and the
// table of a caller's functions.
#include <functional>
#include <string_view>
#include <unordered_map>

#include "common/no_destructor.hpp"
#include "formula/function.hpp"
#include "formula/functions/support.hpp"
#include "formula/node.hpp"

namespace quillmar::formula {

namespace {

using Table = std::unordered_map<std::string_view, const Function*>;

Table build_table() {
  Table table;
  for (auto group : {functions::math_functions(), functions::text_functions(), functions::collection_functions(),
                     functions::date_functions(), functions::logic_functions()})
    for (const Function& f : group) table.emplace(f.name, &f);
  return table;
}

}  // namespace

const Function* find_builtin(std::string_view name) {
  static const NoDestructor<Table> kTable{build_table()};
  auto it = kTable->find(name);
  return it == kTable->end() ? nullptr : it->second;
}

void resolve_calls(Node& n) {
  if (n.kind == NodeKind::Call) {
    n.builtin = find_builtin(n.name);
    n.name_hash = function_name_hash(n.name);
  }
  for (auto& c : n.children) resolve_calls(*c);
}

std::size_t function_name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

void FunctionTable::add(Function f) {
  functions_.push_back(f);
  hashes_.push_back(function_name_hash(f.name));
  // Kept at most half full; grown by doubling, so that adding stays linear in all.
  if (slots_.size() < 2 * functions_.size()) {
    slots_.assign(slots_.empty() ? 16 : 2 * slots_.size(), 0);
    for (std::size_t i = 0; i < functions_.size(); ++i) index(i);
  } else {
    index(functions_.size() - 1);
  }
}

void FunctionTable::index(std::size_t i) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hashes_[i] & mask;
  while (slots_[at] != 0) {
    // The first of a name is the one found, as the list was read before.
    if (functions_[slots_[at] - 1].name == functions_[i].name) return;
    at = (at + 1) & mask;
  }
  slots_[at] = static_cast<std::uint32_t>(i + 1);
}

const Function* FunctionTable::find(std::string_view name, std::size_t hash) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const std::size_t i = slots_[at] - 1;
    if (hashes_[i] == hash && functions_[i].name == name) return &functions_[i];
  }
  return nullptr;
}

}  // namespace quillmar::formula
