/*
 * Holds the non-template half of the validation layer: building a `loc` array from a chain of
 * `Path` frames, appending errors, and the scalar and shape reads that the `Codec` specialisations
 * call. Each read either sets `out` and returns true, or appends exactly one error with a fixed
 * message and returns false, leaving `out` as it was. `loc` arrays are built only inside
 * `add_error`, so a read that succeeds builds none.
 */
#include "platform/validate/schema.hpp"

#include <cmath>
#include <limits>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::validate {

// Collects frames from this one up to the root, then emits them in reverse so the outermost comes
// first: root → "items" → 1 → "label" gives ["items", 1, "label"]. The root frame adds nothing, so
// an error reported at the root has loc [].
Json Path::loc() const {
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr && p->kind_ != Kind::root; p = p->parent_)
    chain.push_back(p);
  Json out = Json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->kind_ == Kind::key)
      out.push_back(std::string((*it)->key_));
    else
      out.push_back((*it)->index_);
  }
  return out;
}

void add_error(Errors& errors, std::string type, const Path& at, std::string msg) {
  errors.push_back(Error{std::move(type), at.loc(), std::move(msg)});
}

bool read_text(const Json& data, std::string& out, const Path& at, Errors& errors) {
  if (!data.is_string()) {
    add_error(errors, "string_type", at, "Input should be a valid string");
    return false;
  }
  out = data.get_ref<const std::string&>();
  return true;
}

bool read_integer(const Json& data, std::int64_t& out, const Path& at, Errors& errors) {
  // Unsigned is tested first because nlohmann also answers `is_number_integer` for unsigned
  // values, and `get<std::int64_t>` on 2^63 would wrap; such a value falls through to "int_type".
  if (data.is_number_unsigned()) {
    const auto v = data.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v);
      return true;
    }
  } else if (data.is_number_integer()) {
    out = data.get<std::int64_t>();
    return true;
  } else if (data.is_number_float()) {
    const double v = data.get<double>();
    if (!std::isfinite(v)) {
      add_error(errors, "finite_number", at, "Input should be a finite number");
      return false;
    }
    // Only whole floats pass: 4.0 becomes 4, while 1.5 is rejected here.
    if (std::trunc(v) != v) {
      add_error(errors, "int_from_float", at,
                "Input should be a valid integer, got a number with a fractional part");
      return false;
    }
    // -2^63 is exact as a double, 2^63 is the first value past the range.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(v);
      return true;
    }
  }
  add_error(errors, "int_type", at, "Input should be a valid integer");
  return false;
}

bool read_number(const Json& data, double& out, const Path& at, Errors& errors) {
  if (data.is_number_float()) {
    const double v = data.get<double>();
    if (!std::isfinite(v)) {
      add_error(errors, "finite_number", at, "Input should be a finite number");
      return false;
    }
    out = v;
    return true;
  }
  // Integers above 2^53 round to the nearest double; 18446744073709551615 is accepted as 2^64.
  if (data.is_number_unsigned()) {
    out = static_cast<double>(data.get<std::uint64_t>());
    return true;
  }
  if (data.is_number_integer()) {
    out = static_cast<double>(data.get<std::int64_t>());
    return true;
  }
  add_error(errors, "float_type", at, "Input should be a valid number");
  return false;
}

bool read_boolean(const Json& data, bool& out, const Path& at, Errors& errors) {
  if (!data.is_boolean()) {
    add_error(errors, "bool_type", at, "Input should be a valid boolean");
    return false;
  }
  out = data.get<bool>();
  return true;
}

bool expect_list(const Json& data, const Path& at, Errors& errors) {
  if (data.is_array()) return true;
  add_error(errors, "list_type", at, "Input should be a valid list");
  return false;
}

bool expect_dict(const Json& data, const Path& at, Errors& errors) {
  if (data.is_object()) return true;
  add_error(errors, "dict_type", at, "Input should be a valid dictionary");
  return false;
}

bool expect_record(const Json& data, const Path& at, Errors& errors) {
  if (data.is_object()) return true;
  add_error(errors, "model_type", at,
            "Input should be a valid dictionary or object to extract fields from");
  return false;
}

// Joins with ", " and puts " or " before the last text. Three texts give "Input should be 'red',
// 'green' or 'blue'", one text gets no separator.
void add_literal_error(Errors& errors, const Path& at, std::span<const std::string_view> texts) {
  std::string msg = "Input should be ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) msg += (i + 1 == texts.size()) ? " or " : ", ";
    msg += pyfmt::repr(texts[i]);
  }
  add_error(errors, "literal_error", at, std::move(msg));
}

}  // namespace selvarin::validate
