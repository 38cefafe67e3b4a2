// Reading rubric files: YAML documents, includes, the schema check, and the
// statements and named expressions compiled once.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/json_writer.hpp"
#include "common/no_destructor.hpp"
#include "formula/compiled_form.hpp"
#include "rubrics/builtin_files.hpp"
#include "rubrics/named_calls.hpp"
#include "rubrics/rubric_model.hpp"
#include "rubrics/schema_check.hpp"
#include "rubrics/yaml_reader.hpp"

namespace quillmar::rubrics {

std::string RubricError::display() const {
  std::string out = file.empty() ? std::string("rubric") : file;
  if (line) out += ": line " + std::to_string(line);
  if (!statement.empty()) out += ": statement " + statement;
  out += ": " + message;
  return out;
}

namespace {

// The parameters run file, line, statement, message, but RubricError holds the statement before
// the line, so the braces below follow the struct's order and not the parameters'.
RubricError error_at(std::string file, std::size_t line, std::string statement, std::string message) {
  return RubricError{std::move(file), std::move(statement), line, std::move(message)};
}

// Where a file came from, for its includes: a folder on disk, or the
// built-in folder ("" or "composables/").
struct Origin {
  std::string display;     // the name errors use
  // The resolved path of a disk file, "builtin:" and the table path, or "text:" and the given
  // name. The "builtin:" prefix also decides whether load_documents looks in BuiltinLoads and
  // whether read_documents may leave out the schema check.
  std::string identity;    // for include cycles
  std::string disk_folder; // empty for built-ins and texts
  std::string builtin_folder;
  // Includes are looked for beside the file when this is set. Built-ins and texts leave it false,
  // so their includes resolve among the built-in files alone.
  bool on_disk = false;
  const BuiltinFile* builtin = nullptr;
};

// The file and line travel with the value because build() runs after the items of all files are in
// one list, and its errors must still name the place where the item was written.
struct Item {
  Json value;
  std::string file;
  std::size_t line = 0;
};

// What one file and everything it includes come to. load_include hands it up to the including
// file, which merges it into its own, so the topmost one holds the whole rubric.
struct Loaded {
  Json info = Json::object();
  std::vector<Item> items;
  // Where each named expression was written.
  std::vector<std::pair<std::string, std::pair<std::string, std::size_t>>> expression_lines;
};

// A file on disk as one load read it, or found it absent: a later call may
// take the loaded rubric only while every such file is still the same.
struct DiskFile {
  std::string path;
  bool present = false;
  off_t size = 0;
  timespec mtime{};
  std::optional<ByteVec> digest;  // of its bytes: what is kept of a file is small whatever its size
};

std::optional<ByteVec> digest_of_text(std::string_view text) {
  return digest_of("sha256", as_bytes(text));
}

// One Budget goes through a whole load, from the first file down through its includes, so the
// bounds hold for the tree and not for each file. Every load starts with a fresh one.
struct Budget {
  // Counts inclusions, not distinct files: a file brought in by two others counts twice.
  std::size_t files = 0;
  std::vector<std::string> stack;  // identities of the files being read
  std::vector<DiskFile> read;      // every file on disk read or looked for
  // The built-in files are checked against the schema by the tests, not each
  // time a process loads them: the check was most of the first call's cost.
  bool check_builtins = false;
};

// A null `st` records that the file was looked for and absent; size, time and digest then keep
// their defaults. Recording absence matters because a file that appears there later would change
// what an include resolves to.
DiskFile disk_file_of(const std::string& path, const struct stat* st, std::string_view text) {
  DiskFile f;
  f.path = path;
  f.present = st != nullptr;
  if (st) {
    f.size = st->st_size;
    f.mtime = st->st_mtim;
  }
  if (st) f.digest = digest_of_text(text);
  return f;
}

const BuiltinFile* find_builtin_file(std::string_view path) {
  for (const BuiltinFile& f : builtin_files())
    if (f.path == path) return &f;
  return nullptr;
}

// Refuses separators and ".." anywhere in the name, so "a..b.yml" is refused as well as
// "../b.yml". load_include joins the name to a folder without any other check on it.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return name.find("..") == std::string_view::npos;
}

// The errors are the ends of sentences, such as "is not a regular file". load_include puts the
// include's name before them and load_file puts "the rubric file".
Result<std::string, std::string> read_disk_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_err(std::string("cannot be read"));
  // Asked before the open, since opening something like a pipe could wait for a writer.
  if (!S_ISREG(st.st_mode)) return make_err(std::string("is not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRubricFileBytes)
    return make_err("is larger than " + std::to_string(kMaxRubricFileBytes) + " bytes");
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return make_err(std::string("cannot be read"));
  std::string text;
  char buf[8192];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n == 0) break;
    // The size is tested again while reading because the file can grow after stat() gave its size.
    if (text.size() + n > kMaxRubricFileBytes)
      return make_err("is larger than " + std::to_string(kMaxRubricFileBytes) + " bytes");
    text.append(buf, n);
  }
  // fread() returns 0 both at the end of the file and on a failure, so this tells a whole text
  // from one cut short.
  if (std::ferror(f.get())) return make_err(std::string("cannot be read"));
  return text;
}

// The names a rubric may be asked for by, for the message that says a name is none of them.
constexpr std::string_view kBuiltinNames = "signals, integrity, conformance, conformance-2.2, text-conformance";

// A rubric asked for by a bare name that names no file: most likely a built-in's name mistyped.
std::string missing_file_words(const std::string& path) {
  // "conformanse" is bare and gets the list of built-in names; "./conformanse" and
  // "conformanse.yml" look like files and get the plain message.
  const bool bare = path.find('/') == std::string::npos && !path.ends_with(".yml") && !path.ends_with(".yaml");
  if (!bare) return "the rubric file cannot be read";
  return "no built-in rubric is named \"" + path + "\", and no rubric file of that name exists; the built-in rubrics are " +
         std::string(kBuiltinNames);
}

// "<root>[sections][0][1][reportText]" as its parts: sections, 0, 1, reportText.
std::vector<std::string> schema_path(const std::string& where) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while ((at = where.find('[', at)) != std::string::npos) {
    const std::size_t end = where.find(']', at);
    if (end == std::string::npos) break;
    parts.push_back(where.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return parts;
}

// The validator counts from 0 and people from 1: "0" gives 1 and "12" gives 13. Characters that
// are not digits are passed over.
std::size_t counted(const std::string& index) {
  std::size_t n = 0;
  for (char c : index)
    if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::size_t>(c - '0');
  return n + 1;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : ".") + parts[i];
  return out;
}

// Where a schema problem is, in words: "in section 1, item 2, at reportText".
std::string place_in_words(const std::vector<std::string>& parts) {
  if (parts.empty()) return "";
  if (parts[0] == "information_block") {
    const std::string rest = joined(parts, 1);
    return rest.empty() ? "in the information block" : "in the information block, at " + rest;
  }
  if (parts[0] == "sections" && parts.size() >= 2) {
    std::string out = "in section " + std::to_string(counted(parts[1]));
    if (parts.size() >= 3) out += ", item " + std::to_string(counted(parts[2]));
    if (parts.size() >= 4) out += ", at " + joined(parts, 3);
    return out;
  }
  return "at " + joined(parts, 0);
}

// The keys a section's item of each form takes, the required ones first.
struct ItemForm {
  std::string_view what;
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
};

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// Why a section's item fits none of its forms: the form its keys point to, and what it lacks or has too much.
std::string item_words(const Json* item) {
  if (item == nullptr || !item->is_object())
    return "the item is not a mapping: a section lists statements and data blocks";
  static const NoDestructor<std::vector<ItemForm>> kForms{std::vector<ItemForm>{
      {"a data block", {"block"}, {}},
      {"a statement", {"id", "expression", "reportText"},
       {"description", "specSection", "failIfMatched", "warnIfMatched"}},
      {"an information statement", {"id", "reportText"}, {"description", "title"}},
  }};
  // The indexes follow the order of kForms above. "block" is tested first and "expression" second;
  // an item with neither is taken for an information statement, as build() also does.
  const ItemForm& form = item->contains("block") ? (*kForms)[0] : item->contains("expression") ? (*kForms)[1] : (*kForms)[2];
  std::vector<std::string> missing, unknown;
  for (std::string_view key : form.required)
    if (!item->contains(std::string(key))) missing.emplace_back(key);
  for (const auto& [key, value] : item->items()) {
    bool known = false;
    for (const auto* keys : {&form.required, &form.optional})
      for (std::string_view k : *keys) known = known || k == key;
    if (!known) unknown.push_back(key);
  }
  std::string out = "the item is " + std::string(form.what);
  if (!missing.empty()) out += " without " + listed(missing);
  if (!unknown.empty()) out += std::string(missing.empty() ? " with" : ", and with") + " a key it may not have: " + listed(unknown);
  // No key is missing or extra, yet the schema refused the item, so the fault must lie in a value.
  if (missing.empty() && unknown.empty()) out += " whose values are not of the forms they take";
  return out;
}

// A schema problem in words, not in the validator's: what is wrong and where.
std::string schema_words(const SchemaProblem& problem, const Json* item) {
  const std::vector<std::string> parts = schema_path(problem.where);
  const std::string& why = problem.message;
  std::string words;
  // Takes what follows `after` and strips the closing quote and full stop and the opening quote:
  // from "Missing required property 'name'." it gives name. A phrase that is not found gives an
  // empty string.
  auto quoted_tail = [&](std::string_view after) {
    const auto at = why.find(after);
    if (at == std::string::npos) return std::string();
    std::string rest = why.substr(at + after.size());
    while (!rest.empty() && (rest.back() == '.' || rest.back() == '\'')) rest.pop_back();
    if (!rest.empty() && rest.front() == '\'') rest.erase(0, 1);
    return rest;
  };
  // Exactly three parts, as in sections, 0, 1, mean the item itself fits none of its forms. A
  // deeper path is about a value inside the item, and item_words would describe the wrong thing.
  // The order of the tests matters: the general "oneOf" test below would take this case too.
  if (why.find("oneOf") != std::string::npos && parts.size() == 3 && parts[0] == "sections") {
    words = item_words(item);
  } else if (why.find("exactly one child schema") != std::string::npos) {
    words = "the value fits more than one of the forms it may take, where it must fit exactly one";
  } else if (why.find("oneOf") != std::string::npos) {
    words = "the value is none of the forms it may take";
  } else if (why.find("Missing required property") != std::string::npos) {
    words = "the key " + quoted_tail("property ") + " is required and missing";
  } else if (why.find("could not be validated using 'properties'") != std::string::npos) {
    words = "the key " + quoted_tail("constraints: ") + " is not allowed here";
    if (!parts.empty() && parts.back() == "variables") words += " (a variable's name starts with $)";
    if (!parts.empty() && parts.back() == "expressions") words += " (a named expression's name starts with _)";
  } else if (why.find("'type' constraint") != std::string::npos) {
    words = "the value is not of the type it must be";
  } else if (why.find("'pattern' constraint") != std::string::npos) {
    words = "the value is not of the form it must have";
  } else {
    words = why;
  }
  const std::string place = place_in_words(parts);
  return place.empty() ? words : words + " (" + place + ")";
}

// "rubrics/a.yml" gives "rubrics", "a.yml" gives "." and "/a.yml" gives "/", so a slash and a name
// can be added in each case.
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// "<root>[sections][2][5]..." -> (2, 5)
std::optional<std::pair<std::size_t, std::size_t>> section_place(const std::string& where) {
  auto at = where.find("[sections][");
  if (at == std::string::npos) return std::nullopt;
  // 11 is the length of "[sections][", so `i` starts on the first digit.
  std::size_t i = at + 11, s = 0, t = 0;
  if (i >= where.size() || where[i] < '0' || where[i] > '9') return std::nullopt;
  while (i < where.size() && where[i] >= '0' && where[i] <= '9') s = s * 10 + static_cast<std::size_t>(where[i++] - '0');
  if (where.compare(i, 2, "][") != 0) return std::pair{s, std::size_t{0}};
  i += 2;
  while (i < where.size() && where[i] >= '0' && where[i] <= '9') t = t * 10 + static_cast<std::size_t>(where[i++] - '0');
  return std::pair{s, t};
}

// Members of `from` over `into`: mappings one level down, the rest whole.
// `from` is taken apart.
void overlay(Json& into, Json&& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  for (auto& [key, value] : from.items()) {
    auto it = into.find(key);
    if (it != into.end() && it->is_object() && value.is_object()) {
      for (auto& [k, v] : value.items()) (*it)[k] = std::move(v);
    } else {
      into[key] = std::move(value);
    }
  }
}

Result<Loaded, RubricError> load_documents(std::string_view text, const Origin& origin, Budget& budget);
Result<Loaded, RubricError> read_documents(std::string_view text, const Origin& origin, Budget& budget);

// A built-in file as read, with the files it brought in: its text never
// changes, and the composables are included by every built-in rubric.
struct BuiltinLoad {
  Loaded loaded;
  // The file itself and all it included, so that a kept load can be charged to the budget as if it
  // had been read again.
  std::size_t files = 1;
};

// Shared by all loads of the process, hence the lock around both methods. Keys are Origin
// identities.
class BuiltinLoads {
 public:
  // Returns a copy, made under the lock. The caller moves the values out of it, which would empty
  // the kept load if it were handed out by reference.
  std::optional<BuiltinLoad> find(const std::string& identity) {
    std::lock_guard lock(mutex_);
    auto it = loads_.find(identity);
    if (it == loads_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& identity, BuiltinLoad load) {
    std::lock_guard lock(mutex_);
    // emplace() leaves an existing entry alone, so when two threads read the same file at once the
    // first result stays. Both come from the same text.
    loads_.emplace(identity, std::move(load));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, BuiltinLoad> loads_;
};

BuiltinLoads& built_in_loads() {
  static NoDestructor<BuiltinLoads> loads;
  return *loads;
}

// A file beside the including one wins over a built-in file of the same name. Errors in finding or
// reading the include are placed at the including file's "include" line, while those inside the
// included text name the included file.
Result<Loaded, RubricError> load_include(const std::string& name, const Origin& from, std::size_t line,
                                         Budget& budget) {
  if (!plain_file_name(name))
    return make_err(error_at(from.display, line, "", "include \"" + name +
                                                         "\" is not a plain file name (no folders, no \"..\")"));
  Origin next;
  std::string text;
  bool found = false;
  if (from.on_disk) {
    std::string path = from.disk_folder + "/" + name;
    struct stat st {};
    // Only absence leads on to the built-in files. A file that exists but cannot be read is an
    // error, so a broken local file is not quietly replaced by the built-in of that name.
    if (::stat(path.c_str(), &st) == 0) {
      auto r = read_disk_file(path);
      if (!r.ok()) return make_err(error_at(from.display, line, "", "include \"" + name + "\" " + r.error()));
      text = std::move(r).value();
      budget.read.push_back(disk_file_of(path, &st, text));
      // Resolving links gives one identity to a file reached under two names, so a cycle through a
      // link is seen. Where realpath() fails the path itself serves.
      char* real = ::realpath(path.c_str(), nullptr);
      next.identity = real ? std::string(real) : path;
      std::free(real);
      next.display = path;
      next.disk_folder = from.disk_folder;
      next.on_disk = true;
      found = true;
    } else {
      // The missing file is noted so that unchanged() refuses the kept rubric once someone creates
      // it: from then on it would take the built-in's place.
      budget.read.push_back(disk_file_of(path, nullptr, {}));
    }
  }
  if (!found) {
    // The including file's own folder comes first, so a composable finds its neighbours before a
    // top-level file of the same name. An origin with no built-in folder looks at the top level
    // first and then among the composables.
    for (const std::string& folder : {from.builtin_folder, std::string("composables/"), std::string()}) {
      if (const BuiltinFile* f = find_builtin_file(folder + name)) {
        text = std::string(f->text);
        next.identity = "builtin:" + std::string(f->path);
        next.display = std::string(f->path);
        next.builtin_folder = folder;
        next.builtin = f;
        found = true;
        break;
      }
    }
  }
  if (!found)
    return make_err(error_at(from.display, line, "",
                             "include \"" + name + "\" is neither beside the file nor a built-in rubric"));
  return load_documents(text, next, budget);
}

// Applies the bounds and the store of built-in loads around read_documents, which does the
// reading. The two call each other through load_include, once for each level of includes.
Result<Loaded, RubricError> load_documents(std::string_view text, const Origin& origin, Budget& budget) {
  // Only files still open are on the stack, so one file may be included twice side by side; it is
  // a cycle just when a file is reached from within itself.
  for (const std::string& open : budget.stack)
    if (open == origin.identity) return make_err(error_at(origin.display, 0, "", "includes form a cycle"));
  if (budget.stack.size() > kMaxIncludeDepth)
    return make_err(error_at(origin.display, 0, "", "includes nested deeper than " + std::to_string(kMaxIncludeDepth)));
  if (++budget.files > kMaxIncludedFiles)
    return make_err(error_at(origin.display, 0, "", "more than " + std::to_string(kMaxIncludedFiles) + " files included"));
  const bool built_in = origin.identity.starts_with("builtin:");
  if (built_in)
    if (auto kept = built_in_loads().find(origin.identity)) {
      // This file was already counted by the increment above, so only the files below it are
      // added. A kept load of 3 files adds 2 here.
      budget.files += kept->files - 1;
      return std::move(kept->loaded);
    }
  // Taken after this file was counted, hence the + 1 when the load is kept: with 5 before and 7
  // after, the load covers 7 - 5 + 1 = 3 files.
  const std::size_t files_before = budget.files;
  auto loaded = read_documents(text, origin, budget);
  // Only what is included is read again; a built-in rubric itself is built once.
  const bool included = !budget.stack.empty();
  if (built_in && included && loaded.ok())
    built_in_loads().keep(origin.identity, BuiltinLoad{loaded.value(), budget.files - files_before + 1});
  return loaded;
}

// Gets the documents, checks their shape, merges the includes and then adds the file's own
// content. The first document is the information block and each later one is a section.
Result<Loaded, RubricError> read_documents(std::string_view text, const Origin& origin, Budget& budget) {
  // A built-in file was read when the program was built, with the same bounds and refusals; its
  // check against the schema reads it whole.
  const bool prepared = origin.builtin && !origin.builtin->read.empty() && !budget.check_builtins;
  auto docs = prepared ? decode_read(origin.builtin->read) : read_yaml(text);
  if (!docs.ok()) return make_err(error_at(origin.display, docs.error().line, "", docs.error().message));
  std::vector<YamlDocument>& d = docs.value();
  if (d.empty() || !d[0].value.is_object())
    return make_err(error_at(origin.display, d.empty() ? 0 : d[0].line, "",
                             "the first document is not a mapping (the information block)"));

  // The file's own shape, against the schema.
  const bool checked = budget.check_builtins || !origin.identity.starts_with("builtin:");
  Json assembled = Json::object();
  if (checked) {
    assembled["information_block"] = d[0].value;
    Json sections = Json::array();
    // Copied, not moved: the documents are still needed for the line numbers below and for the
    // merge.
    for (std::size_t i = 1; i < d.size(); ++i) sections.push_back(d[i].value);
    if (d.size() > 1) assembled["sections"] = std::move(sections);
  }
  if (auto problem = checked ? check_against_schema(assembled) : std::nullopt) {
    std::size_t line = 0;
    std::string statement;
    // Section n is document n + 1, because document 0 is the information block.
    if (auto place = section_place(problem->where); place && place->first + 1 < d.size()) {
      const YamlDocument& doc = d[place->first + 1];
      line = doc.line;
      if (place->second < doc.item_lines.size()) line = doc.item_lines[place->second];
      if (doc.value.is_array() && place->second < doc.value.size()) {
        const Json& st = doc.value[place->second];
        if (st.is_object() && st.contains("id") && st["id"].is_string()) statement = st["id"].get<std::string>();
      }
    } else if (problem->where.find("[information_block]") != std::string::npos) {
      line = d[0].line;
      // A key line may be nested, such as "expressions/_a". The part before the slash is what is
      // looked for in the problem's path, so the first line recorded under that top-level key is
      // the one reported.
      for (const auto& [key, l] : d[0].key_lines)
        if (problem->where.find("[" + key.substr(0, key.find('/')) + "]") != std::string::npos) {
          line = l;
          break;
        }
    }
    const Json* item = nullptr;
    if (auto place = section_place(problem->where); place && place->first + 1 < d.size()) {
      const Json& doc = d[place->first + 1].value;
      if (doc.is_array() && place->second < doc.size()) item = &doc[place->second];
    }
    return make_err(error_at(origin.display, line, statement, schema_words(*problem, item)));
  }

  // Pushed before the includes are read, so that load_documents sees this file as open. An error
  // return below leaves it on the stack, and the load ends with that error.
  budget.stack.push_back(origin.identity);
  Loaded out;
  // The documents are not read past this point: their values are moved, not copied.
  Json own = std::move(d[0].value);
  Json includes = Json::array();
  if (auto it = own.find("include"); it != own.end()) {
    includes = *it;
    // Taken out so that the merged information block does not carry one file's include list into
    // the file that includes it.
    own.erase("include");
  }
  // Held back until the file's own items are in, so that those come first in the rubric and the
  // included ones follow in include order.
  std::vector<Item> included_items;
  for (const Json& inc : includes) {
    std::string name = inc.get<std::string>();
    auto sub = load_include(name, origin, d[0].line_of_key("include"), budget);
    if (!sub.ok()) return make_err(std::move(sub).error());
    // A later include wins over an earlier one; the including file over all.
    overlay(out.info, std::move(sub->info));
    // The places are appended in the order in which the blocks are overlaid, with the file's own
    // last. build() relies on this when it takes the last place found for a name.
    for (auto& e : sub->expression_lines) out.expression_lines.push_back(std::move(e));
    for (Item& item : sub->items) included_items.push_back(std::move(item));
  }
  if (own.contains("expressions") && own["expressions"].is_object())
    for (const auto& [k, v] : own["expressions"].items())
      out.expression_lines.push_back({k, {origin.display, d[0].line_of_key("expressions/" + k)}});
  overlay(out.info, std::move(own));
  for (std::size_t i = 1; i < d.size(); ++i) {
    if (!d[i].value.is_array()) continue;
    for (std::size_t j = 0; j < d[i].value.size(); ++j)
      out.items.push_back(Item{std::move(d[i].value[j]), origin.display, j < d[i].item_lines.size() ? d[i].item_lines[j] : d[i].line});
  }
  for (Item& item : included_items) out.items.push_back(std::move(item));
  budget.stack.pop_back();
  return out;
}

// The trees the build made of the built-in files' expressions, each read
// back once: the rubrics share the expressions they have in common, and a
// program never changes once made.
class BuiltinTrees {
 public:
  // Gives nothing for a text that is no built-in expression or whose stored tree does not decode;
  // compile_expression then compiles the text.
  std::optional<formula::CompiledProgram> find(std::string_view text) {
    const auto programs = builtin_programs();
    // The binary search needs builtin_programs() sorted by source text in string_view order. The
    // text must match byte for byte, so an added space is enough to miss.
    const auto it = std::lower_bound(programs.begin(), programs.end(), text,
                                     [](const BuiltinProgram& p, std::string_view t) { return p.source < t; });
    if (it == programs.end() || it->source != text) return std::nullopt;
    const auto i = static_cast<std::size_t>(it - programs.begin());
    std::lock_guard lock(mutex_);
    if (read_.empty()) read_.resize(programs.size());
    // Decoded on first use. A tree that fails to decode leaves its place empty and is tried again
    // on the next call.
    if (!read_[i])
      if (auto tree = formula::decode_tree(it->tree, text)) read_[i] = std::move(*tree);
    if (!read_[i]) return std::nullopt;
    return read_[i];
  }

 private:
  std::mutex mutex_;
  std::vector<formula::CompiledProgram> read_;  // by place in builtin_programs()
};

BuiltinTrees& builtin_trees() {
  static NoDestructor<BuiltinTrees> trees;
  return *trees;
}

// An expression as compile() makes it: the built-in tree where it is one of
// the built-in files' expressions (whichever file holds it), else compiled.
formula::Outcome<formula::CompiledProgram> compile_expression(std::string_view text) {
  if (auto tree = builtin_trees().find(text)) return std::move(*tree);
  return formula::compile(text);
}

// A string's text; anything else throws as get<std::string>() does.
std::string_view text_of(const Json& v) {
  if (!v.is_string()) (void)v.get<std::string>();
  return v.get_ref<const std::string&>();
}

// Sorts out the escaping once, at load. `escaped` is filled only where JSON writes the text
// differently; otherwise it stays empty and the text can be used as it stands.
TemplatePart literal_part(std::string_view text) {
  TemplatePart part;
  part.text = text;
  if (!is_valid_utf8(text)) {
    part.unwritable = true;
  } else if (json_string_size(text) != text.size() + 2) {
    std::string quoted;
    (void)append_json_string(quoted, text);
    part.escaped = quoted.substr(1, quoted.size() - 2);
  }
  return part;
}

// {{ ... }} in a text, split once; the parts are views of the text.
Result<Template, std::string> parse_template(std::string_view text) {
  Template out;
  std::string_view literal;
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    literal = text.substr(i, open - i);
    std::string_view inner = text.substr(open + 2, close - open - 2);
    while (!inner.empty() && (inner.front() == ' ' || inner.front() == '\t' || inner.front() == '\n')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == ' ' || inner.back() == '\t' || inner.back() == '\n')) inner.remove_suffix(1);
    TemplatePart part;
    if (inner == "matches") {
      part.kind = TemplatePart::Kind::Matches;
    } else if (inner.substr(0, 4) == "expr" && inner.size() > 4 && (inner[4] == ' ' || inner[4] == '"')) {
      std::string_view q = inner.substr(4);
      while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
      if (q.size() < 2 || q.front() != '"' || q.back() != '"') return make_err("a template expression is not in double quotes");
      std::string expr;
      for (std::size_t k = 1; k + 1 < q.size(); ++k) {
        // A backslash is dropped only before a quote or another backslash. The bound k + 2 <
        // q.size() keeps the closing quote from being taken for an escaped character.
        if (q[k] == '\\' && k + 2 < q.size() && (q[k + 1] == '"' || q[k + 1] == '\\')) ++k;
        expr.push_back(q[k]);
      }
      auto compiled = compile_expression(expr);
      if (!compiled.ok()) return make_err("template expression: " + compiled.error().message);
      part.kind = TemplatePart::Kind::Expression;
      part.expression = std::move(compiled).value();
    } else {
      part.kind = TemplatePart::Kind::Path;
      part.text = inner;
    }
    if (!literal.empty()) out.push_back(literal_part(literal));
    out.push_back(std::move(part));
    i = close + 2;
  }
  literal = text.substr(i);
  if (!literal.empty()) out.push_back(literal_part(literal));
  return out;
}

// A plain string is filed under the rubric's language. A mapping gives one template for each
// language key, and the first one that does not parse fails the whole text.
Result<LocalText, std::string> local_text(const Json& v, const std::string& default_language) {
  LocalText out;
  if (v.is_string()) {
    QM_TRY_ASSIGN(Template t, parse_template(v.get_ref<const std::string&>()));
    out.by_language.emplace_back(default_language, std::move(t));
    return out;
  }
  for (const auto& [lang, text] : v.items()) {
    if (!text.is_string()) return make_err("the text in \"" + lang + "\" is not a string");
    QM_TRY_ASSIGN(Template t, parse_template(text.get_ref<const std::string&>()));
    out.by_language.emplace_back(lang, std::move(t));
  }
  return out;
}

// An entry's punctuation, its trait, and the longest of its report texts' literals.
std::size_t entry_room(const Statement& st) {
  constexpr std::size_t kEntryPunctuation = 48;
  std::size_t longest = 0;
  for (const auto* text : {&st.report.when_true, &st.report.when_false, &st.report.fallback}) {
    if (!*text) continue;
    for (const auto& [language, parts] : (*text)->by_language) {
      std::size_t n = 0;
      for (const TemplatePart& p : parts) n += p.escaped.empty() ? p.text.size() : p.escaped.size();
      longest = std::max(longest, n);
    }
  }
  return kEntryPunctuation + st.id.size() + longest;
}

// A text can be given by outcome, by language or as one string, and the keys alone tell the first
// two apart. {"true": ..., "default": ...} is by outcome, while {"en": ...} is by language and
// becomes the fallback.
Result<ReportText, std::string> report_text(const Json& v, const std::string& default_language) {
  ReportText out;
  bool outcome = v.is_object() && !v.empty();
  if (outcome)
    for (const auto& [k, x] : v.items())
      if (k != "true" && k != "false" && k != "default") outcome = false;
  if (!outcome) {
    QM_TRY_ASSIGN(out.fallback, local_text(v, default_language));
    return out;
  }
  for (const auto& [k, x] : v.items()) {
    QM_TRY_ASSIGN(LocalText t, local_text(x, default_language));
    (k == "true" ? out.when_true : k == "false" ? out.when_false : out.fallback) = std::move(t);
  }
  return out;
}

// A string that is one {{expr "..."}} template: the expression's text.
std::optional<std::string> lone_expression(std::string_view t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  // The search from position 2 refuses a second "{{", so "{{a}} {{b}}" is not read as one template
  // although it starts and ends like one.
  if (t.size() < 4 || t.substr(0, 2) != "{{" || t.substr(t.size() - 2) != "}}" ||
      t.find("{{", 2) != std::string_view::npos)
    return std::nullopt;
  std::string_view inner = t.substr(2, t.size() - 4);
  while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
  // 7 is "expr " and two quotes around nothing. For {{expr "1 + 2"}} the inner text has 12
  // characters, and the 12 - 7 = 5 from position 6 are the expression.
  if (inner.substr(0, 5) != "expr " || inner.size() < 7 || inner[5] != '"' || inner.back() != '"') return std::nullopt;
  return std::string(inner.substr(6, inner.size() - 7));
}

// Builds a tree in the shape of the JSON. An empty object or array in `literal` marks the kind of
// a container, and its members are in `items`. A string that mixes text with a template is kept as
// a plain literal.
Result<BlockValue, std::string> block_value(const Json& v) {
  BlockValue out;
  if (v.is_string()) {
    if (auto expr = lone_expression(v.get_ref<const std::string&>())) {
      auto compiled = compile_expression(*expr);
      if (!compiled.ok()) return make_err("template expression: " + compiled.error().message);
      out.expression = std::move(compiled).value();
      return out;
    }
  }
  if (v.is_object()) {
    out.literal = Json::object();
    for (const auto& [k, x] : v.items()) {
      QM_TRY_ASSIGN(BlockValue member, block_value(x));
      // names[n] belongs to items[n], so the two must be filled together. Arrays leave `names`
      // empty.
      out.names.push_back(k);
      out.items.push_back(std::move(member));
    }
    return out;
  }
  if (v.is_array()) {
    out.literal = Json::array();
    for (const Json& x : v) {
      QM_TRY_ASSIGN(BlockValue item, block_value(x));
      out.items.push_back(std::move(item));
    }
    return out;
  }
  out.literal = v;
  return out;
}

// "Conformance (Spec 2.2)" gives "2.2". A "Spec " that no digit or dot follows is passed over and
// the search goes on; with no match the answer is "2.4".
std::string spec_version_from_name(std::string_view name) {
  for (std::size_t i = 0; i + 5 < name.size(); ++i) {
    if (name.substr(i, 5) != "Spec " && name.substr(i, 5) != "spec ") continue;
    std::size_t j = i + 5, k = j;
    while (k < name.size() && ((name[k] >= '0' && name[k] <= '9') || name[k] == '.')) ++k;
    if (k > j) return std::string(name.substr(j, k - j));
  }
  return "2.4";
}

// Turns the merged documents into a rubric: metadata, named expressions, their function table,
// then items in order, and last what depends on all of them. The first error ends it, and no
// half-built rubric is returned.
Result<RubricPtr, RubricError> build(Loaded loaded, const std::string& file) {
  auto rubric = std::make_shared<Rubric>();
  rubric->file = file;
  rubric->info = std::move(loaded.info);
  const Json& md = rubric->info["rubric_metadata"];
  rubric->name = md.value("name", "");
  rubric->version = md.value("version", "");
  rubric->language = md.contains("language") && md["language"].is_string() ? md["language"].get<std::string>() : "en";
  // The variables stay in the information block, where templates read them; the globals are their one copy.
  const Json* variables = nullptr;
  if (auto it = rubric->info.find("variables"); it != rubric->info.end() && it->is_object()) variables = &*it;

  if (auto it = rubric->info.find("expressions"); it != rubric->info.end() && it->is_object()) {
    if (it->size() > kMaxNamedExpressions)
      return make_err(error_at(file, 0, "", "more than " + std::to_string(kMaxNamedExpressions) + " named expressions"));
    for (const auto& [name, body] : it->items()) {
      std::string where = file;
      std::size_t line = 0;
      for (const auto& [n, place] : loaded.expression_lines)
        if (n == name) std::tie(where, line) = place;  // the last writer is the one in force
      auto compiled = compile_expression(text_of(body));
      if (!compiled.ok())
        return make_err(error_at(where, line, name, "expression: " + compiled.error().message));
      rubric->named.push_back(NamedExpression{name, std::move(compiled).value()});
    }
  }
  // Made from the complete list, so it has to follow the loop above.
  rubric->functions = named_function_table(rubric->named);

  // Covers the items of all files, so an id in an included file clashes with the same id in the
  // including one.
  std::unordered_set<std::string> ids;
  // `all_signals` starts true and would stay so in a rubric without expressions; `any_expression`
  // keeps such a rubric from being taken for a signals one.
  bool any_expression = false, all_signals = true;
  rubric->items.reserve(loaded.items.size());
  for (Item& item : loaded.items) {
    const Json& v = item.value;
    if (v.contains("block")) {
      std::string name = v["block"]["name"].get<std::string>();
      auto value = block_value(v["block"]["value"]);
      if (!value.ok()) return make_err(error_at(item.file, item.line, name, value.error()));
      rubric->blocks.push_back(DataBlock{std::move(name), std::move(value).value()});
      // The move comes after the block is built, because `v` refers to the value that is moved
      // here.
      rubric->items.push_back(std::move(item.value));
      continue;
    }
    if (rubric->statements.size() >= kMaxStatements)
      return make_err(error_at(item.file, item.line, "", "more than " + std::to_string(kMaxStatements) + " statements"));
    Statement st;
    st.id = v["id"].get<std::string>();
    st.file = item.file;
    st.line = item.line;
    if (!ids.insert(st.id).second)
      return make_err(error_at(item.file, item.line, st.id, "the statement id is given twice"));
    auto text = report_text(v["reportText"], rubric->language);
    if (!text.ok()) return make_err(error_at(item.file, item.line, st.id, "reportText: " + text.error()));
    st.report = std::move(text).value();
    if (!v.contains("expression")) {
      st.information = true;
    } else {
      auto compiled = compile_expression(text_of(v["expression"]));
      if (!compiled.ok())
        return make_err(error_at(item.file, item.line, st.id, "expression: " + compiled.error().message));
      st.expression = std::move(compiled).value();
      st.fail_if_matched = v.value("failIfMatched", false);
      st.warn_if_matched = v.value("warnIfMatched", false);
      any_expression = true;
      std::string_view id = st.id;
      // One statement with an expression and another kind of id makes the whole rubric a
      // conformance one. Information statements have no say in it.
      if (id.substr(0, 10) != "inception:" && id.substr(0, 15) != "transformation:") all_signals = false;
    }
    rubric->text_room += entry_room(st);
    rubric->statements.push_back(std::move(st));
    // Moved, the values stay where they are: the report's templates are views of them.
    rubric->items.push_back(std::move(item.value));
  }
  rubric->form = any_expression && all_signals ? OutputForm::Signals : OutputForm::Conformance;
  // Runs once the items, statements, blocks and output form are all in place.
  lay_out(*rubric);
  const Json* expected = nullptr;
  if (variables)
    if (auto it = variables->find("$expected_spec_version"); it != variables->end()) expected = &*it;
  // A string in the variables wins, and otherwise the version is read from the rubric's name. A
  // value that is not a string is ignored here but stays among the globals.
  if (expected && expected->is_string())
    rubric->expected_spec_version = expected->get<std::string>();
  else
    rubric->expected_spec_version = spec_version_from_name(rubric->name);
  rubric->globals = variables ? *variables : Json::object();
  if (rubric->form == OutputForm::Conformance && !rubric->globals.contains("$expected_spec_version"))
    rubric->globals["$expected_spec_version"] = rubric->expected_spec_version;
  // Set last, so it replaces a variable of the same name.
  rubric->globals["$args"] = Json::array();
  return RubricPtr(std::move(rubric));
}

Result<RubricPtr, RubricError> load_with(std::string_view text, const Origin& origin, Budget& budget) {
  auto loaded = load_documents(text, origin, budget);
  if (!loaded.ok()) return make_err(std::move(loaded).error());
  return build(std::move(loaded).value(), origin.display);
}

Result<RubricPtr, RubricError> load_with(std::string_view text, const Origin& origin) {
  Budget budget;
  return load_with(text, origin, budget);
}

// Whether the file is still as it was read: its size and time, then its bytes.
bool unchanged(const DiskFile& f) {
  struct stat st {};
  const bool present = ::stat(f.path.c_str(), &st) == 0;
  if (present != f.present) return false;
  if (!present) return true;
  if (st.st_size != f.size || st.st_mtim.tv_sec != f.mtime.tv_sec || st.st_mtim.tv_nsec != f.mtime.tv_nsec)
    return false;
  auto now = read_disk_file(f.path);
  return now.ok() && f.digest && digest_of_text(now.value()) == f.digest;
}

// Rubric files loaded in this process, by the path given: a caller that names
// one on every call had it read, checked and compiled on every call.
class LoadedFiles {
 public:
  static constexpr std::size_t kMaxFiles = 64;

  RubricPtr find(const std::string& path) {
    // Both are copied out so that the disk is read without the lock; a slow file then does not
    // hold up threads asking for others.
    std::vector<DiskFile> files;
    RubricPtr rubric;
    {
      std::lock_guard lock(mutex_);
      for (const Entry& e : entries_)
        if (e.path == path) {
          files = e.files;
          rubric = e.rubric;
          break;
        }
    }
    if (!rubric) return nullptr;
    // One changed, vanished or newly present file is enough to refuse the rubric. The stale entry
    // stays until keep() replaces it after the new load.
    for (const DiskFile& f : files)
      if (!unchanged(f)) return nullptr;
    return rubric;
  }

  void keep(const std::string& path, std::vector<DiskFile> files, RubricPtr rubric) {
    std::lock_guard lock(mutex_);
    // The old entry for the path goes first, so a reload at the limit does not push out some other
    // file.
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    // New entries are added at the end, so the front is the one kept longest ago. find() does not
    // move entries, so frequent use does not protect one.
    if (entries_.size() >= kMaxFiles) entries_.erase(entries_.begin());
    entries_.push_back(Entry{path, std::move(files), std::move(rubric)});
  }

 private:
  struct Entry {
    std::string path;
    std::vector<DiskFile> files;
    RubricPtr rubric;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

LoadedFiles& loaded_files() {
  static NoDestructor<LoadedFiles> files;
  return *files;
}

// Indexed by the value of Builtin, so the order here must be that of the enumerators.
constexpr std::string_view kBuiltinPaths[] = {
    "asset-rubric-signals-local.yml",
    "asset-rubric-integrity.yml",
    "asset-rubric-conformance0.2-spec2.4.yml",
    "asset-rubric-conformance0.2-spec2.2.yml",
    "asset-rubric-text-conformance.yml",
};

Origin builtin_origin(std::string_view path, const BuiltinFile& file) {
  Origin origin;
  origin.display = std::string(path);
  origin.identity = "builtin:" + std::string(path);
  origin.builtin = &file;
  return origin;
}

// Returns a rubric in every case it handles, a broken one if need be, because builtin() gives out
// a reference and has no way to report an error.
RubricPtr load_builtin(Builtin which) {
  std::string_view path = kBuiltinPaths[static_cast<std::size_t>(which)];
  const BuiltinFile* f = find_builtin_file(path);
  static constexpr BuiltinFile kMissing{"", "", ""};
  if (!f) f = &kMissing;
  Result<RubricPtr, RubricError> r = make_err(RubricError{});
  try {
    r = load_with(f->text, builtin_origin(path, *f));
  } catch (const std::exception& e) {
    // Unchecked, a replaced file of the wrong shape can fail where a checked one could not.
    r = make_err(error_at(std::string(path), 0, "", std::string("it is not of the rubric schema's shape: ") + e.what()));
  }
  if (!r.ok()) {
    // A replaced file that no longer loads: evaluations of it give a failure, never a silent pass.
    auto broken = std::make_shared<Rubric>();
    broken->name = std::string(path);
    broken->file = std::string(path);
    // Set from `which`, as there are no statements here from which build() could have worked it
    // out.
    broken->form = which == Builtin::Signals ? OutputForm::Signals : OutputForm::Conformance;
    broken->load_error = "the built-in rubric does not load: " + r.error().display();
    return broken;
  }
  return std::move(r).value();
}

}  // namespace

// Each rubric is loaded on its first request and not with the others. The once flag lets one
// thread load while others asking for the same rubric wait; the reference stays valid afterwards.
const Rubric& builtin(Builtin which) {
  // Held for the life of the process.
  static NoDestructor<std::array<RubricPtr, 5>> all;
  static NoDestructor<std::array<std::once_flag, 5>> once;
  auto i = static_cast<std::size_t>(which);
  std::call_once((*once)[i], [&] { (*all)[i] = load_builtin(which); });
  return *(*all)[i];
}

std::optional<Builtin> builtin_by_name(std::string_view name) {
  if (name == "signals") return Builtin::Signals;
  if (name == "integrity") return Builtin::Integrity;
  if (name == "conformance") return Builtin::Conformance;
  if (name == "conformance-2.2") return Builtin::Conformance22;
  if (name == "text-conformance") return Builtin::TextConformance;
  return std::nullopt;
}

// A text asset takes the text rubric whatever the version says.
Builtin conformance_for(std::string_view spec_version, bool text_asset) {
  if (text_asset) return Builtin::TextConformance;
  // "2.2" and "2.2.x" are 2.2; anything else (none, 2.1, 2.3, 2.4, later) takes the 2.4 rubric.
  if (spec_version == "2.2" || spec_version.substr(0, 4) == "2.2.") return Builtin::Conformance22;
  return Builtin::Conformance;
}

// Reads the version from the first manifest's claim. Every missing or oddly typed step leaves it
// empty, and conformance_for then picks the 2.4 rubric unless the asset is text.
Builtin conformance_for_document(const Json& crjson, bool text_asset) {
  std::string version;
  if (crjson.is_object() && crjson.contains("manifests") && crjson["manifests"].is_array() &&
      !crjson["manifests"].empty()) {
    const Json& active = crjson["manifests"][0];
    const Json* claim = nullptr;
    // "claim.v2" is tried first, and "claim" counts only where the former is absent or not a
    // mapping.
    for (const char* key : {"claim.v2", "claim"})
      if (!claim && active.is_object() && active.contains(key) && active[key].is_object()) claim = &active[key];
    if (claim && claim->contains("claim_generator_info")) {
      const Json& info = (*claim)["claim_generator_info"];
      // The generator info may be a list, whose first entry is used, or a single mapping.
      const Json& first = info.is_array() && !info.empty() ? info[0] : info;
      if (first.is_object() && first.contains("specVersion") && first["specVersion"].is_string())
        version = first["specVersion"].get<std::string>();
    }
  }
  return conformance_for(version, text_asset);
}

// Looks for a kept rubric first, otherwise reads and builds the file. Only successful loads are
// kept, so a failing file is read again on each call and its error follows the file's present
// state.
Result<RubricPtr, RubricError> load_file(const std::string& path) {
  if (RubricPtr kept = loaded_files().find(path)) return kept;
  struct stat st {};
  // The stat() comes before the read on purpose: if the file changes between the two, the recorded
  // time is the older one, and unchanged() refuses the entry on the next call.
  const bool present = ::stat(path.c_str(), &st) == 0;
  auto text = read_disk_file(path);
  if (!text.ok()) {
    if (!present) return make_err(error_at(path, 0, "", missing_file_words(path)));
    return make_err(error_at(path, 0, "", "the rubric file " + text.error()));
  }
  Origin origin;
  origin.display = path;
  char* real = ::realpath(path.c_str(), nullptr);
  origin.identity = real ? std::string(real) : path;
  std::free(real);
  // Taken from the path as given and not from the resolved one, so a linked rubric finds its
  // includes beside the link.
  origin.disk_folder = folder_of(path);
  origin.on_disk = true;
  Budget budget;
  budget.read.push_back(disk_file_of(path, present ? &st : nullptr, text.value()));
  auto loaded = load_with(text.value(), origin, budget);
  if (loaded.ok()) loaded_files().keep(path, std::move(budget.read), loaded.value());
  return loaded;
}

// The text is built anew on each call and not kept. It has no folder, so its includes can name
// built-in files alone.
Result<RubricPtr, RubricError> load_text(std::string_view yaml, std::string_view name) {
  if (yaml.size() > kMaxRubricFileBytes)
    return make_err(error_at(std::string(name), 0, "", "the rubric is larger than " + std::to_string(kMaxRubricFileBytes) + " bytes"));
  Origin origin;
  origin.display = std::string(name);
  origin.identity = "text:" + std::string(name);
  return load_with(yaml, origin);
}

// Gives at most one problem for each file and an empty list when all pass. The files are read,
// checked and merged with their includes, but build() is not run, so their expressions are not
// compiled here.
std::vector<RubricError> check_builtin_files() {
  std::vector<RubricError> problems;
  for (const BuiltinFile& f : builtin_files()) {
    if (!f.path.ends_with(".yml")) continue;
    // The composables that are only lists of statements are the published rubrics' sources, never loaded.
    auto docs = decode_read(f.read);
    if (docs.ok() && !docs.value().empty() && docs.value()[0].value.is_array()) continue;
    Origin origin = builtin_origin(f.path, f);
    origin.builtin_folder = f.path.starts_with("composables/") ? "composables/" : "";
    Budget budget;
    budget.check_builtins = true;
    // Calls read_documents directly, past the store in load_documents, which could otherwise
    // answer with a load that had not been checked.
    auto read = read_documents(f.text, origin, budget);
    if (!read.ok()) problems.push_back(std::move(read).error());
  }
  return problems;
}

std::string_view rubric_name(const Rubric& rubric) { return rubric.name; }
OutputForm output_form(const Rubric& rubric) { return rubric.form; }

}  // namespace quillmar::rubrics
