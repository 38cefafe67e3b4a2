// The parse tree of one expression. Immutable once built; a Program owns its
// nodes, and a node's literal stays where it is, so that evaluation can hand
// out references to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "formula/formula.hpp"

namespace quillmar::formula {

struct Function;

enum class NodeKind : std::uint8_t {
  Literal,          // literal
  Field,            // name: a member of the current object
  Global,           // name ("$x"): a global, else a member of the current object
  Current,          // @
  Subexpression,    // a.b: child 1 over the value of child 0
  Pipe,             // a | b: the same, but a projection on the left stops here
  Index,            // a[index]
  Slice,            // a[start:stop:step]; the projection over it is its parent
  Flatten,          // a[]
  Projection,       // child 0 an array (a[*], a[], a[1:], a[?x]); child 1 over each element
  ValueProjection,  // a.*: child 1 over each member's value of child 0
  FilterProjection, // child 0 an array; keeps the elements where child 2 is true, child 1 over each
  Or,
  And,
  Not,
  Negate,
  Compare,   // op: comparison
  Arithmetic,  // op: + - * /
  Concat,    // &
  Union,     // ~
  List,      // [a, b]: each child over the current value
  Hash,      // {k: a}: names[i] to child i
  Call,      // name(children...); a child of kind ExpressionRef is passed unevaluated
  ExpressionRef,  // &expr (child 0)
};

enum class Op : std::uint8_t { None, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div };

class Node {
 public:
  NodeKind kind = NodeKind::Literal;
  Op op = Op::None;
  Json literal;                         // Literal
  std::string name;                     // Field, Global, Call
  std::vector<std::string> keys;        // Hash
  std::vector<std::unique_ptr<Node>> children;
  std::int64_t index = 0;               // Index
  std::int64_t slice[3] = {0, 0, 1};    // Slice: start, stop, step
  bool has[3] = {false, false, false};  // Slice: which of the three were given
  std::size_t depth = 1;                // levels of the subtree below and with this node
  // Call: the built-in of that name (null: none) and the name's hash for a
  // caller's table, set when the program is built so that a call looks up nothing.
  const Function* builtin = nullptr;
  std::size_t name_hash = 0;

  const Node& child(std::size_t i) const { return *children[i]; }
};

// Sets what a call finds once (Node::builtin, Node::name_hash) in the tree below and with `n`.
void resolve_calls(Node& n);

class Program {
 public:
  Program(std::unique_ptr<Node> root, std::string source) : root_(std::move(root)), source_(std::move(source)) {
    resolve_calls(*root_);
  }
  const Node& root() const { return *root_; }
  const std::string& source() const { return source_; }

 private:
  std::unique_ptr<Node> root_;
  std::string source_;
};

}  // namespace quillmar::formula
