// The script and link elements that carry a manifest in HTML, as an HTML parser builds them (lexbor, which
// tokenizes and builds the tree by the WHATWG rules; each element's place in the source comes from its tags).
#include "formats/text.hpp"
#include "formats/container.hpp"

#include <lexbor/dom/interfaces/attr.h>
#include <lexbor/dom/interfaces/character_data.h>
#include <lexbor/dom/interfaces/element.h>
#include <lexbor/dom/interfaces/text.h>
#include <lexbor/html/interfaces/document.h>
#include <lexbor/html/interfaces/template_element.h>
#include <lexbor/html/parser.h>
#include <lexbor/html/tokenizer.h>
#include <lexbor/html/tree.h>
#include <lexbor/html/tree/active_formatting.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "cbor/utf8.hpp"
#include "common/base64.hpp"
#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::string_view kC2paType = "application/c2pa";
constexpr std::string_view kManifestRel = "c2pa-manifest";

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_html_space(std::string_view s) {
  while (!s.empty() && html_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && html_space(s.back())) s.remove_suffix(1);
  return s;
}

// A script of type application/c2pa, or a link to a c2pa-manifest.
struct HtmlElement {
  bool script = false;
  std::size_t start = 0;          // its "<"
  std::size_t content_start = 0;  // script: past its start tag
  std::size_t content_end = 0;    // script: its end tag's "<", or the end of the text
  std::size_t end = 0;            // past the end tag's ">" (a link: past its tag)
  bool closed = true;             // script: an end tag ends it, not the end of the text
  bool holds_elements = false;    // script: the tree puts elements in it (foreign content)
  std::size_t text_from = 0, text_to = 0;  // script: its text, in HtmlReading::text
  std::optional<std::string> href;
};

struct HtmlReading {
  std::vector<HtmlElement> elements;  // in tree order, which is text order
  std::string text;                   // the text of the carrier scripts, as the tree holds it
  std::optional<FormatError> error;
};

// The steps the tree builder may take, counted at each token from its state before the token: the stack of
// open elements and the list of active formatting elements it looks through, the elements it reopens (with
// their attributes), and the comparisons of attributes. A text may take this many a byte, beside a fixed
// allowance; ordinary pages take a few a byte, and shapes that would cost the square of their size pass
// the budget early, where reading stops.
constexpr std::uint64_t kWorkPerByte = 16;
constexpr std::uint64_t kWorkAllowance = std::uint64_t{1} << 25;
// An element made anew costs far more than a look at one.
constexpr std::uint64_t kCloneWeight = 16;
// So does a step along a chain of names, each compared as text.
constexpr std::uint64_t kChainWeight = 4;
// Text copied to join other text costs a step for this many bytes.
constexpr std::uint64_t kJoinBytesPerStep = 32;

constexpr std::uint64_t work_budget(std::uint64_t bytes) {
  return bytes > (UINT64_MAX - kWorkAllowance) / kWorkPerByte ? UINT64_MAX : bytes * kWorkPerByte + kWorkAllowance;
}

std::uint64_t attribute_count(const lxb_dom_element_t* e, std::uint64_t cap) {
  std::uint64_t n = 0;
  for (const lxb_dom_attr_t* a = e->first_attr; a != nullptr && n < cap; a = a->next) ++n;
  return n;
}

bool is_formatting(lxb_tag_id_t id) {
  switch (id) {
    case LXB_TAG_A: case LXB_TAG_B: case LXB_TAG_BIG: case LXB_TAG_CODE: case LXB_TAG_EM: case LXB_TAG_FONT:
    case LXB_TAG_I: case LXB_TAG_NOBR: case LXB_TAG_S: case LXB_TAG_SMALL: case LXB_TAG_STRIKE:
    case LXB_TAG_STRONG: case LXB_TAG_TT: case LXB_TAG_U: return true;
    default: return false;
  }
}

// Where a carrier's tags lie in the text.
struct Tags {
  std::size_t start = 0, content_start = 0;
};

// One parse: the tokenizer hands each token here, which counts its cost, hands it to the tree builder and
// notes where the carrier elements' tags lie.
class Parse {
 public:
  Parse(std::string_view html, lxb_html_tree_t* tree) : html_(html), tree_(tree), budget_(work_budget(html.size())) {}

  static lxb_html_token_t* on_token(lxb_html_tokenizer_t* tkz, lxb_html_token_t* token, void* self) noexcept {
    auto* p = static_cast<Parse*>(self);
    p->seen_ = nullptr;
    lxb_status_t status = LXB_STATUS_ERROR;
    try {
      status = p->take(*token);
    } catch (...) {  // nothing may unwind through the parser
      p->failed_ = true;
    }
    if (status == LXB_STATUS_OK) return token;
    tkz->status = status;
    return nullptr;
  }

  bool over_budget() const { return over_; }

  // The tokenizer looks each tag and attribute name up in the document's tables of names, whose chains
  // grow with the names a text makes up: after each piece of the text, its look-ups are charged at the
  // longest chain.
  bool charge_names(const lxb_dom_document_t* document, const lxb_html_tokenizer_t* tkz) {
    const lxb_html_token_t* open = tkz->token;
    if (open == nullptr) return false;
    std::uint64_t longest = 1, walked = 0;
    for (const lexbor_hash_t* h : {document->tags, document->attrs, document->ns, document->prefix}) {
      if (h == nullptr || h->table == nullptr) continue;
      for (std::size_t i = 0; i < h->table_size; ++i) {
        std::uint64_t chain = 0;
        for (const lexbor_hash_entry_t* e = h->table[i]; e != nullptr; e = e->next) ++chain;
        longest = std::max(longest, chain);
        walked += 1 + chain;
      }
    }
    if (!charge(walked)) return false;
    // The attributes of a tag still being read are looked up already.
    for (const lxb_html_token_attr_t* a = open->attr_last; a != nullptr && a != seen_; a = a->prev) ++names_;
    seen_ = open->attr_last;
    const std::uint64_t names = names_;
    names_ = 0;
    longest *= kChainWeight;
    if (names != 0 && longest > UINT64_MAX / names) return charge(UINT64_MAX);
    return charge(names * longest + longest);
  }
  bool failed() const { return failed_; }

  // The tags of the carrier-like element made from a token, by the attribute value it took from that token.
  std::optional<Tags> tags_of(const lxb_dom_element_t* e, lxb_dom_attr_id_t attr) const {
    const lxb_dom_attr_t* a = lxb_dom_element_attr_by_id(const_cast<lxb_dom_element_t*>(e), attr);
    if (a == nullptr || a->value == nullptr || a->value->data == nullptr) return std::nullopt;
    auto at = starts_.find(a->value->data);
    if (at == starts_.end()) return std::nullopt;
    return at->second;
  }
  // The end tag that closed a script, as start and end offsets.
  std::optional<std::pair<std::size_t, std::size_t>> end_of(const lxb_dom_node_t* e) const {
    auto at = ends_.find(e);
    if (at == ends_.end()) return std::nullopt;
    return at->second;
  }

 private:
  bool charge(std::uint64_t n) {
    used_ = used_ > UINT64_MAX - n ? UINT64_MAX : used_ + n;
    if (used_ > budget_) over_ = true;
    return !over_;
  }

  std::size_t stack_size() const { return tree_->open_elements->length; }
  lxb_dom_node_t* stack_at(std::size_t i) const { return static_cast<lxb_dom_node_t*>(tree_->open_elements->list[i]); }
  std::size_t formatting_size() const { return tree_->active_formatting->length; }
  lxb_dom_node_t* formatting_at(std::size_t i) const {
    return static_cast<lxb_dom_node_t*>(tree_->active_formatting->list[i]);
  }

  // The steps of finding `node` in the stack from its top, as the builder looks.
  std::uint64_t find_in_stack(const lxb_dom_node_t* node, bool& found) const {
    for (std::size_t i = stack_size(); i-- > 0;)
      if (stack_at(i) == node) {
        found = true;
        return stack_size() - i;
      }
    found = false;
    return stack_size() + 1;
  }

  // Reopening the formatting elements that are closed: the builder walks back from the end of the list to
  // the first entry that is open or a marker, then makes each entry after it anew with its attributes.
  bool charge_reopening() {
    const std::size_t n = formatting_size();
    if (n == 0) return true;
    const lxb_dom_node_t* marker = lxb_dom_interface_node(lxb_html_tree_active_formatting_marker());
    std::size_t i = n;
    while (i > 0) {
      const lxb_dom_node_t* f = formatting_at(i - 1);
      if (f == marker) break;
      bool open = false;
      if (!charge(find_in_stack(f, open))) return false;
      if (open) break;
      const std::uint64_t left = budget_ - used_;
      if (!charge(kCloneWeight * (1 + attribute_count(lxb_dom_interface_element(f), left)))) return false;
      --i;
    }
    return true;
  }

  // The formatting entries and their attributes, as the builder compares or copies them.
  bool charge_formatting_entries(std::uint64_t per_attribute) {
    const lxb_dom_node_t* marker = lxb_dom_interface_node(lxb_html_tree_active_formatting_marker());
    for (std::size_t i = formatting_size(); i-- > 0;) {
      const lxb_dom_node_t* f = formatting_at(i);
      if (f == marker) continue;
      const std::uint64_t left = per_attribute == 0 ? 0 : (budget_ - used_) / per_attribute;
      if (!charge(1 + per_attribute * attribute_count(lxb_dom_interface_element(f), left))) return false;
    }
    return true;
  }

  static std::uint64_t text_length(const lxb_dom_node_t* n) {
    if (n == nullptr || n->type != LXB_DOM_NODE_TYPE_TEXT) return 0;
    return lxb_dom_interface_text(const_cast<lxb_dom_node_t*>(n))->char_data.data.length;
  }

  // Text that follows text (across a token the builder drops, or beside a table it is moved out of) joins
  // it, and the builder may copy the whole of it to make room: its length is charged.
  std::uint64_t text_join_bytes() const {
    if (stack_size() == 0) return 0;
    const lxb_dom_node_t* current = stack_at(stack_size() - 1);
    std::uint64_t bytes = text_length(current->last_child);
    if (current->ns == LXB_NS_HTML && current->local_name == LXB_TAG_TEMPLATE) {
      const auto* t = lxb_html_interface_template(const_cast<lxb_dom_node_t*>(current));
      if (t->content != nullptr) bytes += text_length(lxb_dom_interface_node(t->content)->last_child);
    }
    for (std::size_t i = stack_size(); i-- > 0;) {
      const lxb_dom_node_t* e = stack_at(i);
      if (e->ns == LXB_NS_HTML && e->local_name == LXB_TAG_TABLE) {
        bytes += text_length(e->prev);
        break;
      }
    }
    return bytes;
  }

  bool admit(const lxb_html_token_t& token) {
    const bool end = (token.type & LXB_HTML_TOKEN_TYPE_CLOSE) != 0;
    const bool tag = token.tag_id != LXB_TAG__TEXT && token.tag_id != LXB_TAG__EM_COMMENT &&
                     token.tag_id != LXB_TAG__END_OF_FILE && token.tag_id != LXB_TAG__EM_DOCTYPE;
    if (!charge(1 + stack_size() + formatting_size())) return false;
    if (!charge_reopening()) return false;
    std::uint64_t attributes = 0;
    for (const lxb_html_token_attr_t* a = token.attr_first; a != nullptr; a = a->next)
      if (!charge(++attributes)) return false;  // each compared with the tag's earlier ones
    if (token.tag_id == LXB_TAG__TEXT && !charge(text_join_bytes() / kJoinBytesPerStep)) return false;
    if (!tag) return true;
    names_ += 1 + attributes;
    if (!end && (token.tag_id == LXB_TAG_HTML || token.tag_id == LXB_TAG_BODY)) {
      // Their attributes go to the one element, each compared with those it holds.
      if (attributes != 0 && merged_ > (UINT64_MAX - used_) / attributes) return charge(UINT64_MAX);
      if (!charge(attributes * merged_)) return false;
      merged_ += attributes;
    }
    if (!is_formatting(token.tag_id)) return true;
    if (end || token.tag_id == LXB_TAG_A || token.tag_id == LXB_TAG_NOBR) {
      // Misnested formatting: up to eight rounds, each looking through both lists and making copies.
      if (!charge(8 * (stack_size() + formatting_size()))) return false;
      return charge_formatting_entries(8 * kCloneWeight);
    }
    // A new entry is compared with the like ones, attribute by attribute.
    return charge_formatting_entries(1 + attributes);
  }

  static const lxb_html_token_attr_t* first_attribute(const lxb_html_token_t& token, lxb_dom_attr_id_t id) {
    for (const lxb_html_token_attr_t* a = token.attr_first; a != nullptr; a = a->next)
      if (a->name != nullptr && a->name->attr_id == id) return a;
    return nullptr;
  }

  std::optional<std::size_t> offset(const lxb_char_t* p) const {
    const auto* base = reinterpret_cast<const lxb_char_t*>(html_.data());
    if (p == nullptr || p < base || p > base + html_.size()) return std::nullopt;
    return static_cast<std::size_t>(p - base);
  }

  // The tag a token was made of, from its "<" through its ">": the token gives where its name lies, and the
  // rest is read as the tokenizer reads a tag (a quoted value may hold a ">").
  std::optional<std::pair<std::size_t, std::size_t>> tag_span(const lxb_html_token_t& token, bool end) const {
    const auto name = offset(token.begin), name_end = offset(token.end);
    const std::size_t lead = end ? 2 : 1;
    if (!name || !name_end || *name < lead || *name_end < *name) return std::nullopt;
    const std::size_t from = *name - lead;
    if (html_.substr(from, lead) != (end ? std::string_view("</") : std::string_view("<"))) return std::nullopt;
    const std::size_t n = html_.size();
    std::size_t i = *name_end;
    while (i < n) {
      const char c = html_[i];
      if (html_space(c) || c == '/') {
        ++i;
        continue;
      }
      if (c == '>') return std::pair{from, i + 1};
      // An attribute: its name runs to a space, "/", ">" or "=" (its first character may be "=").
      ++i;
      while (i < n && !html_space(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') ++i;
      while (i < n && html_space(html_[i])) ++i;
      if (i >= n || html_[i] != '=') continue;
      ++i;
      while (i < n && html_space(html_[i])) ++i;
      if (i < n && (html_[i] == '"' || html_[i] == '\'')) {
        const std::size_t close = html_.find(html_[i], i + 1);
        if (close == npos) return std::nullopt;
        i = close + 1;
      } else {
        while (i < n && !html_space(html_[i]) && html_[i] != '>') ++i;
      }
    }
    return std::nullopt;
  }

  lxb_status_t take(lxb_html_token_t& token) {
    if (!admit(token)) return LXB_STATUS_ABORTED;
    const bool end = (token.type & LXB_HTML_TOKEN_TYPE_CLOSE) != 0;
    if (!end && (token.tag_id == LXB_TAG_SCRIPT || token.tag_id == LXB_TAG_LINK)) {
      const auto* a = first_attribute(token, token.tag_id == LXB_TAG_SCRIPT ? LXB_DOM_ATTR_TYPE : LXB_DOM_ATTR_REL);
      if (a != nullptr && a->value != nullptr)
        if (auto span = tag_span(token, false)) starts_[a->value] = {span->first, span->second};
    }
    // The script an end tag may close: the nearest one open.
    std::size_t closing = npos;
    if (end && token.tag_id == LXB_TAG_SCRIPT)
      for (std::size_t i = stack_size(); i-- > 0;)
        if (stack_at(i)->local_name == LXB_TAG_SCRIPT) {
          closing = i;
          break;
        }
    const lxb_dom_node_t* script = closing == npos ? nullptr : stack_at(closing);
    // The builder hands a token on from mode to mode until one takes it; each hand-on looks at the stack.
    while (!lxb_html_tree_construction_dispatcher(tree_, &token))
      if (!charge(1 + stack_size())) return LXB_STATUS_ABORTED;
    if (tree_->status != LXB_STATUS_OK) return tree_->status;
    if (script != nullptr && stack_size() <= closing)
      if (auto span = tag_span(token, true)) ends_[script] = *span;
    return LXB_STATUS_OK;
  }

  std::string_view html_;
  lxb_html_tree_t* tree_;
  std::uint64_t budget_;
  std::uint64_t used_ = 0;
  std::uint64_t merged_ = 0;
  std::uint64_t names_ = 0;  // looked up since the last piece
  const lxb_html_token_attr_t* seen_ = nullptr;  // the last attribute of the open tag charged
  bool over_ = false;
  bool failed_ = false;
  std::unordered_map<const void*, Tags> starts_;
  std::unordered_map<const lxb_dom_node_t*, std::pair<std::size_t, std::size_t>> ends_;
};

constexpr std::size_t kPiece = 4096;

struct DocumentFree {
  void operator()(lxb_html_document_t* d) const { lxb_html_document_destroy(d); }
};
struct ParserFree {
  void operator()(lxb_html_parser_t* p) const { lxb_html_parser_destroy(p); }
};

std::optional<std::string_view> attribute(const lxb_dom_element_t* e, std::string_view name) {
  std::size_t len = 0;
  const lxb_char_t* v = lxb_dom_element_get_attribute(const_cast<lxb_dom_element_t*>(e),
                                                      reinterpret_cast<const lxb_char_t*>(name.data()), name.size(), &len);
  if (v == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v), len);
}

bool is_carrier_script(const lxb_dom_element_t* e) {
  if (e->node.local_name != LXB_TAG_SCRIPT) return false;
  auto type = attribute(e, "type");
  return type && ascii_iequals(trim_html_space(*type), kC2paType);
}

bool is_manifest_link(const lxb_dom_element_t* e) {
  if (e->node.local_name != LXB_TAG_LINK) return false;
  auto rel = attribute(e, "rel");
  if (!rel) return false;
  // A token list: the relation is one of its tokens.
  for (std::size_t i = 0; i < rel->size();) {
    while (i < rel->size() && html_space((*rel)[i])) ++i;
    const std::size_t from = i;
    while (i < rel->size() && !html_space((*rel)[i])) ++i;
    if (i > from && ascii_iequals(rel->substr(from, i - from), kManifestRel)) return true;
  }
  return false;
}

// The element's place in the text, from the tags the parse noted, each checked against the text.
bool place(std::string_view html, const Parse& parse, const lxb_dom_element_t* e, bool script, HtmlElement& out) {
  const std::size_t n = html.size();
  const auto tags = parse.tags_of(e, script ? LXB_DOM_ATTR_TYPE : LXB_DOM_ATTR_REL);
  if (!tags || tags->content_start <= tags->start || tags->content_start > n) return false;
  out.start = tags->start;
  out.content_start = tags->content_start;
  const auto end = script ? parse.end_of(&e->node) : std::nullopt;
  if (end && end->first >= out.content_start && end->first < end->second && end->second <= n) {
    out.content_end = end->first;
    out.end = end->second;
    out.closed = true;
  } else {
    out.content_end = out.end = n;
    out.closed = false;
  }
  return true;
}

std::string_view text_data(const lxb_dom_node_t* n) {
  const lexbor_str_t& d = lxb_dom_interface_character_data(const_cast<lxb_dom_node_t*>(n))->data;
  if (d.data == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(d.data), d.length);
}

// The carrier elements the tree holds, template contents and foreign content included, in tree order; the
// walk keeps its own stack, however deep the tree.
HtmlReading read_html(std::string_view html) {
  HtmlReading out;
  if (html.empty()) return out;
  std::unique_ptr<lxb_html_parser_t, ParserFree> parser(lxb_html_parser_create());
  if (!parser || lxb_html_parser_init(parser.get()) != LXB_STATUS_OK) {
    out.error = FormatError::invalid_asset(AssetFormat::TextHtml, kHtmlTooMuchMarkup);
    return out;
  }
  std::unique_ptr<lxb_html_document_t, DocumentFree> document(lxb_html_parse_chunk_begin(parser.get()));
  Parse parse(html, lxb_html_parser_tree(parser.get()));
  bool read = document != nullptr;
  if (read) {
    lxb_html_tokenizer_callback_token_done_set(lxb_html_parser_tokenizer(parser.get()), &Parse::on_token, &parse);
    // In pieces, so that the look-ups of names are charged before they can run long.
    const auto* bytes = reinterpret_cast<const lxb_char_t*>(html.data());
    for (std::size_t at = 0; read && at < html.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, html.size() - at);
      read = lxb_html_parse_chunk_process(parser.get(), bytes + at, n) == LXB_STATUS_OK &&
             parse.charge_names(&document->dom_document, lxb_html_parser_tokenizer(parser.get()));
      // Nothing reads the parse errors, whose lists grow a fixed step at a time: each copied anew, a text
      // of errors would cost the square of its size.
      lexbor_array_obj_clean(lxb_html_parser_tokenizer(parser.get())->parse_errors);
      lexbor_array_obj_clean(lxb_html_parser_tree(parser.get())->parse_errors);
    }
    read = read && lxb_html_parse_chunk_end(parser.get()) == LXB_STATUS_OK;
  }
  if (!read || parse.over_budget() || parse.failed()) {
    out.error = FormatError::invalid_asset(AssetFormat::TextHtml, kHtmlTooMuchMarkup);
    return out;
  }

  struct Frame {
    const lxb_dom_node_t* next;  // the next child to visit
    std::size_t carrier = npos;  // the script its parent opened among the elements
  };
  const lxb_dom_node_t* root = lxb_dom_interface_node(document.get());
  std::vector<Frame> walk{{root->first_child, npos}};
  // The carriers open in the walk, outermost first; those that hold an element are a prefix of them, so
  // marking stops at the first one marked already.
  std::vector<std::size_t> open_carriers;
  while (!walk.empty()) {
    Frame& f = walk.back();
    const lxb_dom_node_t* child = f.next;
    if (child == nullptr) {
      if (f.carrier != npos) {
        out.elements[f.carrier].text_to = out.text.size();
        open_carriers.pop_back();
      }
      walk.pop_back();
      continue;
    }
    f.next = child->next;
    switch (child->type) {
      case LXB_DOM_NODE_TYPE_TEXT:
      case LXB_DOM_NODE_TYPE_CDATA_SECTION:
        if (!open_carriers.empty()) out.text.append(text_data(child));
        continue;
      case LXB_DOM_NODE_TYPE_ELEMENT: break;
      default: continue;
    }
    const auto* e = lxb_dom_interface_element(const_cast<lxb_dom_node_t*>(child));
    for (std::size_t k = open_carriers.size(); k-- > 0 && !out.elements[open_carriers[k]].holds_elements;)
      out.elements[open_carriers[k]].holds_elements = true;
    std::size_t carrier = npos;
    HtmlElement found;
    if (is_carrier_script(e) && place(html, parse, e, true, found)) {
      found.script = true;
      found.text_from = found.text_to = out.text.size();
      carrier = out.elements.size();
      out.elements.push_back(std::move(found));
      open_carriers.push_back(carrier);
    } else if (is_manifest_link(e) && place(html, parse, e, false, found)) {
      found.end = found.content_start;
      found.closed = true;
      if (auto href = attribute(e, "href")) found.href = std::string(*href);
      out.elements.push_back(std::move(found));
    }
    const lxb_dom_node_t* first = child->first_child;
    // A template's contents hang from a fragment of their own.
    if (child->ns == LXB_NS_HTML && child->local_name == LXB_TAG_TEMPLATE) {
      const auto* t = lxb_html_interface_template(const_cast<lxb_dom_node_t*>(child));
      if (t->content != nullptr && lxb_dom_interface_node(t->content)->first_child != nullptr) {
        if (first != nullptr) walk.push_back({first, npos});
        first = lxb_dom_interface_node(t->content)->first_child;
      }
    }
    walk.push_back({first, carrier});
  }
  return out;
}

// The script contents a plain text search finds: each "<script" whose text up to the next ">" holds
// type="application/c2pa", up to the next "</script>". Earlier readers took stores this way.
void literal_script_contents(std::string_view html, std::vector<CarrierReading>& out) {
  constexpr std::string_view kOpen = "<script", kType = "type=\"application/c2pa\"", kClose = "</script>";
  for (std::size_t p = 0;;) {
    const std::size_t open = html.find(kOpen, p);
    if (open == npos) break;
    const std::size_t gt = html.find('>', open + kOpen.size());
    if (gt == npos) break;
    p = gt + 1;
    if (html.substr(open, gt + 1 - open).find(kType) == npos) continue;
    const std::size_t close = html.find(kClose, gt + 1);
    // No later element closes either: searching again for each would cost the square of the text.
    if (close == npos) break;
    out.push_back({close, html.substr(gt + 1, close - gt - 1), false});
    p = close + kClose.size();
  }
}

std::optional<std::vector<std::uint8_t>> decode_script(std::string_view content) {
  return base64::decode(trim_unicode_whitespace(content));
}

std::string_view text_of(const HtmlReading& r, const HtmlElement& e) {
  const std::size_t to = std::min(e.text_to, r.text.size()), from = std::min(e.text_from, to);
  return std::string_view(r.text).substr(from, to - from);
}

Result<HtmlCarrier, FormatError> carrier_of(const HtmlReading& r) {
  if (r.error) return make_err(*r.error);
  HtmlCarrier out;
  // A script that nothing closes carries nothing a page shows as its manifest.
  const HtmlElement* only = nullptr;
  std::size_t k = 0;
  for (const HtmlElement& e : r.elements)
    if (e.closed && k++ == 0) only = &e;
  if (k == 0) return out;
  if (k >= 2) {
    out.kind = HtmlCarrierKind::MultipleCarriers;
    return out;
  }
  if (only->script) {
    if (only->holds_elements)
      return make_err(FormatError::invalid_asset(AssetFormat::TextHtml, kHtmlScriptHoldsElements));
    out.kind = HtmlCarrierKind::Script;
    out.manifest = decode_script(text_of(r, *only));
    return out;
  }
  out.kind = HtmlCarrierKind::Link;
  out.href = only->href;
  return out;
}

Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>, FormatError> span_of(const HtmlReading& r) {
  using Out = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  if (r.error) return make_err(*r.error);
  for (const HtmlElement& e : r.elements)
    if (e.script && e.closed) return Out{std::pair<std::uint64_t, std::uint64_t>{e.start, e.end - e.start}};
  return Out{};
}

// The scripts the tree holds, closed or running to the end of the text (a script that holds elements counts
// as a store that cannot be read), and those a plain text search for the type finds. Beside a store, each
// manifest link is a carrier of its own: a page that names a remote store and embeds one holds two. What
// the tree holds goes uncounted when the text is refused; extraction fails then.
std::size_t count_of(std::string_view html, const HtmlReading& r) {
  std::vector<CarrierReading> readings;
  std::size_t links = 0;
  for (const HtmlElement& e : r.elements) {
    if (e.script)
      readings.push_back({e.content_end, text_of(r, e), e.holds_elements});
    else
      ++links;
  }
  literal_script_contents(html, readings);
  const std::size_t scripts = count_stores_in_readings(std::move(readings), decode_script);
  return scripts == 0 ? 0 : scripts + links;
}

// Extraction, the carrier range and the store count of one verification read the tree once.
class HtmlState final : public AssetState {
 public:
  explicit HtmlState(Bytes asset) : asset_(asset) {}

  // The reading of `html`, kept when it is the state's own bytes.
  const HtmlReading& reading(std::string_view html, std::optional<HtmlReading>& own) const {
    const bool mine = html.data() == as_text(asset_).data() && html.size() == asset_.size();
    std::optional<HtmlReading>& slot = mine ? kept_ : own;
    if (!slot) slot.emplace(read_html(html));
    return *slot;
  }

 private:
  Bytes asset_;
  mutable std::optional<HtmlReading> kept_;
};

const HtmlReading& reading_in(std::string_view html, const AssetState* state, std::optional<HtmlReading>& own) {
  if (const auto* h = dynamic_cast<const HtmlState*>(state)) return h->reading(html, own);
  own.emplace(read_html(html));
  return *own;
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_from(const HtmlReading& r) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(HtmlCarrier carrier, carrier_of(r));
  if (carrier.kind != HtmlCarrierKind::Script) return Out{};
  return std::move(carrier.manifest);
}

Result<std::vector<CarrierRange>, FormatError> ranges_from(const HtmlReading& r) {
  QM_TRY_ASSIGN(auto span, span_of(r));
  std::vector<CarrierRange> out;
  if (span) out.push_back({span->first, span->second});
  return out;
}

}  // namespace

HtmlCarrier find_html_manifest_carriers(std::string_view html) {
  auto carrier = carrier_of(read_html(html));
  return carrier ? std::move(carrier).value() : HtmlCarrier{};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> html_script_span(std::string_view html) {
  auto span = span_of(read_html(html));
  return span ? span.value() : std::nullopt;
}

std::size_t html_count_stores(std::string_view html) { return count_of(html, read_html(html)); }

Result<std::optional<std::vector<std::uint8_t>>, FormatError> html_extract_manifest(std::string_view html) {
  return extract_from(read_html(html));
}

Result<std::vector<CarrierRange>, FormatError> html_carrier_ranges(std::string_view html) {
  return ranges_from(read_html(html));
}

// ---- the TextHtml descriptor ----

namespace {

Result<std::string_view, FormatError> html_text(Bytes asset) {
  if (!cbor::utf8_valid(asset)) return make_err(FormatError::invalid_asset(AssetFormat::TextHtml, kTextNotUtf8));
  return as_text(asset);
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_in_state(AssetFormat, Bytes asset,
                                                                               const AssetState* state) {
  QM_TRY_ASSIGN(std::string_view html, html_text(asset));
  std::optional<HtmlReading> own;
  return extract_from(reading_in(html, state, own));
}

Result<std::vector<CarrierRange>, FormatError> carriers_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  QM_TRY_ASSIGN(std::string_view html, html_text(asset));
  std::optional<HtmlReading> own;
  return ranges_from(reading_in(html, state, own));
}

std::size_t stores_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  if (!cbor::utf8_valid(asset)) return 0;
  const std::string_view html = as_text(asset);
  std::optional<HtmlReading> own;
  return count_of(html, reading_in(html, state, own));
}

std::unique_ptr<AssetState> open_html_state(Bytes asset) { return std::make_unique<HtmlState>(asset); }

// A page whose one carrier is a manifest link keeps its store at the link's address, when that is one a
// fetch can reach.
Result<std::optional<RemoteManifestRef>, FormatError> html_remote(AssetFormat, Bytes asset,
                                                                  const AssetState* state) {
  using Out = std::optional<RemoteManifestRef>;
  QM_TRY_ASSIGN(std::string_view html, html_text(asset));
  std::optional<HtmlReading> own;
  QM_TRY_ASSIGN(HtmlCarrier carrier, carrier_of(reading_in(html, state, own)));
  if (carrier.kind != HtmlCarrierKind::Link || !carrier.href) return Out{};
  const std::string_view href = trim_html_space(*carrier.href);
  auto scheme = [&](std::string_view s) {
    return href.size() > s.size() && ascii_iequals(href.substr(0, s.size()), s);
  };
  if (!scheme("http://") && !scheme("https://")) return Out{};
  return Out{RemoteManifestRef{std::string(href), kDeclaredInHtmlLink}};
}

constexpr ContainerMime kTextHtmlMimes[] = {
    {"text/html", AssetFormat::TextHtml},
};

}  // namespace

constinit const ContainerDescriptor kTextHtmlContainer{
    .kind = AssetKind::TextHtml,
    .name = "TextHtml",
    .mimes = kTextHtmlMimes,
    .extract = extract_in_state,
    .carriers = carriers_in_state,
    .stores = stores_in_state,
    .remote = html_remote,
    .open_state = open_html_state,
    .text_embedding = true,
};

}  // namespace quillmar::formats
