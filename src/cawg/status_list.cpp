/*
 * Judges the verified identities, revocation entries and dates of an identity claims aggregation
 * credential. For revocation, check_credential_status picks the supported entries, looks up the
 * list each one names in the caller's map, and runs the text through decode_status_list and
 * status_list_bit to reach a single bit. A failure on that path comes back as an empty optional,
 * so it is never mistaken for a bit that reads zero. The functions keep no shared state and push
 * no statuses; they hand plain results to their caller.
 */
#include "cawg/status_list.hpp"

#include <zlib.h>

#include "cawg/did.hpp"
#include "common/instance_label.hpp"

namespace quillmar::cawg {
namespace {

// Null stands for a missing key as well as for a value that is not a string, so callers that treat
// the two differently test contains first. The pointer aims into obj and lives no longer than it.
const std::string* member_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool nonempty_string_member(const Json& obj, const char* key) {
  const std::string* s = member_string(obj, key);
  return s != nullptr && !s->empty();
}

// Optional members are checked only when present, but a present one with the wrong type or an
// empty value rejects the entry instead of being ignored.
bool identity_valid(const Json& e) {
  if (!e.is_object()) return false;
  if (!nonempty_string_member(e, "type")) return false;
  const std::string* at = member_string(e, "verifiedAt");
  if (at == nullptr || !parse_rfc3339(*at).ok()) return false;
  auto provider = e.find("provider");
  if (provider == e.end() || !provider->is_object()) return false;
  auto name = provider->find("name");
  if (name == provider->end()) return false;
  if (name->is_string()) {
    if (name->get_ref<const std::string&>().empty()) return false;
  } else if (name->is_object()) {
    if (name->empty()) return false;
    for (const auto& [k, v] : name->items())
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) return false;
  } else {
    return false;
  }
  if (provider->contains("id")) {
    const std::string* id = member_string(*provider, "id");
    if (id == nullptr || !has_uri_scheme(*id)) return false;
  }
  for (const char* key : {"name", "username", "address", "method"})
    if (e.contains(key) && !nonempty_string_member(e, key)) return false;
  if (e.contains("uri")) {
    const std::string* uri = member_string(e, "uri");
    if (uri == nullptr || !has_uri_scheme(*uri)) return false;
  }
  // The at call cannot miss, since type was found to be non-empty text above. Types outside this
  // table need no further member.
  const std::string& type = e.at("type").get_ref<const std::string&>();
  const char* required = type == "cawg.web_site"                ? "uri"
                         : type == "cawg.social_media"          ? "username"
                         : type == "cawg.crypto_wallet"         ? "address"
                         : type == "cawg.document_verification" ? "name"
                                                                : nullptr;
  // Testing for presence is enough: an empty name, username or address was refused by the loop
  // above, and a uri without a scheme by the check after it.
  return required == nullptr || member_string(e, required) != nullptr;
}

bool is_supported_entry(const Json& item) {
  if (!item.is_object()) return false;
  const std::string* purpose = member_string(item, "statusPurpose");
  if (purpose == nullptr || *purpose != "revocation") return false;
  auto type = item.find("type");
  if (type == item.end()) return false;
  if (type->is_string()) return type->get_ref<const std::string&>() == "BitstringStatusListEntry";
  if (type->is_array())
    for (const auto& t : *type)
      if (t.is_string() && t.get_ref<const std::string&>() == "BitstringStatusListEntry") return true;
  return false;
}

std::optional<std::uint64_t> status_index(const Json& item) {
  auto it = item.find("statusListIndex");
  if (it == item.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is also true for unsigned numbers, and
  // a value above 2^63-1 would not survive the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (!it->is_string()) return std::nullopt;
  return parse_u64_decimal(it->get_ref<const std::string&>());
}

bool is_gzip(const ByteVec& b) { return b.size() >= 2 && b[0] == 0x1F && b[1] == 0x8B; }

// One GZIP member, inflated up to the bound; nothing may follow it.
std::optional<ByteVec> gunzip(const ByteVec& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only a GZIP wrapper, not a zlib or raw deflate
  // stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  ByteVec out;
  std::uint8_t chunk[16384];
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t produced = sizeof chunk - zs.avail_out;
    // Tested before the chunk is appended, so out never grows past the bound, however far a small
    // input expands. The zlib error code only serves to leave the loop with a result other than
    // Z_STREAM_END.
    if (out.size() + produced > kMaxStatusListBytes) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.insert(out.end(), chunk, chunk + produced);
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
      rc = Z_DATA_ERROR;  // truncated stream
      break;
    }
  }
  // Input left over after the end of the stream, such as a second GZIP member, fails the decode.
  // The flag is taken before inflateEnd, which has to run on success and failure alike.
  const bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// Only the scheme is examined, not what follows the colon: "did:web:x" passes, while ":x", "1a:x"
// and "a b:x" fail.
bool has_uri_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : text.substr(1, colon - 1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool ica_verified_identities(const Json& entries) {
  if (!entries.is_array()) return false;
  for (const auto& e : entries)
    if (!identity_valid(e)) return false;
  return true;
}

std::optional<ByteVec> decode_status_list(std::string_view value) {
  // A leading "u" settles the form: the rest must be base64url of GZIP data, with no second try as
  // standard base64.
  if (value.starts_with("u")) {
    auto bytes = decode_base64_text(value.substr(1), true);
    if (!bytes || !is_gzip(*bytes)) return std::nullopt;
    return gunzip(*bytes);
  }
  auto bytes = decode_base64_text(value, false);
  if (!bytes) return std::nullopt;
  if (is_gzip(*bytes)) return gunzip(*bytes);
  // gunzip applies the bound itself, so an uncompressed list needs its own test.
  if (bytes->size() > kMaxStatusListBytes) return std::nullopt;
  return bytes;
}

std::optional<bool> status_list_bit(const ByteVec& list, std::uint64_t index) {
  const std::uint64_t byte = index / 8;
  if (byte >= list.size()) return std::nullopt;
  // Index 10 gives byte 1 and a shift of 7 - 2 = 5, so it reads mask 0x20 of the second byte.
  return ((list[byte] >> (7 - index % 8)) & 1u) != 0;
}

// One revoked entry decides the outcome at once, even after entries that could not be resolved.
// Otherwise a single unresolved entry outweighs those found not revoked. An empty array, or one
// with no supported entry, is Unsupported.
StatusListOutcome check_credential_status(const Json* credential_status, const TextMap* status_lists) {
  if (credential_status == nullptr) return StatusListOutcome::NoStatus;
  std::vector<const Json*> items;
  if (credential_status->is_object())
    items.push_back(credential_status);
  else if (credential_status->is_array())
    for (const auto& i : *credential_status) items.push_back(&i);
  else
    return StatusListOutcome::Unsupported;
  bool supported = false;
  bool unresolved = false;
  for (const Json* item : items) {
    if (!is_supported_entry(*item)) continue;
    supported = true;
    const std::string* list = member_string(*item, "statusListCredential");
    const auto index = status_index(*item);
    // Stays empty when the list name or index is unusable, the caller pinned no such list, the
    // list does not decode, or the index lies past its end.
    std::optional<bool> bit;
    if (list != nullptr && index && status_lists != nullptr && !status_lists->empty()) {
      if (auto it = status_lists->find(*list); it != status_lists->end())
        if (auto bits = decode_status_list(it->second)) bit = status_list_bit(*bits, *index);
    }
    if (!bit) {
      unresolved = true;
      continue;
    }
    if (*bit) return StatusListOutcome::Revoked;
  }
  if (!supported) return StatusListOutcome::Unsupported;
  return unresolved ? StatusListOutcome::Unavailable : StatusListOutcome::NotRevoked;
}

CredentialDate read_credential_date(const Json& credential, std::string_view name) {
  auto it = credential.find(std::string(name));
  // An explicit JSON null counts as missing, not as invalid.
  if (it == credential.end() || it->is_null()) return {CredentialDateKind::Missing, {}};
  if (!it->is_string()) return {CredentialDateKind::Invalid, {}};
  auto t = parse_rfc3339(it->get_ref<const std::string&>());
  if (!t) return {CredentialDateKind::Invalid, {}};
  return {CredentialDateKind::Present, t.value()};
}

std::optional<std::string> format_time_rfc3339(const DateTime& t) {
  auto s = format_rfc3339(t);
  if (!s) return std::nullopt;
  return std::move(s).value();
}

}  // namespace quillmar::cawg
