/*
 * Writes an expression tree as compact bytes and rebuilds the same tree from them. Nodes go out
 * parent first: kind, operator, a mask of the fields present, depth, those fields, then the child
 * count and the children. The reader takes them in exactly that order, so put_node and
 * TreeReader::node must change together. It checks ranges, counts and depths as it goes, and one
 * failure discards the whole tree.
 */
#include "formula/compiled_form.hpp"

#include <cstdint>
#include <exception>
#include <memory>

#include "common/json_compact.hpp"
#include "formula/node.hpp"

namespace quillmar::formula {

namespace {

// Which of a node's fields follow its kind and operator: a field left out has its default.
enum Field : std::uint8_t { kLiteral = 1, kName = 2, kKeys = 4, kIndex = 8, kSlice = 16 };

// Counts, depths and names are small: seven bits a byte, the last byte's top bit clear.
void put_varint(std::string& out, std::uint64_t v) {
  // 300 becomes 0xAC 0x02: its low seven bits, 44, with the top bit set, then 300 >> 7 = 2.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_text(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

void put_node(std::string& out, const Node& n) {
  // The presence flags count too: a part given explicitly as 0 has the default value but must not
  // lose its flag.
  const bool slice = n.slice[0] != 0 || n.slice[1] != 0 || n.slice[2] != 1 || n.has[0] || n.has[1] || n.has[2];
  // A node with only a name and keys gets 2 | 4 = 6. The fields then follow in ascending order of
  // their bits.
  const std::uint8_t fields = static_cast<std::uint8_t>((n.literal.is_null() ? 0 : kLiteral) | (n.name.empty() ? 0 : kName) |
                                                        (n.keys.empty() ? 0 : kKeys) | (n.index == 0 ? 0 : kIndex) |
                                                        (slice ? kSlice : 0));
  out.push_back(static_cast<char>(n.kind));
  out.push_back(static_cast<char>(n.op));
  out.push_back(static_cast<char>(fields));
  put_varint(out, n.depth);
  if (fields & kLiteral) put_compact_json(out, n.literal);
  if (fields & kName) put_text(out, n.name);
  if (fields & kKeys) {
    put_varint(out, n.keys.size());
    for (const std::string& k : n.keys) put_text(out, k);
  }
  // A negative index keeps its bits through the unsigned form: -1 is written as 2^64 - 1 and cast
  // back to -1 by the reader.
  if (fields & kIndex) put_compact_u64(out, static_cast<std::uint64_t>(n.index));
  if (fields & kSlice)
    for (int i = 0; i < 3; ++i) {
      put_compact_u64(out, static_cast<std::uint64_t>(n.slice[i]));
      out.push_back(n.has[i] ? 1 : 0);
    }
  put_varint(out, n.children.size());
  for (const auto& c : n.children) put_node(out, *c);
}

class TreeReader {
 public:
  // Both the bytes and the limits are borrowed, so they must outlive the reader.
  TreeReader(std::string_view bytes, const Limits& limits) : in_(as_bytes(bytes)), limits_(limits) {}

  std::unique_ptr<Node> root() {
    auto n = node(limits_.max_depth);
    // Bytes left after the root are a failure, even when the tree itself read well.
    return n && in_.empty() ? std::move(n) : nullptr;
  }

 private:
  bool varint(std::uint64_t& v) {
    v = 0;
    // Shifts 0 to 63 allow ten bytes. If the tenth still has its top bit set, the number is
    // refused.
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b = 0;
      if (!in_.read_u8(b)) return false;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Every node and name takes at least one byte: a count beyond what is left is a fault.
  bool count(std::uint64_t& n) { return varint(n) && n <= in_.remaining(); }
  bool text(std::string& s) {
    std::uint64_t n = 0;
    Bytes b;
    if (!count(n) || !in_.read_bytes(n, b)) return false;
    // Copies the characters, so the finished tree does not depend on the input buffer.
    s.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }

  // depth_left caps the depth a node may claim. ExpressionRef and Div are the highest kind and
  // operator bytes accepted, so an enumerator added after either needs its bound moved.
  std::unique_ptr<Node> node(std::size_t depth_left) {
    std::uint8_t kind = 0, op = 0, fields = 0;
    std::uint64_t depth = 0, n = 0;
    if (depth_left == 0 || !in_.read_u8(kind) || !in_.read_u8(op) || !in_.read_u8(fields) ||
        kind > static_cast<std::uint8_t>(NodeKind::ExpressionRef) || op > static_cast<std::uint8_t>(Op::Div) ||
        !varint(depth) || depth == 0 || depth > depth_left)
      return nullptr;
    auto out = std::make_unique<Node>();
    out->kind = static_cast<NodeKind>(kind);
    out->op = static_cast<Op>(op);
    out->depth = static_cast<std::size_t>(depth);
    if ((fields & kLiteral) && !read_compact_json(in_, out->literal, limits_.max_depth)) return nullptr;
    if ((fields & kName) && !text(out->name)) return nullptr;
    if (fields & kKeys) {
      // The check comes before the resize, so a damaged count cannot ask for more strings than
      // there are bytes left.
      if (!count(n)) return nullptr;
      out->keys.resize(static_cast<std::size_t>(n));
      for (std::string& k : out->keys)
        if (!text(k)) return nullptr;
    }
    if ((fields & kIndex)) {
      if (!read_compact_u64(in_, n)) return nullptr;
      out->index = static_cast<std::int64_t>(n);
    }
    if (fields & kSlice)
      for (int i = 0; i < 3; ++i) {
        std::uint8_t has = 0;
        // Each of the three parts is a value followed by its flag, and a flag byte other than 0 or
        // 1 is refused.
        if (!read_compact_u64(in_, n) || !in_.read_u8(has) || has > 1) return nullptr;
        out->slice[i] = static_cast<std::int64_t>(n);
        out->has[i] = has == 1;
      }
    if (!count(n)) return nullptr;
    out->children.reserve(static_cast<std::size_t>(n));
    std::size_t below = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      // The limit comes from the depth this node claims, so it shrinks at each level and the
      // recursion must end. A node claiming depth 1 passes 0, which refuses a child at once.
      auto c = node(static_cast<std::size_t>(depth) - 1);
      if (!c) return nullptr;
      // Children of depths 1 and 3 leave below at 3, so this node must have claimed 4.
      below = std::max(below, c->depth);
      out->children.push_back(std::move(c));
    }
    // The depth the parser gave: one more than the deepest child's.
    if (depth != below + 1) return nullptr;
    return out;
  }

  ByteReader in_;
  const Limits& limits_;
};

}  // namespace

// The source text is not part of the bytes, so decode_tree has to be given it again.
std::string encode_tree(const Program& program) {
  std::string out;
  put_node(out, program.root());
  return out;
}

// Nothing here compares the source with the tree: the caller must pass the text the tree was made
// from.
std::optional<CompiledProgram> decode_tree(std::string_view bytes, std::string_view source, const Limits& limits) {
  // The source is not parsed here, so its length limit has to be applied separately.
  if (source.size() > limits.max_expression_bytes) return std::nullopt;
  try {
    auto root = TreeReader(bytes, limits).root();
    if (!root) return std::nullopt;
    return CompiledProgram(std::make_shared<const Program>(std::move(root), std::string(source)));
  } catch (const std::exception&) {
    return std::nullopt;  // allocation failure: the caller compiles instead
  }
}

}  // namespace quillmar::formula
