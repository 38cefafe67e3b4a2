// The built-in functions by name, gathered once from their groups.
#include <string_view>
#include <unordered_map>

#include "common/no_destructor.hpp"
#include "formula/function.hpp"
#include "formula/functions/support.hpp"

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

}  // namespace quillmar::formula
