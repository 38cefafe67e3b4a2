// A bare manifest store: the asset is the store.
#include "formats/container.hpp"
#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

// An empty asset is no store rather than an error. Any other asset within the size limit is copied
// out whole, and its content is not looked at here.
Result<std::optional<std::vector<std::uint8_t>>, FormatError> store_extract(AssetFormat format, Bytes asset,
                                                                            const AssetState*) {
  if (asset.empty()) return std::optional<std::vector<std::uint8_t>>{};
  // Tested before the copy, so an oversized asset costs no allocation; one of exactly the limit
  // still passes.
  if (asset.size() > kMaxManifestStoreBytes)
    return make_err(FormatError::manifest_too_large(format, kMaxManifestStoreBytes, asset.size()));
  return std::optional<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(asset.begin(), asset.end())};
}

Result<std::vector<CarrierRange>, FormatError> no_carriers(AssetFormat, Bytes, const AssetState*) {
  return std::vector<CarrierRange>{};
}

// Counts by the same rule as store_extract: none when empty, otherwise one, even for bytes that
// hold no valid store or are too many to extract.
std::size_t the_store(AssetFormat, Bytes asset, const AssetState*) { return asset.empty() ? 0 : 1; }

std::optional<std::string_view> store_sniff(Bytes asset) {
  if (holds_manifest_store(asset)) return "application/c2pa";
  return std::nullopt;
}

// ---- the C2paStore descriptor ----

constexpr ContainerMime kC2paStoreMimes[] = {
    {"application/c2pa", AssetFormat::C2paStore, "a C2PA manifest store"},
};

}  // namespace

constinit const ContainerDescriptor kC2paStoreContainer{
    .kind = AssetKind::C2paStore,
    .name = "C2paStore",
    .mimes = kC2paStoreMimes,
    .sniff = store_sniff,
    .extract = store_extract,
    .carriers = no_carriers,
    .stores = the_store,
    .asset_is_store = true,
};

}  // namespace quillmar::formats
