// The JSON value used across the program: objects keep insertion order, and
// setting an existing member keeps its first position. Unsigned, signed and
// floating numbers stay distinct kinds.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmar {

// Levels of arrays and objects any JSON text read here may open; one more is
// refused.
inline constexpr std::size_t MAX_JSON_NESTING = 127;

// The insertion-ordered object of nlohmann::ordered_json, with one change:
// members are std::pair<Key, T> and not std::pair<const Key, T>. A const key
// makes a member's move constructor potentially throwing, so every growth of
// the vector deep-copied all earlier members with their whole subtrees;
// building a report one member at a time was quadratic in copies. Keys are
// still never changed in place: only the functions below write them.
template <class Key, class T, class IgnoredLess = std::less<Key>, class IgnoredAllocator = void>
struct JsonObjectMap : std::vector<std::pair<Key, T>> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<Key, T>>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  template <class K>
  using usable_key =
      nlohmann::detail::enable_if_t<nlohmann::detail::is_usable_as_key_type<key_compare, key_type, K>::value, int>;

  JsonObjectMap() noexcept(noexcept(Container())) : Container{} {}
  template <class It>
  JsonObjectMap(It first, It last) : Container{first, last} {}
  JsonObjectMap(std::initializer_list<value_type> init) : Container{init} {}

  template <class K>
  iterator find_key(const K& key) {
    for (auto it = this->begin(); it != this->end(); ++it)
      if (it->first == key) return it;
    return this->end();
  }
  template <class K>
  const_iterator find_key(const K& key) const {
    for (auto it = this->begin(); it != this->end(); ++it)
      if (it->first == key) return it;
    return this->end();
  }

  std::pair<iterator, bool> emplace(const key_type& key, T&& t) {
    if (auto it = find_key(key); it != this->end()) return {it, false};
    make_room();
    Container::emplace_back(key, std::forward<T>(t));
    return {std::prev(this->end()), true};
  }
  template <class K, usable_key<K> = 0>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    if (auto it = find_key(key); it != this->end()) return {it, false};
    make_room();
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
    return {std::prev(this->end()), true};
  }

  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  template <class K, usable_key<K> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const key_type& key) const { return at(key); }
  template <class K, usable_key<K> = 0>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  T& at(const key_type& key) { return found(find_key(key)); }
  template <class K, usable_key<K> = 0>
  T& at(K&& key) {
    return found(find_key(key));
  }
  const T& at(const key_type& key) const { return found(find_key(key)); }
  template <class K, usable_key<K> = 0>
  const T& at(K&& key) const {
    return found(find_key(key));
  }

  size_type erase(const key_type& key) { return erase_key(key); }
  template <class K, usable_key<K> = 0>
  size_type erase(K&& key) {
    return erase_key(key);
  }
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }

  size_type count(const key_type& key) const { return find_key(key) == this->end() ? 0 : 1; }
  template <class K, usable_key<K> = 0>
  size_type count(K&& key) const {
    return find_key(key) == this->end() ? 0 : 1;
  }

  iterator find(const key_type& key) { return find_key(key); }
  template <class K, usable_key<K> = 0>
  iterator find(K&& key) {
    return find_key(key);
  }
  const_iterator find(const key_type& key) const { return find_key(key); }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    if (auto it = find_key(value.first); it != this->end()) return {it, false};
    Container::push_back(value);
    return {std::prev(this->end()), true};
  }
  template <typename InputIt,
            typename = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

 private:
  // Objects built member by member mostly get several: the first growth makes
  // room for a few at once instead of one, two, then four.
  static constexpr std::size_t kFirstRoom = 4;
  void make_room() {
    if (this->capacity() < kFirstRoom) this->reserve(kFirstRoom);
  }

  T& found(iterator it) {
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  const T& found(const_iterator it) const {
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  size_type erase_key(const K& key) {
    auto it = find_key(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }
};

using Json = nlohmann::basic_json<JsonObjectMap>;

// A new object built from members whose keys are known to be distinct, with
// room for them made once: no key is looked up and the members are not moved
// as they grow past the first room.
class DistinctMembers {
 public:
  explicit DistinctMembers(std::size_t room) : value_(Json::object()) {
    value_.get_ref<Json::object_t&>().reserve(room);
  }
  template <class V>
  DistinctMembers& add(std::string_view key, V&& value) {
    value_.get_ref<Json::object_t&>().emplace_back(std::string(key), Json(std::forward<V>(value)));
    return *this;
  }
  Json take() { return std::move(value_); }

 private:
  Json value_;
};

// A new array with room for `room` elements.
inline Json json_array_with_room(std::size_t room) {
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(room);
  return a;
}

// Adds members to one object the way every object built from outside input
// here takes them: a repeated key keeps its first position and takes the last
// value. Setting a member of a Json scans all earlier members; this finds a
// repeated key by a short scan while the object is small and through an index
// of positions past that, so that n members cost linear time overall.
// Nothing else may add members to the object while the builder is in use.
class JsonObjectBuilder {
 public:
  // Objects of fewer members than this are scanned.
  static constexpr std::size_t kScanMembers = 16;

  // object must be an object; the builder may be moved, and so may the Json
  // (its members stay where they are).
  explicit JsonObjectBuilder(Json& object);

  // The member named key: the existing one, or a new null one at the end.
  Json& member(std::string key);
  // A new null member named key at the end; nullptr when the object has one.
  Json* new_member(std::string key);
  void set(std::string key, Json value) { member(std::move(key)) = std::move(value); }

 private:
  using Members = Json::object_t::Container;

  struct KeyHash {
    using is_transparent = void;
    const Members* members;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    std::size_t operator()(std::size_t at) const { return (*this)((*members)[at].first); }
  };
  struct KeyEq {
    using is_transparent = void;
    const Members* members;
    std::string_view key(std::string_view k) const { return k; }
    std::string_view key(std::size_t at) const { return (*members)[at].first; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };
  using Index = std::unordered_set<std::size_t, KeyHash, KeyEq>;

  std::optional<std::size_t> find(std::string_view key);
  Json& append(std::string key);

  Members* members_;
  std::optional<Index> index_;
};

}  // namespace quillmar
