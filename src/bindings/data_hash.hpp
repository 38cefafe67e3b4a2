// The data-hash binding: the asset's bytes outside its exclusions, hashed in place.
#pragma once

#include <string>
#include <string_view>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/status.hpp"
#include "formats/formats.hpp"

namespace quillmar::bindings {

inline constexpr std::string_view kAssetHashMismatch = "asset hash mismatch";

struct DataHashInputs {
  const cbor::CborValue& assertion;
  std::string_view alg;
  const ByteVec& hash;
  const std::string& url;
  bool hashed_uri;  // success entries are withheld when a hashed-URI check already failed
  Bytes asset;
  formats::AssetFormat format;
  const formats::AssetState* state;  // the verification's, borrowed; null when none is open
  // The asset's C2PA carriers hold the store checked; else (a store given
  // apart that the asset does not embed) they carry nothing an exclusion may hide.
  bool store_embedded;
  bool update;  // the binding of an update manifest's parent, whose store has changed
  StatusLists& lists;
};

void check_data_hash(const DataHashInputs& in);

}  // namespace quillmar::bindings
