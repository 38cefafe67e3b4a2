#include "rubrics/schema_check.hpp"

#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <mutex>

#include "common/no_destructor.hpp"
#include "rubrics/builtin_files.hpp"

namespace quillmar::rubrics {
namespace {

// The strings the schema matches with patterns are short by their nature;
// a long one is refused before any pattern sees it (the pattern engine
// recurses once per character).
constexpr std::size_t kMaxPatternedText = 256;

nlohmann::json plain(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, x] : v.items()) o[k] = plain(x);
      return o;
    }
    case Json::value_t::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Json& x : v) a.push_back(plain(x));
      return a;
    }
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

struct LoadedSchema {
  valijson::Schema schema;
  std::string problem;  // non-empty when the built-in schema could not be read
};

LoadedSchema* load_schema() {
  auto* out = new LoadedSchema();
  std::string_view text;
  for (const BuiltinFile& f : builtin_files())
    if (f.path == "schemas/asset-rubrics.schema.json") text = f.text;
  if (text.empty()) {
    out->problem = "the rubric schema is not built in";
    return out;
  }
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    // Every published rubric has a two-part version ("1.0"): a two-part
    // version is taken as well as the x.y.z form, and nothing else looser.
    auto& version = doc["$defs"]["rubric_metadata"]["properties"]["version"];
    if (version.is_object() && version.value("pattern", "") == "^\\d+\\.\\d+\\.\\d+")
      version["pattern"] = "^\\d+\\.\\d+(\\.\\d+|$)";
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(doc);
    parser.populateSchema(adapter, out->schema);
  } catch (const std::exception& e) {
    out->problem = std::string("the rubric schema cannot be read: ") + e.what();
  }
  return out;
}

const LoadedSchema& schema() {
  static NoDestructor<LoadedSchema*> s(load_schema());
  return **s;
}

std::optional<std::string> too_long(const Json& assembled) {
  auto check = [](const Json* v, std::string_view what) -> std::optional<std::string> {
    if (v && v->is_string() && v->get_ref<const std::string&>().size() > kMaxPatternedText)
      return std::string(what) + " is longer than " + std::to_string(kMaxPatternedText) + " characters";
    return std::nullopt;
  };
  const Json& info = assembled["information_block"];
  if (info.is_object() && info.contains("rubric_metadata") && info["rubric_metadata"].is_object()) {
    const Json& md = info["rubric_metadata"];
    for (std::string_view k : {"version", "date"})
      if (auto it = md.find(k); it != md.end())
        if (auto r = check(&*it, "rubric_metadata." + std::string(k))) return r;
  }
  if (auto it = assembled.find("sections"); it != assembled.end() && it->is_array())
    for (const Json& section : *it)
      if (section.is_array())
        for (const Json& st : section)
          if (st.is_object())
            if (auto id = st.find("id"); id != st.end())
              if (auto r = check(&*id, "a statement id")) return r;
  return std::nullopt;
}

}  // namespace

std::optional<SchemaProblem> check_against_schema(const Json& assembled) {
  if (auto r = too_long(assembled)) return SchemaProblem{"", *r};
  const LoadedSchema& s = schema();
  if (!s.problem.empty()) return SchemaProblem{"", s.problem};
  try {
    nlohmann::json doc = plain(assembled);
    // One validator for the process keeps the patterns it compiled: compiling them again for each
    // file was most of what loading the built-in rubrics cost.
    static NoDestructor<std::mutex> lock;
    static NoDestructor<valijson::Validator> validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(doc);
    bool valid = false;
    {
      std::lock_guard held(*lock);
      valid = validator->validate(s.schema, target, &results);
    }
    if (valid) return std::nullopt;
    // The deepest error says most; valijson lists the outer ones first.
    valijson::ValidationResults::Error error;
    std::string where, why;
    std::size_t depth = 0;
    while (results.popError(error)) {
      if (error.context.size() >= depth) {
        depth = error.context.size();
        where.clear();
        for (const std::string& c : error.context) where += c;
        why = error.description;
      }
    }
    return SchemaProblem{where, why.empty() ? "does not match the rubric schema" : why};
  } catch (const std::exception& e) {
    return SchemaProblem{"", std::string("the rubric schema check failed: ") + e.what()};
  }
}

}  // namespace quillmar::rubrics
