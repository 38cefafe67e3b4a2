/*
 * Turns CBOR bytes into a tree of CborValue, built in place by recursion. One CborDecoder is
 * shared by the calls: its position moves forward and its node budget goes down. decode_into reads
 * an item's head, has read_cbor_argument read the number behind it, and hands strings, arrays and
 * maps to their own readers; the array and map readers come back to it for nested items. When
 * duplicate keys are refused, items inside structured keys also yield a fixed-size print, so that
 * whole arrays or maps can be compared as keys. decode_cbor_slice additionally insists that one
 * item fills the input.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "cbor/cbor.hpp"
#include "cbor/map_keys.hpp"
#include "cbor/utf8.hpp"
#include "common/byte_reader.hpp"

namespace quillmar::cbor {

// What `value` means depends on the kind: an offset, the node limit or a declared length. `info`
// and `major` are read only for unsupported additional info.
std::string CborDecodeError::display() const {
  switch (kind) {
    case CborDecodeErrorKind::UnexpectedEnd:
      return "unexpected end of input at offset " + std::to_string(value);
    case CborDecodeErrorKind::UnsupportedAdditionalInfo:
      return "unsupported additional info " + std::to_string(info) + " for major type " + std::to_string(major);
    case CborDecodeErrorKind::NestingDepthExceeded:
      return "maximum nesting depth exceeded";
    case CborDecodeErrorKind::NodeCountExceeded:
      return "maximum decoded value node count exceeded (" + std::to_string(value) + ")";
    case CborDecodeErrorKind::DeclaredLengthExceedsInput:
      return "declared length " + std::to_string(value) + " exceeds remaining input";
    case CborDecodeErrorKind::TrailingBytes:
      return "trailing bytes after top-level item at offset " + std::to_string(value);
    case CborDecodeErrorKind::DuplicateMapKey: return "duplicate key in the map at offset " + std::to_string(value);
    case CborDecodeErrorKind::TaggedMapKey: return "tagged key in the map at offset " + std::to_string(value);
  }
  return "cbor decode error";
}

namespace {

constexpr std::uint8_t kBreak = 0xFF;

using DecodeResult = Result<CborValue, CborDecodeError>;

// The subtraction relies on pos never passing the input's size, which is why lengths are checked
// against this before pos moves.
std::uint64_t remaining(const CborDecoder& d) { return d.input.size() - d.pos; }

// Charges one node. A budget of zero stays at zero rather than wrapping, so a budget of 3 admits
// three nodes and refuses the fourth.
bool take_node(CborDecoder& d) {
  if (d.budget == 0) return false;
  --d.budget;
  return true;
}

// Widens a half float by hand: a sign bit, five exponent bits biased by 15 and ten fraction bits.
// 0x3E00 has e = 15 and m = 512, which gives (1 + 512/1024) * 2^0 = 1.5.
double decode_half(std::uint16_t h) {
  const bool negative = (h & 0x8000u) != 0;
  const int e = (h >> 10) & 0x1F;
  const int m = h & 0x3FF;
  double v;
  if (e == 0) {
    // Zero and subnormals have no implied leading one: m = 1 gives 2^-24.
    v = std::ldexp(static_cast<double>(m), -24);
  } else if (e == 31) {
    if (m == 0) {
      v = HUGE_VAL;
    } else {
      // The payload of a half NaN is not kept; one quiet pattern stands for them all, and the sign
      // is applied below.
      const std::uint64_t quiet = 0x7FF8000000000000ull;
      std::memcpy(&v, &quiet, sizeof v);
    }
  } else {
    v = std::ldexp(1.0 + static_cast<double>(m) / 1024.0, e - 15);
  }
  return negative ? std::copysign(v, -1.0) : v;
}

// The n-byte big-endian argument at `at`; nothing where the input runs short.
std::optional<std::uint64_t> argument_at(Bytes input, std::uint64_t at, unsigned n) {
  ByteReader r(input);
  std::uint16_t v16 = 0;
  std::uint32_t v32 = 0;
  std::uint64_t v64 = 0;
  if (!r.seek(at)) return std::nullopt;
  switch (n) {
    case 2: return r.read_u16be(v16) ? std::optional<std::uint64_t>(v16) : std::nullopt;
    case 4: return r.read_u32be(v32) ? std::optional<std::uint64_t>(v32) : std::nullopt;
    case 8: return r.read_u64be(v64) ? std::optional<std::uint64_t>(v64) : std::nullopt;
    default: return std::nullopt;
  }
}

// Appends as one block copy: the iterator-pair forms of std::string go through a temporary.
void append_run(std::string& out, Bytes run) { out.append(reinterpret_cast<const char*>(run.data()), run.size()); }
void append_run(ByteVec& out, Bytes run) { out.insert(out.end(), run.data(), run.data() + run.size()); }

// The string's bytes (definite or chunked) appended to `out`.
template <typename Out>
Status<CborDecodeError> read_string(CborDecoder& d, std::uint32_t level, std::uint8_t major, std::uint8_t info,
                                    const CborArgument& arg, Out& out) {
  // The length is compared with what is left before subspan, so a false length fails without
  // copying anything.
  if (arg.definite) {
    if (arg.value > remaining(d)) return make_err(CborDecodeError::declared_length(arg.value));
    const Bytes run = d.input.subspan(static_cast<std::size_t>(d.pos), static_cast<std::size_t>(arg.value));
    // Invalid text is reported as unsupported info of major type 3, with the string's own info
    // bits.
    if (major == 3 && !utf8_valid(run)) return make_err(CborDecodeError::unsupported_info(3, info));
    append_run(out, run);
    d.pos += run.size();
    return kOk;
  }
  for (;;) {
    if (remaining(d) == 0) return make_err(CborDecodeError::unexpected_end(d.pos));
    // The break is looked for before the depth and budget checks, so it costs no node, and 0x5F
    // 0xFF is an empty byte string.
    if (d.input[d.pos] == kBreak) {
      ++d.pos;
      return kOk;
    }
    // Chunks sit one level below the string.
    if (level + 1 > MAX_CBOR_NESTING_DEPTH) return make_err(CborDecodeError::nesting());
    if (!take_node(d)) return make_err(CborDecodeError::node_count(d.limit));
    const std::uint8_t head = d.input[d.pos++];
    const std::uint8_t cmajor = head >> 5;
    const std::uint8_t cinfo = head & 0x1F;
    // A chunk must be a definite string of the same major type. Refusing info 31 here is what
    // makes carg.value a real length below.
    if (cmajor != major || cinfo == 31) return make_err(CborDecodeError::unsupported_info(major, 31));
    QM_TRY_ASSIGN(CborArgument carg, read_cbor_argument(d, cmajor, cinfo));
    if (carg.value > remaining(d)) return make_err(CborDecodeError::declared_length(carg.value));
    const Bytes run = d.input.subspan(static_cast<std::size_t>(d.pos), static_cast<std::size_t>(carg.value));
    // Each chunk is validated alone, so a character split across two chunks is refused even if the
    // joined text would be valid.
    if (major == 3 && !utf8_valid(run)) return make_err(CborDecodeError::unsupported_info(3, 31));
    append_run(out, run);
    d.pos += run.size();
  }
}

// The smallest of the claimed count, what the remaining bytes can hold and a fixed cap. With 10
// bytes left and 2 bytes per item, a claim of 1000 reserves at most 5.
std::size_t declared_room(const CborDecoder& d, std::uint64_t count, std::uint64_t min_item_bytes) {
  return static_cast<std::size_t>(std::min({count, remaining(d) / min_item_bytes, kCborReserveItems}));
}

}  // namespace

// Expects pos just past the head. Info below 24 is the argument itself, 24 to 27 mean that 1, 2, 4
// or 8 bytes follow, and 31 comes back as not definite, which the caller must handle or refuse.
// Longer forms than needed are accepted: 0x18 0x05 reads as 5.
Result<CborArgument, CborDecodeError> read_cbor_argument(CborDecoder& d, std::uint8_t major, std::uint8_t info) {
  if (info < 24) return CborArgument{info, true};
  switch (info) {
    case 24:
      if (remaining(d) < 1) return make_err(CborDecodeError::unexpected_end(d.pos));
      return CborArgument{d.input[d.pos++], true};
    case 25:
    case 26:
    case 27: {
      // Info 25, 26 and 27 give widths 2, 4 and 8. pos moves only once the whole argument has been
      // read, and a short one is reported as a declared length of n.
      const unsigned n = 1u << (info - 24);
      const auto v = argument_at(d.input, d.pos, n);
      if (!v) return make_err(CborDecodeError::declared_length(n));
      d.pos += n;
      return CborArgument{*v, true};
    }
    case 31:
      return CborArgument{0, false};
    default:
      return make_err(CborDecodeError::unsupported_info(major, info));
  }
}

namespace {

using detail::KeyPrint;

Status<CborDecodeError> decode_into(CborDecoder& d, std::uint32_t level, CborValue& out, KeyPrint* print);

// Simple values and floats (major type 7).
Status<CborDecodeError> decode_simple(CborDecoder& d, std::uint8_t info, CborValue& out) {
  switch (info) {
    case 20: out.v.emplace<6>(false); return kOk;
    case 21: out.v.emplace<6>(true); return kOk;
    case 22:
    // Nothing is stored because `out` starts as null; undefined (23) therefore reads as null too.
    case 23: return kOk;
    case 25:
    case 26:
    case 27: {
      QM_TRY_ASSIGN(CborArgument arg, read_cbor_argument(d, 7, info));
      if (info == 25) {
        out.v.emplace<8>(decode_half(static_cast<std::uint16_t>(arg.value)));
        return kOk;
      }
      if (info == 26) {
        // The argument is the float's bit pattern, so it is copied rather than converted; widening
        // the float to double then loses nothing.
        const auto bits = static_cast<std::uint32_t>(arg.value);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        out.v.emplace<8>(static_cast<double>(f));
        return kOk;
      }
      double v;
      std::memcpy(&v, &arg.value, sizeof v);
      out.v.emplace<8>(v);
      return kOk;
    }
    // A break byte standing where an item is due arrives here as info 31 and is refused, which
    // covers an indefinite map closed between a key and its value.
    default: return make_err(CborDecodeError::unsupported_info(7, info));
  }
}

// Whether the indefinite container's break is next (it is then consumed).
Result<bool, CborDecodeError> at_break(CborDecoder& d) {
  // An indefinite container must be closed by its break; the end of the input does not close it.
  if (remaining(d) == 0) return make_err(CborDecodeError::unexpected_end(d.pos));
  if (d.input[d.pos] != kBreak) return false;
  ++d.pos;
  return true;
}

Status<CborDecodeError> decode_array(CborDecoder& d, std::uint32_t level, const CborArgument& arg, CborValue& out,
                                     KeyPrint* print) {
  CborArray& items = out.v.emplace<3>();
  std::optional<detail::SequencePrint> parts;
  if (print) parts.emplace(CborKind::Array);
  KeyPrint part;
  // Each item takes at least one byte, so room is reserved only for items the
  // remaining bytes can hold, and for few: a false count fails on the first
  // missing item having cost at most that much.
  if (arg.definite) items.reserve(declared_room(d, arg.value, 1));
  for (std::uint64_t i = 0; !arg.definite || i < arg.value; ++i) {
    if (!arg.definite) {
      QM_TRY_ASSIGN(bool done, at_break(d));
      if (done) break;
    }
    // The reference from emplace_back stays good during the recursion because nothing is added to
    // this array until the call returns.
    QM_TRY(decode_into(d, level + 1, items.emplace_back(), print ? &part : nullptr));
    if (parts) parts->add(part);
  }
  // The print covers the items and their count but not the form of the head, so 0x81 0x01 and 0x9F
  // 0x01 0xFF count as the same key.
  if (parts) *print = parts->finish(items.size());
  return kOk;
}

// A map's keys are compared once it is read. Keys that are arrays, maps or
// tags, and every item inside a key, are compared by their prints, which each
// item gets once, as it is decoded; other keys as the values they are.
Status<CborDecodeError> decode_map(CborDecoder& d, std::uint32_t level, const CborArgument& arg, std::uint64_t head_at,
                                   CborValue& out, KeyPrint* print) {
  CborMap& entries = out.v.emplace<4>();
  const bool refuse = d.keys == DuplicateKeys::Refused;
  std::vector<KeyPrint> key_prints;
  std::vector<detail::EntryPrint> entry_prints;
  KeyPrint key_print;
  KeyPrint value_print;
  // An entry takes at least two bytes, one for the key and one for the value.
  if (arg.definite) entries.reserve(declared_room(d, arg.value, 2));
  for (std::uint64_t i = 0; !arg.definite || i < arg.value; ++i) {
    if (!arg.definite) {
      QM_TRY_ASSIGN(bool done, at_break(d));
      if (done) break;
    }
    auto& entry = entries.emplace_back();
    // A key gets a print when this map itself lies inside a key, or when the next byte starts a
    // structured key. The check of remaining keeps the peek inside the input and leaves the error
    // to decode_into.
    const bool printed_key =
        refuse && (print != nullptr || (remaining(d) != 0 && detail::is_structured_head(d.input[d.pos])));
    QM_TRY(decode_into(d, level + 1, entry.first, printed_key ? &key_print : nullptr));
    // A tagged key is refused only after it is decoded, so a fault inside it is reported first.
    // The offset given is that of the map's head, not of the key.
    if (refuse && entry.first.kind() == CborKind::Tag) return make_err(CborDecodeError::tagged_key(head_at));
    QM_TRY(decode_into(d, level + 1, entry.second, print ? &value_print : nullptr));
    if (printed_key) key_prints.push_back(key_print);
    if (print) {
      // The key's print comes first and the value's right behind it. map_print sorts these pairs,
      // so the order of entries does not change the map's print.
      detail::EntryPrint& e = entry_prints.emplace_back();
      std::copy(key_print.begin(), key_print.end(), e.begin());
      std::copy(value_print.begin(), value_print.end(), e.begin() + key_print.size());
    }
  }
  // No print is owed here: prints are first asked for through printed_key, which needs `refuse`.
  if (!refuse) return kOk;
  // Inside a key every key has its print; elsewhere the plain ones are compared apart.
  if ((print == nullptr && detail::flat_keys_repeat(entries)) || detail::prints_repeat(key_prints))
    return make_err(CborDecodeError::duplicate_key(head_at));
  if (print) *print = detail::map_print(entry_prints);
  return kOk;
}

// Decodes straight into `out` (a null value), so no item is moved on its way
// into its parent. On failure `out` holds a partial value to discard. `print`,
// when given, receives the item's print (an item inside a map key).
Status<CborDecodeError> decode_into(CborDecoder& d, std::uint32_t level, CborValue& out, KeyPrint* print) {
  // Depth is checked first, then the budget, then the input, which settles the error when several
  // apply. A level equal to the maximum is still allowed.
  if (level > MAX_CBOR_NESTING_DEPTH) return make_err(CborDecodeError::nesting());
  if (!take_node(d)) return make_err(CborDecodeError::node_count(d.limit));
  if (remaining(d) == 0) return make_err(CborDecodeError::unexpected_end(d.pos));
  const std::uint64_t head_at = d.pos;
  const std::uint8_t head = d.input[d.pos++];
  // The top three bits are the major type and the low five the info: 0x83 is major 4, info 3.
  const std::uint8_t major = head >> 5;
  const std::uint8_t info = head & 0x1F;

  if (major == 7) {
    QM_TRY(decode_simple(d, info, out));
    if (print) *print = detail::leaf_print(out);
    return kOk;
  }

  QM_TRY_ASSIGN(CborArgument arg, read_cbor_argument(d, major, info));
  switch (major) {
    case 0:
      if (!arg.definite) return make_err(CborDecodeError::unsupported_info(0, 31));
      out.v.emplace<0>(static_cast<CborInt>(arg.value));
      break;
    case 1:
      if (!arg.definite) return make_err(CborDecodeError::unsupported_info(1, 31));
      // Major type 1 stores -1 - n, so argument 499 gives -500. The largest argument gives -2^64,
      // which is why the sum is done in CborInt and not in 64 bits.
      out.v.emplace<0>(CborInt(-1) - static_cast<CborInt>(arg.value));
      break;
    case 2: QM_TRY(read_string(d, level, major, info, arg, out.v.emplace<1>())); break;
    case 3: QM_TRY(read_string(d, level, major, info, arg, out.v.emplace<2>())); break;
    case 4: return decode_array(d, level, arg, out, print);
    case 5: return decode_map(d, level, arg, head_at, out, print);
    case 6: {
      if (!arg.definite) return make_err(CborDecodeError::unsupported_info(6, 31));
      CborTag& tag = out.v.emplace<5>();
      tag.number = arg.value;
      if (!print) return decode_into(d, level + 1, *tag.item, nullptr);
      KeyPrint content;
      QM_TRY(decode_into(d, level + 1, *tag.item, &content));
      // The tag number goes where a container's count would, so the same content under two numbers
      // gives two different prints.
      detail::SequencePrint parts(CborKind::Tag);
      parts.add(content);
      *print = parts.finish(tag.number);
      return kOk;
    }
  }
  if (print) *print = detail::leaf_print(out);
  return kOk;
}

}  // namespace

// Reads one item at the current position and leaves pos just past it; bytes that follow are no
// error here. `level` counts towards the depth limit.
Result<CborValue, CborDecodeError> decode_cbor_value(CborDecoder& d, std::uint32_t level) {
  CborValue out;
  QM_TRY(decode_into(d, level, out, nullptr));
  return out;
}

Result<CborValue, CborDecodeError> decode_cbor_slice(Bytes bytes, std::uint64_t& budget, DuplicateKeys duplicates) {
  CborDecoder d(bytes, budget, duplicates);
  auto r = decode_cbor_value(d, 0);
  // Written back before the error check, so a failed decode also uses up what it spent of the
  // caller's budget.
  budget = d.budget;
  if (!r.ok()) return r;
  if (d.pos != bytes.size()) return make_err(CborDecodeError::trailing(d.pos));
  return r;
}

}  // namespace quillmar::cbor
