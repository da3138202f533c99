#pragma once

// A small text → text map that remembers insertion order. Environment
// variables, labels and build arguments are few, and a defined order keeps
// buildah command lists, display texts and tests reproducible.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane_builder {

class StringMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  StringMap() = default;
  StringMap(std::initializer_list<Entry> entries) {
    for (const auto& [k, v] : entries) {
      set(k, v);
    }
  }

  // The map that set() of each entry in turn would give (a repeated key
  // keeps its first position and its last value), in linear time.
  static StringMap from_entries(std::vector<Entry> entries) {
    StringMap map;
    // Reserved up front so that the stored keys the index points to never
    // move.
    map.entries_.reserve(entries.size());
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(entries.size());
    for (auto& entry : entries) {
      const auto found = position.find(entry.first);
      if (found != position.end()) {
        map.entries_[found->second].second = std::move(entry.second);
        continue;
      }
      map.entries_.push_back(std::move(entry));
      position.emplace(map.entries_.back().first, map.entries_.size() - 1);
    }
    return map;
  }

  // Inserts or replaces; a replaced key keeps its original position.
  void set(std::string key, std::string value) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }

  // Every pair of `other`, inserted in its order (later values win).
  void merge(const StringMap& other) {
    for (const auto& [k, v] : other.entries_) {
      set(k, v);
    }
  }

  const std::string* find(std::string_view key) const {
    for (const auto& entry : entries_) {
      if (entry.first == key) {
        return &entry.second;
      }
    }
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  bool erase(std::string_view key) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) {
      return false;
    }
    entries_.erase(it);
    return true;
  }

  // Entries sorted by key in ascending byte order.
  std::vector<Entry> sorted() const {
    auto copy = entries_;
    std::stable_sort(copy.begin(), copy.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    return copy;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const StringMap& a, const StringMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace orvane_builder
