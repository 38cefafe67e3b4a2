// The parts of the module surface that do not touch Python objects: the
// table texts (drawn from the container descriptors and the status-code
// catalogue), the stream argument
// words and the text of a contained internal failure.
#pragma once

#include <cxxabi.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/byte_reader.hpp"
#include "common/result.hpp"
#include "formula/formula.hpp"

namespace quillmar::module {

// [["jpg","image/jpeg"],...] without whitespace.
std::string extensions_json_text();
// The sorted, duplicate-free list of MIME types that verification accepts.
std::string formats_json_text();
// The status-code catalogue as the verdict reads it, without whitespace:
// {"profiles":["default","strict"],"not_counted":[words],"codes":[{"code",
// "kind","counts":{"default","strict"},"caveat"}...]} in catalogue order.
std::string status_catalogue_json_text();

// The registry's facts of a MIME type as written: {"mime", "family", "name",
// "text"}; "text" says whether the type carries its store as text (plain,
// structured or HTML) rather than in a container of its own.
std::string mime_json_text(std::string_view mime);

// A trust file's bytes as PEM text: PEM as given, or DER certificates laid end
// to end written as PEM blocks; every certificate read by the reader the
// options' PEM texts go through, so a file that passes here passes there. Else
// why not, in words.
Result<std::string, std::string> trust_file_pem(Bytes data);

// The most each kind of file the library reads may hold, by the kind's name.
struct FileBound {
  std::string_view kind;
  std::uint64_t bytes;
};
std::span<const FileBound> file_bounds();

// The label and URI rules the Python layer reads the report by. An assertion
// label's base (the label it is an instance of) and its kind: "ingredient",
// "actions", or "" for any other.
struct AssertionLabelParts {
  std::string_view base;
  std::string_view kind;
};
AssertionLabelParts assertion_label_parts(std::string_view label);
// The manifest label an ingredient assertion's data (a JSON object's text, as
// the report echoes it) links: the edge the walk of the ingredient graph
// follows. None for any other text.
std::optional<std::string> ingredient_manifest_label_of_json(std::string_view ingredient_json);

// evaluate_formula: a json-formula expression over data given as JSON text,
// with optional globals (a JSON object of "$name" members). The value as
// compact JSON text; or the language's error; or, for data or globals that do
// not read (or globals that are not an object), the argument and why.
struct FormulaAnswer {
  std::string value_json;
  std::optional<formula::Error> error;
  const char* bad_argument = nullptr;
  std::string argument_message;
};
FormulaAnswer evaluate_formula_text(std::string_view expression, std::string_view data_json,
                                    const std::string* globals_json);

// The messages of the invalid_argument errors for the two stream words
// (streams/stream_words.hpp; the kind goes before them).
std::string unknown_encapsulation_message(std::string_view given);
std::string unknown_method_message(std::string_view given);

// Text carried by the module's internal-failure exception.
inline constexpr const char* kGenericInternalFailure = "internal failure inside quillmar_c2pa._native";
inline constexpr const char* kAllocationFailure = "memory allocation failed";
// Written to standard error before aborting when even the failure cannot be raised.
inline constexpr const char* kBoundaryAbort =
    "quillmar_c2pa._native: an internal failure could not be raised as an exception; aborting";

// The message of a caught exception: its own text, or a fixed one.
std::string internal_failure_text(std::exception_ptr failure);

// Runs f; an escaping exception is caught and returned as the failure to raise.
template <typename F>
std::exception_ptr run_trapped(F&& f) {
  try {
    std::forward<F>(f)();
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being ended must unwind to its end
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace quillmar::module
