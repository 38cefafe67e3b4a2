// The bounded per-thread tables the crypto memos keep their pure readings in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmar::crypto::detail {

// Whole encodings are hashed: a hash of part of them would let crafted
// certificates that share that part crowd into one bucket.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Bytes a length prefix takes in a key.
inline constexpr std::size_t kLengthPrefixBytes = 8;

// The part's length (big-endian, eight bytes), then the part: keys made of
// such parts never collide across different splits.
inline void append_length_prefixed(std::string& key, std::string_view part) {
  const std::uint64_t n = part.size();
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  key.append(part);
}

// Insertion-ordered and bounded by entries and key bytes: the oldest entries
// leave first.
template <typename V, typename Hash = ViewHash, typename Equal = std::equal_to<>>
class BoundedTable {
 public:
  BoundedTable(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The entries found or placed last are compared first, without hashing:
  // a call looks up the same few certificates several times.
  template <typename K>
  V* find(const K& key) {
    for (std::size_t i = 0; i < recent_count_; ++i)
      if (equal_(recent_[i]->first, key)) return &recent_[i]->second;
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    note_recent(&*it);
    return &it->second;
  }

  // The recent entry whose key `match` accepts, else null; nothing is hashed.
  template <typename Match>
  V* find_recent(Match&& match) {
    for (std::size_t i = 0; i < recent_count_; ++i)
      if (match(std::string_view(recent_[i]->first))) return &recent_[i]->second;
    return nullptr;
  }

  // `leaving` sees each entry before it is evicted; returns the new entry, or
  // null when the key is too large or already present.
  template <typename F>
  V* insert(std::string key, V value, F&& leaving) {
    if (key.size() > max_bytes_ || map_.find(std::string_view(key)) != map_.end()) return nullptr;
    while (!order_.empty() && (map_.size() >= max_entries_ || bytes_ + key.size() > max_bytes_)) {
      auto it = map_.find(std::string_view(*order_.front()));
      leaving(it->second);
      forget_recent(&*it);
      bytes_ -= it->first.size();
      map_.erase(it);
      order_.pop_front();
    }
    bytes_ += key.size();
    auto placed = map_.emplace(std::move(key), std::move(value)).first;
    order_.push_back(&placed->first);  // map nodes do not move
    note_recent(&*placed);
    return &placed->second;
  }
  V* insert(std::string key, V value) {
    return insert(std::move(key), std::move(value), [](const V&) {});
  }

  void clear() {
    map_.clear();
    order_.clear();
    bytes_ = 0;
    recent_count_ = 0;
  }

 private:
  using Node = std::pair<const std::string, V>;

  void note_recent(Node* node) {
    for (std::size_t i = 0; i < recent_count_; ++i)
      if (recent_[i] == node) return;
    if (recent_count_ < kRecent) {
      recent_[recent_count_++] = node;
      return;
    }
    recent_[recent_next_] = node;
    recent_next_ = (recent_next_ + 1) % kRecent;
  }

  void forget_recent(const Node* node) {
    for (std::size_t i = 0; i < recent_count_; ++i)
      if (recent_[i] == node) {
        recent_[i] = recent_[--recent_count_];
        recent_next_ = 0;
        return;
      }
  }

  static constexpr std::size_t kRecent = 8;
  Node* recent_[kRecent] = {};
  std::size_t recent_count_ = 0;
  std::size_t recent_next_ = 0;
  [[no_unique_address]] Equal equal_;
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, V, Hash, Equal> map_;
  std::deque<const std::string*> order_;
};

// The last N entries kept, each new one over the oldest.
template <typename Entry, std::size_t N>
class RecentEntries {
 public:
  template <typename Match>
  const Entry* find(Match&& match) const {
    for (const Entry& e : entries_)
      if (match(e)) return &e;
    return nullptr;
  }

  void keep(Entry e) {
    if (entries_.size() < N) {
      entries_.push_back(std::move(e));
      return;
    }
    entries_[next_] = std::move(e);
    next_ = (next_ + 1) % N;
  }

 private:
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

}  // namespace quillmar::crypto::detail
