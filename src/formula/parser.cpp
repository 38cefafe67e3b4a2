// The lexer and a precedence-climbing parser. Binding powers follow the
// precedence table, weakest first: | || && comparisons & (+ - ~) (* /)
// unary, then flatten, filter, dot and brackets. A projection takes the dots
// and brackets that follow it and stops at anything weaker.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "formula/coerce.hpp"
#include "formula/node.hpp"
#include "formula/stack.hpp"

namespace quillmar::formula {

namespace {

// Turns the text of one expression into a compiled program in two passes: the whole text becomes a
// vector of tokens, then a tree is built from them. Token texts are views into the caller's
// expression or into strings that travel with the tokens, and constants sit in a side array that
// tokens index; nodes take copies or moved values, so they need neither once parsing ends. The
// parser reads one term with nud, then led wraps it in operators for as long as they bind tighter
// than the caller's limit, and projection_rhs gathers what a projection applies to its elements.
// Failures travel back as return values with a position where one is known. One bound limits the
// depth of the tree and another the recursion of the parser.
enum class Tok : std::uint8_t {
  End, Name, QuotedName, String, Literal, Number,
  Dot, Comma, Colon, LBracket, RBracket, Flatten, Filter, LBrace, RBrace, LParen, RParen,
  Star, At, Amp, And, Pipe, Or, Not, Minus, Plus, Slash, Tilde, Compare,
};

// Cheap to copy, as it owns nothing. The text is valid only while both the source and the Lexed it
// came with are alive, and value means something only for Literal and Number.
struct Token {
  Tok kind = Tok::End;
  std::size_t at = 0;
  std::string_view text;  // Name, QuotedName, String: decoded, in the source or in Lexed::decoded
  std::size_t value = 0;  // Literal, Number: its place in Lexed::values
  bool integer = false;   // Number: digits only
  Op op = Op::None;       // Compare
};

// The tokens of one expression, with what they hold that the source does not:
// most tokens are a few bytes of it, and copying each into a string of its
// own was much of a compilation.
struct Lexed {
  // Ends with one End token, even for empty input. The parser's lookahead relies on that entry
  // being there.
  std::vector<Token> tokens;
  std::vector<Json> values;
  // Token::text points into these strings. A container that relocates its elements would break the
  // views, since a short string may keep its characters inside the string object itself.
  std::forward_list<std::string> decoded;  // texts with escapes; they never move
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The bytes of non-ASCII characters fall outside these ranges, so a name that contains one has to
// be written in single quotes.
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool name_char(char c) { return name_start(c) || is_digit(c); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The position is a zero-based byte offset into the expression, so a multi-byte character earlier
// in the text counts once for each of its bytes.
Error syntax_at(std::size_t at, std::string_view what) {
  return syntax_error(std::string(what) + " at position " + std::to_string(at));
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Can be called once per Lexer, because success moves the collected tokens out. The End token
  // carries the offset just past the last character, which places the "Unexpected end" error.
  Outcome<Lexed> run() {
    // Rubric expressions run to about one token per three bytes: growing the
    // vector from empty moved every token several times.
    out_.tokens.reserve(s_.size() / 3 + 4);
    for (;;) {
      skip_space();
      Token t;
      t.at = i_;
      if (i_ >= s_.size()) {
        out_.tokens.push_back(t);
        return std::move(out_);
      }
      QM_TRY(next(t));
      out_.tokens.push_back(t);
    }
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // False past the end of the text, so callers can test for a second character without a bounds
  // check of their own.
  bool at(std::size_t k, char c) const { return i_ + k < s_.size() && s_[i_ + k] == c; }

  // Expects i_ to be on a character that is not a space, and leaves it just after the token. Names
  // are tried before numbers, so digits inside "x1" belong to the name.
  Status<Error> next(Token& t) {
    const char c = s_[i_];
    if (name_start(c)) {
      std::size_t start = i_;
      while (i_ < s_.size() && name_char(s_[i_])) ++i_;
      t.kind = Tok::Name;
      t.text = s_.substr(start, i_ - start);
      return kOk;
    }
    // A dot directly before a digit starts a number: ".5" is one token. It follows that "a.5" is a
    // Name and a Number with no Dot between them, which the parser rejects.
    if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) return number(t);
    switch (c) {
      case '\'': t.kind = Tok::QuotedName; return quoted(t, '\'');
      case '"': t.kind = Tok::String; return quoted(t, '"');
      case '`': return literal(t);
      case '.': return one(t, Tok::Dot);
      case ',': return one(t, Tok::Comma);
      case ':': return one(t, Tok::Colon);
      case ']': return one(t, Tok::RBracket);
      case '{': return one(t, Tok::LBrace);
      case '}': return one(t, Tok::RBrace);
      case '(': return one(t, Tok::LParen);
      case ')': return one(t, Tok::RParen);
      case '*': return one(t, Tok::Star);
      case '@': return one(t, Tok::At);
      case '+': return one(t, Tok::Plus);
      case '-': return one(t, Tok::Minus);
      case '/': return one(t, Tok::Slash);
      case '~': return one(t, Tok::Tilde);
      case '[': {
        // The question mark must touch the bracket to open a filter, while the flatten below also
        // accepts space inside, as in "[ ]". Since an empty pair always becomes Flatten here, the
        // parser never meets LBracket directly followed by RBracket.
        if (at(1, '?')) {
          i_ += 2;
          t.kind = Tok::Filter;
          return kOk;
        }
        ++i_;
        std::size_t mark = i_;
        skip_space();
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          t.kind = Tok::Flatten;
          return kOk;
        }
        i_ = mark;
        t.kind = Tok::LBracket;
        return kOk;
      }
      case '&':
        // Here and below the longer operator is tested first; otherwise "&&" would come out as two
        // Amp tokens and "||" as two pipes.
        if (at(1, '&')) return two(t, Tok::And);
        return one(t, Tok::Amp);
      case '|':
        if (at(1, '|')) return two(t, Tok::Or);
        return one(t, Tok::Pipe);
      case '!':
        if (at(1, '=')) return compare(t, Op::Ne, 2);
        return one(t, Tok::Not);
      // "=" and "==" give the same operator, as do "!=" and "<>" for inequality.
      case '=': return compare(t, Op::Eq, at(1, '=') ? 2 : 1);
      case '<':
        if (at(1, '=')) return compare(t, Op::Le, 2);
        if (at(1, '>')) return compare(t, Op::Ne, 2);
        return compare(t, Op::Lt, 1);
      case '>':
        if (at(1, '=')) return compare(t, Op::Ge, 2);
        return compare(t, Op::Gt, 1);
      default: break;
    }
    return make_err(syntax_at(i_, "Unknown character"));
  }

  Status<Error> one(Token& t, Tok kind) {
    ++i_;
    t.kind = kind;
    return kOk;
  }
  Status<Error> two(Token& t, Tok kind) {
    i_ += 2;
    t.kind = kind;
    return kOk;
  }
  Status<Error> compare(Token& t, Op op, std::size_t n) {
    i_ += n;
    t.kind = Tok::Compare;
    t.op = op;
    return kOk;
  }

  // The sign is not part of the number; a minus is a token of its own. Only plain digits count as
  // integer, so "1.0" and "1e0" are numbers but cannot serve as an index or slice bound.
  Status<Error> number(Token& t) {
    const std::size_t start = i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    bool integer = true;
    if (i_ + 1 < s_.size() && s_[i_] == '.' && is_digit(s_[i_ + 1])) {
      integer = false;
      ++i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    // The exponent is taken only when a digit follows it. "2e3" is one number, while "2em" is the
    // number 2 followed by the name "em"; k looks ahead so that i_ stays put in the second case.
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      std::size_t k = i_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && is_digit(s_[k])) {
        integer = false;
        i_ = k;
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      }
    }
    auto v = parse_number_text(s_.substr(start, i_ - start));
    if (!v) return make_err(syntax_at(start, "Invalid number"));
    t.kind = Tok::Number;
    t.integer = integer;
    t.value = out_.values.size();
    out_.values.push_back(make_number(*v));
    return kOk;
  }

  // One escape after the backslash, appended decoded; surrogate pairs join,
  // and a lone surrogate becomes U+FFFD.
  Status<Error> escape(std::string& out) {
    // The backslash is already consumed, so errors point back at it.
    const std::size_t start = i_ - 1;
    if (i_ >= s_.size()) return make_err(syntax_at(start, "Unterminated escape"));
    const char e = s_[i_++];
    switch (e) {
      case 'b': out.push_back('\b'); return kOk;
      case 'f': out.push_back('\f'); return kOk;
      case 'n': out.push_back('\n'); return kOk;
      case 'r': out.push_back('\r'); return kOk;
      case 't': out.push_back('\t'); return kOk;
      case '\\': case '`': case '\'': case '"': case '/': out.push_back(e); return kOk;
      case 'u': {
        QM_TRY_ASSIGN(std::uint32_t cp, hex4(start));
        if (cp >= 0xD800 && cp <= 0xDBFF && at(0, '\\') && at(1, 'u')) {
          std::size_t mark = i_;
          i_ += 2;
          auto low = hex4(start);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          } else {
            // What followed was not a low surrogate, so it is left to be read as an escape of its
            // own. If its digits were malformed, that second reading reports the error which was
            // dropped here.
            i_ = mark;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(out, cp);
        return kOk;
      }
      default: break;
    }
    return make_err(syntax_at(start, "Invalid escape"));
  }

  // Reads exactly four hex digits, high one first: "00e9" accumulates 0, 0, 14, then 14 * 16 + 9 =
  // 233. The start passed in is the offset of the whole escape, used for the error only.
  Result<std::uint32_t, Error> hex4(std::size_t start) {
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = i_ < s_.size() ? hex_value(s_[i_]) : -1;
      if (h < 0) return make_err(syntax_at(start, "Invalid unicode escape"));
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return cp;
  }

  // The caller has set the kind; this fills in the text. The search looks for the quote or a
  // backslash, whichever comes first: meeting the quote first means nothing needs decoding. In the
  // other cases the loop below starts again right after the opening quote, and also finds out
  // whether the text is unterminated.
  Status<Error> quoted(Token& t, char quote) {
    const std::size_t start = i_++;
    // Without escapes the text is the source's own, and valid UTF-8 as the
    // whole source is: the quotes are ASCII.
    const std::size_t plain_end = s_.find_first_of(quote == '"' ? std::string_view("\\\"") : std::string_view("\\'"), i_);
    if (plain_end != std::string_view::npos && s_[plain_end] == quote) {
      t.text = s_.substr(i_, plain_end - i_);
      i_ = plain_end + 1;
      return kOk;
    }
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == quote) {
        if (!utf8::valid(out)) return make_err(syntax_at(start, "Invalid UTF-8"));
        // The view is taken from the string in its final place in the list, not from the local
        // one, which is about to go.
        t.text = out_.decoded.emplace_front(std::move(out));
        return kOk;
      }
      if (c == '\\') {
        QM_TRY(escape(out));
      } else {
        out.push_back(c);
      }
    }
    return make_err(syntax_at(start, "Unterminated quoted text"));
  }

  // Collects the text between backticks and hands it to the JSON reader. Only an escaped backtick
  // is decoded here, because JSON has no such escape.
  Status<Error> literal(Token& t) {
    const std::size_t start = i_++;
    std::string body;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '`') {
        auto parsed = parse_json(body);
        if (!parsed) return make_err(syntax_at(start, "Invalid JSON literal: " + parsed.error().reason));
        t.kind = Tok::Literal;
        t.value = out_.values.size();
        out_.values.push_back(std::move(*parsed));
        return kOk;
      }
      if (c == '\\') {
        if (i_ >= s_.size()) break;
        const char e = s_[i_];
        if (e == '`') {
          body.push_back('`');
          ++i_;
          continue;
        }
        // Any other escape is the JSON text's own; it must be one the grammar knows.
        if (std::string_view("bfnrt\\'\"/u").find(e) == std::string_view::npos)
          return make_err(syntax_at(i_ - 1, "Invalid escape"));
        // Both characters are passed on together, so the second one cannot be mistaken for the
        // start of another escape or for the end. In a body ending in two backslashes and a
        // backtick, the pair goes to the JSON reader and the backtick closes the literal.
        body.push_back('\\');
        body.push_back(e);
        ++i_;
        continue;
      }
      body.push_back(c);
    }
    return make_err(syntax_at(start, "Unterminated JSON literal"));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Lexed out_;
};

// Left binding powers.
constexpr int kPipe = 1, kOr = 2, kAnd = 3, kCompare = 5, kConcat = 6, kAdditive = 7, kMultiplicative = 8,
              kUnary = 9, kFlatten = 10, kProjectionStop = 11, kStar = 20, kFilter = 21, kDot = 40,
              kBracket = 55;

// Zero marks a token that cannot continue an expression, such as a comma, a closing bracket or
// End. No caller passes a limit below zero, so the operator loop stops there and leaves the token
// to whoever expects it.
int left_power(Tok t) {
  switch (t) {
    case Tok::Pipe: return kPipe;
    case Tok::Or: return kOr;
    case Tok::And: return kAnd;
    case Tok::Compare: return kCompare;
    case Tok::Amp: return kConcat;
    case Tok::Plus: case Tok::Minus: case Tok::Tilde: return kAdditive;
    case Tok::Star: case Tok::Slash: return kMultiplicative;
    case Tok::Flatten: return kFlatten;
    case Tok::Filter: return kFilter;
    case Tok::Dot: return kDot;
    case Tok::LBracket: return kBracket;
    default: return 0;
  }
}

using NodePtr = std::unique_ptr<Node>;

class Parser {
 public:
  // Moving the list of decoded strings hands over its nodes without relocating them, so the token
  // views stay valid. The limits are kept by reference and must outlive the parser.
  Parser(Lexed lexed, const Limits& limits)
      : t_(std::move(lexed.tokens)), values_(std::move(lexed.values)), decoded_(std::move(lexed.decoded)),
        limits_(limits) {}

  Outcome<NodePtr> run() {
    QM_TRY_ASSIGN(NodePtr root, expression(0));
    // The expression ends at the first token that cannot continue it. In "a b" or "a)" that is not
    // End, and the leftover is reported here.
    if (cur().kind != Tok::End) return make_err(unexpected());
    return root;
  }

 private:
  const Token& cur() const { return t_[p_]; }
  // Copies, because the node must own its text after the tokens and the source are gone.
  std::string take_text() const { return std::string(cur().text); }
  // The current token's value, taken: a token is never read again once passed.
  Json take_value() { return std::move(values_[cur().value]); }
  // Looking beyond the end gives the End token again, so lookahead needs no length checks.
  const Token& peek(std::size_t k) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  // Stays on End once there, which keeps cur() valid however often this is called.
  void advance() {
    if (p_ + 1 < t_.size()) ++p_;
  }
  Error unexpected() const {
    return syntax_at(cur().at, cur().kind == Tok::End ? "Unexpected end of expression" : "Unexpected token");
  }
  Status<Error> expect(Tok kind) {
    if (cur().kind != kind) return make_err(unexpected());
    advance();
    return kOk;
  }

  // Inner nodes are made here, so the depth bound holds for the whole tree. The check matters even
  // without recursion in the parser: "a+a+a+a" is built by a loop, yet each plus adds a level on
  // the left, and walking or destroying the tree recurses through those levels.
  Outcome<NodePtr> make(NodeKind kind, std::vector<NodePtr> children, Op op = Op::None) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->op = op;
    std::size_t depth = 0;
    for (const auto& c : children) depth = std::max(depth, c->depth);
    n->depth = depth + 1;
    n->children = std::move(children);
    if (n->depth > limits_.max_depth) return make_err(syntax_error("Expression is nested too deeply"));
    return n;
  }
  Outcome<NodePtr> make1(NodeKind kind, NodePtr a, Op op = Op::None) {
    std::vector<NodePtr> c;
    c.reserve(1);
    c.push_back(std::move(a));
    return make(kind, std::move(c), op);
  }
  Outcome<NodePtr> make2(NodeKind kind, NodePtr a, NodePtr b, Op op = Op::None) {
    std::vector<NodePtr> c;
    c.reserve(2);
    c.push_back(std::move(a));
    c.push_back(std::move(b));
    return make(kind, std::move(c), op);
  }
  NodePtr leaf(NodeKind kind) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    return n;
  }
  NodePtr literal(Json v) {
    auto n = leaf(NodeKind::Literal);
    n->literal = std::move(v);
    return n;
  }

  // Recursion guard: the parser's own stack, apart from the tree's depth. A
  // projection takes two frames a level, so twice the tree's bound.
  std::size_t max_nesting() const { return 2 * limits_.max_depth; }
  // Counts one level of parser recursion for as long as it is in scope, so early returns on errors
  // also give the level back.
  struct Enter {
    explicit Enter(std::size_t& d) : d_(d) { ++d_; }
    ~Enter() { --d_; }
    std::size_t& d_;
  };

  // Parses a term and the operators after it that bind tighter than rbp; 0 accepts them all.
  // Parentheses add no node, so for input such as "((((a))))" it is the nesting check, not the one
  // in make, that sets the bound.
  Outcome<NodePtr> expression(int rbp) {
    Enter guard(nesting_);
    if (nesting_ > max_nesting() || stack_.exceeded())
      return make_err(syntax_error("Expression is nested too deeply"));
    QM_TRY_ASSIGN(NodePtr left, nud());
    return led_loop(std::move(left), rbp);
  }

  Outcome<NodePtr> led_loop(NodePtr left, int rbp) {
    // The strict comparison makes operators of equal power group to the left. In "a - b - c" the
    // right side of the first minus is parsed with limit 7, the second minus has power 7 and ends
    // it, and the outer loop builds (a - b) - c. In "a + b * c" the star has 8, so b * c becomes
    // the right side.
    while (rbp < left_power(cur().kind)) {
      QM_TRY_ASSIGN(left, led(std::move(left)));
    }
    return left;
  }

  // Reads what can begin an expression. Selectors and projections with nothing on their left, such
  // as "[0]", "*" or "[?x]", get a Current node as their operand.
  Outcome<NodePtr> nud() {
    const Token& t = cur();
    switch (t.kind) {
      case Tok::Literal:
      case Tok::Number: {
        Json v = take_value();
        advance();
        return literal(std::move(v));
      }
      case Tok::String: {
        std::string s = take_text();
        advance();
        return literal(Json(std::move(s)));
      }
      case Tok::QuotedName: {
        auto n = leaf(NodeKind::Field);
        n->name = take_text();
        advance();
        return n;
      }
      case Tok::Name: {
        std::string name = take_text();
        advance();
        // Looked at after the name has been consumed. Only a bare name can be called: a quoted one
        // returned above, and it also stays a Field when its text begins with a dollar sign.
        if (cur().kind == Tok::LParen) return call(std::move(name));
        auto n = leaf(name.front() == '$' ? NodeKind::Global : NodeKind::Field);
        n->name = std::move(name);
        return n;
      }
      case Tok::At: advance(); return leaf(NodeKind::Current);
      case Tok::Star: {
        advance();
        QM_TRY_ASSIGN(NodePtr rhs, projection_rhs(kStar));
        return make2(NodeKind::ValueProjection, leaf(NodeKind::Current), std::move(rhs));
      }
      case Tok::Flatten: {
        advance();
        return flatten(leaf(NodeKind::Current));
      }
      case Tok::Filter: {
        advance();
        return filter(leaf(NodeKind::Current));
      }
      case Tok::LBracket: {
        advance();
        // "[0]" and "[-1]" select from the current value, while "[a]" and "[0, 1]" build lists.
        if (starts_bracket_selector()) return bracket(leaf(NodeKind::Current));
        return list();
      }
      case Tok::LBrace: advance(); return hash();
      case Tok::LParen: {
        advance();
        // The inner tree is returned as it is, and the parentheses still matter to projections: in
        // "(a[*].b)[0]" the projection ended at the closing one, so the index picks from its
        // result, whereas "a[*].b[0]" indexes within each element.
        QM_TRY_ASSIGN(NodePtr inner, expression(0));
        QM_TRY(expect(Tok::RParen));
        return inner;
      }
      case Tok::Not: {
        advance();
        // Dots, brackets and flattening bind tighter than a unary operator, arithmetic and
        // comparison do not: "-a.b" negates a.b, and "!a == b" compares !a with b.
        QM_TRY_ASSIGN(NodePtr operand, expression(kUnary));
        return make1(NodeKind::Not, std::move(operand));
      }
      case Tok::Minus: {
        advance();
        QM_TRY_ASSIGN(NodePtr operand, expression(kUnary));
        return make1(NodeKind::Negate, std::move(operand));
      }
      default: break;
    }
    return make_err(unexpected());
  }

  // Extends a finished left operand by the operator at the current token, which becomes part of
  // the new node. It is entered only for tokens with a power above the loop's limit.
  Outcome<NodePtr> led(NodePtr left) {
    const Token& t = cur();
    switch (t.kind) {
      case Tok::Dot: {
        advance();
        if (cur().kind == Tok::Star) {
          advance();
          QM_TRY_ASSIGN(NodePtr rhs, projection_rhs(kDot));
          return make2(NodeKind::ValueProjection, std::move(left), std::move(rhs));
        }
        QM_TRY_ASSIGN(NodePtr rhs, dot_rhs(kDot));
        return make2(NodeKind::Subexpression, std::move(left), std::move(rhs));
      }
      case Tok::LBracket: {
        advance();
        // After an operand a bracket has to be a selector, so "a[b]" is an error; a list over a's
        // value is written "a.[b]".
        if (!starts_bracket_selector()) return make_err(unexpected());
        return bracket(std::move(left));
      }
      case Tok::Flatten: advance(); return flatten(std::move(left));
      case Tok::Filter: advance(); return filter(std::move(left));
      case Tok::Pipe: return binary(NodeKind::Pipe, std::move(left), kPipe);
      case Tok::Or: return binary(NodeKind::Or, std::move(left), kOr);
      case Tok::And: return binary(NodeKind::And, std::move(left), kAnd);
      case Tok::Compare: return binary(NodeKind::Compare, std::move(left), kCompare, t.op);
      case Tok::Amp: return binary(NodeKind::Concat, std::move(left), kConcat);
      case Tok::Tilde: return binary(NodeKind::Union, std::move(left), kAdditive);
      case Tok::Plus: return binary(NodeKind::Arithmetic, std::move(left), kAdditive, Op::Add);
      case Tok::Minus: return binary(NodeKind::Arithmetic, std::move(left), kAdditive, Op::Sub);
      case Tok::Star: return binary(NodeKind::Arithmetic, std::move(left), kMultiplicative, Op::Mul);
      case Tok::Slash: return binary(NodeKind::Arithmetic, std::move(left), kMultiplicative, Op::Div);
      default: break;
    }
    return make_err(unexpected());
  }

  // Passing the operator's own power as the limit is what leaves an equal operator on the right to
  // the caller's loop.
  Outcome<NodePtr> binary(NodeKind kind, NodePtr left, int power, Op op = Op::None) {
    advance();
    QM_TRY_ASSIGN(NodePtr right, expression(power));
    return make2(kind, std::move(left), std::move(right), op);
  }

  // After '[': a selector ([*], [n], [a:b:c]) rather than a list.
  bool starts_bracket_selector() const {
    const Token& a = cur();
    if (a.kind == Tok::Star) return peek(1).kind == Tok::RBracket;
    if (a.kind == Tok::Colon) return true;
    std::size_t k = 0;
    if (a.kind == Tok::Minus) k = 1;
    // The token after the number decides: "[1]" and "[1:" are selectors, but "[1 + 2]" is a list
    // with one sum in it. A leading minus only shifts the lookahead by one.
    if (peek(k).kind == Tok::Number && peek(k).integer) {
      Tok after = peek(k + 1).kind;
      return after == Tok::RBracket || after == Tok::Colon;
    }
    return false;
  }

  // A selector after '[' over `left`.
  Outcome<NodePtr> bracket(NodePtr left) {
    if (cur().kind == Tok::Star) {
      advance();
      QM_TRY(expect(Tok::RBracket));
      QM_TRY_ASSIGN(NodePtr rhs, projection_rhs(kStar));
      return make2(NodeKind::Projection, std::move(left), std::move(rhs));
    }
    // The number of colons seen so far is the slot being filled. "[::-1]" reaches slot 2 before
    // its number, giving parts {0, 0, -1} with only has[2] set, so an absent start can be told
    // from a start of 0.
    std::int64_t parts[3] = {0, 0, 1};
    bool has[3] = {false, false, false};
    std::size_t colons = 0;
    for (;;) {
      if (cur().kind == Tok::Minus || cur().kind == Tok::Number) {
        // A slot that is already filled means two numbers without a colon between them, as in "[1
        // 2]".
        if (colons > 2 || has[colons]) return make_err(unexpected());
        QM_TRY_ASSIGN(parts[colons], signed_int());
        has[colons] = true;
      } else if (cur().kind == Tok::Colon) {
        if (++colons > 2) return make_err(unexpected());
        advance();
      } else if (cur().kind == Tok::RBracket) {
        advance();
        break;
      } else {
        return make_err(unexpected());
      }
    }
    // Without a colon there was exactly one number: starts_bracket_selector admitted the bracket,
    // and an empty pair is never an LBracket.
    if (colons == 0) {
      QM_TRY_ASSIGN(NodePtr n, make1(NodeKind::Index, std::move(left)));
      n->index = parts[0];
      return n;
    }
    QM_TRY_ASSIGN(NodePtr slice, make1(NodeKind::Slice, std::move(left)));
    for (int k = 0; k < 3; ++k) {
      slice->slice[k] = parts[k];
      slice->has[k] = has[k];
    }
    QM_TRY_ASSIGN(NodePtr rhs, projection_rhs(kStar));
    return make2(NodeKind::Projection, std::move(slice), std::move(rhs));
  }

  // Reads the value without taking it. Values travel as double, so integers beyond 2^53 may be
  // rounded before the clamp; the clamp itself is below 2^63, about 9.22e18, which keeps the
  // conversion defined for both signs.
  Result<std::int64_t, Error> signed_int() {
    bool negative = false;
    if (cur().kind == Tok::Minus) {
      negative = true;
      advance();
    }
    if (cur().kind != Tok::Number || !cur().integer) return make_err(unexpected());
    double v = *number_value(values_[cur().value]);
    advance();
    // Far past any array's length either way; the clamp keeps the arithmetic in range.
    constexpr double kClamp = 4e18;
    v = std::min(v, kClamp);
    return static_cast<std::int64_t>(negative ? -v : v);
  }

  // Flattening is itself the array of a new projection, so in "a[].b" the name is looked up in
  // each element of the flattened array.
  Outcome<NodePtr> flatten(NodePtr left) {
    QM_TRY_ASSIGN(NodePtr flat, make1(NodeKind::Flatten, std::move(left)));
    QM_TRY_ASSIGN(NodePtr rhs, projection_rhs(kFlatten));
    return make2(NodeKind::Projection, std::move(flat), std::move(rhs));
  }

  Outcome<NodePtr> filter(NodePtr left) {
    // The condition is a full expression, down to pipes, and ends at the closing bracket because
    // that token has no binding power. It is parsed before the right side but stored last, as
    // child 2.
    QM_TRY_ASSIGN(NodePtr condition, expression(0));
    QM_TRY(expect(Tok::RBracket));
    QM_TRY_ASSIGN(NodePtr rhs, projection_rhs(kFilter));
    std::vector<NodePtr> c;
    c.reserve(3);
    c.push_back(std::move(left));
    c.push_back(std::move(rhs));
    c.push_back(std::move(condition));
    return make(NodeKind::FilterProjection, std::move(c));
  }

  // What a projection applies to each element: the dots and brackets that follow.
  Outcome<NodePtr> projection_rhs(int rbp) {
    Enter guard(nesting_);
    if (nesting_ > max_nesting() || stack_.exceeded())
      return make_err(syntax_error("Expression is nested too deeply"));
    const Tok k = cur().kind;
    // Nothing follows that belongs to the projection, so each element is kept as it is. Flatten,
    // at 10, is below the stop at 11: "a[*].b[]" flattens the result of the projection instead of
    // working inside each element.
    if (left_power(k) < kProjectionStop) return leaf(NodeKind::Current);
    if (k == Tok::LBracket) {
      advance();
      if (!starts_bracket_selector()) return make_err(unexpected());
      // Brackets directly after a projection apply to each element, hence the Current operand:
      // "a[*][0]" takes the first item of each element.
      QM_TRY_ASSIGN(NodePtr first, bracket(leaf(NodeKind::Current)));
      return led_loop(std::move(first), rbp);
    }
    if (k == Tok::Filter) {
      advance();
      QM_TRY_ASSIGN(NodePtr first, filter(leaf(NodeKind::Current)));
      return led_loop(std::move(first), rbp);
    }
    if (k == Tok::Dot) {
      advance();
      if (cur().kind == Tok::Star) return expression(rbp);
      return dot_rhs(rbp);
    }
    return make_err(unexpected());
  }

  // What may follow a dot. A bracket here always opens a list, even around a number: "a.[0]" is a
  // list holding the literal 0, not an index. A function call also fits, since it begins with a
  // Name.
  Outcome<NodePtr> dot_rhs(int rbp) {
    switch (cur().kind) {
      case Tok::Name:
      case Tok::QuotedName:
      case Tok::Star: return expression(rbp);
      case Tok::LBracket: {
        advance();
        QM_TRY_ASSIGN(NodePtr l, list());
        return led_loop(std::move(l), rbp);
      }
      case Tok::LBrace: {
        advance();
        QM_TRY_ASSIGN(NodePtr h, hash());
        return led_loop(std::move(h), rbp);
      }
      default: break;
    }
    return make_err(unexpected());
  }

  // After '[': expressions separated by commas.
  Outcome<NodePtr> list() {
    std::vector<NodePtr> items;
    items.reserve(4);
    for (;;) {
      QM_TRY_ASSIGN(NodePtr item, expression(0));
      items.push_back(std::move(item));
      if (cur().kind == Tok::Comma) {
        advance();
        continue;
      }
      QM_TRY(expect(Tok::RBracket));
      break;
    }
    return make(NodeKind::List, std::move(items));
  }

  // After '{': name: expression pairs.
  Outcome<NodePtr> hash() {
    std::vector<NodePtr> values;
    std::vector<std::string> keys;
    for (;;) {
      // Keys are bare or single-quoted names; a double-quoted string is a String token and is
      // refused, as is an empty pair of braces. Repeated keys are not merged: keys and values stay
      // in step by position, in the order written.
      if (cur().kind != Tok::Name && cur().kind != Tok::QuotedName) return make_err(unexpected());
      keys.push_back(take_text());
      advance();
      QM_TRY(expect(Tok::Colon));
      QM_TRY_ASSIGN(NodePtr value, expression(0));
      values.push_back(std::move(value));
      if (cur().kind == Tok::Comma) {
        advance();
        continue;
      }
      QM_TRY(expect(Tok::RBrace));
      break;
    }
    QM_TRY_ASSIGN(NodePtr n, make(NodeKind::Hash, std::move(values)));
    n->keys = std::move(keys);
    return n;
  }

  // At '(' after a function's name.
  Outcome<NodePtr> call(std::string name) {
    advance();
    std::vector<NodePtr> args;
    args.reserve(4);
    if (cur().kind == Tok::RParen) {
      advance();
    } else {
      for (;;) {
        // An ampersand in front of an argument marks an expression reference. Elsewhere it is the
        // concatenation operator and needs a left operand, so the two uses cannot be confused.
        if (cur().kind == Tok::Amp) {
          advance();
          QM_TRY_ASSIGN(NodePtr body, expression(0));
          QM_TRY_ASSIGN(NodePtr ref, make1(NodeKind::ExpressionRef, std::move(body)));
          args.push_back(std::move(ref));
        } else {
          QM_TRY_ASSIGN(NodePtr arg, expression(0));
          args.push_back(std::move(arg));
        }
        if (cur().kind == Tok::Comma) {
          advance();
          continue;
        }
        QM_TRY(expect(Tok::RParen));
        break;
      }
    }
    QM_TRY_ASSIGN(NodePtr n, make(NodeKind::Call, std::move(args)));
    n->name = std::move(name);
    return n;
  }

  std::vector<Token> t_;
  std::vector<Json> values_;
  std::forward_list<std::string> decoded_;
  std::size_t p_ = 0;
  std::size_t nesting_ = 0;
  const Limits& limits_;
  StackBudget stack_{kMaxStackBytes};
};

}  // namespace

// The length is tested first, so oversized text costs no further pass. Checking the UTF-8 up front
// is what allows unescaped names and strings to be cut straight out of the source.
Outcome<CompiledProgram> compile(std::string_view expression, const Limits& limits) {
  if (expression.size() > limits.max_expression_bytes)
    return make_err(syntax_error("Expression is longer than " + std::to_string(limits.max_expression_bytes) +
                                 " bytes"));
  if (!utf8::valid(expression)) return make_err(syntax_error("Expression is not valid UTF-8"));
  try {
    Lexer lexer(expression);
    QM_TRY_ASSIGN(Lexed lexed, lexer.run());
    Parser parser(std::move(lexed), limits);
    QM_TRY_ASSIGN(NodePtr root, parser.run());
    // The source is copied, so the program does not depend on the caller's buffer. Constructing
    // the Program also resolves the calls in the tree, after which it is shared as const.
    return CompiledProgram(std::make_shared<const Program>(std::move(root), std::string(expression)));
  } catch (const std::exception& e) {
    // Allocation failure, the one exception the library's types throw here.
    return make_err(syntax_error(std::string("Expression could not be compiled: ") + e.what()));
  }
}

}  // namespace quillmar::formula
