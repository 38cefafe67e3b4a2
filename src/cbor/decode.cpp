#include <algorithm>
#include <cmath>
#include <cstring>

#include "cbor/cbor.hpp"
#include "cbor/utf8.hpp"

namespace quillmar::cbor {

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
  }
  return "cbor decode error";
}

namespace {

constexpr std::uint8_t kBreak = 0xFF;

using DecodeResult = Result<CborValue, CborDecodeError>;

std::uint64_t remaining(const CborDecoder& d) { return d.input.size() - d.pos; }

bool take_node(CborDecoder& d) {
  if (d.budget == 0) return false;
  --d.budget;
  return true;
}

double decode_half(std::uint16_t h) {
  const bool negative = (h & 0x8000u) != 0;
  const int e = (h >> 10) & 0x1F;
  const int m = h & 0x3FF;
  double v;
  if (e == 0) {
    v = std::ldexp(static_cast<double>(m), -24);
  } else if (e == 31) {
    if (m == 0) {
      v = HUGE_VAL;
    } else {
      const std::uint64_t quiet = 0x7FF8000000000000ull;
      std::memcpy(&v, &quiet, sizeof v);
    }
  } else {
    v = std::ldexp(1.0 + static_cast<double>(m) / 1024.0, e - 15);
  }
  return negative ? std::copysign(v, -1.0) : v;
}

std::uint64_t load_be(Bytes b, std::uint64_t at, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Appends as one block copy: the iterator-pair forms of std::string go through a temporary.
void append_run(std::string& out, Bytes run) { out.append(reinterpret_cast<const char*>(run.data()), run.size()); }
void append_run(ByteVec& out, Bytes run) { out.insert(out.end(), run.data(), run.data() + run.size()); }

// The string's bytes (definite or chunked) appended to `out`.
template <typename Out>
Status<CborDecodeError> read_string(CborDecoder& d, std::uint32_t level, std::uint8_t major, std::uint8_t info,
                                    const CborArgument& arg, Out& out) {
  if (arg.definite) {
    if (arg.value > remaining(d)) return make_err(CborDecodeError::declared_length(arg.value));
    const Bytes run = d.input.subspan(static_cast<std::size_t>(d.pos), static_cast<std::size_t>(arg.value));
    if (major == 3 && !utf8_valid(run)) return make_err(CborDecodeError::unsupported_info(3, info));
    append_run(out, run);
    d.pos += run.size();
    return kOk;
  }
  for (;;) {
    if (remaining(d) == 0) return make_err(CborDecodeError::unexpected_end(d.pos));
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
    if (cmajor != major || cinfo == 31) return make_err(CborDecodeError::unsupported_info(major, 31));
    QM_TRY_ASSIGN(CborArgument carg, read_cbor_argument(d, cmajor, cinfo));
    if (carg.value > remaining(d)) return make_err(CborDecodeError::declared_length(carg.value));
    const Bytes run = d.input.subspan(static_cast<std::size_t>(d.pos), static_cast<std::size_t>(carg.value));
    if (major == 3 && !utf8_valid(run)) return make_err(CborDecodeError::unsupported_info(3, 31));
    append_run(out, run);
    d.pos += run.size();
  }
}

std::size_t declared_room(const CborDecoder& d, std::uint64_t count, std::uint64_t min_item_bytes) {
  return static_cast<std::size_t>(std::min({count, remaining(d) / min_item_bytes, kCborReserveItems}));
}

}  // namespace

Result<CborArgument, CborDecodeError> read_cbor_argument(CborDecoder& d, std::uint8_t major, std::uint8_t info) {
  if (info < 24) return CborArgument{info, true};
  switch (info) {
    case 24:
      if (remaining(d) < 1) return make_err(CborDecodeError::unexpected_end(d.pos));
      return CborArgument{d.input[d.pos++], true};
    case 25:
    case 26:
    case 27: {
      const unsigned n = 1u << (info - 24);
      if (remaining(d) < n) return make_err(CborDecodeError::declared_length(n));
      const std::uint64_t v = load_be(d.input, d.pos, n);
      d.pos += n;
      return CborArgument{v, true};
    }
    case 31:
      return CborArgument{0, false};
    default:
      return make_err(CborDecodeError::unsupported_info(major, info));
  }
}

namespace {

// Decodes straight into `out` (a null value), so no item is moved on its way
// into its parent. On failure `out` holds a partial value to discard.
Status<CborDecodeError> decode_into(CborDecoder& d, std::uint32_t level, CborValue& out) {
  if (level > MAX_CBOR_NESTING_DEPTH) return make_err(CborDecodeError::nesting());
  if (!take_node(d)) return make_err(CborDecodeError::node_count(d.limit));
  if (remaining(d) == 0) return make_err(CborDecodeError::unexpected_end(d.pos));
  const std::uint8_t head = d.input[d.pos++];
  const std::uint8_t major = head >> 5;
  const std::uint8_t info = head & 0x1F;

  if (major == 7) {
    switch (info) {
      case 20: out.v.emplace<6>(false); return kOk;
      case 21: out.v.emplace<6>(true); return kOk;
      case 22:
      case 23: return kOk;
      case 25:
      case 26:
      case 27: {
        QM_TRY_ASSIGN(CborArgument arg, read_cbor_argument(d, major, info));
        if (info == 25) {
          out.v.emplace<8>(decode_half(static_cast<std::uint16_t>(arg.value)));
          return kOk;
        }
        if (info == 26) {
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
      default:
        return make_err(CborDecodeError::unsupported_info(7, info));
    }
  }

  QM_TRY_ASSIGN(CborArgument arg, read_cbor_argument(d, major, info));
  switch (major) {
    case 0:
      if (!arg.definite) return make_err(CborDecodeError::unsupported_info(0, 31));
      out.v.emplace<0>(static_cast<CborInt>(arg.value));
      return kOk;
    case 1:
      if (!arg.definite) return make_err(CborDecodeError::unsupported_info(1, 31));
      out.v.emplace<0>(CborInt(-1) - static_cast<CborInt>(arg.value));
      return kOk;
    case 2: return read_string(d, level, major, info, arg, out.v.emplace<1>());
    case 3: return read_string(d, level, major, info, arg, out.v.emplace<2>());
    case 4: {
      CborArray& items = out.v.emplace<3>();
      if (arg.definite) {
        // Each item takes at least one byte, so room is reserved only for items
        // the remaining bytes can hold, and for few: a false count fails on the
        // first missing item having cost at most that much.
        items.reserve(declared_room(d, arg.value, 1));
        for (std::uint64_t i = 0; i < arg.value; ++i) QM_TRY(decode_into(d, level + 1, items.emplace_back()));
      } else {
        for (;;) {
          if (remaining(d) == 0) return make_err(CborDecodeError::unexpected_end(d.pos));
          if (d.input[d.pos] == kBreak) {
            ++d.pos;
            break;
          }
          QM_TRY(decode_into(d, level + 1, items.emplace_back()));
        }
      }
      return kOk;
    }
    case 5: {
      CborMap& entries = out.v.emplace<4>();
      if (arg.definite) entries.reserve(declared_room(d, arg.value, 2));
      for (std::uint64_t i = 0; !arg.definite || i < arg.value; ++i) {
        if (!arg.definite) {
          if (remaining(d) == 0) return make_err(CborDecodeError::unexpected_end(d.pos));
          if (d.input[d.pos] == kBreak) {
            ++d.pos;
            break;
          }
        }
        auto& entry = entries.emplace_back();
        QM_TRY(decode_into(d, level + 1, entry.first));
        QM_TRY(decode_into(d, level + 1, entry.second));
      }
      return kOk;
    }
    case 6: {
      if (!arg.definite) return make_err(CborDecodeError::unsupported_info(6, 31));
      CborTag& tag = out.v.emplace<5>();
      tag.number = arg.value;
      return decode_into(d, level + 1, *tag.item);
    }
  }
  return make_err(CborDecodeError::unsupported_info(major, info));
}

}  // namespace

Result<CborValue, CborDecodeError> decode_cbor_value(CborDecoder& d, std::uint32_t level) {
  CborValue out;
  QM_TRY(decode_into(d, level, out));
  return out;
}

Result<CborValue, CborDecodeError> decode_cbor_slice(Bytes bytes, std::uint64_t& budget) {
  CborDecoder d(bytes, budget);
  auto r = decode_cbor_value(d, 0);
  budget = d.budget;
  if (!r.ok()) return r;
  if (d.pos != bytes.size()) return make_err(CborDecodeError::trailing(d.pos));
  return r;
}

}  // namespace quillmar::cbor
