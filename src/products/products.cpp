/*
 * Checks a signing certificate and its manifest against a list of product records and reports what
 * differs as JSON findings. A caller's list passes a size limit, the parser, bounds on its tree
 * and an embedded schema; the built-in list is decoded from its prepared form and held to the same
 * size and tree bounds, and both end in read_records. conforming_product picks a record by the
 * certificate's record id extension or, when that cannot be read, by its subject, then runs the
 * assurance, status and manifest checks, which append to one shared findings vector. The compiled
 * schema and the built-in list are made once per process on first use, while the last list given
 * is remembered per thread.
 */
#include "products/products.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "common/ascii.hpp"
#include "common/der.hpp"
#include "common/digest.hpp"
#include "common/json_compact.hpp"
#include "common/json_reader.hpp"
#include "common/no_destructor.hpp"
#include "common/openssl.hpp"
#include "common/process_exit.hpp"
#include "common/status_codes.hpp"
#include "products/builtin_data.hpp"
#include "trust/cert.hpp"

namespace quillmar::products {

namespace {

// list_fault puts this before a list error, and builtin() adds its own words ahead of it, so a
// bundled failure reads "invalid bundled products list: not JSON: ...".
constexpr std::string_view kListPrefix = "products list: ";

// ---- reading a list ----

// Strings longer than this are refused before the schema's patterns see them:
// the regular expressions behind them recurse per character.
constexpr std::size_t kMaxListStringBytes = 1024;

// On failure, where receives the innermost member name: the deepest call sets it first and the
// callers above leave a filled value alone. A long text at product, DN, CN is therefore reported
// as "CN". It stays empty when no member name lies on the path, as for a long string directly in
// the top array. Nesting past MAX_JSON_NESTING also fails, which bounds the recursion.
bool strings_within_bound(const Json& v, std::string& where, std::size_t depth = 0) {
  if (depth > MAX_JSON_NESTING) return false;
  if (v.is_string()) return v.get_ref<const std::string&>().size() <= kMaxListStringBytes;
  if (v.is_array()) {
    for (const Json& e : v)
      if (!strings_within_bound(e, where, depth + 1)) return false;
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (k.size() > kMaxListStringBytes || !strings_within_bound(e, where, depth + 1)) {
        // A name that is itself too long is replaced by a fixed phrase, so that the error message
        // stays short.
        if (where.empty()) where = k.size() > kMaxListStringBytes ? std::string("a member name") : k;
        return false;
      }
    }
  }
  return true;
}

// The result points into v, so it must not be used after v is changed or destroyed. A value that
// is not an object gives null like an absent key, which lets callers chain lookups without testing
// types first.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// An absent member and one of another type both read as an empty string; callers that must tell
// them apart use member() instead.
std::string string_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The cap counts what out already holds, so several calls that fill the same vector share one
// allowance of kMaxRecordEntries. Elements that are not strings are skipped without using it up.
void append_strings(const Json* array, std::vector<std::string>& out) {
  if (!array || !array->is_array()) return;
  for (const Json& e : *array) {
    if (out.size() >= kMaxRecordEntries) return;
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}

// Tests the shape of ten characters, not the calendar: "2024-99-99" passes. The fixed width and
// zero padding are what let dates be compared as plain strings.
bool is_date_text(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// Nothing here fails: a member that is absent or of the wrong type leaves its field empty or at
// its default. The id is lowercased because by_record_id compares exactly and the certificate's id
// is lowercased too.
ProductRecord read_record(const Json& r) {
  ProductRecord rec;
  rec.record_id = ascii_lowercase(string_member(r, "recordId"));
  rec.applicant = string_member(r, "applicant");
  rec.status = string_member(r, "status");
  if (const Json* dates = member(r, "dates")) rec.last_modification = string_member(*dates, "lastModification");
  append_strings(member(r, "specVersion"), rec.spec_versions);
  // The types of the different categories go into one flat vector, so which category a type stood
  // under is not kept.
  if (const Json* containers = member(r, "containers"))
    if (const Json* generate = member(*containers, "generate"); generate && generate->is_object())
      for (const auto& [category, types] : generate->items()) append_strings(&types, rec.generate_types);
  const Json* product = member(r, "product");
  if (!product) return rec;
  rec.generator = string_member(*product, "productType") == "generatorProduct";
  if (const Json* dn = member(*product, "DN")) {
    rec.dn.cn = string_member(*dn, "CN");
    rec.dn.o = string_member(*dn, "O");
    rec.dn.ou = string_member(*dn, "OU");
    rec.dn.c = string_member(*dn, "C");
  }
  // An empty minVersion counts as none, so check_manifest makes no version comparison for such a
  // record.
  if (const Json* v = member(*product, "minVersion"); v && v->is_string() && !v->get_ref<const std::string&>().empty())
    rec.min_version = v->get<std::string>();
  if (const Json* a = member(*product, "assurance"))
    if (const Json* m = member(*a, "maxAssuranceLevel"); m && m->is_number_integer()) {
      // The range is tested on the 64-bit value before it is narrowed to int. A level outside 0 to
      // 1000 is dropped, which leaves the record without a maximum from this member.
      const auto level = m->get<std::int64_t>();
      if (level >= 0 && level <= 1000) rec.max_assurance_level = static_cast<int>(level);
    }
  if (const Json* d = member(*product, "disallowedSignals"); d && d->is_object())
    for (const auto& [kind, ids] : d->items()) append_strings(&ids, rec.disallowed_signals);
  return rec;
}

// Keeps the records in document order, which by_dn relies on to settle ties. The list's date
// becomes the latest well-formed lastModification: "2024-11-01" replaces "2024-03-09". Text of
// another shape stays in its record but cannot move the list's date.
ProductsList read_records(const Json& doc) {
  ProductsList list;
  list.records.reserve(doc.size());
  for (const Json& r : doc) {
    list.records.push_back(read_record(r));
    const std::string& d = list.records.back().last_modification;
    if (is_date_text(d) && d > list.date) list.date = d;
  }
  return list;
}

// The schema, compiled once per process.
struct CompiledSchema {
  valijson::Schema schema;
  // Set when the schema could not be compiled. It must be tested before schema is used, since
  // populateSchema may have stopped part way.
  std::optional<std::string> failure;

  // Exceptions are kept as text and not let out: a throwing constructor would leave the static in
  // compiled_schema() uninitialised, and the next call would try the whole compilation again.
  CompiledSchema() {
    try {
      const nlohmann::json doc = nlohmann::json::parse(builtin_schema_json());
      valijson::SchemaParser parser;
      valijson::adapters::NlohmannJsonAdapter adapter(doc);
      parser.populateSchema(adapter, schema);
    } catch (const std::exception& e) {
      failure = std::string("the built-in schema does not read: ") + e.what();
    }
  }
};

// The first caller compiles the schema; threads that arrive meanwhile wait for the static's
// initialisation to end.
const CompiledSchema& compiled_schema() {
  static const NoDestructor<CompiledSchema> compiled;
  return *compiled;
}

// Joins the steps of the error's path, outermost first and with nothing between them, then adds
// the validator's description.
std::string describe_schema_error(const valijson::ValidationResults::Error& e) {
  std::string where;
  for (const std::string& p : e.context) where += p;
  return where + ": " + e.description;
}

// The built-in list is not checked against the schema at run time: a test
// checks the embedded text, so no process pays for it.
std::string list_fault(std::string what) { return std::string(kListPrefix) + std::move(what); }

// The bounds every list's tree is held to, after it has been read.
std::optional<std::string> tree_fault(const Json& doc) {
  // The type and the number of records are tested before the strings, so the recursive walk starts
  // on an array of at most kMaxRecords elements.
  if (!doc.is_array()) return list_fault("not an array of records");
  if (doc.size() > kMaxRecords) return list_fault("more than " + std::to_string(kMaxRecords) + " records");
  std::string where;
  if (!strings_within_bound(doc, where))
    return list_fault("a text longer than " + std::to_string(kMaxListStringBytes) + " bytes" +
                      (where.empty() ? std::string() : " in \"" + where + "\""));
  return std::nullopt;
}

// The steps run in an order each later one depends on: the size limit before parsing, the tree
// bounds before the schema's patterns meet the strings, and the schema before the records are
// taken. The records come from doc, the tree whose bounds were checked, while plain serves the
// validator's adapter.
Result<ProductsList, std::string> read_list(std::string_view text) {
  auto err = [](std::string what) { return make_err(list_fault(std::move(what))); };
  if (text.size() > kMaxListBytes)
    return err("larger than " + std::to_string(kMaxListBytes) + " bytes");
  auto parsed = parse_json(text);
  if (!parsed) return err("not JSON: " + parsed.error().display());
  const Json& doc = *parsed;
  if (auto fault = tree_fault(doc)) return make_err(std::move(*fault));
  const CompiledSchema& schema = compiled_schema();
  if (schema.failure) return err(*schema.failure);
  // The second parse and the validator can throw, for instance from a regular expression; the
  // catch turns that into this function's error result.
  try {
    // The bounds above hold for this second reading: it is the same text.
    const nlohmann::json plain = nlohmann::json::parse(text);
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter adapter(plain);
    if (!validator.validate(schema.schema, adapter, &results)) {
      // The deepest error says most: the outer ones only say that a part below failed.
      valijson::ValidationResults::Error e;
      std::string deepest;
      std::size_t depth = 0;
      // Drains the errors and keeps the one with the longest path. The comparison is strict, so
      // the first of equal depth wins: depths 1, 3 and 3 report the second error. Testing deepest
      // for emptiness lets the first error in even when its path has no steps.
      while (results.popError(e))
        if (deepest.empty() || e.context.size() > depth) {
          deepest = describe_schema_error(e);
          depth = e.context.size();
        }
      return err("does not match its schema at " + deepest);
    }
  } catch (const std::exception& e) {
    return err(std::string("could not be checked against its schema: ") + e.what());
  }
  return read_records(doc);
}

// The built-in list was read when the program was built, by the reader a
// given list goes through; what is left is the bounds on its tree. It is not
// checked against the schema at run time: a test checks the embedded text.
Result<ProductsList, std::string> read_builtin_list() {
  // The JSON text is not parsed here, but its size is still held to the limit a given list has.
  if (builtin_list_json().size() > kMaxListBytes)
    return make_err(list_fault("larger than " + std::to_string(kMaxListBytes) + " bytes"));
  const std::string_view form = builtin_list_read();
  // The letter is cut off and the refusal put behind the words read_list uses, so both routes
  // report unparsable JSON alike.
  if (form.starts_with('E')) return make_err(list_fault("not JSON: " + std::string(form.substr(1))));
  ByteReader in(as_bytes(form));
  Json doc;
  // The tree must use up the form to its last byte: in.empty() refuses one that decodes but has
  // bytes left over.
  if (!form.starts_with('J') || !in.skip(1) || !read_compact_json(in, doc, MAX_JSON_NESTING + 1) || !in.empty())
    return make_err(list_fault("not JSON: its prepared form does not read"));
  if (auto fault = tree_fault(doc)) return make_err(std::move(*fault));
  return read_records(doc);
}

// Holds the outcome of reading the built-in list. When failure is set, list keeps its default
// value, so failure has to be asked first.
struct Builtin {
  ProductsList list;
  std::optional<std::string> failure;
};

// The lambda runs once, inside the static's initialiser, so a failure is remembered just like a
// list and the read is not tried again.
const Builtin& builtin() {
  static const NoDestructor<Builtin> b{[] {
    Builtin out;
    auto read = read_builtin_list();
    if (read) out.list = std::move(*read);
    else out.failure = "invalid bundled " + std::move(read.error());
    return out;
  }()};
  return *b;
}

// ---- reading the certificate ----

struct SubjectNames {
  // Vectors, because a subject may carry the same attribute more than once and name_matches has to
  // tell one value from several.
  std::vector<std::string> cn, o, ou, c;
};

// Converts the string to UTF-8 whatever its ASN.1 type. A failed conversion gives an empty string
// and clears OpenSSL's error queue, so that a later caller does not take this error for its own.
std::string asn1_text(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0 || out == nullptr) {
    ERR_clear_error();
    return {};
  }
  // OpenSSL allocated the buffer. The owner is set up before the string is built, so the buffer is
  // freed even if that construction throws.
  const UniquePtr<unsigned char> owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

SubjectNames subject_names(const X509* x) {
  SubjectNames names;
  const X509_NAME* name = X509_get_subject_name(x);
  if (!name) return names;
  const int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    std::vector<std::string>* into = nullptr;
    // Attributes are told apart by object identifier, and those outside these four are ignored.
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))) {
      case NID_commonName: into = &names.cn; break;
      case NID_organizationName: into = &names.o; break;
      case NID_organizationalUnitName: into = &names.ou; break;
      case NID_countryName: into = &names.c; break;
      default: break;
    }
    // Four values are enough to show that a name is not single, and the limit bounds the text
    // shown() makes. A value that fails to convert is still added, as an empty string, so the
    // attribute does not pass for absent.
    if (into && into->size() < 4) into->push_back(asn1_text(X509_NAME_ENTRY_get_data(e)));
  }
  return names;
}

// The record's one value of a name, or (for OU) none when it is empty.
bool name_matches(const std::vector<std::string>& got, const std::string& want, bool empty_means_absent) {
  // For OU, an empty record value demands a certificate without any OU. For the other names an
  // absent attribute does not match, even against an empty record value.
  if (empty_means_absent && want.empty()) return got.empty();
  // The comparison is exact, including case, and a repeated attribute does not match: "A" and "B"
  // against "A" fails although one of them is right.
  return got.size() == 1 && got.front() == want;
}

// The true and false flags must stay the same as in dn_difference; otherwise a mismatch found here
// could be explained there by an empty text.
bool dn_matches(const SubjectNames& s, const DistinguishedName& dn) {
  return name_matches(s.cn, dn.cn, false) && name_matches(s.o, dn.o, false) && name_matches(s.ou, dn.ou, true) &&
         name_matches(s.c, dn.c, false);
}

std::string shown(const std::vector<std::string>& values) {
  if (values.empty()) return "none";
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "\"" : ", \"") + v + "\"";
  return out;
}

// Names each attribute that fails name_matches, divided by semicolons. A subject with O "A"
// against a record with O "B" gives: O "A", the record's "B". When the names match the result is
// empty.
std::string dn_difference(const SubjectNames& s, const DistinguishedName& dn) {
  std::string out;
  auto one = [&](std::string_view key, const std::vector<std::string>& got, const std::string& want, bool ou) {
    if (name_matches(got, want, ou)) return;
    if (!out.empty()) out += "; ";
    out += std::string(key) + " " + shown(got) + ", the record's " +
           (ou && want.empty() ? std::string("none") : "\"" + want + "\"");
  };
  one("CN", s.cn, dn.cn, false);
  one("O", s.o, dn.o, false);
  one("OU", s.ou, dn.ou, true);
  one("C", s.c, dn.c, false);
  return out;
}

// Absent and Unreadable are kept apart because they lead to different results: a certificate
// without a record id may simply not be a listed product, while one with a damaged id gets a
// finding.
enum class ExtensionRead : std::uint8_t { Absent, Present, Unreadable };

// The element in tlv may be used when state is Present; in the other states it holds no usable
// value.
struct ExtensionValue {
  ExtensionRead state = ExtensionRead::Absent;
  der::Tlv tlv;
};

// The one extension of the OID, its value read as one DER element.
ExtensionValue read_extension(const X509* x, std::string_view oid) {
  ExtensionValue out;
  const int n = X509_get_ext_count(x);
  int found = 0;
  Bytes value;
  for (int i = 0; i < n; ++i) {
    const X509_EXTENSION* e = X509_get_ext(x, i);
    if (!e || trust::oid_text(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(e))) != oid) continue;
    // A second extension with the same OID ends the search and makes the result Unreadable, so
    // neither of the two is preferred.
    if (++found > 1) break;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(e));
    // The get0 call lends the certificate's own bytes without copying them, so value must not be
    // used after x is freed.
    if (data) value = Bytes(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data)));
  }
  if (found == 0) return out;
  // From here the extension is known to exist. Unreadable is set first and is replaced once the
  // value is within its size limit and reads strictly as a single DER element.
  out.state = ExtensionRead::Unreadable;
  if (found > 1 || value.empty() || value.size() > kMaxExtensionValueBytes) return out;
  if (der::read_single(value, out.tlv, der::kStrict)) out.state = ExtensionRead::Present;
  return out;
}

// code is a view and owns nothing, so its text must outlive the finding; explanation is owned
// because it is often put together from certificate and record values.
struct Finding {
  std::string_view code;
  std::string explanation;
};

// ---- versions and types ----

bool version_equivalent(std::string_view claimed, std::string_view listed) {
  // "2.1" and "2.1.0" count as the same version. When either text does not parse as dotted
  // numbers, the two must be identical.
  auto cmp = compare_versions(claimed, listed);
  return cmp ? *cmp == 0 : claimed == listed;
}

// Drops parameters, outer space and case, so "Image/JPEG; q=1" becomes "image/jpeg". Without a
// semicolon, find gives npos and substr takes the whole text.
std::string normalized_mime(std::string_view mime) {
  std::string_view t = mime.substr(0, mime.find(';'));
  return ascii_lowercase(trim_ascii_space(t));
}

// One pair that agrees is enough. Case is ignored because the spellings may hold capitals, as
// "audio/MPA" does.
bool listed_type(const std::vector<std::string>& types, const std::vector<std::string>& spellings) {
  for (const std::string& t : types)
    for (const std::string& s : spellings)
      if (ascii_iequals(t, s)) return true;
  return false;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out.empty() ? std::string("none") : out;
}

// The exact comparison needs id in lower case, as read_record stores it. The first of duplicate
// ids wins, and the pointer is valid as long as the list is neither changed nor destroyed.
const ProductRecord* by_record_id(const ProductsList& list, std::string_view id) {
  for (const ProductRecord& r : list.records)
    if (r.record_id == id) return &r;
  return nullptr;
}

// The most recently modified generator product of the DN; ties go to the
// earlier record of the list.
const ProductRecord* by_dn(const ProductsList& list, const SubjectNames& s, std::size_t& matched) {
  // matched counts each generator record with this DN, not just the one chosen, and is reported as
  // matched_records. Three matches dated 2024-01-05, 2024-06-01 and 2024-06-01 set it to 3 and
  // return the second. An empty date sorts before any other.
  const ProductRecord* best = nullptr;
  matched = 0;
  for (const ProductRecord& r : list.records) {
    if (!r.generator || !dn_matches(s, r.dn)) continue;
    ++matched;
    if (!best || r.last_modification > best->last_modification) best = &r;
  }
  return best;
}

// Adds at most one finding. The comparison respects case, and an empty status ends in the last
// branch.
void check_status(const ProductRecord& r, std::vector<Finding>& out) {
  if (r.status == "conformant") return;
  if (r.status == "revoked")
    out.push_back({sc::kQmProductStatusRevoked.text(), "the product's conformance was revoked"});
  else if (r.status == "revoked_eol")
    out.push_back({sc::kQmProductStatusRevokedEol.text(), "the product's conformance was revoked: it reached its end of life"});
  else if (r.status == "revoked_vulnerability")
    out.push_back({sc::kQmProductStatusRevokedVulnerability.text(),
                   "the product's conformance was revoked for a security vulnerability"});
  else
    out.push_back({sc::kQmProductStatusUnknown.text(), "the record's status \"" + r.status + "\" is not \"conformant\""});
}

// The certificate's level, capped at the record's maximum.
Json check_assurance(const X509* x, const ProductRecord* r, std::vector<Finding>& out) {
  // The result is null when no known level can be read. Without a record there is no maximum, and
  // the certificate's level is returned as it stands. A level 2 certificate under a maximum of 1
  // yields 1 and a finding that names both.
  const ExtensionValue al = read_extension(x, kAssuranceLevelOid);
  if (al.state == ExtensionRead::Absent) {
    out.push_back({sc::kQmProductAssuranceMissing.text(), "the certificate has no assurance level extension"});
    return nullptr;
  }
  std::optional<std::string> oid;
  if (al.state == ExtensionRead::Present && al.tlv.tag == der::kTagOid) oid = der::oid_to_text(al.tlv.content);
  int level = 0;
  // An empty optional equals no value, so an extension that was not a readable OID falls through
  // both comparisons and leaves level at 0, which here means none recognised.
  if (oid == kAssuranceLevel1Oid) level = 1;
  else if (oid == kAssuranceLevel2Oid) level = 2;
  if (level == 0) {
    out.push_back({sc::kQmProductAssuranceUnknown.text(),
                   oid ? "the certificate's assurance level " + *oid + " is not a known level"
                       : std::string("the certificate's assurance level extension is not one object identifier")});
    return nullptr;
  }
  if (r && r->max_assurance_level && level > *r->max_assurance_level) {
    out.push_back({sc::kQmProductAssuranceAboveMaximum.text(), "the certificate claims assurance level " + std::to_string(level) +
                                                      ", above the record's maximum of " +
                                                      std::to_string(*r->max_assurance_level)});
    return *r->max_assurance_level;
  }
  return level;
}

// The signal, specVersion, container and version checks do not depend on one another, so one
// manifest can gather findings from several of them.
void check_manifest(const ProductRecord& r, const ManifestFacts& m, std::vector<Finding>& out) {
  if (!r.disallowed_signals.empty()) {
    // An empty fired_signals says nothing unless the signals were evaluated, so this is tested
    // before the vector is searched.
    if (!m.signals_evaluated) {
      out.push_back({sc::kQmProductSignalNotEvaluated.text(),
                     "the record disallows signals (" + joined(r.disallowed_signals) +
                         "), and the signals were not evaluated: whether one fired is not known"});
    } else {
      for (const std::string& s : r.disallowed_signals)
        if (std::find(m.fired_signals.begin(), m.fired_signals.end(), s) != m.fired_signals.end())
          out.push_back({sc::kQmProductSignalDisallowed.text(),
                         "the signal \"" + s + "\" fired in a manifest the product signed; its record disallows it"});
    }
  }
  // The missing case comes first because the next branch dereferences spec_version. A record that
  // lists no versions makes none_of true, so any declared version is then reported as not listed.
  if (!m.spec_version) {
    out.push_back({sc::kQmProductSpecVersionMissing.text(),
                   "the claim generator does not declare its specVersion, which a conforming product must"});
  } else if (std::none_of(r.spec_versions.begin(), r.spec_versions.end(),
                          [&](const std::string& v) { return version_equivalent(*m.spec_version, v); })) {
    out.push_back({sc::kQmProductSpecVersionNotListed.text(), "the claim generator declares specVersion \"" + *m.spec_version +
                                                     "\"; the record lists " + joined(r.spec_versions)});
  }
  // The manifest's type is widened to its aliases and families first, so "image/jpg" passes for a
  // record that lists "image/jpeg".
  if (!listed_type(r.generate_types, generate_spellings(m.mime_type)))
    out.push_back({sc::kQmProductContainerNotListed.text(), "the record does not list " + normalized_mime(m.mime_type) +
                                                   " among the types the product generates (" +
                                                   joined(r.generate_types) + ")"});
  // Without a minimum, even a generator that gives no version gets no finding. Against a minimum
  // of "2.0", "1.9.9" is below, "2" passes because absent parts count as zero, and "build 7" does
  // not compare.
  if (r.min_version) {
    if (!m.generator_version) {
      out.push_back({sc::kQmProductVersionMissing.text(), "the claim generator gives no version to compare with the record's "
                                             "minimum \"" + *r.min_version + "\""});
    } else if (auto cmp = compare_versions(*m.generator_version, *r.min_version); !cmp) {
      out.push_back({sc::kQmProductVersionNotComparable.text(), "the claim generator's version \"" + *m.generator_version +
                                                       "\" does not compare with the record's minimum \"" +
                                                       *r.min_version + "\""});
    } else if (*cmp < 0) {
      out.push_back({sc::kQmProductVersionBelowMinimum.text(), "the claim generator's version \"" + *m.generator_version +
                                                      "\" is below the record's minimum \"" + *r.min_version + "\""});
    }
  }
}

// The array keeps the order in which the checks ran: record identity, assurance, status, then
// manifest.
Json findings_json(const std::vector<Finding>& findings) {
  Json out = json_array_with_room(findings.size());
  for (const Finding& f : findings) out.push_back(Json{{"code", f.code}, {"explanation", f.explanation}});
  return out;
}

Json optional_level(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// After a failed read this is a default list, so builtin_list_failure() has to be asked to tell a
// failure from a list without records.
const ProductsList& builtin_list() { return builtin().list; }
const std::optional<std::string>& builtin_list_failure() { return builtin().failure; }

Result<ListPtr, std::string> load_list(std::string_view json_text) {
  auto read = read_list(json_text);
  if (!read) return make_err(std::move(read.error()));
  return ListPtr(std::make_shared<const ProductsList>(std::move(*read)));
}

namespace {

// The thread's last list given, keyed by its text's digest: the same file
// given to many verifications (and to both passes of one) is read and
// checked once per thread. One entry, its text at most kMaxListBytes.
struct GivenListMemo {
  // Starts empty, and is written together with list once a text has been accepted.
  ByteVec digest;
  ListPtr list;
};

}  // namespace

Result<ListPtr, ModuleError> list_for_options(const VerifyOptions& options) {
  if (options.products) {
    const std::string& text = *options.products;
    std::optional<ByteVec> digest;
    // A text over the limit is not hashed, since load_list refuses it by size at once. Without a
    // digest the memo is neither consulted nor filled.
    if (text.size() <= kMaxListBytes) digest = digest_of("sha256", as_bytes(text));
    GivenListMemo& memo = process_exit::thread_memo<GivenListMemo>();
    if (digest && memo.list && memo.digest == *digest) return memo.list;
    auto loaded = load_list(text);
    // A refusal is not remembered: the same bad text is read again next time, and the memo keeps
    // its earlier list.
    if (!loaded) return make_err(ModuleError{ModuleErrorKind::InvalidTrustMaterial, std::move(loaded.error())});
    // The list pointer is copied, so memo and caller share one list. Replacing the entry later
    // does not destroy a list that a caller still holds.
    if (digest) memo = GivenListMemo{std::move(*digest), *loaded};
    return std::move(*loaded);
  }
  // A failed read must stop here; otherwise the default list would be handed out and signers would
  // be compared with no records.
  if (builtin_list_failure()) return make_err(ModuleError{ModuleErrorKind::InvalidTrustMaterial, *builtin_list_failure()});
  // The built-in list is never destroyed: the pointer owns nothing.
  return ListPtr(ListPtr(), &builtin_list());
}

// The result starts with the normalised type itself, followed by the names it may also be listed
// under: "audio/mp3" gives "audio/mp3", "audio/MPA" and "audio/mpeg". The widening goes one way,
// so a family name passed in is not expanded into its members.
std::vector<std::string> generate_spellings(std::string_view mime_type) {
  const std::string t = normalized_mime(mime_type);
  std::vector<std::string> out{t};
  // Each call adds at most one name, and a type may belong to several families. Duplicates can
  // arise, as "audio/wav" is added again for "audio/wav"; listed_type looks for any match, so they
  // change nothing.
  auto family = [&](std::initializer_list<std::string_view> members, std::string_view family_type) {
    for (std::string_view m : members)
      if (t == m) out.emplace_back(family_type);
  };
  family({"image/tiff", "image/x-adobe-dng"}, "image/x-tiff-based");
  family({"image/webp"}, "image/x-riff-based");
  family({"video/x-msvideo", "video/avi", "video/msvideo"}, "video/x-riff-based");
  family({"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"}, "audio/x-riff-based");
  family({"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"}, "audio/wav");
  family({"video/mp4", "video/quicktime", "video/x-m4v", "application/mp4"}, "video/x-bmff-based");
  family({"audio/mpeg", "audio/mp3"}, "audio/MPA");
  family({"audio/mp3"}, "audio/mpeg");
  family({"image/jpg"}, "image/jpeg");
  // One SFNT font type stands on the list for the family.
  family({"font/sfnt", "font/ttf", "application/font-sfnt", "application/x-font-ttf"}, "font/otf");
  // The document families have many subtypes, so they are recognised by prefix:
  // "application/vnd.oasis.opendocument.text" gains the zip-based name.
  if (t == "application/zip" || t == "application/epub+zip" || t == "application/oxps" ||
      t == "application/vnd.ms-xpsdocument" || t.starts_with("application/vnd.openxmlformats-officedocument.") ||
      t.starts_with("application/vnd.oasis.opendocument.") || t.starts_with("application/vnd.ms-"))
    out.emplace_back("application/x-zip-based");
  return out;
}

// Returns -1, 0 or 1, or nothing when either text does not parse. Parts compare as numbers, so
// "1.10" is above "1.9", and "v2.1-beta" equals "2.1.0": both the suffix and the final zero drop
// out.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  // The dotted numbers a version starts with (after one optional "v"); what
  // follows them (a pre-release or build text) is not compared. Numbers
  // joined by anything else ("796167407:796596142") are another numbering,
  // whose first number says nothing against a dotted one.
  auto tail_ok = [](std::string_view rest) {
    // Characters outside this set refuse the whole version: "2.1_3" does not parse, while "2.1rc3"
    // is read as 2.1.
    if (rest.empty()) return true;
    const char c = rest.front();
    return c == '-' || c == '+' || c == '~' || c == '.' || c == ' ' || c == '\t' || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
  };
  auto parts = [&tail_ok](std::string_view v) -> std::optional<std::vector<std::uint64_t>> {
    v = trim_ascii_space(v);
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    std::vector<std::uint64_t> out;
    std::size_t i = 0;
    while (true) {
      // Reached without a digit at the start or after a dot. With no number read yet there is no
      // version; otherwise the numbers so far stand if the rest is an accepted tail, so "1.2." and
      // "1.2.x" both give 1 and 2.
      if (i >= v.size() || v[i] < '0' || v[i] > '9')
        return out.empty() || !tail_ok(v.substr(i)) ? std::nullopt : std::optional(out);
      // A version with too many parts is refused, not cut short, because a shortened one could
      // compare equal to a different version.
      if (out.size() >= kMaxVersionParts) return std::nullopt;
      std::uint64_t n = 0;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        // The limit leaves room for any next digit: n is at most 1844674407370955160, so n * 10 +
        // 9 still fits in 64 bits. A larger number refuses the version and does not wrap round.
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
        ++i;
      }
      out.push_back(n);
      if (i >= v.size()) return out;
      if (v[i] != '.') return tail_ok(v.substr(i)) ? std::optional(out) : std::nullopt;
      ++i;
    }
  };
  auto pa = parts(a);
  auto pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros, and the first part that differs decides.
    const std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Takes an object or an array, of which the first entry counts. Both fields are overwritten, so an
// empty array, another JSON type or a member that is not a string clears what they held before.
void read_generator_info(const Json& claim_generator_info, ManifestFacts& into) {
  const Json* info = &claim_generator_info;
  if (info->is_array()) info = info->empty() ? nullptr : &info->front();
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Json* v = info ? member(*info, key) : nullptr;
    return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
  };
  into.spec_version = text("specVersion");
  into.generator_version = text("version");
}

// The negation of the case in which conforming_product gives up on a signer for having neither a
// record id nor a matching subject; the two have to change together. An unreadable id extension
// counts as naming a product, and the subject is searched when the extension is absent.
bool may_name_product(const ProductsList& list, Bytes leaf_der) {
  if (leaf_der.empty() || leaf_der.size() > kMaxLeafBytes) return false;
  auto cert = trust::decode_certificate_x509(leaf_der);
  if (!cert) return false;
  const X509* x = cert->get();
  std::size_t matched = 0;
  const bool named = read_extension(x, kRecordIdOid).state != ExtensionRead::Absent ||
                     by_dn(list, subject_names(x), matched) != nullptr;
  ERR_clear_error();
  return named;
}

// A null result means there is nothing to say about the signer: no chain to the list, a leaf that
// is empty, too large or does not decode, or no sign of a listed product. Otherwise an object is
// returned, even when no record was found.
Json conforming_product(const ProductsList& list, const SignerFacts& signer, const ManifestFacts& manifest) {
  if (!signer.chains_to_c2pa_list || signer.leaf_der.empty() || signer.leaf_der.size() > kMaxLeafBytes)
    return nullptr;
  auto cert = trust::decode_certificate_x509(signer.leaf_der);
  if (!cert) return nullptr;
  const X509* x = cert->get();
  const SubjectNames subject = subject_names(x);

  std::vector<Finding> findings;
  const ProductRecord* record = nullptr;
  std::size_t matched = 0;
  std::string matched_by;
  std::optional<std::string> named_id;

  const ExtensionValue id = read_extension(x, kRecordIdOid);
  // The tag is tested as well as the state: a single DER element of another string type goes to
  // the branch for unreadable ids.
  if (id.state == ExtensionRead::Present && id.tlv.tag == der::kTagUtf8String) {
    named_id = ascii_lowercase(std::string_view(reinterpret_cast<const char*>(id.tlv.content.data()),
                                                id.tlv.content.size()));
    // A readable id settles the lookup. If the list does not have it, the subject is not tried
    // instead, and the report carries the unknown id with no record.
    record = by_record_id(list, *named_id);
    if (record) {
      matched = 1;
      matched_by = "record_id";
      if (!dn_matches(subject, record->dn))
        findings.push_back({sc::kQmProductDnMismatch.text(), "the certificate's subject differs from the record's: " +
                                                    dn_difference(subject, record->dn)});
      if (!record->generator)
        findings.push_back({sc::kQmProductNotGenerator.text(), "the record is not a generator product's, and only those sign claims"});
    } else {
      findings.push_back({sc::kQmProductRecordUnknown.text(), "the certificate names record " + *named_id +
                                                     ", which is not on the Conforming Products List"});
    }
  } else {
    if (id.state != ExtensionRead::Absent)
      findings.push_back({sc::kQmProductRecordIdUnreadable.text(),
                          "the certificate's record id extension is not one UTF8String; the record was looked up by "
                          "the subject"});
    // This lookup serves both an absent and an unreadable id. An unreadable one goes on even when
    // no subject matches, so that its finding is still reported.
    record = by_dn(list, subject, matched);
    if (record) matched_by = "dn";
    else if (id.state == ExtensionRead::Absent) return nullptr;  // nothing claims the signer is a listed product
  }

  Json level = check_assurance(x, record, findings);
  if (record) {
    check_status(*record, findings);
    // by_dn returns generator records, so this test matters for a record found by id: one of
    // another kind has its status checked but not its manifest.
    if (record->generator) check_manifest(*record, manifest, findings);
  }
  ERR_clear_error();

  // Several values give null, so the report does not pick one of them as the signer's name.
  auto first_or_null = [](const std::vector<std::string>& v) { return v.size() == 1 ? Json(v.front()) : Json(nullptr); };
  Json out = Json::object();
  // The record's values take precedence over the certificate's, so after a subject mismatch the
  // report shows the record's name and the finding gives the certificate's.
  out["name"] = record ? Json(record->dn.cn) : first_or_null(subject.cn);
  out["organisation"] = record ? Json(record->applicant) : first_or_null(subject.o);
  // An id that is not on the list is still shown, in lower case, so the report says which record
  // the certificate named.
  out["record_id"] = record ? Json(record->record_id) : named_id ? Json(*named_id) : Json(nullptr);
  out["status"] = record ? Json(record->status) : Json(nullptr);
  out["assurance_level"] = std::move(level);
  out["max_assurance_level"] = record ? optional_level(record->max_assurance_level) : Json(nullptr);
  out["matched_by"] = matched_by.empty() ? Json(nullptr) : Json(matched_by);
  out["matched_records"] = matched;
  out["findings"] = findings_json(findings);
  return out;
}

}  // namespace quillmar::products
