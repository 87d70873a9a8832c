// Declarative records: a field table per record type, read from JSON with every
// failure collected, written back as JSON in table order.
//
// A record is a plain struct whose default member initialisers are its defaults,
// plus a static `schema()` that lists its fields in order:
//
//   struct Limits {
//     double max_lot = 1.0;
//     std::optional<std::int64_t> max_spread_points;
//     static const validate::Schema<Limits>& schema();
//   };
//
//   const validate::Schema<Limits>& Limits::schema() {
//     static const auto s = validate::Schema<Limits>()
//         .field("max_lot", &Limits::max_lot, {.checks = {positive}})
//         .field("max_spread_points", &Limits::max_spread_points);
//     return s;
//   }
//
// The value type of a field picks its JSON type: std::string (text), std::int64_t
// (integer), double (number), bool, std::optional<T> (T or null), std::vector<T>
// (list), OrderedMap<T> (object from text to T), another record, or an enum with
// `LiteralTraits` (one of a fixed set of texts).
//
// Reading follows the request-model rules the front end was written against:
// unknown keys are ignored, a missing field keeps its default (a required one is
// "missing"), null is accepted only by std::optional, and the messages are the ones
// the front end shows. An integer is accepted for a number, a whole float within
// int64 for an integer; booleans are not numbers and numbers are not text. After the
// type check a field's transform runs, then its checks; a failed check is reported as
// "Value error, <message>". The offending input is never copied into an error: for a
// missing field it would be the whole body, which may hold a key or a password.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/validate/error.hpp"
#include "platform/validate/ordered_map.hpp"

namespace selvarin::validate {

using Json = nlohmann::ordered_json;

// Where a value sits while a record is read: a chain of stack frames, turned into a
// `loc` array only when a failure is reported, so a clean read allocates nothing
// for it. A Path refers to its parent and to the key text; both must outlive it,
// which is why a temporary parent does not compile:
//
//   validate::Path root;
//   validate::Path body(root, "body");   // errors then read ["body", "risk", ...]
class Path {
 public:
  Path() = default;  // the root: loc []
  Path(const Path& parent, std::string_view key) : parent_(&parent), key_(key), kind_(Kind::key) {}
  Path(const Path& parent, std::size_t index)
      : parent_(&parent), index_(index), kind_(Kind::index) {}
  Path(const Path&& parent, std::string_view key) = delete;
  Path(const Path&& parent, std::size_t index) = delete;

  // Field names and map keys as text, list indexes as integers, root first.
  Json loc() const;

 private:
  enum class Kind : unsigned char { root, key, index };
  const Path* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  Kind kind_ = Kind::root;
};

// Appends {type, loc, msg} for the value at `at`.
void add_error(Errors& errors, std::string type, const Path& at, std::string msg);

// The scalar reads. Each returns true and sets `out`, or appends one error and
// returns false with `out` untouched.
bool read_text(const Json& data, std::string& out, const Path& at, Errors& errors);
bool read_integer(const Json& data, std::int64_t& out, const Path& at, Errors& errors);
bool read_number(const Json& data, double& out, const Path& at, Errors& errors);
bool read_boolean(const Json& data, bool& out, const Path& at, Errors& errors);

// Shape checks for the containers; each appends its error when the shape is wrong.
bool expect_list(const Json& data, const Path& at, Errors& errors);
bool expect_dict(const Json& data, const Path& at, Errors& errors);
bool expect_record(const Json& data, const Path& at, Errors& errors);

// "Input should be 'a'", "Input should be 'a' or 'b'", "Input should be 'a', 'b' or 'c'".
void add_literal_error(Errors& errors, const Path& at, std::span<const std::string_view> texts);

// The texts an enum stands for, specialised next to the enum:
//
//   template <> struct validate::LiteralTraits<ApprovalMode> {
//     static constexpr std::array<std::pair<std::string_view, ApprovalMode>, 2> values{{
//         {"autonomous", ApprovalMode::autonomous}, {"confirm", ApprovalMode::confirm}}};
//   };
template <class E>
struct LiteralTraits;

template <class E>
concept Literal = std::is_enum_v<E> && requires {
  LiteralTraits<E>::values;
};

template <class T>
class Schema;

template <class T>
concept Record = requires {
  { T::schema() } -> std::same_as<const Schema<T>&>;
};

// Which fields a body named, null values included: what tri-state updates need to
// tell "leave alone" from "set to null".
class Presence {
 public:
  bool has(std::string_view field) const {
    for (const auto& name : given_)
      if (name == field) return true;
    return false;
  }
  const std::vector<std::string>& fields() const { return given_; }
  void add(std::string_view field) { given_.emplace_back(field); }
  void clear() { given_.clear(); }

 private:
  std::vector<std::string> given_;
};

// How one value type is read and written. Specialised below for every supported type.
template <class V>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(const Json& d, std::string& out, const Path& at, Errors& e) {
    return read_text(d, out, at, e);
  }
  static Json write(const std::string& v) { return Json(v); }
};

template <>
struct Codec<std::int64_t> {
  static bool read(const Json& d, std::int64_t& out, const Path& at, Errors& e) {
    return read_integer(d, out, at, e);
  }
  static Json write(std::int64_t v) { return Json(v); }
};

// Kept as a double on the way out so the stored form writes "1.0", not "1".
template <>
struct Codec<double> {
  static bool read(const Json& d, double& out, const Path& at, Errors& e) {
    return read_number(d, out, at, e);
  }
  static Json write(double v) { return Json(v); }
};

template <>
struct Codec<bool> {
  static bool read(const Json& d, bool& out, const Path& at, Errors& e) {
    return read_boolean(d, out, at, e);
  }
  static Json write(bool v) { return Json(v); }
};

template <class V>
struct Codec<std::optional<V>> {
  static bool read(const Json& d, std::optional<V>& out, const Path& at, Errors& e) {
    if (d.is_null()) {
      out.reset();
      return true;
    }
    V value{};
    if (!Codec<V>::read(d, value, at, e)) return false;
    out = std::move(value);
    return true;
  }
  static Json write(const std::optional<V>& v) { return v ? Codec<V>::write(*v) : Json(nullptr); }
};

template <class V>
struct Codec<std::vector<V>> {
  static bool read(const Json& d, std::vector<V>& out, const Path& at, Errors& e) {
    if (!expect_list(d, at, e)) return false;
    std::vector<V> items;
    items.reserve(d.size());
    bool ok = true;
    std::size_t i = 0;
    for (const auto& item : d) {
      Path here(at, i++);
      V value{};
      if (Codec<V>::read(item, value, here, e))
        items.push_back(std::move(value));
      else
        ok = false;
    }
    if (ok) out = std::move(items);
    return ok;
  }
  static Json write(const std::vector<V>& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Codec<V>::write(item));
    return out;
  }
};

template <class V>
struct Codec<OrderedMap<V>> {
  static bool read(const Json& d, OrderedMap<V>& out, const Path& at, Errors& e) {
    if (!expect_dict(d, at, e)) return false;
    OrderedMap<V> items;
    bool ok = true;
    for (const auto& [key, item] : d.items()) {
      Path here(at, std::string_view(key));
      V value{};
      if (Codec<V>::read(item, value, here, e))
        items.append_new(key, std::move(value));
      else
        ok = false;
    }
    if (ok) out = std::move(items);
    return ok;
  }
  static Json write(const OrderedMap<V>& v) {
    // The keys are distinct already: appended, not looked up one by one.
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (const auto& [key, item] : v) members.emplace_back(key, Codec<V>::write(item));
    return out;
  }
};

template <Literal E>
struct Codec<E> {
  static bool read(const Json& d, E& out, const Path& at, Errors& e) {
    if (d.is_string()) {
      const auto& text = d.get_ref<const std::string&>();
      for (const auto& [name, value] : LiteralTraits<E>::values) {
        if (name == text) {
          out = value;
          return true;
        }
      }
    }
    std::array<std::string_view, LiteralTraits<E>::values.size()> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = LiteralTraits<E>::values[i].first;
    add_literal_error(e, at, texts);
    return false;
  }
  static Json write(E v) {
    for (const auto& [name, value] : LiteralTraits<E>::values)
      if (value == v) return Json(std::string(name));
    return Json(nullptr);
  }
};

template <Record T>
struct Codec<T> {
  static bool read(const Json& d, T& out, const Path& at, Errors& e) {
    T value{};
    if (!T::schema().read(d, value, at, e)) return false;
    out = std::move(value);
    return true;
  }
  static Json write(const T& v) { return T::schema().write(v); }
};

// How an update body reads a field of type V: a literal as its text, which the
// caller judges, everything else as itself.
template <class V>
struct UpdateValue {
  using type = V;
};
template <Literal E>
struct UpdateValue<E> {
  using type = std::string;
};

// A check fails with a message (the layer adds "Value error, "), or passes with nullopt.
template <class V>
using Check = std::function<std::optional<std::string>(const V&)>;

template <class V>
struct FieldOptions {
  bool required = false;               // missing gives "Field required" instead of the default
  std::function<V(V)> transform = {};  // runs after the type check, before the checks
  std::vector<Check<V>> checks = {};
};

template <class T>
class Schema {
 public:
  template <class V>
  Schema& field(std::string name, V T::*member, FieldOptions<V> options = {}) & {
    add(std::move(name), member, std::move(options));
    return *this;
  }
  template <class V>
  Schema&& field(std::string name, V T::*member, FieldOptions<V> options = {}) && {
    add(std::move(name), member, std::move(options));
    return std::move(*this);
  }

  // Reads `data` into `out` field by field, in table order, appending every failure
  // to `errors` with its loc under `at`. Returns false when anything failed; `out`
  // then holds a mix of read values and defaults and must be thrown away. Fields
  // the data names (null included) are added to `present` when given.
  bool read(const Json& data, T& out, const Path& at, Errors& errors,
            Presence* present = nullptr) const {
    if (!expect_record(data, at, errors)) return false;
    const std::size_t before = errors.size();
    for (const auto& f : fields_) {
      Path here(at, std::string_view(f.name));
      auto it = data.find(f.name);
      if (it == data.end()) {
        if (f.required) add_error(errors, "missing", here, "Field required");
        continue;
      }
      if (present) present->add(f.name);
      f.read(*it, out, here, errors);
    }
    return errors.size() == before;
  }

  // Reads `data` as an update body: only the fields it names (added to `present`),
  // each also taking null, a literal as its text (`UpdateValue`), and without the
  // field's own transform and checks (a nested record's run), so that the caller
  // can judge them and merge the values into a whole record, which `read` then
  // reads. Answers the values read, written back, in table order; every failure is
  // appended to `errors` with its loc under `at`.
  Json read_update(const Json& data, const Path& at, Errors& errors, Presence& present) const {
    Json out = Json::object();
    if (!expect_record(data, at, errors)) return out;
    for (const auto& f : fields_) {
      auto it = data.find(f.name);
      if (it == data.end()) continue;
      Path here(at, std::string_view(f.name));
      present.add(f.name);
      out[f.name] = f.read_update(*it, here, errors);
    }
    return out;
  }

  // Every field, in table order.
  Json write(const T& value) const {
    Json out = Json::object();
    for (const auto& f : fields_) out[f.name] = f.write(value);
    return out;
  }

  std::size_t size() const { return fields_.size(); }
  const std::string& name(std::size_t i) const { return fields_[i].name; }

 private:
  struct Field {
    std::string name;
    bool required;
    std::function<void(const Json&, T&, const Path&, Errors&)> read;
    std::function<Json(const T&)> write;
    std::function<Json(const Json&, const Path&, Errors&)> read_update;
  };

  template <class V>
  void add(std::string name, V T::*member, FieldOptions<V> options) {
    const bool required = options.required;
    auto read = [member, opts = std::move(options)](const Json& d, T& out, const Path& at,
                                                    Errors& e) {
      V value{};
      if (!Codec<V>::read(d, value, at, e)) return;
      if (opts.transform) value = opts.transform(std::move(value));
      for (const auto& check : opts.checks) {
        if (auto message = check(value)) {
          add_error(e, "value_error", at, "Value error, " + *message);
          return;
        }
      }
      out.*member = std::move(value);
    };
    auto write = [member](const T& v) { return Codec<V>::write(v.*member); };
    auto read_update = [](const Json& d, const Path& at, Errors& e) {
      using Update = std::optional<typename UpdateValue<V>::type>;
      Update value;
      return Codec<Update>::read(d, value, at, e) ? Codec<Update>::write(value) : Json();
    };
    fields_.push_back(Field{std::move(name), required, std::move(read), std::move(write),
                            std::move(read_update)});
  }

  std::vector<Field> fields_;
};

// Reads a value of type V from `data`, appending failures under `at`. The result is
// only meaningful when nothing was appended.
template <class V>
V read(const Json& data, Errors& errors, const Path& at = Path{}) {
  V value{};
  Codec<V>::read(data, value, at, errors);
  return value;
}

// The same for a record, also telling which fields the data named.
template <Record T>
T read(const Json& data, Errors& errors, Presence& present, const Path& at = Path{}) {
  T value{};
  T::schema().read(data, value, at, errors, &present);
  return value;
}

// Builds a V from `data` or throws ValidationError with every failure.
template <class V>
V parse(const Json& data) {
  Errors errors;
  V value = read<V>(data, errors);
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return value;
}

template <Record T>
T parse(const Json& data, Presence& present) {
  Errors errors;
  Presence seen;
  T value = read<T>(data, errors, seen);
  if (!errors.empty()) throw ValidationError(std::move(errors));
  present = std::move(seen);
  return value;
}

// The JSON form of a value: records with every field in table order.
template <class V>
Json dump(const V& value) {
  return Codec<V>::write(value);
}

}  // namespace selvarin::validate
