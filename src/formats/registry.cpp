// The container registry: one descriptor per row of QM_FORMATS_CONTAINERS,
// the tables and the dispatch built from them, and the ParsedAsset that one
// verification opens.
#include <algorithm>
#include <array>
#include <vector>

#include "common/no_destructor.hpp"
#include "formats/container.hpp"
#include "formats/formats.hpp"
#include "formats/xmp.hpp"

namespace quillmar::formats {

namespace {

// container() indexes this array with the numeric value of AssetKind, so the macro's rows must
// stand in enumerator order. A row too few would leave a null pointer at the end, which the loops
// below dereference.
constexpr std::array<const ContainerDescriptor*, kAssetKindCount> kContainers = {{
#define QM_FORMATS_ROW(name) &k##name##Container,
    QM_FORMATS_CONTAINERS(QM_FORMATS_ROW)
#undef QM_FORMATS_ROW
}};

// The versions column is pasted onto kScope, so a row whose versions token is X takes the constant
// kScopeX, which must exist under that name.
constexpr ScopeRegistration kScope[] = {
#define QM_FORMATS_SCOPE_ROW(kind, mime, versions) {AssetKind::kind, mime, kScope##versions},
    QM_FORMATS_SCOPE(QM_FORMATS_SCOPE_ROW)
#undef QM_FORMATS_SCOPE_ROW
};

constexpr ContainerExtension kExtensions[] = {
#define QM_FORMATS_EXTENSION_ROW(kind, extension, mime) {AssetKind::kind, extension, mime},
    QM_FORMATS_EXTENSIONS(QM_FORMATS_EXTENSION_ROW)
#undef QM_FORMATS_EXTENSION_ROW
};

using Remote = std::optional<RemoteManifestRef>;
using Placement = std::optional<std::string_view>;

}  // namespace

// There is no range check: kind must be a real enumerator with a row in kContainers.
const ContainerDescriptor& container(AssetKind kind) { return *kContainers[static_cast<std::size_t>(kind)]; }

std::span<const ContainerDescriptor* const> containers() { return kContainers; }

// Formats without an open_state hook leave state_ null, and their other hooks then receive that
// null. The raw pointer is what gets passed around; owned_ only keeps the state alive.
ParsedAsset::ParsedAsset(AssetFormat format, Bytes bytes) : format_(format), bytes_(bytes) {
  if (auto open = descriptor().open_state) owned_ = open(bytes);
  state_ = owned_.get();
}

// Views a prefix under the state already opened for the whole asset, so nothing is parsed again.
// The pointer is borrowed and owned_ stays empty, so `whole` must outlive this object.
ParsedAsset::ParsedAsset(const ParsedAsset& whole, Bytes prefix)
    : format_(whole.format_), bytes_(prefix), state_(whole.state_) {}

// A format without the hook gives an empty list, which is a success and not an error.
Result<std::vector<UpdateSection>, FormatError> ParsedAsset::revisions() const {
  if (auto f = descriptor().revisions) return f(bytes_, state_);
  return std::vector<UpdateSection>{};
}

std::span<const ConformanceScopeRow> conformance_scope() {
  // Built on the first call and never destroyed, so the returned span stays valid even while other
  // statics are torn down.
  static const NoDestructor<std::vector<ConformanceScopeRow>> rows([] {
    std::vector<ConformanceScopeRow> out;
    for (const auto& r : kScope) out.push_back({r.mime, r.versions});
    return out;
  }());
  return *rows;
}

std::span<const ScopeRegistration> scope_registrations() { return kScope; }

std::span<const ContainerExtension> file_extensions() { return kExtensions; }

// The comparison is exact, so the caller must normalize first. The format comes from the matching
// MIME row, and the earliest match in table order wins.
std::optional<AssetFormat> format_for_normalized_mime(std::string_view normalized) {
  for (const auto* c : kContainers)
    for (const auto& m : c->mimes)
      if (m.mime == normalized) return m.format;
  return std::nullopt;
}

namespace {

Result<StoreExtraction, FormatError> extract_one_store(AssetFormat format, Bytes asset, const AssetState* state) {
  StoreExtraction e;
  // A detailed extractor replaces the plain one. The plain path fills only e.store and leaves the
  // other fields at their defaults.
  if (auto detailed = container(format).extract_detailed) {
    QM_TRY_ASSIGN(e, detailed(format, asset, state));
  } else {
    QM_TRY_ASSIGN(e.store, container(format).extract(format, asset, state));
  }
  // Checked after either path, so no extractor can bypass the limit. A store of exactly
  // kMaxManifestStoreBytes still passes.
  if (e.store && e.store->size() > kMaxManifestStoreBytes)
    return make_err(FormatError::manifest_too_large(format, kMaxManifestStoreBytes, e.store->size()));
  return e;
}

}  // namespace

// The hook is called without a null test, so each descriptor must set stores. The same holds for
// carriers, and for extract where extract_detailed is absent.
std::size_t count_manifest_stores_for_format(AssetFormat format, Bytes asset, const AssetState* state) {
  return container(format).stores(format, asset, state);
}

Result<StoreExtraction, FormatError> extract_store_for_format(AssetFormat format, Bytes asset,
                                                              const AssetState* state) {
  const std::size_t stores = count_manifest_stores_for_format(format, asset, state);
  // Two or more stores are ambiguous, so none is extracted. With two, the result is a success with
  // an empty store and stores == 2, which the caller can tell from an asset without a store, where
  // stores is 0.
  if (stores >= 2) {
    StoreExtraction none;
    none.stores = stores;
    return none;
  }
  QM_TRY_ASSIGN(StoreExtraction e, extract_one_store(format, asset, state));
  e.stores = stores;
  return e;
}

// Does not count first, unlike extract_store_for_format: with several stores the extractor's own
// choice is returned, which for PNG and RIFF is the first matching chunk.
Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_manifest_for_format(AssetFormat format,
                                                                                          Bytes asset,
                                                                                          const AssetState* state) {
  QM_TRY_ASSIGN(StoreExtraction e, extract_one_store(format, asset, state));
  return std::move(e.store);
}

Result<std::vector<CarrierRange>, FormatError> carrier_ranges_for_format(AssetFormat format, Bytes asset,
                                                                         const AssetState* state) {
  return container(format).carriers(format, asset, state);
}

Result<std::optional<BoxMapPrefix>, FormatError> box_map_prefix_for_format(AssetFormat format, Bytes asset,
                                                                           std::size_t limit) {
  auto f = container(format).box_map;
  // An empty optional means the format has no box map at all, which differs from a walk that
  // failed.
  if (f == nullptr) return std::optional<BoxMapPrefix>{};
  BoxMapBuilder map(limit);
  QM_TRY(f(asset, map));
  return std::optional<BoxMapPrefix>{std::move(map).finish()};
}

Result<std::optional<std::vector<BoxMapEntry>>, FormatError> box_map_for_format(AssetFormat format, Bytes asset) {
  using Whole = std::optional<std::vector<BoxMapEntry>>;
  QM_TRY_ASSIGN(auto map, box_map_prefix_for_format(format, asset, BoxMapBuilder::kWhole));
  if (!map) return Whole{};
  return Whole{std::move(map->entries)};
}

Result<std::optional<RemoteManifestRef>, FormatError> remote_manifest_uri_for_format(AssetFormat format,
                                                                                    Bytes asset,
                                                                                    const AssetState* state) {
  // A remote hook replaces the XMP search entirely: when it finds nothing, the packets are not
  // tried as a fallback.
  if (auto f = container(format).remote) return f(format, asset, state);
  auto uri = xmp_find_packet(format, asset);
  if (!uri) return Remote{};
  return Remote{RemoteManifestRef{std::move(*uri), kDeclaredInXmp}};
}

Result<std::optional<std::string_view>, FormatError> placement_problem_for_format(AssetFormat format, Bytes asset) {
  auto f = container(format).placement;
  // Without a hook the result is empty, the same as when no problem is reported.
  if (f == nullptr) return Placement{};
  return f(format, asset);
}

MimeFacts mime_facts(std::string_view mime) {
  MimeFacts facts;
  facts.normalized = normalize_mime_type(mime);
  // The type stands as its own family unless a descriptor names one below. For a normalized
  // image/png the PNG descriptor names none, so the family remains image/png.
  facts.family = facts.normalized;
  const std::string written = mime_as_written(mime);
  bool listed = false;
  for (const auto* c : kContainers)
    for (const auto& m : c->mimes) {
      // The label is matched against the type as written and the family against the normalized
      // one, so an alias with its own row keeps its own label.
      if (m.mime == written) facts.display = m.display;
      if (m.mime == facts.normalized) {
        listed = true;
        if (!c->family.empty()) facts.family = std::string(c->family);
      }
    }
  // Predicates are asked only about types that no row lists, so a listed type keeps the family
  // found above. If several containers claim the type, the last one in table order wins.
  if (!listed)
    for (const auto* c : kContainers)
      if (c->names_family != nullptr && c->names_family(facts.normalized)) facts.family = std::string(c->family);
  return facts;
}

std::optional<std::string_view> sniff_mime(Bytes asset) {
  for (const auto* c : kContainers) {
    if (c->sniff == nullptr) continue;
    // The first container to recognise the bytes settles the answer. If its type turns out to be
    // unsupported, the search ends with nothing and later containers are not asked.
    const auto found = c->sniff(asset);
    if (!found) continue;
    // A bare store is the one type outside the scope that the verify functions take.
    if (c->asset_is_store) return found;
    const auto supported = supported_formats();
    if (std::find(supported.begin(), supported.end(), *found) == supported.end()) return std::nullopt;
    return found;
  }
  return std::nullopt;
}

}  // namespace quillmar::formats
