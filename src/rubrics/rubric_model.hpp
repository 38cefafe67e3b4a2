// A loaded rubric: its information block merged with its includes, its
// statements and named expressions compiled once.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "formula/formula.hpp"
#include "formula/function.hpp"
#include "rubrics/rubrics.hpp"

namespace quillmar::rubrics {

// A text that may hold {{...}} templates, split once at load time.
struct TemplatePart {
  enum class Kind : std::uint8_t { Literal, Matches, Path, Expression } kind = Kind::Literal;
  std::string_view text;                // the literal, or the dotted path: in the rubric's `items`
  formula::CompiledProgram expression;  // for {{expr "..."}}
  // A literal as a JSON string holds it, quotes aside, where that differs from
  // the text (empty: the text as is), so that writing it only copies bytes.
  std::string escaped;
  bool unwritable = false;  // not UTF-8: written with the whole text, which the writer refuses
};
using Template = std::vector<TemplatePart>;

// reportText, resolved per outcome: each outcome's texts by language.
struct LocalText {
  std::vector<std::pair<std::string, Template>> by_language;  // in the file's order
};
struct ReportText {
  std::optional<LocalText> when_true, when_false, fallback;  // fallback: a plain text or "default"
};

struct Statement {
  std::string id;
  std::string file;
  std::size_t line = 0;
  bool information = false;  // no expression: only text
  formula::CompiledProgram expression;
  bool fail_if_matched = false;
  bool warn_if_matched = false;
  ReportText report;
};

// A data block's value: as written, but for strings that are one
// {{expr "..."}} template, which take the expression's value.
struct BlockValue {
  Json literal;                                  // a scalar, or the shape of a collection
  formula::CompiledProgram expression;           // set for an expression template
  std::vector<std::string> names;                // of an object's members
  std::vector<BlockValue> items;                 // an object's members, or an array's items
};

struct DataBlock {
  std::string name;
  BlockValue value;
};

struct NamedExpression {
  std::string name;
  formula::CompiledProgram program;
};

class Rubric {
 public:
  Rubric() = default;
  // The function table names point into `named`: never copied.
  Rubric(const Rubric&) = delete;
  Rubric& operator=(const Rubric&) = delete;

  std::string file;
  Json info;               // the merged information block, without `include`
  std::string name;        // rubric_metadata.name
  std::string version;     // rubric_metadata.version
  std::string language;    // rubric_metadata.language, "en" when none
  // What every evaluation's expressions see as globals: its variables, with
  // $expected_spec_version for the conformance form and an empty $args.
  Json globals = Json::object();
  std::vector<NamedExpression> named;
  formula::FunctionTable functions;  // the named expressions, callable from every expression
  std::vector<Statement> statements;
  std::vector<DataBlock> blocks;
  // The statements and data blocks as read, which the templates' texts are
  // views of: copying every text out, and freeing these, was a fair share of
  // building a rubric.
  std::vector<Json> items;
  // Room for the true/false/warning text an evaluation writes: its entries' traits and longest
  // report texts, so that most documents' outputs are written without growing it.
  std::size_t text_room = 0;
  // Where the true/false/warning form puts each statement's entries, the same for every document:
  // each statement's bucket (in the order the buckets first appear) and where its trait starts in its
  // id, and the statements with an expression by bucket, then trait, then their own order.
  struct Layout {
    std::vector<std::string> buckets;
    std::vector<std::size_t> bucket, trait_at;
    std::vector<std::size_t> order;
    // By statement, the text each outcome picks in English, the language asked unless a caller says:
    // [0] when true, [1] when false or a warning.
    std::vector<std::array<const Template*, 2>> english;
  } layout;
  OutputForm form = OutputForm::Conformance;
  std::string expected_spec_version;  // for the conformance form
  std::string load_error;  // a built-in that does not load: every evaluation says so
};

// Fills in rubric.layout from its statements.
void lay_out(Rubric& rubric);

}  // namespace quillmar::rubrics
