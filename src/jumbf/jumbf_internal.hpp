// Checks shared by the store reader and the whole-store operations.
#pragma once

#include "jumbf/jumbf.hpp"

namespace quillmar::jumbf::detail {

// The store box at offset 0, with nothing after it but one "free" box ending
// at the end of the bytes.
Result<BoxHeader, JumbfError> check_envelope(Bytes bytes);
// A box header read without building an error: what `read_box_header` gives,
// or why it fails (`length` is the declared length of an overrun).
enum class HeaderFault : std::uint8_t { None, Truncated, Overrun };
HeaderFault scan_box_header(Bytes bytes, std::uint64_t offset, BoxHeader& h, std::uint64_t& length);
// The error `read_box_header` gives for the fault.
JumbfError header_error(HeaderFault fault, std::uint64_t offset, std::uint64_t length);

// UUID c2pa and the label "c2pa".
Status<JumbfError> check_store_identity(const Uuid& uuid, std::string_view label);

// A description box as read, its label borrowed from the bytes.
struct DescriptionView {
  Uuid uuid{};
  std::string_view label;
  std::uint64_t end = 0;  // where the first child starts
};
Result<DescriptionView, JumbfError> read_description(Bytes superbox_payload);

// A superbox whose description and child headers passed every check of
// `parse_superbox`; its children are walked again where they are used, so
// reading one allocates nothing.
struct SuperboxView {
  std::string_view label;
  Uuid uuid{};
  Bytes payload;
  std::uint64_t first_child = 0;
  std::size_t child_count = 0;
};
Result<SuperboxView, JumbfError> read_superbox(Bytes superbox_payload);

// The children of a checked superbox, in order.
class ChildCursor {
 public:
  explicit ChildCursor(const SuperboxView& sb) : payload_(sb.payload), pos_(sb.first_child) {}
  bool next(SuperboxChild& out);

 private:
  Bytes payload_;
  std::uint64_t pos_;
};

// Whether `parse_manifest_store` reads the bytes into one manifest or more,
// found without building the records.
bool holds_manifests(Bytes bytes);

// The first child of a superbox that has one.
SuperboxChild first_child(const SuperboxView& sb);

}  // namespace quillmar::jumbf::detail
