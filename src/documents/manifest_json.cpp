#include "documents/manifest_json.hpp"

#include <algorithm>

#include "jumbf/jumbf.hpp"
#include "crypto/cose.hpp"
#include "common/base64.hpp"
#include "common/json_input.hpp"
#include "common/json_writer.hpp"

namespace quillmar::documents {

namespace {

Json omission_marker(std::string_view why, std::size_t room = 1) {
  return DistinctMembers(room).add(kOmittedKey, why).take();
}

enum class DecodeOutcome { Ok, BudgetExhausted, Failed };

// One CBOR item filling `bytes`, drawing on the call's budget whatever happens.
// The report shows what the bytes hold: a key given twice is shown, not judged.
DecodeOutcome decode_with_budget(Bytes bytes, std::uint64_t& budget, std::optional<cbor::CborValue>& out) {
  cbor::CborDecoder d(bytes, budget, cbor::DuplicateKeys::Kept);
  auto v = cbor::decode_cbor_value(d, 0);
  budget = d.budget;
  if (!v) return v.error().kind == cbor::CborDecodeErrorKind::NodeCountExceeded ? DecodeOutcome::BudgetExhausted
                                                                                : DecodeOutcome::Failed;
  if (d.pos != bytes.size()) return DecodeOutcome::Failed;
  out = std::move(v).value();
  return DecodeOutcome::Ok;
}

// Contents this small are converted for the echo without first asking whether
// they are sure to be past its bound: that question spares only the conversion
// of huge ones, and the bound itself is applied to the converted value.
constexpr std::size_t kEchoFloorFrom = 65536;

// bounded_assertion_echo of the value's JSON tree, held as the text the tree
// would be written as. A value whose text cannot be written stays a tree, so
// that the report fails to write as it did.
Json bounded_cbor_echo(const cbor::CborValue& value, Bytes content, std::uint64_t& room) {
  // The text runs about half as long again as the CBOR it comes from.
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(content.size() + content.size() / 2 + 16,
                                                                kAssertionEchoBytes)));
  if (!cbor::append_cbor_as_json(text, value))
    return bounded_assertion_echo(cbor::cbor_value_to_json(value), content, room);
  const std::uint64_t stop = std::min(kAssertionEchoBytes, room);
  if (text.size() > stop) return assertion_echo_marker(content);
  room -= text.size();
  return json_fragment(text);
}

// The claim's generator list, held as its written text as the echo is.
Json generator_info_json(const cbor::CborValue& info) {
  constexpr std::size_t kRoom = 128;  // a name and a version or two
  std::string text;
  text.reserve(kRoom);
  if (cbor::append_cbor_as_json(text, info)) return json_fragment(text);
  return cbor::cbor_value_to_json(info);
}

const PriorDecode* prior_decode(std::span<const PriorDecode> prior, Bytes content) {
  for (const auto& p : prior)
    if (p.content.data() == content.data() && p.content.size() == content.size()) return &p;
  return nullptr;
}

Json assertion_data(const jumbf::Manifest& manifest, const jumbf::AssertionContent& content, std::uint64_t& budget,
                    std::uint64_t& room, std::span<const PriorDecode> prior) {
  if (jumbf::assertion_content_kind(manifest, content.label) == jumbf::ContentKind::Json) {
    auto parsed = parse_json_document(as_text(content.payload), RepeatedMembers::LastWins);
    if (parsed) return bounded_assertion_echo(std::move(*parsed), content.payload, room);
    // Every node is written as a byte at least: a document past its node
    // budget would be written past the echo bound.
    static_assert(MAX_JSON_NODES >= kAssertionEchoBytes);
    if (parsed.error() == JsonInputError::NodeBudgetExceeded) return assertion_echo_marker(content.payload);
    return Json::object();
  }
  auto echo = [&](const cbor::CborValue& value) {
    if (content.payload.size() >= kEchoFloorFrom && assertion_echo_surely_over(value, room))
      return assertion_echo_marker(content.payload);
    return bounded_cbor_echo(value, content.payload, room);
  };
  // A decode within the budget takes exactly its nodes from it.
  if (const PriorDecode* p = prior_decode(prior, content.payload); p && p->nodes <= budget) {
    budget -= p->nodes;
    return echo(*p->value);
  }
  std::optional<cbor::CborValue> value;
  switch (decode_with_budget(content.payload, budget, value)) {
    case DecodeOutcome::Ok: return echo(*value);
    case DecodeOutcome::BudgetExhausted: return omission_marker(kAssertionOmitted);
    case DecodeOutcome::Failed: break;
  }
  return Json::object();
}

Json claim_text_member(const cbor::CborValue* claim, std::string_view key) {
  if (!claim) return "";
  const cbor::CborValue* v = cbor::cbor_map_get(*claim, key);
  if (v && v->is_text()) return *v->as_text();
  return "";
}

// A file kept whole in an assertion: what it is, and its bytes as base64 when
// asked for and within the echo bound, else the marker that says they are left out.
Json resource_entry(const jumbf::AssertionBox& box, const jumbf::EmbeddedFile& file, bool include,
                    std::uint64_t& room) {
  auto digest = digest_of("sha256", file.data);
  Json data = nullptr;
  if (include) {
    const std::uint64_t text_size = 2 + (static_cast<std::uint64_t>(file.data.size()) + 2) / 3 * 4;
    if (text_size > std::min(kAssertionEchoBytes, room)) {
      data = assertion_echo_marker(file.data);
    } else {
      room -= text_size;
      data = base64::encode(file.data);
    }
  }
  return DistinctMembers(5)
      .add("label", box.label)
      .add("format", file.media_type ? Json(*file.media_type) : Json(nullptr))
      .add("size", static_cast<std::uint64_t>(file.data.size()))
      .add("sha256", digest ? to_hex(*digest) : std::string())
      .add("data", std::move(data))
      .take();
}

// The date-time the claim gives for its own making (its metadata's dateTime),
// as an RFC 3339 text, bare or tagged as one.
std::optional<DateTime> claim_made_time(const cbor::CborValue* claim) {
  if (claim == nullptr) return std::nullopt;
  const cbor::CborValue* metadata = cbor::cbor_map_get(*claim, "metadata");
  const cbor::CborValue* when = metadata ? cbor::cbor_map_get(*metadata, "dateTime") : nullptr;
  if (when == nullptr) return std::nullopt;
  if (const auto* tag = when->as_tag(); tag != nullptr && tag->number == 0) when = &*tag->item;
  const std::string* text = when->as_text();
  if (text == nullptr) return std::nullopt;
  auto parsed = parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The time of signing and where it comes from: a time stamp whose token
// verified (its authority on a trust list in use, or on none), else what the
// signer says (the signature's iat, else the claim's own dateTime); nothing
// when none of them is readable.
void add_signing_time(DistinctMembers& info, Bytes claim_signature, const cbor::CborValue* claim,
                      const std::optional<StampedSigningTime>& stamped) {
  std::optional<DateTime> when;
  std::string_view source = "claimed";
  if (stamped) {
    when = stamped->gen_time;
    source = stamped->trusted ? "timestamp" : "untrusted_timestamp";
  } else {
    auto iat = crypto::read_protected_iat(claim_signature);
    if (iat.ok() && iat.value()) when = numeric_date_to_datetime(*iat.value());
    if (!when) when = claim_made_time(claim);
  }
  if (!when) return;
  auto text = format_rfc3339(*when);
  if (!text) return;
  info.add("time", std::move(*text)).add("time_source", source);
  if (stamped && stamped->authority) info.add("time_stamp_authority", *stamped->authority);
}

// The signer's certificate chain as the signature carries it, leaf first, each
// certificate's DER as base64; within the echo bound, else the marker.
Json certificate_chain_json(const std::vector<ByteVec>& certificates, std::uint64_t& room) {
  std::uint64_t text_size = 1 + certificates.size();  // the brackets and the commas
  for (const auto& der : certificates) text_size += 2 + (static_cast<std::uint64_t>(der.size()) + 2) / 3 * 4;
  if (text_size > std::min(kAssertionEchoBytes, room)) return omission_marker(kChainEchoOmitted);
  room -= text_size;
  Json chain = json_array_with_room(certificates.size());
  for (const auto& der : certificates) chain.push_back(base64::encode(der));
  return chain;
}

Json signature_info_json(const std::vector<ByteVec>& certificates, std::optional<Bytes> claim_signature,
                         const cbor::CborValue* claim, const std::optional<StampedSigningTime>& stamped,
                         bool include_chain, std::uint64_t& room) {
  if (certificates.empty() || !claim_signature) return Json::object();
  crypto::SignerSummary summary = crypto::signer_summary(certificates.front(), *claim_signature);
  DistinctMembers info(8);
  if (summary.alg) info.add("alg", std::move(*summary.alg));
  if (summary.common_name) info.add("common_name", std::move(*summary.common_name));
  if (summary.issuer) info.add("issuer", std::move(*summary.issuer));
  if (summary.cert_serial_number) info.add("cert_serial_number", std::move(*summary.cert_serial_number));
  add_signing_time(info, *claim_signature, claim, stamped);
  if (include_chain) info.add("certificates", certificate_chain_json(certificates, room));
  return info.take();
}

// The assertions in store order: the decoded contents of the JSON and CBOR
// ones, and the files the embedded-file ones carry.
Json assertions_json(const jumbf::Manifest& manifest, const std::unordered_set<std::string>* declared_labels,
                     std::uint64_t& budget, std::uint64_t& room, std::span<const PriorDecode> prior,
                     bool include_resources) {
  Json assertions = json_array_with_room(manifest.contents.size());
  auto& items = assertions.get_ref<Json::array_t&>();
  auto listed = [&](const std::string& label) { return !declared_labels || declared_labels->contains(label); };
  auto add_content = [&](const jumbf::AssertionContent& content) {
    if (!listed(content.label)) return;
    items.push_back(DistinctMembers(2)
                        .add("label", content.label)
                        .add("data", assertion_data(manifest, content, budget, room, prior))
                        .take());
  };
  // The contents come in the order of their assertions, at most one each.
  std::size_t next = 0;
  for (const auto& box : manifest.assertions) {
    if (next < manifest.contents.size() && manifest.contents[next].label == box.label) {
      add_content(manifest.contents[next++]);
    } else if (listed(box.label)) {
      if (auto file = jumbf::embedded_file(box)) items.push_back(resource_entry(box, *file, include_resources, room));
    }
  }
  for (; next < manifest.contents.size(); ++next) add_content(manifest.contents[next]);
  return assertions;
}

Json manifest_json(const jumbf::Manifest& manifest, const cbor::CborValue* claim, bool claim_budget_exceeded,
                   const std::unordered_set<std::string>* declared_labels, const std::vector<ByteVec>& certificates,
                   std::optional<Bytes> claim_signature, std::uint64_t& budget, std::uint64_t& room,
                   const DescriptionInputs& inputs, std::span<const PriorDecode> prior = {}) {
  Json assertions = assertions_json(manifest, declared_labels, budget, room, prior, inputs.include_resources);

  Json generator_info = Json::array();
  if (claim_budget_exceeded) {
    generator_info.push_back(omission_marker(kClaimOmitted));
  } else if (claim) {
    if (const cbor::CborValue* info = cbor::cbor_map_get(*claim, "claim_generator_info"))
      generator_info = generator_info_json(*info);
  }

  return DistinctMembers(6)
      .add("claim_generator_info", std::move(generator_info))
      .add("title", claim_text_member(claim, "dc:title"))
      .add("instance_id", claim_text_member(claim, "instanceID"))
      .add("assertions", std::move(assertions))
      .add("signature_info", signature_info_json(certificates, claim_signature, claim, inputs.stamped_time,
                                                 inputs.include_resources, room))
      .add("claim_version", 2)
      .take();
}

bool text_keys_distinct(const cbor::CborMap& map) {
  std::unordered_set<std::string_view> keys;
  for (const auto& [k, v] : map) {
    const std::string* t = k.as_text();
    if (t == nullptr || !keys.insert(*t).second) return false;
  }
  return true;
}

// A floor under the JSON text that either converter (the report's, crJSON's)
// writes for `value`. Of a map with a repeated or non-text key only the last
// entry is sure to be written.
void add_echo_floor(const cbor::CborValue& value, std::uint64_t stop, std::uint64_t& n) {
  if (n > stop) return;
  const cbor::CborValue* v = &value;
  while (const auto* t = v->as_tag()) v = &*t->item;
  if (const auto* text = v->as_text()) {
    n += json_string_size(*text);
  } else if (const auto* bytes = v->as_bytes()) {
    n += 2 + (4 * static_cast<std::uint64_t>(bytes->size()) + 2) / 3;
  } else if (const auto* array = v->as_array()) {
    n += array->empty() ? 2 : 1 + array->size();
    for (const auto& item : *array) add_echo_floor(item, stop, n);
  } else if (const auto* map = v->as_map()) {
    if (map->empty()) {
      n += 2;
    } else if (text_keys_distinct(*map)) {
      n += 1 + 2 * map->size();
      for (const auto& [k, item] : *map) {
        n += json_string_size(*k.as_text());
        add_echo_floor(item, stop, n);
      }
    } else {
      n += 5;  // braces, a colon and the shortest key
      add_echo_floor(map->back().second, stop, n);
    }
  } else {
    n += 1;
  }
}

// What the described manifests already echo of assertion data and certificate chains.
std::uint64_t echoed_assertion_bytes(const Json& described) {
  std::uint64_t n = 0;
  for (const auto& [label, m] : described.items()) {
    if (!m.is_object()) continue;
    if (auto info = m.find("signature_info"); info != m.end() && info->is_object())
      if (auto chain = info->find("certificates"); chain != info->end()) n += json_compact_size(*chain);
    auto assertions = m.find("assertions");
    if (assertions == m.end() || !assertions->is_array()) continue;
    for (const auto& a : *assertions)
      if (a.is_object())
        if (auto data = a.find("data"); data != a.end()) n += json_compact_size(*data);
  }
  return n;
}

}  // namespace

Json assertion_echo_marker(Bytes content) {
  Json marker = omission_marker(kAssertionEchoOmitted, 3);
  marker["content_size"] = static_cast<std::uint64_t>(content.size());
  auto digest = digest_of("sha256", content);
  marker["content_sha256"] = digest ? to_hex(*digest) : std::string();
  return marker;
}

Json bounded_assertion_echo(Json value, Bytes content, std::uint64_t& room) {
  const std::uint64_t stop = std::min(kAssertionEchoBytes, room);
  const std::uint64_t size = json_compact_size(value, stop);
  if (size > stop) return assertion_echo_marker(content);
  room -= size;
  return value;
}

bool assertion_echo_surely_over(const cbor::CborValue& value, std::uint64_t room) {
  const std::uint64_t stop = std::min(kAssertionEchoBytes, room);
  std::uint64_t n = 0;
  add_echo_floor(value, stop, n);
  return n > stop;
}

Json build_manifest_json(const jumbf::Manifest& manifest, const cbor::CborValue* claim, bool claim_budget_exceeded,
                         const std::unordered_set<std::string>* declared_labels,
                         const std::vector<ByteVec>& certificates, std::optional<Bytes> claim_signature,
                         std::uint64_t& budget, const DescriptionInputs& inputs, std::span<const PriorDecode> prior) {
  std::uint64_t room = kDocumentEchoBytes;
  return manifest_json(manifest, claim, claim_budget_exceeded, declared_labels, certificates, claim_signature, budget,
                       room, inputs, prior);
}

std::optional<std::string> assertion_title(const jumbf::Manifest& manifest, std::string_view assertion_label) {
  constexpr std::string_view kTitle = "dc:title";
  auto content = std::find_if(manifest.contents.begin(), manifest.contents.end(),
                              [&](const jumbf::AssertionContent& c) { return c.label == assertion_label; });
  if (content == manifest.contents.end()) return std::nullopt;
  if (jumbf::assertion_content_kind(manifest, content->label) == jumbf::ContentKind::Json) {
    auto parsed = parse_json_document(as_text(content->payload), RepeatedMembers::LastWins);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find(kTitle);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  std::optional<cbor::CborValue> value;
  if (decode_with_budget(content->payload, budget, value) != DecodeOutcome::Ok) return std::nullopt;
  const cbor::CborValue* title = cbor::cbor_map_get(*value, kTitle);
  if (title == nullptr || !title->is_text()) return std::nullopt;
  return *title->as_text();
}

void build_manifests_json(Json& described, const std::vector<jumbf::Manifest>& manifests,
                          std::string_view active_label, std::uint64_t& budget, bool include_resources) {
  if (!described.is_object()) return;
  // The active manifest, described first, had the whole room to itself.
  std::uint64_t room = kDocumentEchoBytes - std::min(kDocumentEchoBytes, echoed_assertion_bytes(described));
  for (const auto& m : manifests) {
    if (m.label == active_label || described.contains(m.label)) continue;
    std::optional<cbor::CborValue> claim;
    bool claim_budget_exceeded = false;
    if (m.claim_cbor)
      claim_budget_exceeded = decode_with_budget(*m.claim_cbor, budget, claim) == DecodeOutcome::BudgetExhausted;
    std::vector<ByteVec> certificates;
    if (m.signature_cbor) {
      auto chain = crypto::extract_x5chain(*m.signature_cbor);
      if (chain) certificates = std::move(chain).value();
    }
    described[m.label] = manifest_json(m, claim ? &*claim : nullptr, claim_budget_exceeded, nullptr, certificates,
                                       m.signature_cbor, budget, room, DescriptionInputs{include_resources, {}});
  }
}

}  // namespace quillmar::documents
