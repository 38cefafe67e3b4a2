// Checks of the fragments of fragmented media as a whole: whether the active
// manifest binds them at all, and whether their playback locations run on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/status.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::validate {

// The label of the active manifest's BMFF hash assertion that declares a
// fragment Merkle tree (an entry with "initHash"), or nothing.
std::optional<std::string> find_bmff_hash_assertion(const jumbf::Manifest& active);

// The manifest stores the fragments given apart carry. The uuid exclusion
// leaves them out of every leaf, so they must be counted with the init
// segment's, as they are when the same bytes come as one file.
std::size_t count_fragment_stores(const std::vector<Bytes>& fragments);

// Appends one failure per break in a track's playback locations; true when any was appended.
bool check_fragment_continuity(StatusLists& lists, const jumbf::Manifest& active, const std::vector<Bytes>& fragments,
                               const std::vector<std::uint64_t>& seek_positions);

}  // namespace quillmar::validate
