#include "common/json_input.hpp"

#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

namespace quillmar {

namespace {

using Members = Json::object_t::Container;

// Objects up to this size find a repeated key by a short scan.
constexpr std::size_t kLinearScanMembers = 16;

// Positions of an object's members, hashed by their keys, so that an object
// with many members is built in linear time.
struct MemberHash {
  using is_transparent = void;
  const Members* members;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  std::size_t operator()(std::size_t at) const { return (*this)((*members)[at].first); }
};

struct MemberEq {
  using is_transparent = void;
  const Members* members;
  std::string_view key(std::string_view k) const { return k; }
  std::string_view key(std::size_t at) const { return (*members)[at].first; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return key(a) == key(b);
  }
};

using MemberIndex = std::unordered_set<std::size_t, MemberHash, MemberEq>;

// The DOM the library's own parser builds (a repeated key keeps its first
// place and takes its last value), with each value and key paid for before
// it is built and each level checked before it is opened, so the parse
// stops at whichever bound it reaches first. Returning false stops it.
class BoundedDomBuilder {
 public:
  explicit BoundedDomBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  // JSON text has no binary values.
  bool binary(Json::binary_t& /*v*/) { return false; }
  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (!spend()) return false;
    Open& top = open_.back();
    Members& members = top.node->get_ref<Json::object_t&>();
    if (auto at = find(top, members, k)) {
      slot_ = &members[*at].second;
      return true;
    }
    members.emplace_back(std::move(k), Json());
    if (top.index) top.index->insert(members.size() - 1);
    slot_ = &members.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& /*error*/) {
    return false;
  }

  bool over_budget() const { return over_budget_; }

 private:
  struct Open {
    Json* node;
    std::optional<MemberIndex> index;
  };

  bool spend() {
    if (budget_ == 0) {
      over_budget_ = true;
      return false;
    }
    --budget_;
    return true;
  }

  // Where the next value goes: the root, the end of the open array, or the
  // member whose key came last.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back().node;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Json&& v) {
    if (!spend()) return false;
    place(std::move(v));
    return true;
  }

  // An open container's node never moves: its parent takes no other value
  // until it is closed.
  bool open(Json&& empty) {
    if (open_.size() == MAX_JSON_NESTING) return false;
    if (!spend()) return false;
    open_.push_back(Open{place(std::move(empty)), std::nullopt});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  static std::optional<std::size_t> find(Open& top, const Members& members, std::string_view k) {
    if (!top.index) {
      if (members.size() < kLinearScanMembers) {
        for (std::size_t at = 0; at < members.size(); ++at)
          if (members[at].first == k) return at;
        return std::nullopt;
      }
      top.index.emplace(members.size() * 2, MemberHash{&members}, MemberEq{&members});
      for (std::size_t at = 0; at < members.size(); ++at) top.index->insert(at);
    }
    auto it = top.index->find(k);
    if (it == top.index->end()) return std::nullopt;
    return *it;
  }

  Json& root_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
  std::uint64_t budget_ = MAX_JSON_NODES;
  bool over_budget_ = false;
};

}  // namespace

Result<Json, JsonInputError> parse_json_document(std::string_view text) {
  Json doc;
  BoundedDomBuilder builder(doc);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    return make_err(builder.over_budget() ? JsonInputError::NodeBudgetExceeded : JsonInputError::Malformed);
  }
  return doc;
}

}  // namespace quillmar
