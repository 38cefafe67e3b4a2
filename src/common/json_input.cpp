#include "common/json_input.hpp"

#include <optional>
#include <vector>

namespace quillmar {

namespace {

// The DOM the library's own parser builds (a repeated key, when allowed,
// keeps its first place and takes its last value), with each value and key
// paid for before it is built and each level checked before it is opened, so
// the parse stops at whichever bound it reaches first. Returning false stops it.
class BoundedDomBuilder {
 public:
  BoundedDomBuilder(Json& root, RepeatedMembers repeated) : root_(root), repeated_(repeated) {}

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
    JsonObjectBuilder& members = *open_.back().members;
    slot_ = repeated_ == RepeatedMembers::Refused ? members.new_member(std::move(k)) : &members.member(std::move(k));
    return slot_ != nullptr;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& /*error*/) {
    return false;
  }

  bool over_budget() const { return over_budget_; }

 private:
  struct Open {
    Json* node;
    // Set for an object.
    std::optional<JsonObjectBuilder> members;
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
    Open& top = open_.emplace_back(Open{place(std::move(empty)), std::nullopt});
    if (top.node->is_object()) top.members.emplace(*top.node);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  const RepeatedMembers repeated_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
  std::uint64_t budget_ = MAX_JSON_NODES;
  bool over_budget_ = false;
};

}  // namespace

Result<Json, JsonInputError> parse_json_document(std::string_view text, RepeatedMembers repeated) {
  Json doc;
  BoundedDomBuilder builder(doc, repeated);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    return make_err(builder.over_budget() ? JsonInputError::NodeBudgetExceeded : JsonInputError::Malformed);
  }
  return doc;
}

}  // namespace quillmar
