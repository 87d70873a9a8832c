// A map from text keys that keeps the order in which keys were first inserted.
//
// JSON objects that users edit (per-symbol overrides) come back in the order they
// were written, so the stored document and the settings the routes answer keep the
// user's order. The maps held here are a handful of entries: a linear search beats
// a hash table and keeps the type trivially comparable. A map read from outside
// is built without searching (`append_new`), whatever its size.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selvarin::validate {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& item : items) insert_or_assign(item.first, item.second);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator find(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) return it;
    return items_.end();
  }
  const_iterator find(std::string_view key) const {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) return it;
    return items_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }

  const V& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at: no such key");
    return it->second;
  }
  V& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at: no such key");
    return it->second;
  }

  // An existing key keeps its place; a new key goes to the end.
  V& operator[](std::string_view key) {
    auto it = find(key);
    if (it != end()) return it->second;
    items_.emplace_back(std::string(key), V{});
    return items_.back().second;
  }
  void insert_or_assign(std::string_view key, V value) { (*this)[key] = std::move(value); }
  // Adds a key the caller knows is not here yet (one of a JSON object's keys,
  // which are distinct): no search, so a map read from a wide object is built
  // in linear time.
  void append_new(std::string key, V value) {
    items_.emplace_back(std::move(key), std::move(value));
  }

  bool erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return false;
    items_.erase(it);
    return true;
  }

  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

}  // namespace selvarin::validate
