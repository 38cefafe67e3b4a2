/*
 * Adds members to a JSON object while looking up repeated keys, first by scanning and later
 * through a hash index of positions. Positions stay valid when the member vector grows.
 */
#include "common/json.hpp"

namespace quillmar {

JsonObjectBuilder::JsonObjectBuilder(Json& object) : members_(&object.get_ref<Json::object_t&>()) {}

// The returned reference holds only until the next member is added, which may move the vector's
// storage.
Json& JsonObjectBuilder::member(std::string key) {
  if (auto at = find(key)) return (*members_)[*at].second;
  return append(std::move(key));
}

Json* JsonObjectBuilder::new_member(std::string key) {
  if (find(key)) return nullptr;
  return &append(std::move(key));
}

Json& JsonObjectBuilder::append(std::string key) {
  members_->emplace_back(std::move(key), Json());
  // Must follow emplace_back, because the index hashes the key stored at that position.
  if (index_) index_->insert(members_->size() - 1);
  return members_->back().second;
}

std::optional<std::size_t> JsonObjectBuilder::find(std::string_view key) {
  if (!index_) {
    if (members_->size() < kScanMembers) {
      for (std::size_t at = 0; at < members_->size(); ++at)
        if ((*members_)[at].first == key) return at;
      return std::nullopt;
    }
    index_.emplace(members_->size() * 2, KeyHash{members_}, KeyEq{members_});
    for (std::size_t at = 0; at < members_->size(); ++at) index_->insert(at);
  }
  auto it = index_->find(key);
  if (it == index_->end()) return std::nullopt;
  return *it;
}

}  // namespace quillmar
