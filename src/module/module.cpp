// The _native extension module (stable ABI only): module definition, the
// eight functions, argument binding and conversion, and the release of the
// interpreter lock around every verification.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/json_input.hpp"
#include "common/json_writer.hpp"
#include "common/module_error.hpp"
#include "common/no_destructor.hpp"
#include "common/options.hpp"
#include "common/process_exit.hpp"
#include "common/result.hpp"
#include "module/ordered_pool.hpp"
#include "module/surface_core.hpp"

#include "formats/formats.hpp"
#include "jumbf/uri.hpp"

#include "pipeline/pipeline.hpp"
#include "rubrics/rubrics.hpp"
#include "report/report.hpp"
#include "telemetry/telemetry.hpp"

namespace quillmar::module {
namespace {

using ByteBuf = std::vector<std::uint8_t>;

// A declared sequence length only sizes the first allocation up to this; the
// buffer grows as elements actually arrive.
constexpr Py_ssize_t kMaxSequenceReserve = 1 << 20;

constexpr const char* kStrNotBytes = "a str cannot be taken as a byte sequence";
constexpr const char* kByteOverflow = "out of range integral type conversion attempted";

// ---- errors ----

// One exception type per kind of error, each a ValueError through `Error`, so that a caller decides on the
// type and its attributes; str() stays "<kind>: <message>". The types are made when the module is first
// executed and kept for the process, like everything else a call reads: a call may raise one while the
// interpreter exits.
enum class ErrorType : std::size_t {
  // Error has to keep the value 0: make_error_types derives the type at index 0 from ValueError
  // and uses it as the base of the types after it.
  Error,
  InvalidOptions,
  InvalidArgument,
  UnsupportedMime,
  InvalidTrustMaterial,
  InvalidValidationTime,
  VerificationError,
  IoError,
  TelemetryPreferenceError,
  OnlinePreferenceError,
  SerializationError,
  RubricError,
  FormulaError,
  // Has to stay last, because its value is the number of types before it (13 here), and it sizes
  // both kErrorTypes and g_error_types.
  Count,
};
constexpr auto kErrorTypeCount = static_cast<std::size_t>(ErrorType::Count);

// One extra attribute of an error type. A default-constructed row has a null name, and
// error_type_dict takes the first null name as the end of a type's list.
struct FieldRow {
  const char* name = nullptr;
  bool false_by_default = false;  // else None
};

struct ErrorTypeRow {
  const char* name;
  // Becomes the class attribute `kind`, which error_str reads back for the prefix. An instance
  // attribute of the same name hides it, as raise_error does for a FormulaError.
  const char* kind;
  const char* doc;
  // The attributes an error carries beside kind and message; an OSError's are its own errno, filename
  // and strerror.
  std::array<FieldRow, 5> fields;
  // Adds OSError as a second base and keeps the fields out of the class dictionary. A None default
  // stored there would be found before OSError's own errno, filename and strerror and would hide
  // them.
  bool os_error;
  // str() is the message alone: the telemetry preference functions never put the kind before it.
  bool bare_text;
};

// Rows are found by the number of their ErrorType, so the table has to follow the enum's order
// exactly. With two rows swapped, raise_error(ErrorType::IoError, ...) would raise the neighbour's
// type and nothing would complain at compile time.
constexpr ErrorTypeRow kErrorTypes[kErrorTypeCount] = {
    {"Error", "error",
     "No report could be made. kind names why (the module's word for it), message says it; str() is\n"
     "\"<kind>: <message>\". fields names the attributes the error carries beside them.",
     {}, false, false},
    {"InvalidOptions", "invalid_options",
     "The options do not parse, name an unknown key or give a value of the wrong type. reason is the\n"
     "reader's reason, line and column where it stopped, key the option concerned (None when the failure\n"
     "concerns no one option), control_character whether a string held a raw control character.",
     {{{"reason"}, {"line"}, {"column"}, {"key"}, {"control_character", true}}}, false, false},
    {"InvalidArgument", "invalid_argument",
     "An argument that cannot be used; argument names it (None where it is not one argument).",
     {{{"argument"}}}, false, false},
    {"UnsupportedMime", "unsupported_mime",
     "The MIME type is not one the verifier reads; mime_type is the type refused, normalised.",
     {{{"mime_type"}}}, false, false},
    {"InvalidTrustMaterial", "invalid_trust_material", "Trust anchors or a trust list that cannot be used.", {},
     false, false},
    {"InvalidValidationTime", "invalid_validation_time",
     "The validation time or a trust-anchor window time is not an RFC 3339 date-time.", {}, false, false},
    {"VerificationError", "verification_error",
     "The asset cannot be read as its type, a detached store is empty or too large, or a check cannot run.\n"
     "cause names the step that stopped it: \"format_extraction\" (the bytes do not open as the type\n"
     "given), \"manifest_store_parse\", \"hard_binding\", \"stream\", \"internal_failure\",\n"
     "\"detached_store\", or None. truncated: the bytes ended where their type's reader needed more (the\n"
     "asset was cut short).",
     {{{"cause"}, {"truncated", true}}}, false, false},
    {"IoError", "io_error", "A source that cannot be read; also an OSError, with errno, filename and strerror.",
     {{{"errno"}, {"filename"}, {"strerror"}}}, true, false},
    {"TelemetryPreferenceError", "telemetry_preference_error",
     "The telemetry preference cannot be read or stored; str() is the message alone. cause:\n"
     "\"no_configuration_directory\", \"invalid_variable\", \"file_access\", \"file_not_json\" or\n"
     "\"file_without_choice\"; reason the variable's value, the system's or the reader's words; filename\n"
     "the preference file (None where no file is concerned).",
     {{{"cause"}, {"reason"}, {"filename"}}}, false, true},
    {"OnlinePreferenceError", "online_preference_error",
     "The online preference cannot be read; str() is the message alone.", {}, false, true},
    {"SerializationError", "serialization_error", "The report could not be written as JSON.", {}, false, false},
    {"RubricError", "rubric_error",
     "A rubric file that cannot be used: filename names it, statement the statement or named expression\n"
     "at fault (None when not one), line its line (None when unknown).",
     {{{"filename"}, {"statement"}, {"line"}}}, false, false},
    {"FormulaError", "formula_error",
     "A json-formula expression that does not compile or evaluate. kind is the language's own name of the\n"
     "error: \"SyntaxError\", \"TypeError\", \"FunctionError\" or \"EvaluationError\" (a bound passed is one).",
     {{{"kind"}}}, false, false},
};

// Kept for the process (see above); filled once, under the interpreter lock.
PyObject* g_error_types[kErrorTypeCount] = {};

// Makes a new str reference for error texts. Bytes that are not valid UTF-8 become replacement
// characters, so a damaged name inside a message cannot turn the intended error into a
// UnicodeDecodeError. text_result, used for answers, decodes strictly instead.
PyObject* text_object(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A counted reference to None, for places such as raise_error's fields where the receiver gives up
// one reference per value, whatever the value is.
PyObject* none_object() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* optional_text(const std::optional<std::string>& text) { return text ? text_object(*text) : none_object(); }

// Serves both as the getter of `message` and as the message half of error_str. It returns
// str(args[0]), or the empty string for an error made without arguments, and passes on a failure
// to read `args`.
PyObject* error_message(PyObject* self, void*) {
  PyObject* args = PyObject_GetAttrString(self, "args");
  if (args == nullptr) return nullptr;
  // PyTuple_GetItem lends its reference, so the string has to be made before `args` is released on
  // the next line.
  PyObject* out = PyTuple_Check(args) && PyTuple_Size(args) > 0 ? PyObject_Str(PyTuple_GetItem(args, 0))
                                                                 : PyUnicode_FromString("");
  Py_DECREF(args);
  return out;
}

// Error(message, **fields): the fields by keyword, only those of its type.
PyObject* error_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  // This __init__ stands in for the base class's, so it stores the positional arguments itself;
  // error_message and error_reduce both read them back from `args`. Setting the attribute also
  // works for IoError, which has OSError among its bases.
  if (PyObject_SetAttrString(self, "args", args) < 0) return nullptr;
  // An __init__ has to return None; another object would make the interpreter raise TypeError when
  // the instance is built.
  if (kwargs == nullptr) Py_RETURN_NONE;
  PyObject* fields = PyObject_GetAttrString(self, "fields");
  if (fields == nullptr) return nullptr;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  bool ok = true;
  while (ok && PyDict_Next(kwargs, &pos, &key, &value)) {
    // The answer has three values: 1 for a field of the type, 0 for an unknown name, -1 for a
    // failed lookup whose exception is already pending. Just the 0 case needs an exception raised
    // here, and only 1 lets the loop go on.
    const int known = PySequence_Contains(fields, key);
    if (known == 0) {
      PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
      if (name != nullptr) PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", name, key);
      Py_XDECREF(name);
    }
    // The field is stored on the instance, over the default its class holds. PyDict_Next lends key
    // and value, so neither is released here.
    ok = known == 1 && PyObject_SetAttr(self, key, value) == 0;
  }
  Py_DECREF(fields);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

// Reads `kind` through the instance, so a FormulaError that carries its own kind prints as
// "SyntaxError: ..." while the class attribute stays "formula_error". Each step runs only if the
// one before gave an object, which leaves the first exception pending.
PyObject* error_str(PyObject* self, PyObject*) {
  PyObject* kind = PyObject_GetAttrString(self, "kind");
  PyObject* message = kind != nullptr ? error_message(self, nullptr) : nullptr;
  PyObject* out = message != nullptr ? PyUnicode_FromFormat("%S: %S", kind, message) : nullptr;
  Py_XDECREF(message);
  Py_XDECREF(kind);
  return out;
}

// The type, its message and every attribute: a worker's error reaches the caller whole.
PyObject* error_reduce(PyObject* self, PyObject*) {
  PyObject* state = PyDict_New();
  PyObject* dict = state != nullptr ? PyObject_GetAttrString(self, "__dict__") : nullptr;
  bool ok = dict != nullptr && (!PyDict_Check(dict) || PyDict_Update(state, dict) == 0);
  Py_XDECREF(dict);
  PyObject* fields = ok ? PyObject_GetAttrString(self, "fields") : nullptr;
  PyObject* iterator = fields != nullptr ? PyObject_GetIter(fields) : nullptr;
  ok = iterator != nullptr;
  while (ok) {
    PyObject* name = PyIter_Next(iterator);
    if (name == nullptr) {
      // A null from PyIter_Next means either the end of the names or an error. The pending
      // exception tells them apart, so a failed iteration is not taken for a complete state.
      ok = PyErr_Occurred() == nullptr;
      break;
    }
    // Reading through the instance yields the value set on it or else the class default, so the
    // state holds a value for each declared field.
    PyObject* value = PyObject_GetAttr(self, name);
    ok = value != nullptr && PyDict_SetItem(state, name, value) == 0;
    Py_XDECREF(value);
    Py_DECREF(name);
  }
  Py_XDECREF(iterator);
  Py_XDECREF(fields);
  PyObject* args = ok ? PyObject_GetAttrString(self, "args") : nullptr;
  // The "O" format takes its own references, which is why args and state are still released below
  // whether or not the triple was made.
  PyObject* out = args != nullptr ? Py_BuildValue("(OOO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args, state)
                                  : nullptr;
  Py_XDECREF(args);
  Py_XDECREF(state);
  return out;
}

// These definitions need static storage: the method descriptors made from them in make_error_type
// keep pointers to the entries, not copies.
PyMethodDef kErrorMethods[] = {
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(error_init)), METH_VARARGS | METH_KEYWORDS,
     "Error(message, **fields)"},
    {"__str__", error_str, METH_NOARGS, "\"<kind>: <message>\""},
    {"__reduce__", error_reduce, METH_NOARGS, "The type, the message and every attribute, for pickle."},
};

PyGetSetDef kMessageGetSet = {"message", error_message, nullptr, "What went wrong, without the kind.", nullptr};

// Sets a descriptor on a type and takes over the caller's reference in each case. A null
// descriptor is accepted and reported as false, with the exception from its making still pending,
// so calls can be nested without a check between them.
bool set_descriptor(PyObject* type, const char* name, PyObject* descriptor) {
  const bool ok = descriptor != nullptr && PyObject_SetAttrString(type, name, descriptor) == 0;
  Py_XDECREF(descriptor);
  return ok;
}

// A field's default lives on its class, so that every error of the type has the attribute; an OSError's
// fields are its own.
PyObject* error_type_dict(const ErrorTypeRow& row) {
  // Collects the class dictionary for one type: `kind`, one default per field, and `fields`, the
  // tuple of names that error_init and error_reduce go by. It returns a new reference, or null
  // with an exception set.
  PyObject* dict = PyDict_New();
  // Counts up to the first null name, with the array size as a second stop. InvalidOptions fills
  // its five slots and so has no null name to end on, while InvalidArgument stops at 1.
  std::size_t count = 0;
  while (count < row.fields.size() && row.fields[count].name != nullptr) ++count;
  PyObject* names = dict != nullptr ? PyTuple_New(static_cast<Py_ssize_t>(count)) : nullptr;
  PyObject* kind = names != nullptr ? PyUnicode_FromString(row.kind) : nullptr;
  bool ok = kind != nullptr && PyDict_SetItemString(dict, "kind", kind) == 0;
  for (std::size_t i = 0; ok && i < count; ++i) {
    const FieldRow& field = row.fields[i];
    PyObject* name = PyUnicode_FromString(field.name);
    // PyTuple_SetItem takes over the reference to `name`, so there is no release here. The tuple
    // keeps the string alive for its use as a dictionary key just below.
    ok = name != nullptr && PyTuple_SetItem(names, static_cast<Py_ssize_t>(i), name) == 0;
    // A field named kind is the error's own kind; the class keeps the module's word.
    if (ok && !row.os_error && std::string_view(field.name) != "kind")
      ok = PyDict_SetItem(dict, name, field.false_by_default ? Py_False : Py_None) == 0;
  }
  ok = ok && PyDict_SetItemString(dict, "fields", names) == 0;
  // The dictionary holds its own references to kind and names by now, so these are dropped on
  // success as well as on failure.
  Py_XDECREF(kind);
  Py_XDECREF(names);
  if (!ok) Py_CLEAR(dict);
  return dict;
}

// Turns a row into an exception class. `base` may be one class or a tuple of classes, as
// PyErr_NewExceptionWithDoc allows. On failure the half-built class is released and null comes
// back with the exception set.
PyObject* make_error_type(const ErrorTypeRow& row, PyObject* base) {
  PyObject* dict = error_type_dict(row);
  if (dict == nullptr) return nullptr;
  const std::string name = std::string("quillmar_c2pa._native.") + row.name;
  PyObject* type = PyErr_NewExceptionWithDoc(name.c_str(), row.doc, base, dict);
  Py_DECREF(dict);
  if (type == nullptr) return nullptr;
  bool ok = true;
  // True for the first row alone, as the later ones derive from Error or from a tuple. The others
  // inherit these descriptors, so a change to __init__, __str__ or __reduce__ here reaches the
  // whole family.
  if (base == PyExc_ValueError) {
    // The root: what every one of them does.
    auto* as_type = reinterpret_cast<PyTypeObject*>(type);
    for (PyMethodDef& method : kErrorMethods)
      ok = ok && set_descriptor(type, method.ml_name, PyDescr_NewMethod(as_type, &method));
    ok = ok && set_descriptor(type, kMessageGetSet.name, PyDescr_NewGetSet(as_type, &kMessageGetSet));
  }
  // Puts BaseException's own __str__ back on the class, in front of the one inherited from Error.
  // The text is then just the message, while `kind` is still there as an attribute.
  if (ok && row.bare_text)
    ok = set_descriptor(type, "__str__", PyObject_GetAttrString(PyExc_BaseException, "__str__"));
  if (!ok) Py_CLEAR(type);
  return type;
}

// Makes the types the first time; false with the exception set when they cannot be made.
bool make_error_types() {
  // One entry can answer for the whole table because g_error_types is filled in a single copy
  // after the last type has been made. A module executed again in the same process therefore
  // shares the first one's types.
  if (g_error_types[0] != nullptr) return true;
  // Types gather in a local array first. If one fails, those already made are released and the
  // global table stays null, so a later execution starts again from nothing.
  PyObject* made[kErrorTypeCount] = {};
  bool ok = true;
  for (std::size_t i = 0; ok && i < kErrorTypeCount; ++i) {
    const ErrorTypeRow& row = kErrorTypes[i];
    PyObject* base = i == 0 ? PyExc_ValueError : made[0];
    // Error comes first in the tuple, so its __str__, __init__ and __reduce__ are found before
    // OSError's. An IoError is then caught by `except OSError` as well as by `except ValueError`.
    PyObject* bases = row.os_error ? PyTuple_Pack(2, made[0], PyExc_OSError) : nullptr;
    if (row.os_error && bases == nullptr) {
      ok = false;
      break;
    }
    made[i] = make_error_type(row, bases != nullptr ? bases : base);
    Py_XDECREF(bases);
    ok = made[i] != nullptr;
  }
  if (!ok) {
    for (PyObject*& type : made) Py_CLEAR(type);
    return false;
  }
  // Hands the references over as they are: the local array is not released afterwards, and the
  // global table keeps them from here on.
  std::copy(std::begin(made), std::end(made), std::begin(g_error_types));
  return true;
}

bool add_error_types(PyObject* module) {
  if (!make_error_types()) return false;
  for (std::size_t i = 0; i < kErrorTypeCount; ++i)
    if (PyObject_SetAttrString(module, kErrorTypes[i].name, g_error_types[i]) < 0) return false;
  return true;
}

// One attribute to set on an error about to be raised. The value is usually made inside the braces
// of the raise_error call, so a failure to make it arrives there as a null pointer.
struct Field {
  const char* name;
  PyObject* value;  // a new reference; null when it could not be made (an exception is set)
};

// Raises an error of the type with its message and fields; takes the fields' references.
void raise_error(ErrorType type_of, std::string_view message, std::initializer_list<Field> fields = {}) {
  // Expects the types to exist, which module_exec sees to before the import ends. If the slot is
  // still null, no object is made and the fallback at the end raises SystemError.
  PyObject* type = g_error_types[static_cast<std::size_t>(type_of)];
  PyObject* text = type != nullptr ? text_object(message) : nullptr;
  PyObject* error = text != nullptr ? PyObject_CallFunctionObjArgs(type, text, nullptr) : nullptr;
  Py_XDECREF(text);
  bool ok = error != nullptr;
  // The loop visits each field even after a failure, since the references have to be dropped
  // either way. Once `ok` is false the short circuit skips setting attributes and leaves the first
  // exception in place.
  for (const Field& field : fields) {
    ok = ok && field.value != nullptr && PyObject_SetAttrString(error, field.name, field.value) == 0;
    Py_XDECREF(field.value);
  }
  if (ok) PyErr_SetObject(type, error);
  Py_XDECREF(error);
  // Reached without a pending exception when the type itself was missing. Something has to be set,
  // because a function that returns null with no exception is an error to the interpreter.
  if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "quillmar_c2pa._native has no error types");
}

// Maps the pipeline's failure to the word callers see in `cause`, as a new reference. There is no
// default label, so a compiler that checks switches over enums can point out an enumerator added
// later; until it has a case, its cause is None.
PyObject* failure_cause(VerificationFailure failure) {
  switch (failure) {
    case VerificationFailure::Unspecified: return none_object();
    case VerificationFailure::FormatExtraction: return PyUnicode_FromString("format_extraction");
    case VerificationFailure::ManifestStoreParse: return PyUnicode_FromString("manifest_store_parse");
    case VerificationFailure::HardBinding: return PyUnicode_FromString("hard_binding");
    case VerificationFailure::Stream: return PyUnicode_FromString("stream");
    case VerificationFailure::Contained: return PyUnicode_FromString("internal_failure");
    case VerificationFailure::DetachedStore: return PyUnicode_FromString("detached_store");
  }
  return none_object();
}

// `mime` is the caller's MIME type: what an unsupported_mime error refused, once normalised.
void raise_module_error(const ModuleError& e, std::string_view mime = {}) {
  // Turns an error from the core into the matching exception type. Each case returns at once, so
  // the plain Error at the end is for a kind without a case of its own. The braces make new
  // references that raise_error consumes.
  const std::string message = e.display();
  switch (e.kind) {
    case ModuleErrorKind::UnsupportedMime:
      return raise_error(ErrorType::UnsupportedMime, message,
                         {{"mime_type", text_object(formats::normalize_mime_type(mime))}});
    case ModuleErrorKind::InvalidTrustMaterial: return raise_error(ErrorType::InvalidTrustMaterial, message);
    case ModuleErrorKind::InvalidValidationTime: return raise_error(ErrorType::InvalidValidationTime, message);
    case ModuleErrorKind::VerificationError:
      return raise_error(ErrorType::VerificationError, message,
                         {{"cause", failure_cause(e.failure)}, {"truncated", PyBool_FromLong(e.truncated ? 1 : 0)}});
    case ModuleErrorKind::IoError: return raise_error(ErrorType::IoError, message);
    case ModuleErrorKind::TelemetryPreferenceError: return raise_error(ErrorType::TelemetryPreferenceError, message);
    case ModuleErrorKind::OnlinePreferenceError: return raise_error(ErrorType::OnlinePreferenceError, message);
    case ModuleErrorKind::SerializationError: return raise_error(ErrorType::SerializationError, message);
    case ModuleErrorKind::RubricError:
      return raise_error(ErrorType::RubricError, message,
                         {{"filename", text_object(e.rubric_file)},
                          {"statement", e.rubric_statement.empty() ? none_object() : text_object(e.rubric_statement)},
                          {"line", e.rubric_line ? PyLong_FromSize_t(e.rubric_line) : none_object()}});
  }
  raise_error(ErrorType::Error, message);
}

void raise_invalid_options(const OptionsError& e) {
  // Takes an options error field by field, so callers can point at the place without parsing the
  // message. `key` is None when the error names no option.
  raise_error(ErrorType::InvalidOptions, e.message,
              {{"reason", text_object(e.reason)},
               {"line", PyLong_FromSize_t(e.line)},
               {"column", PyLong_FromSize_t(e.column)},
               {"key", optional_text(e.key)},
               {"control_character", PyBool_FromLong(e.control_character ? 1 : 0)}});
}

void raise_invalid_argument(const char* argument, std::string_view message) {
  raise_error(ErrorType::InvalidArgument, message, {{"argument", PyUnicode_FromString(argument)}});
}

// Sorts the preference errors by cause and fills in just what applies. For instance, an
// InvalidFile error whose not_json is set gives "file_not_json" with the file's path, while
// NoConfigDir gives neither a reason nor a filename.
void raise_preference_error(const telemetry::TelemetryPreferenceError& e) {
  using K = telemetry::TelemetryPreferenceErrorKind;
  const char* cause = "file_access";
  switch (e.kind) {
    case K::NoConfigDir: cause = "no_configuration_directory"; break;
    case K::InvalidEnv: cause = "invalid_variable"; break;
    case K::Io: cause = "file_access"; break;
    case K::InvalidFile: cause = e.not_json ? "file_not_json" : "file_without_choice"; break;
  }
  const bool about_file = e.kind == K::Io || e.kind == K::InvalidFile;
  raise_error(ErrorType::TelemetryPreferenceError, e.display(),
              {{"cause", PyUnicode_FromString(cause)},
               {"reason", e.kind == K::NoConfigDir ? none_object() : text_object(e.text)},
               {"filename", about_file ? optional_text(telemetry::preference_file_path()) : none_object()}});
}

// "'<qualified type name>' object is not an instance of '<target>'"
void raise_type_mismatch(PyObject* obj, const char* target) {
  // None has its own wording: "'None' is not an instance of 'str'", against "'int' object is not
  // an instance of 'str'" for the integer 5.
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    return;
  }
  PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
  // The failed lookup has left its own exception pending, and that one goes to the caller instead
  // of the TypeError.
  if (qualname == nullptr) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname, target);
  Py_DECREF(qualname);
}

// Attaches "while processing '<param>'" to the pending exception where the
// interpreter has add_note; elsewhere the exception goes out without it.
void add_parameter_note(const char* param) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // The exception has to be taken out before add_note is called, as Python code must not be called
  // with one pending. Normalising makes sure there is an instance to call the method on.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    // A missing add_note shows up as a failed call and its AttributeError is cleared. The original
    // exception is restored below either way, so the note can be lost but the error cannot.
    PyObject* result = PyObject_CallMethod(value, "add_note", "s", (std::string("while processing '") + param + "'").c_str());
    if (result == nullptr)
      PyErr_Clear();
    else
      Py_DECREF(result);
  }
  // PyErr_Restore takes over the three references, so none of them may be released here.
  PyErr_Restore(type, value, traceback);
}

PyObject* internal_failure_type() {
  // Created once, under the interpreter lock, when the module is first executed; kept for the process.
  static PyObject* type = nullptr;
  // Tests the pointer rather than relying on a one-time initialiser, so a failed creation leaves
  // null behind and the next call tries again. The result is borrowed: callers must not release
  // it.
  if (type == nullptr) {
    type =
        PyErr_NewExceptionWithDoc("quillmar_c2pa._native.InternalFailure",
                                  "An unexpected internal failure inside quillmar_c2pa._native: a fault of the module, "
                                  "not of the asset. It derives from BaseException, not Exception.",
                                  PyExc_BaseException, nullptr);
  }
  return type;
}

// Last stop for a C++ exception before the C interpreter. It is noexcept, and building the text
// may itself throw, for example when memory runs out; in that case it writes the fixed boundary
// message and aborts instead of letting an exception cross into C.
void raise_internal_failure(std::exception_ptr failure) noexcept {
  try {
    const std::string text = internal_failure_text(failure);
    PyObject* type = internal_failure_type();
    if (type == nullptr) return;  // the interpreter's own error stays pending
    PyErr_SetString(type, text.c_str());
  } catch (...) {
    std::fputs(kBoundaryAbort, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
}

// Runs a function body; a C++ exception leaving it becomes the internal-failure exception.
template <typename F>
PyObject* guarded(F&& body) {
  // `result` stays null unless the body returned. A body that returns null has set a Python
  // exception itself, and that null is passed on untouched; only a C++ exception takes the branch
  // below.
  PyObject* result = nullptr;
  std::exception_ptr failure = run_trapped([&] { result = body(); });
  if (failure) {
    Py_XDECREF(result);
    raise_internal_failure(failure);
    return nullptr;
  }
  return result;
}

// Verifications are counted work (common/process_exit.hpp). Interpreter exit
// does not wait for them: nothing a call reads is freed at exit, so a daemon
// thread's call may run on until the process ends. It only refuses new work,
// which also keeps threads that end from here on out of OpenSSL.
constexpr const char* kExiting = "the interpreter is exiting";

// Registered with Py_AtExit in module_exec. Such a callback runs when the interpreter is already
// being torn down, so it must not use the Python API, and it touches nothing but the process's own
// work counter.
void refuse_calls_at_exit() { process_exit::refuse_new_work(); }

// Set while this thread runs without the lock, and still set when a forced
// unwind leaves PyEval_RestoreThread without it.
thread_local bool t_lock_released = false;

// Runs the work with the interpreter lock released and takes it back in this
// frame, outside every noexcept frame: a thread that takes it back after
// finalisation has begun is ended by a forced unwind, which must pass. A call
// that starts once finalisation has begun is refused before it reads any
// process-wide state: false, with the exception raised.
template <typename F>
bool without_interpreter_lock(F&& work) {
  // Admission comes before the lock is released, so a refused call can still raise its error. The
  // count is ended first on that path, since the call will do no work.
  process_exit::Work counted;
  if (!counted.admitted() || !Py_IsInitialized()) {
    counted.end();
    raise_module_error(ModuleError{ModuleErrorKind::VerificationError, kExiting});
    return false;
  }
  // Goes up before the lock is given away and comes down only after PyEval_RestoreThread has
  // returned. If that call never returns normally, the flag is still set while the frames unwind,
  // and ByteArgument's destructor leaves its reference alone.
  t_lock_released = true;
  PyThreadState* state = PyEval_SaveThread();
  // The work runs without the lock, so it must not touch Python objects or raise Python
  // exceptions; callers write their outcome to plain C++ locals. A C++ exception is held here,
  // because leaving now would skip taking the lock back.
  std::exception_ptr failure = run_trapped(std::forward<F>(work));
  // Ended before the lock is asked for, because PyEval_RestoreThread may end this thread during
  // finalisation and the lines after it would then not run.
  counted.end();
  PyEval_RestoreThread(state);
  t_lock_released = false;
  // With the lock held again the exception can travel on to guarded, which turns it into
  // InternalFailure and needs the lock for that.
  if (failure) std::rethrow_exception(failure);
  return true;
}

// ---- argument binding ----

struct Signature {
  const char* name;
  std::vector<const char*> params;
};

// Kept to the process's end, like all process-wide state (common/process_exit.hpp).
const NoDestructor<Signature> kVerifyBytesSig{Signature{"verify_bytes", {"asset", "mime_type", "options_json"}}};
const NoDestructor<Signature> kVerifyDetachedSig{
    Signature{"verify_detached_bytes", {"asset", "manifest_store", "mime_type", "options_json"}}};
const NoDestructor<Signature> kVerifyFragmentedSig{
    Signature{"verify_fragmented_bytes", {"init_segment", "fragments", "mime_type", "options_json"}}};
const NoDestructor<Signature> kVerifyStreamSig{Signature{
    "verify_stream_bytes", {"init_segment", "segments", "mime_type", "encapsulation", "method", "options_json"}}};
const NoDestructor<Signature> kBatchSig{Signature{"Batch", {"jobs", "options_json"}}};
const NoDestructor<Signature> kBatchSubmitSig{Signature{"submit", {"asset", "mime_type", "manifest_store", "fragments"}}};
const NoDestructor<Signature> kSetTelemetrySig{Signature{"set_telemetry_preference", {"enabled"}}};
const NoDestructor<Signature> kAssertionLabelSig{Signature{"assertion_label", {"label"}}};
const NoDestructor<Signature> kAssertionUriSig{Signature{"assertion_uri", {"manifest_label", "assertion_label"}}};
const NoDestructor<Signature> kIngredientManifestSig{
    Signature{"ingredient_manifest_label", {"ingredient_json"}}};
const NoDestructor<Signature> kMimeJsonSig{Signature{"mime_json", {"mime_type"}}};
const NoDestructor<Signature> kSniffMimeSig{Signature{"sniff_mime", {"asset"}}};
const NoDestructor<Signature> kTrustPemSig{Signature{"trust_pem", {"data", "name"}}};
const NoDestructor<Signature> kEvaluateRubricSig{
    Signature{"evaluate_rubric", {"rubric", "source", "document_json", "language"}}};
const NoDestructor<Signature> kEvaluateFormulaSig{
    Signature{"evaluate_formula", {"expression", "data_json", "globals_json"}}};

// Best effort: a string that cannot be encoded, such as one with a lone surrogate, gives an empty
// text and the exception is dropped. Good for comparing names, while convert_text is the one that
// reports the failure.
std::string utf8_of(PyObject* str) {
  PyObject* bytes = PyUnicode_AsUTF8String(str);
  if (bytes == nullptr) {
    PyErr_Clear();
    return {};
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  std::string out;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) == 0) out.assign(data, static_cast<std::size_t>(size));
  Py_DECREF(bytes);
  return out;
}

// Fills `out` (one borrowed reference per parameter) or raises TypeError with
// the interpreter's own wording.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& out) {
  // Works in the order Python uses: positional arguments first, then keywords, then the search for
  // gaps. The references in `out` are borrowed from args and kwargs, which the interpreter keeps
  // for the length of the call.
  const std::vector<const char*>& params = sig.params;
  const auto n = static_cast<Py_ssize_t>(params.size());
  out.assign(params.size(), nullptr);
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given < 0) return false;
  // Stops at the smaller of the two counts, so surplus arguments are not written past the end of
  // `out`; they are reported next. Four arguments to verify_bytes give "verify_bytes() takes 3
  // positional arguments but 4 were given".
  for (Py_ssize_t i = 0; i < std::min(given, n); ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (given > n) {
    // The interpreter's own wording: "argument" for a single parameter.
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", sig.name, n,
                 n == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    return false;
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // Stays empty for a key that is not a str, that cannot be encoded or that matches no
      // parameter, and the three cases share the "unexpected keyword" error below.
      std::optional<std::size_t> index;
      if (PyUnicode_Check(key)) {
        PyObject* encoded = PyUnicode_AsUTF8String(key);
        if (encoded == nullptr) {
          PyErr_Clear();
        } else {
          char* data = nullptr;
          Py_ssize_t size = 0;
          if (PyBytes_AsStringAndSize(encoded, &data, &size) == 0) {
            const std::string_view name(data, static_cast<std::size_t>(size));
            for (std::size_t k = 0; k < params.size(); ++k)
              if (name == params[k]) index = k;
          }
          Py_DECREF(encoded);
        }
      }
      if (!index) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.name, key);
        return false;
      }
      // A filled slot means the same parameter already came by position, as in sniff_mime(data,
      // asset=data).
      if (out[*index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name, params[*index]);
        return false;
      }
      out[*index] = value;
    }
  }
  // Because an absent argument is a null slot, a caller who passes None has passed a value.
  // Optional inputs such as submit's manifest_store or evaluate_formula's globals_json are
  // therefore given as None and not left out.
  std::vector<const char*> missing;
  for (std::size_t k = 0; k < params.size(); ++k)
    if (out[k] == nullptr) missing.push_back(params[k]);
  if (!missing.empty()) {
    std::string msg = std::string(sig.name) + "() missing " + std::to_string(missing.size()) +
                      " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": ";
    for (std::size_t k = 0; k < missing.size(); ++k) {
      // Joins the names as the interpreter does. Two come out as "'asset' and 'mime_type'"; with
      // three, the comma is added before each later name: "'asset', 'mime_type', and
      // 'options_json'".
      if (k != 0) {
        if (missing.size() > 2) msg += ",";
        msg += (k == missing.size() - 1) ? " and " : " ";
      }
      msg += "'" + std::string(missing[k]) + "'";
    }
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

// ---- conversion ----

bool to_byte_value(PyObject* item, std::uint8_t& out) {
  // Takes an int, or any object with __index__; a float has none and gives a TypeError. bool is a
  // subclass of int, so True counts as 1.
  long v;
  if (PyLong_Check(item)) {
    v = PyLong_AsLong(item);
  } else {
    PyObject* index = PyNumber_Index(item);
    if (index == nullptr) return false;
    v = PyLong_AsLong(index);
    Py_DECREF(index);
  }
  // PyLong_AsLong returns -1 both for a failure and for the number -1, so the pending exception
  // decides. A real -1 falls through to the range check and gets the OverflowError there.
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, kByteOverflow);
    return false;
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

// Iterates a sequence (already checked), converting each element with `each`.
template <typename F>
bool for_each_element(PyObject* obj, F&& each) {
  // Expects `each` to leave an exception set when it returns false. The item is released right
  // after the call, so a callback that wants to keep it needs its own reference, as
  // ByteArgument::take_value takes.
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return false;
  while (PyObject* item = PyIter_Next(it)) {
    const bool ok = each(item);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
  }
  Py_DECREF(it);
  // The loop ends with the same null for the last element and for an iterator that raised, so
  // success depends on there being no pending exception.
  return PyErr_Occurred() == nullptr;
}

Py_ssize_t size_hint(PyObject* obj) {
  // Just a hint for reserve. An object that cannot tell its size gives 0 and the exception is
  // cleared; one that claims a billion elements gives 1048576, and the vector grows from there if
  // they really arrive.
  const Py_ssize_t n = PyObject_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return std::min(n, kMaxSequenceReserve);
}

// Copies any accepted kind of byte data into `out`, replacing what was there. bytes and bytearray
// are copied in one piece; another sequence is walked element by element, which can run Python
// code of the object's class. An empty input gives an empty buffer.
bool convert_bytes_value(PyObject* obj, ByteBuf& out) {
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
    return true;
  }
  if (PyByteArray_Check(obj)) {
    const char* data = PyByteArray_AsString(obj);
    const Py_ssize_t size = PyByteArray_Size(obj);
    if (data == nullptr || size < 0) return false;
    out.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
    return true;
  }
  // Has to come before the sequence check, because a str is a sequence too and would otherwise be
  // iterated and fail on its first character with a less helpful message.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, kStrNotBytes);
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_type_mismatch(obj, "Sequence");
    return false;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(size_hint(obj)));
  return for_each_element(obj, [&out](PyObject* item) {
    std::uint8_t b = 0;
    if (!to_byte_value(item, b)) return false;
    out.push_back(b);
    return true;
  });
}

// An argument's bytes. An immutable bytes object is read in place, a
// reference held for the call; any other buffer is copied, since its owner
// may change it while the lock is released.
class ByteArgument {
 public:
  // Copying is disabled, and moving with it: view_ may point into this object's own copy_, and a
  // second owner of held_ would release the same reference twice. An object is meant for a single
  // take, as held_ is overwritten without a release.
  ByteArgument() = default;
  ByteArgument(const ByteArgument&) = delete;
  ByteArgument& operator=(const ByteArgument&) = delete;
  // Only with the lock: a thread ended at interpreter exit keeps its reference.
  ~ByteArgument() {
    // The flag speaks for the current thread alone. A pool thread has not set it and yet does not
    // own the interpreter lock, so an argument that holds a reference has to be destroyed on a
    // thread that does, which is why batch items are freed there.
    if (held_ != nullptr && !t_lock_released) Py_DECREF(held_);
  }

  bool take(PyObject* obj, const char* param) {
    if (take_value(obj)) return true;
    add_parameter_note(param);
    return false;
  }

  // As take, without the note: a list's items carry their list's.
  bool take_value(PyObject* obj) {
    if (PyBytes_Check(obj)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
      // The extra reference keeps the bytes, and so the address in view_, valid while the lock is
      // released, even if the caller's other references go away in the meantime.
      Py_INCREF(obj);
      held_ = obj;
      view_ = Bytes(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
      return true;
    }
    if (!convert_bytes_value(obj, copy_)) return false;
    // Taken after the conversion has finished. While copy_ is still growing its storage may move,
    // and a view made earlier would point at freed memory.
    view_ = Bytes(copy_.data(), copy_.size());
    return true;
  }

  Bytes bytes() const { return view_; }

 private:
  PyObject* held_ = nullptr;
  ByteBuf copy_;
  Bytes view_;
};

// A sequence of byte arguments, each read in place or copied as ByteArgument does.
class ByteListArgument {
 public:
  bool take(PyObject* obj, const char* param) {
    bool ok = false;
    if (PyUnicode_Check(obj)) {
      PyErr_SetString(PyExc_TypeError, kStrNotBytes);
    } else if (!PySequence_Check(obj)) {
      raise_type_mismatch(obj, "Sequence");
    } else {
      // The ByteArgument is created in place at the end of the deque and filled there. One bad
      // element stops the walk and fails the whole list, and the note added below then names the
      // list's parameter.
      ok = for_each_element(obj, [this](PyObject* item) { return items_.emplace_back().take_value(item); });
    }
    if (!ok) {
      add_parameter_note(param);
      return false;
    }
    // Views are gathered once the list is complete. Their order is that of the sequence, and an
    // empty sequence gives an empty list and no error.
    views_.reserve(items_.size());
    for (const ByteArgument& item : items_) views_.push_back(item.bytes());
    return true;
  }

  const std::vector<Bytes>& bytes() const { return views_; }

 private:
  std::deque<ByteArgument> items_;  // items never move, so neither do their copies
  std::vector<Bytes> views_;
};

bool convert_text(PyObject* obj, const char* param, std::string& out) {
  // No conversion is attempted for other types: bytes or None give a TypeError with the
  // parameter's name as a note.
  if (!PyUnicode_Check(obj)) {
    raise_type_mismatch(obj, "str");
    add_parameter_note(param);
    return false;
  }
  // Fails with UnicodeEncodeError when the str holds a lone surrogate. convert_formula_text looks
  // for just that exception type, so it has to stay pending as it is.
  PyObject* bytes = PyUnicode_AsUTF8String(obj);
  if (bytes == nullptr) {
    add_parameter_note(param);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  const bool ok = PyBytes_AsStringAndSize(bytes, &data, &size) == 0;
  if (ok) out.assign(data, static_cast<std::size_t>(size));
  Py_DECREF(bytes);
  if (!ok) add_parameter_note(param);
  return ok;
}

// Reads an attribute of the object's type, not of the object. A missing attribute or one that is
// not a str gives an empty text with no exception left behind, so the result can go straight into
// a comparison.
std::string type_attribute(PyObject* obj, const char* attr) {
  PyObject* value = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), attr);
  if (value == nullptr) {
    PyErr_Clear();
    return {};
  }
  std::string out = PyUnicode_Check(value) ? utf8_of(value) : std::string();
  Py_DECREF(value);
  return out;
}

bool convert_enabled(PyObject* obj, const char* param, bool& out) {
  // Compares with the two singletons, so the integers 1 and 0 are refused, although they are equal
  // to True and False.
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  const std::string name = type_attribute(obj, "__name__");
  // numpy's boolean is recognised by the names on its type, which needs no numpy import here. Both
  // spellings are accepted, but "bool" counts only when the type's module is "numpy".
  if ((name == "bool_" || name == "bool") && type_attribute(obj, "__module__") == "numpy") {
    const int truth = PyObject_IsTrue(obj);
    if (truth >= 0) {
      out = truth == 1;
      return true;
    }
  } else {
    raise_type_mismatch(obj, "bool");
  }
  // Reached by a wrong type and by a numpy value whose truth could not be read. An exception is
  // pending in both cases, and the note is added to it.
  add_parameter_note(param);
  return false;
}

// ---- results ----

using TextResult = Result<std::string, ModuleError>;

// Expects `outcome` to hold something; callers first deal with the cases that leave it empty.
// `mime` is used only for an error, so that an unsupported type can be named.
PyObject* return_text(std::optional<TextResult>& outcome, std::string_view mime) {
  if (!outcome->ok()) {
    raise_module_error(outcome->error(), mime);
    return nullptr;
  }
  const std::string& text = outcome->value();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The variant for callers that hold the interpreter lock, as it raises the error itself. `out` is
// left as it was when the text does not parse.
bool parse_options_or_raise(const std::string& text, VerifyOptions& out) {
  auto parsed = parse_verify_options(text);
  if (!parsed.ok()) {
    raise_invalid_options(parsed.error());
    return false;
  }
  out = std::move(parsed).value();
  return true;
}

// glibc merges the small blocks a verification freed on the next large
// request. Make that request here, without the lock, rather than let the
// result string's allocation pay for it while other threads wait.
void settle_heap() {
  constexpr std::size_t kLargeRequest = 4096;
  void* block = std::malloc(kLargeRequest);
  // Without this a compiler may see that the block is never used and drop malloc and free
  // together, and the request to the allocator would not take place.
  asm volatile("" : : "r"(block) : "memory");  // keep the pair from being elided
  std::free(block);
}

// Parses the options and runs the verification without the interpreter lock:
// for a small file the options are a fair share of the work, and every
// microsecond the lock is held is one that other threads wait for.
template <typename F>
PyObject* verify_without_lock(const std::string& options_text, std::string_view mime, F&& verify) {
  // After a completed run one of these two is set: options that fail to parse fill options_error
  // and return early, otherwise `verify` fills outcome. An exception in the work does not get this
  // far, since without_interpreter_lock throws it again.
  std::optional<TextResult> outcome;
  std::optional<OptionsError> options_error;
  const bool ran = without_interpreter_lock([&] {
    {
      // The inner block ends the life of the parsed options before settle_heap is called, so the
      // memory they used has been freed by then as well.
      auto parsed = parse_verify_options(options_text);
      if (!parsed.ok()) {
        options_error = std::move(parsed).error();
        return;
      }
      outcome = verify(std::as_const(parsed.value()));
    }
    settle_heap();
  });
  if (!ran) return nullptr;
  if (!outcome) {
    raise_invalid_options(*options_error);
    return nullptr;
  }
  return return_text(outcome, mime);
}

template <typename R>
TextResult serialize(R&& result) {
  if (!result.ok()) return make_err(std::move(result).error());
  return report::report_to_json(result.value());
}

// ---- the functions ----

PyObject* py_verify_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  // The other entry points follow this pattern: bind, convert with the lock held, work without it,
  // then build the Python object with it. The converted arguments are locals of this frame, so
  // they outlive the work and are released once the lock is back.
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!bind_arguments(*kVerifyBytesSig, args, kwargs, a)) return nullptr;
    ByteArgument asset;
    std::string mime, options_text;
    // The conversions run from left to right and stop at the first failure, so the pending
    // exception belongs to the first argument that cannot be used.
    if (!asset.take(a[0], "asset") || !convert_text(a[1], "mime_type", mime) ||
        !convert_text(a[2], "options_json", options_text))
      return nullptr;
    return verify_without_lock(options_text, mime, [&](const VerifyOptions& options) {
      return serialize(pipeline::verify_bytes_with_telemetry(asset.bytes(), mime, options));
    });
  });
}

PyObject* py_verify_detached_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!bind_arguments(*kVerifyDetachedSig, args, kwargs, a)) return nullptr;
    ByteArgument asset, store;
    std::string mime, options_text;
    if (!asset.take(a[0], "asset") || !store.take(a[1], "manifest_store") ||
        !convert_text(a[2], "mime_type", mime) || !convert_text(a[3], "options_json", options_text))
      return nullptr;
    return verify_without_lock(options_text, mime, [&](const VerifyOptions& options) {
      // Differs from verify_bytes in reading the manifest store from a second buffer. Both buffers
      // are held or copied in the same way, so neither depends on the caller while the lock is
      // released.
      return serialize(pipeline::verify_detached(asset.bytes(), store.bytes(), mime, options));
    });
  });
}

PyObject* py_verify_fragmented_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!bind_arguments(*kVerifyFragmentedSig, args, kwargs, a)) return nullptr;
    ByteArgument init;
    ByteListArgument fragments;
    std::string mime, options_text;
    if (!init.take(a[0], "init_segment") || !fragments.take(a[1], "fragments") ||
        !convert_text(a[2], "mime_type", mime) || !convert_text(a[3], "options_json", options_text))
      return nullptr;
    return verify_without_lock(options_text, mime, [&](const VerifyOptions& options) {
      return serialize(pipeline::verify_fragmented_with_telemetry(init.bytes(), fragments.bytes(), mime, options));
    });
  });
}

// ---- a batch: verifications on threads of the module's own ----

// The options of every verification of a batch, parsed once: read by all its threads.
struct BatchOptions {
  // batch_new parses once and sets one of the two. BatchItem::run does nothing when the options
  // are absent, and batch_take then raises `error` for each item.
  std::optional<VerifyOptions> options;
  std::optional<OptionsError> error;
};

// One verification of a batch. It is made and freed on the thread that holds the
// interpreter lock, and run on a thread of the pool, which only reads its inputs
// and writes its outcome.
struct BatchItem {
  // Chosen in batch_submit from the arguments that are not None. It also decides which members run
  // reads: `store` for Detached, `fragments` for Fragmented, with `asset` as the initialisation
  // segment in that last case.
  enum class Kind { Embedded, Detached, Fragmented };
  Kind kind = Kind::Embedded;
  const BatchOptions* batch = nullptr;  // the batch's options, which outlive its items
  ByteArgument asset, store;
  ByteListArgument fragments;
  std::string mime;
  std::optional<TextResult> outcome;
  std::exception_ptr failure;
  bool refused = false;  // the process had begun to exit

  // What verify_without_lock runs for the one-call functions.
  void run() noexcept {
    // An item can end in four ways: no parsed options, refused at exit, an exception in `failure`,
    // or an `outcome`. batch_take tells them apart by these members, so a new early return here
    // needs a mark of its own.
    if (!batch->options) return;  // taken as the options' error
    process_exit::Work counted;
    if (!counted.admitted()) {
      refused = true;
      return;
    }
    // The function is noexcept and runs on a pool thread, where a loose exception would end the
    // process. It is stored in the item and raised by the thread that takes the result.
    failure = run_trapped([&] {
      {
        const VerifyOptions& options = *batch->options;
        switch (kind) {
          case Kind::Embedded:
            outcome = serialize(pipeline::verify_bytes_with_telemetry(asset.bytes(), mime, options));
            break;
          case Kind::Detached:
            outcome = serialize(pipeline::verify_detached(asset.bytes(), store.bytes(), mime, options));
            break;
          case Kind::Fragmented:
            outcome = serialize(
                pipeline::verify_fragmented_with_telemetry(asset.bytes(), fragments.bytes(), mime, options));
            break;
        }
      }
      settle_heap();
    });
  }
};

using BatchPool = OrderedPool<BatchItem>;

// More threads than this are refused: each holds its own memos.
constexpr long kMaxBatchJobs = 1024;

// Laid out as a C object: its memory comes from tp_alloc and no C++ constructor or destructor runs
// for it. That is why the members are plain pointers, set by hand in batch_new and deleted by hand
// in close_batch.
struct BatchObject {
  PyObject_HEAD
  BatchPool* pool;
  BatchOptions* options;
  // Read and changed with the interpreter lock held, so a plain int is enough. batch_close refuses
  // to go on while it is above zero, which keeps the pool from being deleted under a waiting
  // batch_take.
  int busy;  // calls under way that use the pool without the lock
};

BatchObject* as_batch(PyObject* self) { return reinterpret_cast<BatchObject*>(self); }

PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!bind_arguments(*kBatchSig, args, kwargs, a)) return nullptr;
    // bool is a subclass of int, so without the second test Batch(True, ...) would quietly start
    // one thread.
    if (!PyLong_Check(a[0]) || PyBool_Check(a[0])) {
      raise_type_mismatch(a[0], "int");
      add_parameter_note("jobs");
      return nullptr;
    }
    int overflow = 0;
    const long jobs = PyLong_AsLongAndOverflow(a[0], &overflow);
    // A number too large for a long also gives -1, but with `overflow` set and no exception. It
    // passes this line and is refused by the range check below as an InvalidArgument.
    if (jobs == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0 || jobs < 1 || jobs > kMaxBatchJobs) {
      raise_invalid_argument("jobs", "jobs takes a number from 1 to " + std::to_string(kMaxBatchJobs));
      return nullptr;
    }
    std::string options_text;
    if (!convert_text(a[1], "options_json", options_text)) return nullptr;
    // Options that do not parse are each verification's error, as they are the one-call functions'.
    auto options = std::make_unique<BatchOptions>();
    // If the call is refused because the process is exiting, the unique_ptr frees the options and
    // no object has been made yet.
    if (!without_interpreter_lock([&] {
          auto parsed = parse_verify_options(options_text);
          if (parsed.ok())
            options->options = std::move(parsed).value();
          else
            options->error = std::move(parsed).error();
        }))
      return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    // The three members get definite values before anything below can fail, because releasing the
    // object leads to close_batch, which reads the pointers. From here on the options belong to
    // the object.
    as_batch(self)->pool = nullptr;
    as_batch(self)->options = options.release();
    as_batch(self)->busy = 0;
    // A thread that cannot start is an internal failure, raised by guarded; the object then frees itself.
    PyObject* owned = self;
    // Refers to the variable `owned` and not to its value. If the pool's constructor throws, the
    // object is released on the way out and batch_dealloc frees the options with a null pool;
    // after success `owned` is null and the release does nothing.
    struct Release {
      PyObject*& o;
      ~Release() { Py_XDECREF(o); }
    } release{owned};
    as_batch(self)->pool = new BatchPool(static_cast<std::size_t>(jobs));
    owned = nullptr;
    return self;
  });
}

// Ends the threads (the items under way finish) and frees what the batch holds, with the lock.
void close_batch(BatchObject* b) {
  // The order matters: the threads are stopped and the pool deleted before the options go, because
  // the items point to them. The pointers are nulled on the way, so batch_dealloc after
  // batch_close finds nothing left to free.
  BatchPool* pool = b->pool;
  b->pool = nullptr;
  if (pool != nullptr) {
    pool->stop();
    delete pool;
  }
  delete b->options;
  b->options = nullptr;
}

void batch_dealloc(PyObject* self) {
  // The type is read first because the object's memory is gone after the free. An instance of a
  // heap type owns a reference to its type, which has to be given back last.
  PyTypeObject* type = Py_TYPE(self);
  close_batch(as_batch(self));
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* batch_submit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!bind_arguments(*kBatchSubmitSig, args, kwargs, a)) return nullptr;
    BatchObject* b = as_batch(self);
    if (b->pool == nullptr) {
      raise_invalid_argument("self", "the batch is closed");
      return nullptr;
    }
    auto item = std::make_unique<BatchItem>();
    // The item borrows the batch's options. This holds because close_batch deletes the pool before
    // it deletes them.
    item->batch = b->options;
    // Converted here, with the lock, since the pool thread that later runs the item must not touch
    // Python objects. On a failure the item is destroyed in this frame and its references are
    // given back.
    if (!item->asset.take(a[0], "asset") || !convert_text(a[1], "mime_type", item->mime)) return nullptr;
    const bool detached = a[2] != Py_None, fragmented = a[3] != Py_None;
    if (detached && fragmented) {
      raise_invalid_argument("manifest_store", "a manifest store and fragments cannot be combined");
      return nullptr;
    }
    if (detached) {
      if (!item->store.take(a[2], "manifest_store")) return nullptr;
      item->kind = BatchItem::Kind::Detached;
    } else if (fragmented) {
      if (!item->fragments.take(a[3], "fragments")) return nullptr;
      item->kind = BatchItem::Kind::Fragmented;
    }
    b->pool->submit(std::move(item));
    Py_RETURN_NONE;
  });
}

// How long the lock is let go at a time while a result is awaited: signals (Ctrl-C) are seen in between.
constexpr std::chrono::milliseconds kTakeWait{50};

PyObject* batch_take(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    BatchObject* b = as_batch(self);
    // Checked before waiting: with nothing pending there is no result to wait for, and the loop
    // below would have no end.
    if (b->pool == nullptr || b->pool->pending() == 0) {
      raise_invalid_argument("self", b->pool == nullptr ? "the batch is closed" : "the batch holds nothing to take");
      return nullptr;
    }
    std::unique_ptr<BatchItem> item;
    ++b->busy;
    // A guard object lowers the count again on each way out, including an interrupted wait and an
    // exception passing through.
    struct Done {
      int& busy;
      ~Done() { --busy; }
    } done{b->busy};
    BatchPool* pool = b->pool;
    while (item == nullptr) {
      // Each round waits up to 50 ms without the lock. An empty result means the first item is not
      // finished yet, so signal handlers get a chance to run and the wait starts again; a handler
      // that raises, as Ctrl-C does by default, ends the call.
      if (!without_interpreter_lock([&] { item = pool->take(kTakeWait); })) return nullptr;
      if (item == nullptr && PyErr_CheckSignals() < 0) return nullptr;
    }
    // Tests run in this order for a reason: a failed or refused item has no outcome either, and
    // the options' error is empty for it. Reading that error before ruling out the first two cases
    // would dereference an empty optional.
    if (item->failure) {
      raise_internal_failure(item->failure);
      return nullptr;
    }
    if (item->refused) {
      raise_module_error(ModuleError{ModuleErrorKind::VerificationError, kExiting});
      return nullptr;
    }
    if (!item->outcome) {
      raise_invalid_options(*b->options->error);
      return nullptr;
    }
    if (!item->outcome->ok()) {
      raise_module_error(item->outcome->error(), item->mime);
      return nullptr;
    }
    // Bytes, not str: decoding a report's text is most of what taking it costs this thread, the one the
    // whole batch waits on, and it is decoded where it is read.
    const std::string& text = item->outcome->value();
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* batch_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    BatchObject* b = as_batch(self);
    // Covers a take that is waiting and another close that is stopping the threads. Both have let
    // go of the interpreter lock while they still use the pool.
    if (b->busy != 0) {
      raise_invalid_argument("self", "the batch is in use by another thread");
      return nullptr;
    }
    // The threads end once their items do: let others run meanwhile, where the process is not exiting.
    if (b->pool != nullptr) {
      BatchPool* pool = b->pool;
      ++b->busy;
      // Waits for the running items without the lock, so other Python threads can go on.
      // close_batch calls stop() a second time before it deletes the pool.
      const bool ran = without_interpreter_lock([&] { pool->stop(); });
      --b->busy;
      // A refusal at exit raises an error that is of no use to someone closing a batch. It is
      // dropped, and close_batch stops the threads with the lock held instead.
      if (!ran) PyErr_Clear();
    }
    // A second close comes straight here with null pointers: nothing is stopped or freed, and the
    // call returns None again.
    close_batch(b);
    Py_RETURN_NONE;
  });
}

PyMethodDef kBatchMethods[] = {
    {"submit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_submit)), METH_VARARGS | METH_KEYWORDS,
     "submit(asset, mime_type, manifest_store, fragments)\n--\n\n"
     "Queue one verification: verify_bytes's, or verify_detached_bytes's with manifest_store, or\n"
     "verify_fragmented_bytes's with fragments (asset then the init segment); None for neither.\n"
     "Returns None. Raises TypeError for an argument of the wrong type, InvalidArgument once closed.\n"},
    {"take", batch_take, METH_NOARGS,
     "take()\n--\n\n"
     "Wait for the first verification submitted and not yet taken, and return its report text in UTF-8\n"
     "(bytes), or raise its error as the one-call function would. The interpreter lock is released while\n"
     "it waits.\n"},
    {"close", batch_close, METH_NOARGS,
     "close()\n--\n\n"
     "Let the verifications under way finish, run no more and end the threads. Safe to call again.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The slots carry no Py_tp_init: the arguments are handled entirely in batch_new, so an instance
// is ready once it has been made.
PyType_Slot kBatchSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Batch(jobs, options_json)\n--\n\n"
                    "Verifications with these options run on `jobs` threads of the module's own, without the\n"
                    "interpreter lock, their results taken in the order they were submitted.")},
    {Py_tp_new, reinterpret_cast<void*>(batch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_methods, kBatchMethods},
    {0, nullptr},
};

// The default flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass Batch, and the
// type that reaches batch_new is Batch itself.
PyType_Spec kBatchSpec = {"quillmar_c2pa._native.Batch", sizeof(BatchObject), 0, Py_TPFLAGS_DEFAULT, kBatchSlots};

bool add_batch_type(PyObject* module) {
  PyObject* type = PyType_FromSpec(&kBatchSpec);
  if (type == nullptr) return false;
  const bool ok = PyObject_SetAttrString(module, "Batch", type) == 0;
  // The module's attribute holds its own reference, so the local one is dropped whether or not the
  // assignment worked.
  Py_DECREF(type);
  return ok;
}

PyObject* py_verify_stream_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!bind_arguments(*kVerifyStreamSig, args, kwargs, a)) return nullptr;
    ByteArgument init;
    ByteListArgument segments;
    std::string mime, encapsulation_text, method_text, options_text;
    if (!init.take(a[0], "init_segment") || !segments.take(a[1], "segments") ||
        !convert_text(a[2], "mime_type", mime) || !convert_text(a[3], "encapsulation", encapsulation_text) ||
        !convert_text(a[4], "method", method_text) || !convert_text(a[5], "options_json", options_text))
      return nullptr;
    VerifyOptions options;
    // The options are parsed here with the lock held, before the two words below are looked at. A
    // call with several faults therefore reports the options first, then the encapsulation, then
    // the method.
    if (!parse_options_or_raise(options_text, options)) return nullptr;
    const auto encapsulation = streams::parse_encapsulation(encapsulation_text);
    if (!encapsulation) {
      raise_invalid_argument("encapsulation", unknown_encapsulation_message(encapsulation_text));
      return nullptr;
    }
    const auto method = streams::parse_stream_method(method_text);
    if (!method) {
      raise_invalid_argument("method", unknown_method_message(method_text));
      return nullptr;
    }
    std::optional<TextResult> outcome;
    const bool ran = without_interpreter_lock([&] {
      // Segments and options are locals of this frame and are read in place, so they must not be
      // changed until the call has returned.
      auto verified = pipeline::verify_stream(init.bytes(), segments.bytes(), mime, *encapsulation, *method, options);
      if (verified.ok())
        outcome = report::serialize_stream_report(verified.value());
      else
        outcome = TextResult(make_err(std::move(verified).error()));
    });
    if (!ran) return nullptr;
    return return_text(outcome, mime);
  });
}

PyObject* py_set_telemetry_preference(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!bind_arguments(*kSetTelemetrySig, args, kwargs, a)) return nullptr;
    bool enabled = false;
    if (!convert_enabled(a[0], "enabled", enabled)) return nullptr;
    // The call inside decltype is not carried out; it only supplies the type. The optional lets
    // the result be built inside the unlocked work and read afterwards with the lock held.
    std::optional<decltype(telemetry::save_telemetry_preference(enabled))> saved;
    if (!without_interpreter_lock([&] { saved.emplace(telemetry::save_telemetry_preference(enabled)); }))
      return nullptr;
    if (!saved->ok()) {
      raise_preference_error(saved->error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* py_get_telemetry_preference(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::optional<decltype(telemetry::load_telemetry_preference())> loaded;
    if (!without_interpreter_lock([&] { loaded.emplace(telemetry::load_telemetry_preference()); })) return nullptr;
    if (!loaded->ok()) {
      raise_preference_error(loaded->error());
      return nullptr;
    }
    // Two layers are read here: whether loading worked, and whether a choice exists. None means
    // that no choice was found, which a caller has to keep apart from False.
    if (!loaded->value().has_value()) Py_RETURN_NONE;
    return PyBool_FromLong(*loaded->value() ? 1 : 0);
  });
}

// Decodes strictly, unlike text_object: a text that is not valid UTF-8 raises UnicodeDecodeError
// and no altered answer is returned.
PyObject* text_result(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A text made without the interpreter lock: no native call holds it for its own work.
template <typename F>
PyObject* text_without_lock(F&& make) {
  std::string text;
  if (!without_interpreter_lock([&] { text = make(); })) return nullptr;
  return text_result(text);
}

PyObject* py_formats_json(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return text_without_lock([] { return formats_json_text(); }); });
}

PyObject* py_extensions_json(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return text_without_lock([] { return extensions_json_text(); }); });
}

PyObject* py_status_catalogue(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return text_without_lock([] { return status_catalogue_json_text(); }); });
}

// ---- the label and URI rules ----

PyObject* py_assertion_label(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    std::string label;
    if (!bind_arguments(*kAssertionLabelSig, args, kwargs, a) || !convert_text(a[0], "label", label)) return nullptr;
    // The parts are copied into strings of this frame while the work runs, so the tuple can be
    // built with the lock held without depending on anything local to the lambda.
    std::string base_text, kind_text;
    if (!without_interpreter_lock([&] {
          const AssertionLabelParts parts = assertion_label_parts(label);
          base_text = std::string(parts.base);
          kind_text = std::string(parts.kind);
        }))
      return nullptr;
    PyObject* base = text_result(base_text);
    // `kind` ends up as an owned reference in both branches, to None or to a new str, so one
    // release below fits both.
    PyObject* kind = Py_None;
    if (kind_text.empty())
      Py_INCREF(Py_None);
    else
      kind = text_result(kind_text);
    // PyTuple_Pack takes references of its own, so base and kind are released afterwards even when
    // the pair was made.
    PyObject* pair = base != nullptr && kind != nullptr ? PyTuple_Pack(2, base, kind) : nullptr;
    Py_XDECREF(base);
    Py_XDECREF(kind);
    return pair;
  });
}

PyObject* py_assertion_uri(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    std::string manifest, assertion;
    if (!bind_arguments(*kAssertionUriSig, args, kwargs, a) || !convert_text(a[0], "manifest_label", manifest) ||
        !convert_text(a[1], "assertion_label", assertion))
      return nullptr;
    return text_without_lock([&] { return jumbf::assertion_uri(manifest, assertion); });
  });
}

PyObject* py_ingredient_manifest_label(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    std::string text;
    if (!bind_arguments(*kIngredientManifestSig, args, kwargs, a) || !convert_text(a[0], "ingredient_json", text))
      return nullptr;
    std::optional<decltype(ingredient_manifest_label_of_json(text))> label;
    if (!without_interpreter_lock([&] { label.emplace(ingredient_manifest_label_of_json(text)); })) return nullptr;
    // The outer optional says that the work ran, the inner one whether the data links a manifest.
    // An ingredient without a link gives None and no error.
    if (!*label) Py_RETURN_NONE;
    return text_result(**label);
  });
}

PyObject* py_mime_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    std::string mime;
    if (!bind_arguments(*kMimeJsonSig, args, kwargs, a) || !convert_text(a[0], "mime_type", mime)) return nullptr;
    return text_without_lock([&] { return mime_json_text(mime); });
  });
}

PyObject* py_sniff_mime(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    ByteArgument asset;
    if (!bind_arguments(*kSniffMimeSig, args, kwargs, a) || !asset.take(a[0], "asset")) return nullptr;
    std::optional<std::string> found;
    if (!without_interpreter_lock([&] {
          // Copies the name into `found` before the lock is taken back; bytes that match no known
          // type leave it empty, and the caller gets None.
          if (const auto sniffed = formats::sniff_mime(asset.bytes())) found = std::string(*sniffed);
        }))
      return nullptr;
    if (!found) Py_RETURN_NONE;
    return text_result(*found);
  });
}

PyObject* py_trust_pem(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    ByteArgument data;
    std::string name;
    if (!bind_arguments(*kTrustPemSig, args, kwargs, a) || !data.take(a[0], "data") ||
        !convert_text(a[1], "name", name))
      return nullptr;
    // Runs with the interpreter lock held. A failure is raised with the caller's `name` in front,
    // so that with "anchors.pem" str() reads "invalid_trust_material: anchors.pem: " and then the
    // reason.
    auto pem = trust_file_pem(data.bytes());
    if (!pem) {
      raise_error(ErrorType::InvalidTrustMaterial, name + ": " + pem.error());
      return nullptr;
    }
    return text_object(pem.value());
  });
}

// A rubric by its source: "builtin" (a built-in's name), "file" (a path) or "text" (YAML).
PyObject* py_evaluate_rubric(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    std::string rubric, source, document_text, language;
    if (!bind_arguments(*kEvaluateRubricSig, args, kwargs, a) || !convert_text(a[0], "rubric", rubric) ||
        !convert_text(a[1], "source", source) || !convert_text(a[2], "document_json", document_text) ||
        !convert_text(a[3], "language", language))
      return nullptr;
    // Refused before the lock is released. The work below relies on it: a source that is neither
    // "builtin" nor "file" is taken to be the rubric's text.
    if (source != "builtin" && source != "file" && source != "text") {
      raise_error(ErrorType::InvalidArgument, "invalid argument: source is \"builtin\", \"file\" or \"text\"",
                  {{"argument", PyUnicode_FromString("source")}});
      return nullptr;
    }
    // The work cannot raise Python errors, so it leaves its result in these locals and the
    // matching exception is raised after it. The document is read first, so an unusable document
    // is reported before a rubric that cannot be used.
    std::optional<ModuleError> failed;
    std::string out;
    bool bad_document = false;
    if (!without_interpreter_lock([&] {
          // A member name repeated within an object is accepted, and its last value counts.
          auto document = parse_json_document(document_text, RepeatedMembers::LastWins);
          if (!document.ok()) {
            bad_document = true;
            return;
          }
          // Owns a rubric loaded for this call, while `r` just points at the one to use. It has to
          // be declared outside the else branch, or the loaded rubric would be gone before
          // evaluate reads it.
          rubrics::RubricPtr held;
          const rubrics::Rubric* r = nullptr;
          if (source == "builtin") {
            auto which = rubrics::builtin_by_name(rubric);
            if (which) r = &rubrics::builtin(*which);
            else failed = ModuleError{ModuleErrorKind::RubricError, "no built-in rubric is named \"" + rubric + "\""};
          } else {
            auto loaded = source == "file" ? rubrics::load_file(rubric) : rubrics::load_text(rubric, "<text>");
            if (loaded.ok()) {
              held = std::move(loaded).value();
              r = held.get();
            } else {
              const rubrics::RubricError& e = loaded.error();
              failed = ModuleError{ModuleErrorKind::RubricError, e.display()};
              failed->rubric_file = e.file;
              failed->rubric_statement = e.statement;
              failed->rubric_line = e.line;
            }
          }
          // Each path that leaves `r` null has filled `failed`, which is what turns this quiet
          // return into a RubricError below.
          if (!r) return;
          rubrics::EvaluateOptions options;
          options.language = language.empty() ? std::string("en") : language;
          auto text = json_to_compact(rubrics::evaluate(*r, document.value(), options));
          if (text.ok()) out = std::move(text).value();
          else failed = ModuleError{ModuleErrorKind::SerializationError, "the rubric's output"};
        }))
      return nullptr;
    if (bad_document) {
      raise_error(ErrorType::InvalidArgument, "invalid argument: document_json is not a JSON document within bounds",
                  {{"argument", PyUnicode_FromString("document_json")}});
      return nullptr;
    }
    if (failed) {
      raise_module_error(*failed);
      return nullptr;
    }
    return text_result(out);
  });
}

// ---- json-formula ----

// A json-formula string is UTF-16 and may hold a lone surrogate, which no UTF-8
// text can: such a text is refused as the language's own error, not as a codec's.
bool convert_formula_text(PyObject* obj, const char* param, std::string_view what, std::string& out) {
  if (convert_text(obj, param, out)) return true;
  // Only the encoding failure is translated. A TypeError for an argument that is not a str stays
  // pending with the note convert_text gave it.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  raise_error(ErrorType::FormulaError,
              std::string(what) + " holds a lone UTF-16 surrogate, which this evaluator does not read: "
                                  "its strings are Unicode text",
              {{"kind", text_object(formula::kind_name(formula::ErrorKind::Evaluation))}});
  return false;
}

PyObject* py_evaluate_formula(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> a;
    std::string expression, data_text, globals_text;
    if (!bind_arguments(*kEvaluateFormulaSig, args, kwargs, a) ||
        !convert_formula_text(a[0], "expression", "the expression", expression) ||
        !convert_formula_text(a[1], "data_json", "the data", data_text))
      return nullptr;
    // None is passed on as a null pointer, which the evaluator can tell apart from a globals text
    // that holds an empty object.
    const bool has_globals = a[2] != Py_None;
    if (has_globals && !convert_formula_text(a[2], "globals_json", "the globals", globals_text)) return nullptr;
    FormulaAnswer answer;
    if (!without_interpreter_lock([&] {
          answer = evaluate_formula_text(expression, data_text, has_globals ? &globals_text : nullptr);
        }))
      return nullptr;
    // An unreadable data or globals text is the caller's mistake and becomes InvalidArgument. It
    // is tested before the formula's own error, so it wins if both were set.
    if (answer.bad_argument != nullptr) {
      raise_error(ErrorType::InvalidArgument, answer.argument_message,
                  {{"argument", PyUnicode_FromString(answer.bad_argument)}});
      return nullptr;
    }
    if (answer.error) {
      const std::string_view kind = formula::kind_name(answer.error->kind);
      // Sets `kind` on the instance, for example "SyntaxError", while the class keeps
      // "formula_error". The text of the exception then starts with the language's own word.
      raise_error(ErrorType::FormulaError, answer.error->message, {{"kind", text_object(kind)}});
      return nullptr;
    }
    return text_result(std::move(answer.value_json));
  });
}

// ---- module definition ----

constexpr int kVarargsKeywords = METH_VARARGS | METH_KEYWORDS | METH_STATIC;  // 0x23
constexpr int kNoArgs = METH_NOARGS | METH_STATIC;                            // 0x24

// Goes through void (*)() because a direct cast between function types with different parameters
// draws a compiler warning. Taking the function as a template argument lets the table below name
// it in one place.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Each doc is the text signature, "\n--\n\n", then what the function takes, gives and raises.
#define QM_NO_REPORT_ERRORS                                                                                   \
  "Raises an Error of this module, a ValueError whose str() is \"<kind>: <message>\", when no report can be\n" \
  "made: InvalidOptions (the options do not parse), UnsupportedMime, InvalidTrustMaterial,\n"                   \
  "InvalidValidationTime or VerificationError (the asset cannot be read as its type, or a check cannot\n"      \
  "run); TypeError (OverflowError for a byte outside 0..255) for an argument of the wrong type. The\n"         \
  "interpreter lock is released while it verifies.\n"
// Begins and ends as a plain string literal, so it joins its neighbours in the docs below; it is
// undefined again after the table.
#define QM_OPTIONS_ARG "options_json: the options as a JSON text (str), \"{}\" for none.\n"

// kAddOrder refers to these rows by number, from 0 for verify_bytes to 16 for trust_pem. A row put
// in the middle shifts the later numbers, and a row added at the end is not exported until its
// number is listed there. The table is static because the function objects keep pointers into it.
PyMethodDef kMethods[] = {
    {"verify_bytes", as_cfunction<py_verify_bytes>(), kVarargsKeywords,
     "verify_bytes(asset, mime_type, options_json)\n--\n\n"
     "Verify the C2PA manifest store an asset carries (embedded in it, or in its text).\n\n"
     "asset: the asset's bytes (bytes, bytearray or a sequence of integers 0..255; not str).\n"
     "mime_type: its MIME type (str), as formats_json() lists them.\n" QM_OPTIONS_ARG "\n"
     "Returns the report as compact JSON text (str).\n" QM_NO_REPORT_ERRORS},
    {"verify_detached_bytes", as_cfunction<py_verify_detached_bytes>(), kVarargsKeywords,
     "verify_detached_bytes(asset, manifest_store, mime_type, options_json)\n--\n\n"
     "Verify an asset against a manifest store kept beside it (a .c2pa sidecar).\n\n"
     "asset: the asset's bytes. manifest_store: the store's bytes (not empty, at most 64 MiB).\n"
     "mime_type: the asset's MIME type (str).\n" QM_OPTIONS_ARG "\n"
     "Returns the report as compact JSON text (str).\n" QM_NO_REPORT_ERRORS},
    {"set_telemetry_preference", as_cfunction<py_set_telemetry_preference>(), kVarargsKeywords,
     "set_telemetry_preference(enabled)\n--\n\n"
     "Store the failure-telemetry choice in the user's configuration directory.\n\n"
     "enabled: True or False.\n\n"
     "Returns None. Raises TypeError for anything but a bool, TelemetryPreferenceError (a ValueError whose\n"
     "str() is the preference error's text) when the choice cannot be stored.\n"},
    {"get_telemetry_preference", py_get_telemetry_preference, kNoArgs,
     "get_telemetry_preference()\n--\n\n"
     "The failure-telemetry choice in force: the QUILLMAR_C2PA_TELEMETRY variable when it is set, else the\n"
     "stored choice. Never asks.\n\n"
     "Returns True, False, or None when nothing is stored. Raises TelemetryPreferenceError (a ValueError\n"
     "whose str() is the preference error's text) when the variable or the stored file cannot be read.\n"},
    {"formats_json", py_formats_json, kNoArgs,
     "formats_json()\n--\n\n"
     "Returns the MIME types the verify functions read, as a sorted JSON array of texts (str).\n"},
    {"extensions_json", py_extensions_json, kNoArgs,
     "extensions_json()\n--\n\n"
     "Returns the file extensions and their MIME types, as a JSON array of [extension, MIME type] pairs\n"
     "(str).\n"},
    {"status_catalogue", py_status_catalogue, kNoArgs,
     "status_catalogue()\n--\n\n"
     "Returns the status codes a report may carry, as a JSON object (str): \"profiles\", the profiles\n"
     "judged (\"default\", \"strict\"); \"not_counted\", every word an entry's \"not_counted\" may give;\n"
     "\"codes\", each code with its \"kind\" (success, informational, failure or profile-decided),\n"
     "whether a failure of it \"counts\" against the verdict under each profile, and its \"caveat\" mark.\n"},
    {"mime_json", as_cfunction<py_mime_json>(), kVarargsKeywords,
     "mime_json(mime_type)\n--\n\n"
     "What the verifier knows of a MIME type as written.\n\n"
     "mime_type: the type (str), in any case, aliases allowed.\n\n"
     "Returns a JSON object (str): \"mime\", the type the verify functions read it as; \"family\", the\n"
     "family of types whose bytes one container reads the same way (the type itself when it has none);\n"
     "\"name\", how a person names the type as written (\"JPEG\"), or null; \"text\", whether the type\n"
     "carries its manifest store as text (plain, structured or HTML) rather than in a container of its own.\n"},
    {"sniff_mime", as_cfunction<py_sniff_mime>(), kVarargsKeywords,
     "sniff_mime(asset)\n--\n\n"
     "The MIME type, of those formats_json() lists, that an asset's leading bytes name.\n\n"
     "asset: the asset's bytes (bytes, bytearray or a sequence of integers 0..255; not str).\n\n"
     "Returns the type (str), or None.\n"},
    {"verify_fragmented_bytes", as_cfunction<py_verify_fragmented_bytes>(), kVarargsKeywords,
     "verify_fragmented_bytes(init_segment, fragments, mime_type, options_json)\n--\n\n"
     "Verify fragmented ISO BMFF media given as its initialisation segment and its fragments.\n\n"
     "init_segment: the initialisation segment's bytes, which hold the manifest store.\n"
     "fragments: a sequence of the fragments' bytes, in playback order.\n"
     "mime_type: an ISO BMFF MIME type (str), such as \"video/mp4\".\n" QM_OPTIONS_ARG "\n"
     "Returns the report as compact JSON text (str).\n" QM_NO_REPORT_ERRORS},
    {"verify_stream_bytes", as_cfunction<py_verify_stream_bytes>(), kVarargsKeywords,
     "verify_stream_bytes(init_segment, segments, mime_type, encapsulation, method, options_json)\n--\n\n"
     "Verify a live stream segment by segment.\n\n"
     "init_segment: the initialisation segment's bytes. segments: a sequence of the segments' bytes.\n"
     "mime_type: an ISO BMFF MIME type (str). encapsulation: \"fMP4\" or \"CMAF\" (any case).\n"
     "method: \"verifiable-segment-info\" or \"per-segment\".\n" QM_OPTIONS_ARG "\n"
     "Returns the stream report as compact JSON text (str).\n" QM_NO_REPORT_ERRORS
     "An unknown encapsulation or method raises InvalidArgument \"invalid_argument: ...\".\n"},
    {"assertion_label", as_cfunction<py_assertion_label>(), kVarargsKeywords,
     "assertion_label(label)\n--\n\n"
     "How the verifier reads an assertion label (str).\n\n"
     "Returns (base, kind): the label it is an instance of (\"c2pa.actions\" for \"c2pa.actions__2\", the\n"
     "label itself when it is none), and \"ingredient\", \"actions\" or None.\n"},
    {"assertion_uri", as_cfunction<py_assertion_uri>(), kVarargsKeywords,
     "assertion_uri(manifest_label, assertion_label)\n--\n\n"
     "Returns the JUMBF URI (str) by which reports name an assertion of a manifest.\n"},
    {"ingredient_manifest_label", as_cfunction<py_ingredient_manifest_label>(), kVarargsKeywords,
     "ingredient_manifest_label(ingredient_json)\n--\n\n"
     "The manifest an ingredient links, as the verifier follows it.\n\n"
     "ingredient_json: the ingredient assertion's data as JSON text (str), as the report gives it.\n\n"
     "Returns the manifest label (str), or None when the data links no manifest.\n"},
    {"evaluate_formula", as_cfunction<py_evaluate_formula>(), kVarargsKeywords,
     "evaluate_formula(expression, data_json, globals_json)\n--\n\n"
     "Evaluate a json-formula expression over data.\n\n"
     "expression: the expression (str). data_json: the data as a JSON text (str). globals_json: the\n"
     "globals as the JSON text of an object of \"$name\" members (str), or None.\n\n"
     "Returns the value as compact JSON text (str). Raises FormulaError, whose kind is the language's\n"
     "error (\"SyntaxError\", \"TypeError\", \"FunctionError\", \"EvaluationError\"), when the expression\n"
     "does not compile or evaluate within its bounds; InvalidArgument when data_json or globals_json does\n"
     "not read. The interpreter lock is released while it evaluates.\n"},
    {"evaluate_rubric", as_cfunction<py_evaluate_rubric>(), kVarargsKeywords,
     "evaluate_rubric(rubric, source, document_json, language)\n--\n\n"
     "Evaluate an asset rubric over a crJSON document.\n\n"
     "rubric: a built-in's name (source \"builtin\": signals, integrity, conformance, conformance-2.2,\n"
     "text-conformance), a path (\"file\") or YAML text (\"text\"). document_json: the crJSON document as\n"
     "JSON text. language: the language of the report texts (\"en\" when empty).\n\n"
     "Returns the rubric's output as compact JSON text (str). Raises RubricError for a rubric that cannot be\n"
     "used, InvalidArgument for a document that is not JSON.\n"},
    {"trust_pem", as_cfunction<py_trust_pem>(), kVarargsKeywords,
     "trust_pem(data, name)\n--\n\n"
     "Read a file of trust anchors as the trust options read PEM text.\n\n"
     "data: the file's bytes: PEM text, or DER certificates (one, or several laid end to end).\n"
     "name: how errors name the file (str).\n\n"
     "Returns its certificates as PEM text (str), for trust_pem, tsa_trust_pem or allowed_list_pem.\n"
     "Raises InvalidTrustMaterial, whose message starts with name, when it holds no certificate or one that\n"
     "does not decode.\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef QM_OPTIONS_ARG
#undef QM_NO_REPORT_ERRORS

// Order in which the functions are added to the module (and listed in __all__).
constexpr std::size_t kAddOrder[] = {0, 1, 9, 10, 4, 5, 6, 7, 8, 2, 3, 11, 12, 13, 14, 15, 16};

bool add_module_functions(PyObject* module) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  bool ok = true;
  for (std::size_t row : kAddOrder) {
    // The functions are made one by one because the interpreter's own helper for module functions
    // refuses entries with METH_STATIC. The module is passed as the first argument, which the
    // functions leave unnamed and unused.
    PyObject* func = PyCMethod_New(&kMethods[row], module, module_name, nullptr);
    if (func == nullptr) {
      ok = false;
      break;
    }
    PyObject* name = PyObject_GetAttrString(func, "__name__");
    // The list is looked up for each function: the first finds none and creates it, the later ones
    // append to the same list. Only an AttributeError leads to a new list; another exception stays
    // pending and ends the loop.
    PyObject* all = name != nullptr ? PyObject_GetAttrString(module, "__all__") : nullptr;
    if (name != nullptr && all == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      all = PyList_New(0);
      if (all != nullptr && PyObject_SetAttrString(module, "__all__", all) < 0) Py_CLEAR(all);
    }
    // A step that fails ends the chain with its own exception. An existing __all__ that is not a
    // list sets none, so the TypeError below is raised for that case.
    ok = name != nullptr && all != nullptr && PyList_Check(all) && PyList_Append(all, name) == 0 &&
         PyObject_SetAttr(module, name, func) == 0;
    if (ok == false && all != nullptr && !PyList_Check(all) && !PyErr_Occurred())
      PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    Py_XDECREF(all);
    Py_XDECREF(name);
    Py_DECREF(func);
    if (!ok) break;
  }
  Py_DECREF(module_name);
  return ok;
}

// The keys of the options in the order of their array form, for callers that turn one form into the other.
bool add_option_keys(PyObject* module) {
  PyObject* keys = PyTuple_New(static_cast<Py_ssize_t>(kVerifyOptionKeys.size()));
  bool ok = keys != nullptr;
  for (std::size_t i = 0; ok && i < kVerifyOptionKeys.size(); ++i) {
    PyObject* key = text_object(kVerifyOptionKeys[i]);
    // PyTuple_SetItem takes over `key` even when it fails, so it is not released here.
    ok = key != nullptr && PyTuple_SetItem(keys, static_cast<Py_ssize_t>(i), key) == 0;
  }
  ok = ok && PyObject_SetAttrString(module, "OPTION_KEYS", keys) == 0;
  Py_XDECREF(keys);
  return ok;
}

// The most each kind of file the library reads may hold, in bytes, by kind.
bool add_file_bounds(PyObject* module) {
  PyObject* bounds = PyDict_New();
  bool ok = bounds != nullptr;
  for (const FileBound& b : file_bounds()) {
    if (!ok) break;
    PyObject* bytes = PyLong_FromUnsignedLongLong(b.bytes);
    // The dictionary call wants a zero-terminated name, so the kind is copied into a string first.
    const std::string kind(b.kind);
    ok = bytes != nullptr && PyDict_SetItemString(bounds, kind.c_str(), bytes) == 0;
    Py_XDECREF(bytes);
  }
  ok = ok && PyObject_SetAttrString(module, "FILE_BOUNDS", bounds) == 0;
  Py_XDECREF(bounds);
  return ok;
}

int module_exec(PyObject* module) {
  // guarded deals in objects while an exec slot returns an int, so None stands for success here
  // and is turned into 0 below; null becomes -1 with the exception pending.
  PyObject* result = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) {
      raise_type_mismatch(module, "module");
      return nullptr;
    }
    // The order is not critical for the functions themselves: they can be called once the import
    // is over, and by then the error types that raise_error needs have been made.
    if (!add_module_functions(module)) return nullptr;
    // The type of an unexpected internal failure, for callers to catch by name.
    PyObject* failure_type = internal_failure_type();
    if (failure_type == nullptr || PyObject_SetAttrString(module, "InternalFailure", failure_type) < 0) return nullptr;
    if (!add_error_types(module) || !add_option_keys(module) || !add_file_bounds(module) || !add_batch_type(module))
      return nullptr;
    // Before any other use of OpenSSL by this module or by libcurl.
    process_exit::prepare_openssl();
    // A static local makes the registration happen once per process, however often the module is
    // executed. The interpreter has a limited number of such callbacks, and a second entry would
    // only repeat the refusal.
    static const bool refusal_registered = Py_AtExit(refuse_calls_at_exit) == 0;
    (void)refusal_registered;
    Py_RETURN_NONE;
  });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// With an exec slot the import takes two phases: the interpreter creates the module object from
// the definition and then calls module_exec to fill it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The method table is left null because add_module_functions installs the functions. A state size
// of 0 fits a module that keeps its state in process-wide variables, and two-phase initialisation
// does not allow a negative one.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quillmar::module

// Returns the definition and not a finished module; the interpreter takes it from there. The name
// has to be PyInit_ followed by the module's own name, "_native", for the import to find it.
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&quillmar::module::kModuleDef); }
