// One depth limit and one parser for every JSON document that comes from
// outside the engine.
//
// The recursive code that walks a parsed value (copying, comparing, dumping)
// would exhaust the stack on deep nesting, so a document nested deeper than
// `max_json_depth` is refused before it is parsed. Every reader of outside JSON
// (request bodies, the calendar feed, OpenAI answers and events, tool
// arguments, files read at start-up) goes through here, so the limit is the
// same everywhere.
//
// nlohmann's own parser looks each key up in the object built so far, which for
// an insertion-ordered object is a linear search: an object of n keys costs n²
// comparisons, and a sender of a few hundred kilobytes could hold the engine's
// one thread for seconds. The parser here indexes the keys of a large object as
// they arrive, so the whole parse stays linear in the size of the text while
// keys keep their order (a repeated key keeps its first place and takes its
// last value, as nlohmann and Python both do).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace selvarin::pyfmt {

inline constexpr std::size_t max_json_depth = 256;

// True when no array or object in `text` is nested deeper than `limit`; strings
// are skipped, so brackets inside them do not count. Linear, no allocation.
bool json_nesting_within(std::string_view text, std::size_t limit = max_json_depth);

// Decides while parsing whether a key of an object (and its value) is kept;
// `depth` is 1 for the keys of the outermost object. A dropped value is read and
// checked but never built.
using JsonKeyFilter = std::function<bool(int depth, const std::string& key)>;

namespace json_parse_detail {

// nlohmann hands an integer too large for 64 bits to the float callback, token
// and all; Python keeps it an integer. Neither a float nor a cut integer is the
// number sent, so such a token is refused like any other number out of range.
inline bool integer_token(std::string_view token) {
  return token.find_first_of(".eE") == std::string_view::npos;
}

// Builds the document from nlohmann's SAX events. Kept out of sight: callers
// use the functions below.
template <class JsonT>
class Builder {
 public:
  using number_integer_t = typename JsonT::number_integer_t;
  using number_unsigned_t = typename JsonT::number_unsigned_t;
  using number_float_t = typename JsonT::number_float_t;
  using string_t = typename JsonT::string_t;
  using binary_t = typename JsonT::binary_t;
  using object_t = typename JsonT::object_t;

  explicit Builder(const JsonKeyFilter* filter) : filter_(filter) {}

  bool null() { return put(JsonT(nullptr)); }
  bool boolean(bool v) { return put(JsonT(v)); }
  bool number_integer(number_integer_t v) { return put(JsonT(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(JsonT(v)); }
  bool number_float(number_float_t v, const string_t& token) {
    if (integer_token(token)) {
      error_ = "[json.exception.out_of_range.406] number overflow parsing '" + token + "'";
      return false;
    }
    return put(JsonT(v));
  }
  bool string(string_t& v) { return put(JsonT(std::move(v))); }
  bool binary(binary_t& v) { return put(JsonT::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(JsonT::value_t::object); }
  bool start_array(std::size_t) { return open(JsonT::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skipped_depth_ > 0) return true;
    Frame& f = frames_.back();
    if (filter_ != nullptr && *filter_ && !(*filter_)(static_cast<int>(frames_.size()), k)) {
      drop_next_ = true;
      return true;
    }
    object_t& obj = *f.value->template get_ptr<object_t*>();
    if constexpr (requires { obj.emplace_back(std::move(k), JsonT()); }) {
      f.slot = &ordered_slot(f, obj, k);
    } else {
      f.slot = &obj[std::move(k)];
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  JsonT take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Below this many keys a search is cheaper than an index.
  static constexpr std::size_t kIndexFrom = 32;

  struct Frame {
    JsonT* value = nullptr;
    JsonT* slot = nullptr;  // where an object's next value goes
    std::unique_ptr<std::unordered_map<string_t, std::size_t>> index;
  };

  JsonT& ordered_slot(Frame& f, object_t& obj, string_t& k) {
    if (f.index) {
      const auto [it, fresh] = f.index->try_emplace(k, obj.size());
      if (!fresh) return (obj.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
    } else {
      for (auto& member : obj)
        if (member.first == k) return member.second;
      if (obj.size() + 1 >= kIndexFrom) {
        f.index = std::make_unique<std::unordered_map<string_t, std::size_t>>();
        f.index->reserve(obj.size() * 2 + 2);
        for (std::size_t i = 0; i < obj.size(); ++i)
          f.index->emplace((obj.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
        f.index->emplace(k, obj.size());
      }
    }
    obj.emplace_back(std::move(k), JsonT());
    return obj.back().second;
  }

  // Where the value being read goes: the root, the next element of an array,
  // or the slot of the key just read. Null when it is dropped.
  JsonT* target() {
    if (frames_.empty()) return &root_;
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      auto& array = *f.value->template get_ptr<typename JsonT::array_t*>();
      array.emplace_back();
      return &array.back();
    }
    return f.slot;
  }

  bool put(JsonT&& v) {
    if (skipped_depth_ > 0) return true;
    if (drop_next_) {
      drop_next_ = false;
      return true;
    }
    *target() = std::move(v);
    return true;
  }

  bool open(typename JsonT::value_t kind) {
    if (skipped_depth_ > 0 || drop_next_) {
      drop_next_ = false;
      ++skipped_depth_;
      return true;
    }
    JsonT* t = target();
    *t = JsonT(kind);
    frames_.push_back(Frame{t, nullptr, nullptr});
    return true;
  }

  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  const JsonKeyFilter* filter_;
  JsonT root_;
  std::vector<Frame> frames_;
  std::size_t skipped_depth_ = 0;  // containers open inside a dropped value
  bool drop_next_ = false;         // the next value belongs to a dropped key
  std::string error_;
};

template <class JsonT>
std::optional<JsonT> parse(std::string_view text, const JsonKeyFilter* filter, std::string* error) {
  if (!json_nesting_within(text)) {
    if (error != nullptr) *error = "nested too deeply";
    return std::nullopt;
  }
  Builder<JsonT> builder(filter);
  if (!JsonT::sax_parse(text, &builder)) {
    if (error != nullptr) *error = builder.error();
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace json_parse_detail

// The parsed document, or nullopt when `text` is not valid JSON (a number out
// of range included, an integer beyond 64 bits too) or nests too deeply; then `error`, when given,
// says why in nlohmann's words ("[json.exception.parse_error.101] ..."). Never throws for bad
// input.
template <class JsonT = nlohmann::ordered_json>
std::optional<JsonT> parse_json_bounded(std::string_view text, std::string* error = nullptr) {
  return json_parse_detail::parse<JsonT>(text, nullptr, error);
}

// The same, keeping only the keys `keep` accepts; the whole text is still
// checked to be valid JSON.
template <class JsonT = nlohmann::ordered_json>
std::optional<JsonT> parse_json_bounded(std::string_view text, const JsonKeyFilter& keep) {
  return json_parse_detail::parse<JsonT>(text, &keep, nullptr);
}

}  // namespace selvarin::pyfmt
