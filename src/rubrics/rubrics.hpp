// Asset rubrics: YAML files of json-formula statements over a crJSON
// document. A rubric file is outside input (a user's own, or a reissued
// published one), so reading it is bounded and refuses YAML aliases; its
// expressions are compiled once, when it is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quillmar::rubrics {

// Bounds of one rubric file and of what its includes bring in.
inline constexpr std::size_t kMaxRubricFileBytes = 1u << 20;
inline constexpr std::size_t kMaxRubricDepth = 32;        // nested YAML collections
inline constexpr std::size_t kMaxRubricNodes = 100'000;   // YAML nodes of one file
inline constexpr std::size_t kMaxScalarBytes = 64 * 1024; // one YAML scalar
inline constexpr std::size_t kMaxIncludeDepth = 8;        // includes within includes
inline constexpr std::size_t kMaxIncludedFiles = 64;      // files one rubric reads in all
inline constexpr std::size_t kMaxStatements = 4096;
inline constexpr std::size_t kMaxNamedExpressions = 256;
inline constexpr std::size_t kMaxNamedCalls = 512;        // calls of named expressions in one statement
inline constexpr std::size_t kNamedCallStepShare = 16;    // one call may spend 1/16 of a statement's steps
inline constexpr std::size_t kMaxCallDepth = 64;          // named expressions calling each other
inline constexpr std::size_t kMaxOutputManifests = 1u << 16;

// The rubrics the package ships.
enum class Builtin : std::uint8_t {
  Signals,          // asset-rubric-signals-local
  Integrity,        // asset-rubric-integrity
  Conformance,      // asset-rubric-conformance0.2-spec2.4
  Conformance22,    // asset-rubric-conformance0.2-spec2.2
  TextConformance,  // asset-rubric-text-conformance
};

// What is wrong with a rubric file: the file, the statement (its id, or the
// named expression) where known, the line where known (1-based; 0 unknown).
struct RubricError {
  std::string file;
  std::string statement;
  std::size_t line = 0;
  std::string message;

  // "file: line N: statement S: message", leaving out what is unknown.
  std::string display() const;
};

class Rubric;
using RubricPtr = std::shared_ptr<const Rubric>;

// A built-in rubric, read once per process on first use (thread-safe) and
// never destroyed; the files its includes share are read once for all. One
// whose file no longer loads (replaced, then rebuilt) evaluates to a failure
// entry that says why.
const Rubric& builtin(Builtin which);

// The built-in files are not checked against the rubric schema as they load:
// this checks each of them as a caller's file is checked, and gives what it
// finds (nothing when all pass). The tests hold every built-in to it.
std::vector<RubricError> check_builtin_files();

// The built-in by its name as callers give it: "signals", "integrity",
// "conformance", "conformance-2.2", "text-conformance".
std::optional<Builtin> builtin_by_name(std::string_view name);

// The conformance rubric for an asset whose active manifest declares
// `spec_version` (claim_generator_info's specVersion; empty when none): the
// 2.2 rubric for a declared 2.2, the 2.4 one otherwise, the text one for a
// text asset.
Builtin conformance_for(std::string_view spec_version, bool text_asset);

// The same for a crJSON document: the specVersion its active manifest's
// claim generator declares (claim_generator_info as an array or an object).
Builtin conformance_for_document(const Json& crjson, bool text_asset);

// A rubric file. Includes resolve beside the file (a plain file name) or to
// the built-in composables.
Result<RubricPtr, RubricError> load_file(const std::string& path);

// A rubric given as YAML text; `name` stands for the file in errors. Its
// includes resolve only to the built-in composables.
Result<RubricPtr, RubricError> load_text(std::string_view yaml, std::string_view name);

// Its rubric_metadata.name: the key of its output.
std::string_view rubric_name(const Rubric& rubric);

// Which output a rubric writes: the signals DAG (a rubric whose statements are
// all inception: or transformation: signals) or the true/false/warning form.
enum class OutputForm : std::uint8_t { Signals, Conformance };
OutputForm output_form(const Rubric& rubric);

struct EvaluateOptions {
  std::string language = "en";  // of the report texts; English where a text has none in it
  std::string asset_format;     // the asset's media type, for a claim whose dc:format is empty
};

// The output of one rubric over one crJSON document. Never fails: a statement
// that cannot be evaluated is an entry of the output that says so. The
// true/false/warning form, which is only written, is its compact text
// (`json_fragment`).
Json evaluate(const Rubric& rubric, const Json& crjson, const EvaluateOptions& options = {});

}  // namespace quillmar::rubrics
