#include "bindings/collection_hash.hpp"

#include <optional>
#include <vector>

#include "bindings/exclusions.hpp"
#include "common/digest.hpp"
#include "common/status_codes.hpp"
#include "formats/util.hpp"
#include "formats/zip.hpp"

namespace quillmar::bindings {

using cbor::CborValue;

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_encode(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0x0F]);
    }
  }
  return out;
}

const ByteVec* bytes_of(const CborValue& map, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get(map, key);
  return v != nullptr ? v->as_bytes() : nullptr;
}

const std::string* text_of(const CborValue& map, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get(map, key);
  return v != nullptr ? v->as_text() : nullptr;
}

bool digest_matches(std::string_view alg, Bytes data, const ByteVec& want) {
  auto d = digest_of(alg, data);
  return d && *d == want;
}

Bytes range(Bytes asset, std::uint64_t start, std::uint64_t end) {
  // The directory reader has placed every member range inside the asset.
  return asset.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// One `uris` item: its URI and digest, either null when missing or of the wrong type.
struct ListedItem {
  const std::string* uri = nullptr;
  const ByteVec* hash = nullptr;
};

// The items of `uris`, written as an array of {"uri", "hash"} maps or as a
// map from the URI to {"hash", ...}; nothing for any other value. Both forms
// give the same items, in wire order, so every later check sees one list.
std::optional<std::vector<ListedItem>> listed_items(const CborValue& uris) {
  std::vector<ListedItem> out;
  if (const cbor::CborArray* array = uris.as_array()) {
    out.reserve(array->size());
    for (const CborValue& item : *array)
      out.push_back(item.is_map() ? ListedItem{text_of(item, "uri"), bytes_of(item, "hash")} : ListedItem{});
    return out;
  }
  if (const cbor::CborMap* map = uris.as_map()) {
    out.reserve(map->size());
    for (const auto& [key, value] : *map)
      out.push_back({key.as_text(), value.is_map() ? bytes_of(value, "hash") : nullptr});
    return out;
  }
  return std::nullopt;
}

// Directory entries carry no data: a list need not name them.
bool is_empty_directory(const formats::ZipEntry& e) {
  return !e.name.empty() && e.name.back() == '/' && e.data_start == e.data_end;
}

// The member a listed path names: the member of that name, else the empty
// directory entry of that name and "/" (signers list a folder without its slash).
std::optional<std::size_t> member_for_path(const formats::ZipDirectory& dir, std::string_view path) {
  if (auto it = dir.index.find(path); it != dir.index.end()) return it->second;
  const std::string as_directory = std::string(path) + "/";
  if (auto it = dir.index.find(as_directory); it != dir.index.end() && is_empty_directory(dir.entries[it->second]))
    return it->second;
  return std::nullopt;
}

}  // namespace

bool is_safe_collection_path(std::string_view path) {
  if (!formats::is_valid_utf8(as_bytes(path))) return false;
  if (path.empty() || path.front() == '/') return false;
  for (unsigned char c : path)
    if (c == '\\' || c < 0x20 || c == 0x7F) return false;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t to = path.find('/', from);
    if (to == std::string_view::npos) to = path.size();
    const std::string_view segment = path.substr(from, to - from);
    if (segment.empty() || segment == "." || segment == "..") return false;
    from = to + 1;
  }
  return true;
}

std::optional<std::string> canonical_collection_path(std::string_view uri) {
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(uri[i]);
    if (unreserved(c) || c == '/') {
      path.push_back(static_cast<char>(c));
    } else if (c == '%') {
      if (uri.size() - i < 3) return std::nullopt;
      const int hi = upper_hex_value(uri[i + 1]), lo = upper_hex_value(uri[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      path.push_back(static_cast<char>((hi << 4) | lo));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  if (!is_safe_collection_path(path) || percent_encode(path) != uri) return std::nullopt;
  return path;
}

void push_collection_hash_malformed(const std::string& url, StatusLists& lists, std::string explanation) {
  push_failure(lists, sc::kAssertionCollectionHashMalformed, url, std::move(explanation));
}

void validate_collection_hash(Bytes assertion_bytes, const CborValue& claim, Bytes asset, bool hashed_uri,
                              std::string_view url_view, StatusLists& lists, bool store_embedded) {
  const std::string url(url_view);

  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto decoded = cbor::decode_cbor_slice(assertion_bytes, budget);
  if (!decoded.ok()) {
    push_collection_hash_malformed(url, lists, "collection hash assertion CBOR invalid");
    return;
  }
  const CborValue& assertion = decoded.value();
  const CborValue* uris_value = assertion.is_map() ? cbor::cbor_map_get(assertion, "uris") : nullptr;
  const auto uris = uris_value != nullptr ? listed_items(*uris_value) : std::nullopt;
  if (!uris) {
    push_collection_hash_malformed(url, lists, "no uris field");
    return;
  }

  const std::string* alg = text_of(assertion, "alg");
  if (alg == nullptr) alg = text_of(claim, "alg");
  if (alg == nullptr) {
    push_failure(lists, sc::kAlgorithmUnsupported, url, "collection hash assertion and claim have no hash algorithm");
    return;
  }
  if (!is_supported_hash_alg(*alg)) {
    push_failure(lists, sc::kAlgorithmUnsupported, url,
                 "collection hash assertion uses unsupported hash algorithm '" + *alg + "'");
    return;
  }

  auto eocd = formats::find_zip_eocd(asset);
  auto directory = eocd.ok() ? formats::parse_zip_central_directory(asset, eocd.value())
                             : Result<formats::ZipDirectory, formats::FormatError>(make_err(eocd.error()));
  if (!directory.ok()) {
    push_collection_hash_malformed(url, lists, "asset is not a readable ZIP archive: " + directory.error().display());
    return;
  }
  const formats::ZipDirectory& dir = directory.value();

  const ByteVec* cd_hash = bytes_of(assertion, "zip_central_directory_hash");
  if (cd_hash == nullptr) {
    push_collection_hash_malformed(url, lists, "zip_central_directory_hash missing");
    return;
  }

  std::vector<bool> listed(dir.entries.size(), false);
  for (const auto& [uri, hash] : *uris) {
    if (uri == nullptr || hash == nullptr) {
      push_collection_hash_malformed(url, lists, "uri entry missing uri or hash");
      return;
    }
    // Signers also list members by their archive names (OOXML's
    // "[Content_Types].xml"); the canonical reading comes first so that an
    // archive signed in that form reads as before.
    const auto canonical = canonical_collection_path(*uri);
    const auto as_named = is_safe_collection_path(*uri) ? member_for_path(dir, *uri) : std::nullopt;
    if (!canonical && !as_named) {
      push_failure(lists, sc::kAssertionCollectionHashInvalidURI, url,
                   "uri '" + *uri + "' is not a canonical relative collection URI");
      return;
    }
    std::optional<std::size_t> found;
    std::string_view path;
    if (canonical) {
      found = member_for_path(dir, *canonical);
      path = *canonical;
    }
    if (!found && as_named) {
      found = as_named;
      path = *uri;
    }
    if (!found) {
      push_failure(lists, sc::kAssertionCollectionHashIncorrectFileCount, url,
                   "listed file '" + std::string(path) + "' not found in archive");
      return;
    }
    if (listed[*found]) {
      push_collection_hash_malformed(url, lists, "duplicate collection URI '" + *uri + "'");
      return;
    }
    listed[*found] = true;
    // The member as signers hash it: header and data; those and the data
    // descriptor; or all up to the next member.
    const formats::ZipEntry& entry = dir.entries[*found];
    const ByteVec& want = *hash;
    auto matches_to = [&](std::uint64_t end) {
      return digest_matches(*alg, range(asset, entry.local_start, end), want);
    };
    if (!matches_to(entry.local_end) && !(entry.described_end != entry.local_end && matches_to(entry.described_end)) &&
        !(entry.extent_end != entry.described_end && matches_to(entry.extent_end))) {
      push_failure(lists, sc::kAssertionCollectionHashMismatch, url,
                   "collection entry '" + std::string(path) + "' hash mismatch");
      return;
    }
  }

  std::vector<Bytes> slices;
  for (const auto& [start, length] : dir.cd_hash_ranges) slices.push_back(range(asset, start, start + length));
  if (auto d = digest_of_slices(*alg, slices); !d || *d != *cd_hash) {
    push_failure(lists, sc::kAssertionCollectionHashMismatch, url, "ZIP central directory hash mismatch");
    return;
  }

  // No digest covers the manifest member's data: unless it holds the store checked, it may hold zeros only.
  if (const formats::ZipEntry* m = formats::zip_find_entry(dir, as_bytes(formats::kZipManifestName));
      m != nullptr && !store_embedded) {
    if (auto bad = first_non_padding(asset, {{m->data_start, m->data_end - m->data_start}})) {
      push_failure(lists, sc::kAssertionCollectionHashMismatch, url,
                   std::string(kManifestMemberNotPadding) + std::to_string(*bad) +
                       ", and the asset holds no readable manifest store");
      return;
    }
  }

  // The central directory binds an unlisted member only by its CRC-32, which
  // anyone can forge: a member outside the list is not bound.
  for (std::size_t i = 0; i < dir.entries.size(); ++i) {
    const formats::ZipEntry& e = dir.entries[i];
    if (listed[i] || as_text(e.name) == formats::kZipManifestName || is_empty_directory(e)) continue;
    push_failure(lists, sc::kAssertionCollectionHashIncorrectFileCount, url,
                 "archive member '" + formats::lossy_utf8(e.name) + "' is not listed in the collection hash");
    return;
  }

  if (hashed_uri) return;
  push_success(lists, sc::kAssertionCollectionHashMatch, url,
               "collection hashes valid (" + std::to_string(uris->size()) + " entries; central directory checked)");
}

}  // namespace quillmar::bindings
