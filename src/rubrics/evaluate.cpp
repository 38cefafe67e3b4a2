// Evaluating a rubric over a crJSON document into the two outputs the
// conformance program's evaluators write: the signals DAG (statements per
// manifest) and the true/false/warning form (statements over the document).
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/json_writer.hpp"
#include "formula/coerce.hpp"
#include "rubrics/named_calls.hpp"
#include "rubrics/program_labels.hpp"
#include "rubrics/rubric_model.hpp"

namespace quillmar::rubrics {
namespace {

const Json& null_json() {
  static const Json* n = new Json(nullptr);
  return *n;
}

const Json& member(const Json& v, std::string_view key) {
  if (!v.is_object()) return null_json();
  auto it = v.find(key);
  return it == v.end() ? null_json() : *it;
}

std::string compact(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A statement fires on a non-empty array, true, a number above 0, or any
// other value but null and false.
bool fires(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_array()) return !v.empty();
  if (v.is_number()) return v.get<double>() > 0;
  return true;
}

bool matched(const Json& v) { return v.is_array() && !v.empty(); }

// A value as JavaScript's String() writes it, as Array.prototype.join does
// (null as nothing).
void append_js_text(std::string& out, const Json& v) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number()) {
    out += formula::number_to_string(*formula::number_value(v));
  } else if (v.is_array()) {
    bool first = true;
    for (const Json& e : v) {
      if (!first) out += ',';
      first = false;
      append_js_text(out, e);
    }
  } else if (v.is_object()) {
    out += "[object Object]";
  }
}

// {{matches}} is filled only where the first match is a string, as the
// program fills it; otherwise the text keeps it as written.
void append_matches(std::string& out, const Json& v) {
  if (!v.is_array() || v.empty() || !v.front().is_string()) {
    out += "{{matches}}";
    return;
  }
  bool first = true;
  for (const Json& m : v) {
    if (!first) out += ", ";
    first = false;
    append_js_text(out, m);
  }
}

// The text in the language asked, else its base language, else English,
// else the rubric's language, else the first given.
const Template* pick(const LocalText& t, const std::string& language, const std::string& rubric_language) {
  auto find = [&](std::string_view lang) -> const Template* {
    for (const auto& [l, text] : t.by_language)
      if (l == lang) return &text;
    return nullptr;
  };
  std::string_view base = std::string_view(language).substr(0, language.find('-'));
  for (std::string_view lang : {std::string_view(language), base, std::string_view("en"), std::string_view(rubric_language)})
    if (const Template* p = find(lang)) return p;
  return t.by_language.empty() ? nullptr : &t.by_language.front().second;
}

enum class Outcome : std::uint8_t { True, False, Warning };

const LocalText* text_for(const ReportText& r, Outcome o) {
  if (o == Outcome::True) return r.when_true ? &*r.when_true : r.fallback ? &*r.fallback : nullptr;
  if (r.when_false) return &*r.when_false;
  return r.fallback ? &*r.fallback : nullptr;
}

// The text of statement i for the outcome in the language asked; English as laid out when the rubric loaded.
const Template* chosen_text(const Rubric& rubric, std::size_t i, Outcome o, const std::string& language) {
  if (language == "en") return rubric.layout.english[i][o == Outcome::True ? 0 : 1];
  const LocalText* t = text_for(rubric.statements[i].report, o);
  return t ? pick(*t, language, rubric.language) : nullptr;
}

struct Context {
  const Rubric& rubric;
  const EvaluateOptions& options;
  const Json& globals;
  formula::Environment env;
  // Statement outputs in the rubric's order, for templates that name one: few do, so they are
  // looked for by id only when named.
  std::vector<std::pair<std::string_view, const Json*>> results;
  // Owns the outputs results points to: room for one a statement is made before the first, so they stay put.
  std::vector<Json> kept;
  CallCache calls;
};

const Json* path_in(const Json& root, std::string_view path) {
  const Json* at = &root;
  while (!path.empty()) {
    auto dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return at;
}

void render_part(std::string& out, Context& c, const TemplatePart& p, const Json& value, const Json& data) {
  switch (p.kind) {
    case TemplatePart::Kind::Literal: out += p.text; break;
    case TemplatePart::Kind::Matches: append_matches(out, value); break;
    case TemplatePart::Kind::Path: {
      std::string_view path = p.text;
      if (path.substr(0, 8) == "profile.") path.remove_prefix(8);
      auto it = std::find_if(c.results.begin(), c.results.end(), [&](const auto& r) { return r.first == path; });
      if (it != c.results.end()) {
        out += compact(*it->second);
      } else if (const Json* v = path_in(c.rubric.info, path)) {
        out += compact(*v);
      }
      break;
    }
    case TemplatePart::Kind::Expression: {
      NamedCallScope scope(c.rubric, c.globals, c.env, data, c.calls);
      auto r = formula::evaluate(*p.expression, data, c.env);
      if (r.ok()) out += compact(r.value());
      break;
    }
  }
}

void render_into(std::string& out, Context& c, const Template* t, const Json& value, const Json& data) {
  if (!t) return;
  for (const TemplatePart& p : *t) render_part(out, c, p, value, data);
}

// The text as a JSON string holds it, quotes aside: the literals as escaped when the rubric loaded, the
// rest escaped here. False where a part is not UTF-8; the text is then written whole, to be refused.
bool render_escaped(std::string& out, std::string& scratch, Context& c, const Template* t, const Json& value,
                    const Json& data) {
  if (!t) return true;
  for (const TemplatePart& p : *t) {
    if (p.kind == TemplatePart::Kind::Literal) {
      if (p.unwritable) return false;
      out += p.escaped.empty() ? p.text : std::string_view(p.escaped);
      continue;
    }
    scratch.clear();
    render_part(scratch, c, p, value, data);
    const std::size_t at = out.size();
    if (!append_json_string(out, scratch).ok()) return false;
    out.erase(out.size() - 1);  // the closing quote
    out.erase(at, 1);           // the opening one
  }
  return true;
}

std::string render(Context& c, const Template* t, const Json& value, const Json& data) {
  std::string out;
  render_into(out, c, t, value, data);
  return out;
}

formula::Outcome<Json> run(Context& c, const Statement& st, const Json& data) {
  NamedCallScope scope(c.rubric, c.globals, c.env, data, c.calls);
  return formula::evaluate(*st.expression, data, c.env);
}

Json subject_of(const Json& manifest) {
  const Json& subject = member(member(member(manifest, "signature"), "certificateInfo"), "subject");
  const Json& cn = member(subject, "CN");
  const Json& o = member(subject, "O");
  const Json& ou = member(subject, "OU");
  DistinctMembers s(3);
  s.add("CN", cn.is_string() ? cn : Json("Unknown CN"));
  s.add("O", o.is_string() ? o : Json("Unknown O"));
  if (ou.is_string()) s.add("OU", ou);
  return DistinctMembers(1).add("subject", s.take()).take();
}

// The globals are the rubric's, built once when it was loaded: copying its lists into each call was a fair share of it.
Context make_context(const Rubric& rubric, const EvaluateOptions& options) {
  Context c{rubric, options, rubric.globals, {}, {}, {}, {}};
  c.env.globals = &c.globals;
  c.env.extra = &rubric.functions;
  c.env.language = options.language;
  // The document, these globals and the rubric's programs outlive the context.
  c.env.lasting = true;
  return c;
}

Json expand_block(Context& c, const BlockValue& v, const Json& data) {
  if (v.expression) {
    NamedCallScope scope(c.rubric, c.globals, c.env, data, c.calls);
    auto r = formula::evaluate(*v.expression, data, c.env);
    return r.ok() ? std::move(r).value() : Json(nullptr);
  }
  if (v.literal.is_object()) {
    Json out = Json::object();
    for (std::size_t i = 0; i < v.names.size() && i < v.items.size(); ++i) out[v.names[i]] = expand_block(c, v.items[i], data);
    return out;
  }
  if (v.literal.is_array()) {
    Json out = Json::array();
    for (const BlockValue& x : v.items) out.push_back(expand_block(c, x, data));
    return out;
  }
  return v.literal;  // other templates in data blocks are left as written
}

std::optional<Json> data_blocks(Context& c, const Json& document) {
  if (c.rubric.blocks.empty()) return std::nullopt;
  // Block expressions see the document and the information block's mappings.
  Json data = document.is_object() ? document : Json::object();
  for (const auto& [k, v] : c.rubric.info.items())
    if (!data.contains(k)) data[k] = v;
  Json blocks = Json::object();
  for (const DataBlock& b : c.rubric.blocks) blocks[b.name] = expand_block(c, b.value, data);
  return blocks;
}

void add_blocks(Context& c, Json& out, const Json& document) {
  if (auto blocks = data_blocks(c, document)) out["data"] = std::move(*blocks);
}

// --- the true/false/warning form ---

// This output is only ever written: it is built as its compact text, each entry written once and the
// entries then put in order, rather than as a tree of small values to copy, write and free. A text that
// cannot be written (not UTF-8) makes the output that text alone, which the writer refuses as it would
// have refused the tree.
class TextOutput {
 public:
  explicit TextOutput(std::size_t room) : out_(reserved(text_, room)) {}
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  std::size_t size() const { return out_.size(); }
  void put(std::string_view raw) { out_.put(raw); }
  void put(char raw) { out_.put(raw); }
  void string(std::string_view s) {
    if (!failed_ && !append_json_string(out_, s).ok()) failed_ = Json(std::string(s));
  }
  // A text already escaped, as a JSON string holds it without its quotes.
  void escaped(std::string_view inner) {
    out_.put('"');
    out_.put(inner);
    out_.put('"');
  }
  void value(const Json& v) {
    if (!failed_ && !append_json_compact(out_, v).ok()) failed_ = v;
  }
  void key(std::string_view k) {
    string(k);
    out_.put(':');
  }
  // Of the text written: stays until more is written.
  std::string_view written(std::size_t begin, std::size_t end) const {
    return std::string_view(text_).substr(begin, end - begin);
  }
  std::optional<Json> take_failure() { return std::move(failed_); }

 private:
  static std::string& reserved(std::string& s, std::size_t room) {
    s.reserve(room);
    return s;
  }
  std::string text_;
  JsonOut out_;
  std::optional<Json> failed_;
};

// An entry's place in the text.
struct Entry {
  std::size_t begin = 0, end = 0;
};

// A statement's outcome and its entries, in the order they were written.
struct Placed {
  Outcome outcome = Outcome::True;
  std::size_t first = 0, last = 0;
};

std::string_view bucket_of(std::string_view prefix) {
  if (prefix.empty()) return "general";
  if (prefix == "inception") return "inceptions";
  if (prefix == "transformation") return "transformations";
  return prefix;
}

std::pair<std::string_view, std::string_view> bucket_and_trait(std::string_view id) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return {bucket_of(""), id};
  return {bucket_of(id.substr(0, colon)), id.substr(colon + 1)};
}

bool manifest_like(const Json& v) { return v.is_object() && v.contains("label") && v.contains("assertions"); }

// {"subject": {"CN", "O" and "OU" where given}} of the manifest's signer, as subject_of builds it.
void write_asserted_by(TextOutput& out, const Json& manifest) {
  const Json& subject = member(member(member(manifest, "signature"), "certificateInfo"), "subject");
  const Json& cn = member(subject, "CN");
  const Json& o = member(subject, "O");
  const Json& ou = member(subject, "OU");
  out.put("{\"subject\":{\"CN\":");
  if (cn.is_string()) out.string(cn.get_ref<const std::string&>()); else out.put("\"Unknown CN\"");
  out.put(",\"O\":");
  if (o.is_string()) out.string(o.get_ref<const std::string&>()); else out.put("\"Unknown O\"");
  if (ou.is_string()) {
    out.put(",\"OU\":");
    out.string(ou.get_ref<const std::string&>());
  }
  out.put("}}");
}

Json evaluate_conformance(const Rubric& rubric, const Json& doc, const EvaluateOptions& options) {
  Context c = make_context(rubric, options);
  const Rubric::Layout& layout = rubric.layout;
  std::vector<Entry> entries;
  entries.reserve(rubric.statements.size());
  std::vector<Placed> placed(rubric.statements.size());
  c.kept.reserve(rubric.statements.size());
  c.results.reserve(rubric.statements.size());
  // The entries' texts in the order the statements run, put in the output's order after; room for most
  // documents' entries at once, but no more than a bound ahead of what a hostile rubric's texts write.
  constexpr std::size_t kMostRoomAhead = std::size_t{1} << 20;
  TextOutput written(std::min(rubric.text_room, kMostRoomAhead) + 256);
  std::string text, scratch;
  auto entry = [&written](std::string_view trait, std::string_view report_text, bool escaped, const Json* manifest) {
    TextOutput& out = written;
    Entry e{out.size(), 0};
    out.put("{\"trait\":");
    out.string(trait);
    out.put(",\"reportText\":");
    if (escaped)
      out.escaped(report_text);
    else
      out.string(report_text);
    if (manifest) {
      out.put(",\"asserted_by\":");
      write_asserted_by(out, *manifest);
    }
    out.put('}');
    e.end = out.size();
    return e;
  };
  for (std::size_t i = 0; i < rubric.statements.size(); ++i) {
    const Statement& st = rubric.statements[i];
    if (st.information) continue;
    const std::string_view trait = std::string_view(st.id).substr(layout.trait_at[i]);
    Placed& p = placed[i];
    p.first = entries.size();
    auto r = run(c, st, doc);
    if (!r.ok()) {
      p.outcome = Outcome::False;
      entries.push_back(entry(trait, "Error: " + r.error().message, false, nullptr));
      p.last = entries.size();
      continue;
    }
    c.kept.push_back(std::move(r).value());
    const Json& value = c.kept.back();
    Outcome o;
    if (st.fail_if_matched || st.warn_if_matched)
      o = matched(value) ? (st.fail_if_matched ? Outcome::False : Outcome::Warning) : Outcome::True;
    else
      o = fires(value) ? Outcome::True : Outcome::False;
    p.outcome = o;
    text.clear();
    const Template* chosen = chosen_text(rubric, i, o, options.language);
    bool escaped = render_escaped(text, scratch, c, chosen, value, doc);
    if (!escaped) {
      text.clear();
      render_into(text, c, chosen, value, doc);
    }
    if (o == Outcome::True && !st.fail_if_matched && !st.warn_if_matched && value.is_array() &&
        std::all_of(value.begin(), value.end(), manifest_like)) {
      for (const Json& m : value) entries.push_back(entry(trait, text, escaped, &m));
    } else {
      entries.push_back(entry(trait, text, escaped, nullptr));
    }
    p.last = entries.size();
    c.results.emplace_back(st.id, &value);
  }
  // The head, the bucket names and the data blocks join the entries' texts; the output is then put
  // together from these pieces, each copied once.
  using Piece = std::pair<std::size_t, std::size_t>;
  auto piece = [&written](auto&& write) {
    const std::size_t begin = written.size();
    write();
    return Piece{begin, written.size()};
  };
  const Piece head = piece([&] {
    written.put("{\"rubricName\":");
    written.string(rubric.name);
    written.put(",\"rubricVersion\":");
    written.string(rubric.version);
  });
  const std::vector<std::string>& buckets = layout.buckets;
  std::vector<Piece> bucket_keys;
  bucket_keys.reserve(buckets.size());
  for (std::string_view b : buckets) bucket_keys.push_back(piece([&] { written.key(b); }));
  Piece data{0, 0};
  if (const auto blocks = data_blocks(c, doc))
    data = piece([&] {
      written.put(",\"data\":");
      written.value(*blocks);
    });
  if (auto failed = written.take_failure()) return std::move(*failed);

  std::string out;
  // The bucket names are written three times, the rest once, with the punctuation between.
  out.reserve(written.size() + 2 * (written.size() - head.second) + entries.size() + 12 * buckets.size() + 64);
  auto put = [&](const Piece& p) { out += written.written(p.first, p.second); };
  put(head);
  // By outcome, then bucket, then trait, in the order the statements ran where traits are alike: the
  // rubric's layout has them in that order but for their outcomes.
  const char* names[3] = {",\"true\":{", ",\"false\":{", ",\"warning\":{"};
  for (Outcome o : {Outcome::True, Outcome::False, Outcome::Warning}) {
    out += names[static_cast<int>(o)];
    auto at = layout.order.begin();
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      if (b) out += ',';
      put(bucket_keys[b]);
      out += '[';
      bool first = true;
      for (; at != layout.order.end() && layout.bucket[*at] == b; ++at) {
        const Placed& p = placed[*at];
        if (p.outcome != o) continue;
        for (std::size_t e = p.first; e < p.last; ++e, first = false) {
          if (!first) out += ',';
          put({entries[e].begin, entries[e].end});
        }
      }
      out += ']';
    }
    out += '}';
  }
  put(data);
  out += '}';
  return json_fragment(out);
}

// --- the signals form ---

// The manifest label an ingredient's activeManifest url names: from
// "urn:c2pa:" up to the next "/".
std::string linked_label(const Json& ingredient) {
  const Json& url = member(member(ingredient, "activeManifest"), "url");
  if (!url.is_string()) return "";
  const std::string& u = url.get_ref<const std::string&>();
  auto at = u.find("urn:c2pa:");
  if (at == std::string::npos) return "";
  auto end = u.find('/', at);
  return u.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

const Json* opened_source_type(const Json& manifest) {
  const Json& assertions = member(manifest, "assertions");
  if (!assertions.is_object()) return nullptr;
  for (const auto& [label, a] : assertions.get_ref<const Json::object_t&>()) {
    if (!program_actions_label(label)) continue;
    const Json& actions = member(a, "actions");
    if (!actions.is_array()) continue;
    for (const Json& act : actions) {
      const Json& dst = member(act, "digitalSourceType");
      if (member(act, "action") == "c2pa.opened" && dst.is_string()) return &dst;
    }
  }
  return nullptr;
}

struct Signals {
  Json inceptions = Json::array(), transformations = Json::array(), errors = Json::array();
};

Signals signals_of(Context& c, const Json& manifest) {
  Signals out;
  auto& [inceptions, transformations, errors] = out;
  for (std::size_t i = 0; i < c.rubric.statements.size(); ++i) {
    const Statement& st = c.rubric.statements[i];
    if (st.information) continue;
    auto r = run(c, st, manifest);
    if (!r.ok()) {
      errors.push_back(DistinctMembers(2)
                           .add("trait", st.id)
                           .add("message", std::string(formula::kind_name(r.error().kind)) + ": " + r.error().message)
                           .take());
      continue;
    }
    const Json& value = r.value();
    if (!fires(value)) continue;
    DistinctMembers e(3);
    e.add("trait", st.id);
    e.add("reportText", render(c, chosen_text(c.rubric, i, Outcome::True, c.options.language), value, manifest));
    e.add("multiple", value.is_array() && value.size() > 1);
    (st.id.compare(0, 10, "inception:") == 0 ? inceptions : transformations).push_back(e.take());
  }
  return out;
}

Json evaluate_signals(const Rubric& rubric, const Json& doc, const EvaluateOptions& options) {
  Context c = make_context(rubric, options);
  const Json& manifests = member(doc, "manifests");
  Json out = Json::object();
  out["rubricName"] = rubric.name;
  out["rubricVersion"] = rubric.version;
  Json list = Json::array();
  if (!manifests.is_array()) {
    out["manifests"] = std::move(list);
    return out;
  }
  std::size_t count = std::min(manifests.size(), kMaxOutputManifests);
  // Views of the document's labels, which outlive the evaluation.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& label = member(manifests[i], "label");
    if (label.is_string()) index.emplace(label.get_ref<const std::string&>(), i);
  }
  // The format of the first ingredient that links to each manifest.
  std::vector<const Json*> ingredient_format(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& assertions = member(manifests[i], "assertions");
    if (!assertions.is_object()) continue;
    for (const auto& [label, a] : assertions.get_ref<const Json::object_t&>()) {
      if (!program_ingredient_label(label)) continue;
      auto it = index.find(linked_label(a));
      const Json& format = member(a, "dc:format");
      if (it != index.end() && !ingredient_format[it->second] && format.is_string()) ingredient_format[it->second] = &format;
    }
  }
  struct Pseudo {
    Json manifest;
    Json asserted_by;
    Json format;
  };
  std::vector<Pseudo> pseudo;
  for (std::size_t i = 0; i < count; ++i) {
    const Json& m = manifests[i];
    Json asserted_by = subject_of(m);
    const Json& claim = member(m, "claim.v2").is_object() ? member(m, "claim.v2") : member(m, "claim");
    Json format = nullptr;
    const Json& claim_format = member(claim, "dc:format");
    if (claim_format.is_string()) {
      // An empty one stands for the asset's own type, as the program reads it.
      format = claim_format.get_ref<const std::string&>().empty() && !options.asset_format.empty()
                   ? Json(options.asset_format)
                   : claim_format;
    } else if (ingredient_format[i]) {
      format = *ingredient_format[i];
    } else if (member(m, "assertions").is_object()) {
      for (const auto& [label, a] : member(m, "assertions").get_ref<const Json::object_t&>())
        if (program_thumbnail_label(label)) {
          if (member(a, "format").is_string()) format = member(a, "format");
          break;
        }
    }
    Signals fired = signals_of(c, m);
    Json ingredients = Json::array();
    if (member(m, "assertions").is_object()) {
      for (const auto& [label, a] : member(m, "assertions").get_ref<const Json::object_t&>()) {
        if (!program_ingredient_label(label)) continue;
        const Json& rel = member(a, "relationship");
        if (member(a, "activeManifest").is_null()) {
          // A flat ingredient carries its own inception when its source type is known.
          const Json* dst = member(a, "digitalSourceType").is_string() ? &member(a, "digitalSourceType") : opened_source_type(m);
          if (dst && pseudo.size() + count < kMaxOutputManifests) {
            Json action = Json::object();
            action["action"] = "c2pa.created";
            action["digitalSourceType"] = *dst;
            Json actions = Json::object();
            actions["actions"] = Json::array({std::move(action)});
            actions["allActionsIncluded"] = true;
            Json assertions = Json::object();
            assertions["c2pa.actions.v2"] = std::move(actions);
            Json pm = Json::object();
            pm["assertions"] = std::move(assertions);
            // Its holder links to it as to any other ingredient's manifest, where it stands after the document's.
            Json link = Json::object();
            link["index"] = count + pseudo.size();
            link["relationship"] = rel.is_string() ? rel : Json("");
            ingredients.push_back(std::move(link));
            pseudo.push_back({std::move(pm), asserted_by, member(a, "dc:format").is_string() ? member(a, "dc:format") : Json(nullptr)});
          }
          continue;
        }
        auto it = index.find(linked_label(a));
        if (it == index.end()) continue;
        Json link = Json::object();
        link["index"] = it->second;
        link["relationship"] = rel.is_string() ? rel : Json("");
        ingredients.push_back(std::move(link));
      }
    }
    constexpr std::size_t kEntryMembers = 6;
    DistinctMembers entry(kEntryMembers);
    entry.add("assertedBy", std::move(asserted_by))
        .add("dc:format", std::move(format))
        .add("localInceptions", std::move(fired.inceptions))
        .add("localTransformations", std::move(fired.transformations))
        .add("ingredients", std::move(ingredients));
    if (!fired.errors.empty()) entry.add("errors", std::move(fired.errors));
    list.push_back(entry.take());
  }
  for (Pseudo& p : pseudo) {
    constexpr std::size_t kEntryMembers = 7;
    DistinctMembers entry(kEntryMembers);
    entry.add("assertedBy", std::move(p.asserted_by)).add("dc:format", std::move(p.format));
    Signals fired = signals_of(c, p.manifest);
    entry.add("localInceptions", std::move(fired.inceptions))
        .add("localTransformations", std::move(fired.transformations));
    if (!fired.errors.empty()) entry.add("errors", std::move(fired.errors));
    entry.add("ingredients", Json::array()).add("pseudo", true);
    list.push_back(entry.take());
  }
  out["manifests"] = std::move(list);
  add_blocks(c, out, doc);
  return out;
}

}  // namespace

void lay_out(Rubric& rubric) {
  Rubric::Layout& layout = rubric.layout;
  const std::size_t n = rubric.statements.size();
  layout = {};
  layout.bucket.assign(n, 0);
  layout.trait_at.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Statement& st = rubric.statements[i];
    if (st.information) continue;
    auto [bucket_name, trait] = bucket_and_trait(st.id);
    auto found = std::find(layout.buckets.begin(), layout.buckets.end(), bucket_name);
    layout.bucket[i] = static_cast<std::size_t>(found - layout.buckets.begin());
    if (found == layout.buckets.end()) layout.buckets.emplace_back(bucket_name);
    layout.trait_at[i] = st.id.size() - trait.size();
    layout.order.push_back(i);
  }
  const std::string english = "en";
  layout.english.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    for (Outcome o : {Outcome::True, Outcome::False}) {
      const LocalText* t = text_for(rubric.statements[i].report, o);
      layout.english[i][o == Outcome::True ? 0 : 1] = t ? pick(*t, english, rubric.language) : nullptr;
    }
  auto trait_of = [&](std::size_t i) { return std::string_view(rubric.statements[i].id).substr(layout.trait_at[i]); };
  std::stable_sort(layout.order.begin(), layout.order.end(), [&](std::size_t a, std::size_t b) {
    return layout.bucket[a] != layout.bucket[b] ? layout.bucket[a] < layout.bucket[b] : trait_of(a) < trait_of(b);
  });
}

Json evaluate(const Rubric& rubric, const Json& crjson, const EvaluateOptions& options) {
  if (!rubric.load_error.empty()) {
    Json out = Json::object();
    out["rubricName"] = rubric.name;
    out["rubricVersion"] = rubric.version;
    Json entry = Json::object();
    entry["trait"] = "rubric";
    entry["reportText"] = "Error: " + rubric.load_error;
    if (rubric.form == OutputForm::Signals) {
      out["manifests"] = Json::array();
      out["errors"] = Json::array({std::move(entry)});
    } else {
      for (const char* side : {"true", "false", "warning"}) out[side] = Json::object({{"general", Json::array()}});
      out["false"]["general"].push_back(std::move(entry));
    }
    return out;
  }
  return rubric.form == OutputForm::Signals ? evaluate_signals(rubric, crjson, options)
                                            : evaluate_conformance(rubric, crjson, options);
}

}  // namespace quillmar::rubrics
