/*
 * Evaluates an arithmetic expression in three passes: a scan that rejects any name off the allowed
 * list, a tokenizer, and a recursive-descent Parser that computes each value as it parses it. A
 * value is either an int64 or a double. binary, power and call use checked whole-number arithmetic
 * when their operands are whole and fall back to doubles otherwise. Every failure is thrown as
 * CalcError through fail and caught only in calculate, which turns it into the result's error
 * text.
 */
#include "engine/tools/calculator.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::tools {
namespace {

using Int = std::int64_t;

// A failure of the expression, answered as its text.
struct CalcError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws at once, so every error unwinds straight to the catch in calculate with this text as the
// message.
[[noreturn]] void fail(const std::string& text) {
  throw CalcError(text);
}
[[noreturn]] void too_large() {
  fail("Result too large");
}

// The only names first_unknown_name lets through; a new function also needs a branch in call, and
// a new constant a branch in atom.
constexpr std::array<std::string_view, 11> kNames{"pi",  "e",    "abs", "min",  "max",  "round",
                                                  "pow", "sqrt", "log", "ceil", "floor"};

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_name_char(char c) {
  return is_letter(c) || is_digit(c);
}

// The end of the number literal that starts at `i` (a digit, or a dot before a
// digit): digits, a fraction, and an exponent when one follows in full.
std::size_t number_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  // The dot is taken even with no digits after it, so "1." is the float 1.0.
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  // The exponent is consumed only when at least one digit follows its sign; in "1e" the number
  // ends at 1 and the e is read as a name.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && is_digit(s[j])) {
      while (j < s.size() && is_digit(s[j])) ++j;
      i = j;
    }
  }
  return i;
}

bool starts_number(std::string_view s, std::size_t i) {
  // A dot starts a number only when a digit follows, so ".5" is a number while a lone "." falls
  // through to the tokenizer's unexpected-character error.
  return is_digit(s[i]) || (s[i] == '.' && i + 1 < s.size() && is_digit(s[i + 1]));
}

// The first name that is not allowed, in order of occurrence. Number literals
// are skipped whole, so the exponent of 1e5 is no name.
std::optional<std::string> first_unknown_name(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // In "2pi" the 2 is skipped and pi is then checked on its own and allowed; the parser later
    // refuses the pair as "Invalid syntax".
    if (starts_number(s, i)) {
      i = number_end(s, i);
      // Letters glued to a number (1x) still form a name of their own.
      continue;
    }
    if (is_letter(s[i])) {
      std::size_t j = i;
      while (j < s.size() && is_name_char(s[j])) ++j;
      const std::string_view name = s.substr(i, j - i);
      bool known = false;
      for (auto n : kNames) known = known || n == name;
      // Returns at the first unknown name, so "import os" reports only "import".
      if (!known) return std::string(name);
      i = j;
      continue;
    }
    // Operators, spaces and stray characters are skipped here; their syntax is left to tokenize.
    ++i;
  }
  return std::nullopt;
}

enum class Tok { number, name, op, lparen, rparen, comma, end };

// The text is a view into the expression, so tokens are valid only while that string lives;
// calculate keeps it alive for the whole parse.
struct Token {
  Tok kind;
  std::string_view text;
};

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (text::ascii_isspace(c)) {
      ++i;
    } else if (starts_number(s, i)) {
      const std::size_t j = number_end(s, i);
      out.push_back({Tok::number, s.substr(i, j - i)});
      i = j;
    } else if (is_letter(c)) {
      std::size_t j = i;
      while (j < s.size() && is_name_char(s[j])) ++j;
      out.push_back({Tok::name, s.substr(i, j - i)});
      i = j;
    } else if (c == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      out.push_back({Tok::op, s.substr(i, 2)});
      i += 2;
    } else if (c == '+' || c == '-' || c == '*' || c == '/' || c == '%') {
      // "//" is refused outright rather than read as two divisions.
      if (c == '/' && i + 1 < s.size() && s[i + 1] == '/')
        fail("Invalid syntax: // is not allowed");
      out.push_back({Tok::op, s.substr(i, 1)});
      ++i;
    } else if (c == '(') {
      out.push_back({Tok::lparen, s.substr(i, 1)});
      ++i;
    } else if (c == ')') {
      out.push_back({Tok::rparen, s.substr(i, 1)});
      ++i;
    } else if (c == ',') {
      out.push_back({Tok::comma, s.substr(i, 1)});
      ++i;
    } else {
      // Only printable ASCII is echoed back in the message; any other byte gets the generic text.
      const bool printable = c > ' ' && c < 0x7f;
      fail(printable ? "Invalid syntax: unexpected character '" + std::string(1, c) + "'"
                     : std::string("Invalid syntax: unexpected character"));
    }
  }
  // The end sentinel lets peek read one past the last real token; atom fails when it takes it, so
  // parsing never indexes beyond the vector.
  out.push_back({Tok::end, {}});
  return out;
}

// Checked whole-number arithmetic.
Int add(Int a, Int b) {
  Int r;
  // The builtin stores the wrapped sum and reports overflow, which is refused rather than
  // returned.
  if (__builtin_add_overflow(a, b, &r)) too_large();
  return r;
}
Int sub(Int a, Int b) {
  Int r;
  if (__builtin_sub_overflow(a, b, &r)) too_large();
  return r;
}
Int mul(Int a, Int b) {
  Int r;
  if (__builtin_mul_overflow(a, b, &r)) too_large();
  return r;
}
Int neg(Int a) {
  // Subtracting from zero makes negating INT64_MIN an overflow that is refused.
  return sub(0, a);
}

// Python's floor modulo: the sign of the divisor.
Int int_mod(Int a, Int b) {
  if (b == 0) fail("integer modulo by zero");
  // Any value modulo -1 is 0. Answering directly also avoids INT64_MIN % -1, which overflows in
  // C++.
  if (b == -1) return 0;
  Int r = a % b;
  // C++ truncates, so -7 % 3 gives -1; the sign differs from the divisor's, so 3 is added to give
  // Python's 2.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}
double float_mod(double a, double b) {
  if (b == 0.0) fail("float modulo by zero");
  double r = std::fmod(a, b);
  if (r != 0.0) {
    // -7.5 % 2.0: fmod gives -1.5, and adding 2.0 gives 0.5.
    if ((r < 0) != (b < 0)) r += b;
  } else {
    // A zero result takes the divisor's sign, so 6.0 % -3.0 is -0.0.
    r = std::copysign(0.0, b);
  }
  return r;
}

Int int_pow(Int base, Int exp) {
  // 0**0 is 1, and 0 to any positive power is 0.
  if (base == 0) return exp == 0 ? 1 : 0;
  if (base == 1) return 1;
  // The exponent is never negative here, since power sends negative exponents to float_pow, so its
  // parity picks the sign.
  if (base == -1) return exp % 2 == 0 ? 1 : -1;
  // |base| >= 2: anything past 2**63 cannot fit, so refuse before computing.
  if (exp > 63) too_large();
  Int r = 1;
  // At most 63 checked multiplications; (-2)**63 is exactly INT64_MIN and fits, while 2**63
  // overflows on the last step.
  for (Int i = 0; i < exp; ++i) r = mul(r, base);
  return r;
}

double float_pow(double base, double exp) {
  if (base == 0.0 && exp < 0) fail("0.0 cannot be raised to a negative power");
  // A negative base with a fractional exponent has no real result; an infinite exponent is still
  // passed on to pow.
  if (base < 0 && std::isfinite(exp) && std::floor(exp) != exp) {
    fail("Result is not a real number");
  }
  errno = 0;
  const double r = std::pow(base, exp);
  // Infinity from finite inputs is an overflow; infinite inputs are let through, and calculate
  // still refuses a final infinite result.
  if (std::isinf(r) && std::isfinite(base) && std::isfinite(exp)) too_large();
  return r;
}

bool is_int(const CalcValue& v) {
  return std::holds_alternative<Int>(v);
}
double as_float(const CalcValue& v) {
  return is_int(v) ? static_cast<double>(std::get<Int>(v)) : std::get<double>(v);
}

CalcValue power(const CalcValue& a, const CalcValue& b) {
  // Only a whole base with a whole non-negative exponent stays whole; 2**-1 goes to float_pow and
  // gives 0.5.
  if (is_int(a) && is_int(b) && std::get<Int>(b) >= 0) {
    return int_pow(std::get<Int>(a), std::get<Int>(b));
  }
  return float_pow(as_float(a), as_float(b));
}

CalcValue binary(char op, const CalcValue& a, const CalcValue& b) {
  // Division always yields a float, so 4/2 is 2.0, and the zero test on the float value refuses
  // both 1/0 and 1/0.0.
  if (op == '/') {
    const double d = as_float(b);
    if (d == 0.0) fail("division by zero");
    return as_float(a) / d;
  }
  // When both operands are whole, the four operators use the checked int helpers, and % follows
  // the sign of the divisor.
  if (is_int(a) && is_int(b)) {
    const Int x = std::get<Int>(a);
    const Int y = std::get<Int>(b);
    switch (op) {
      case '+':
        return add(x, y);
      case '-':
        return sub(x, y);
      case '*':
        return mul(x, y);
      case '%':
        return int_mod(x, y);
    }
  }
  const double x = as_float(a);
  const double y = as_float(b);
  switch (op) {
    case '+':
      return x + y;
    case '-':
      return x - y;
    case '*':
      return x * y;
    case '%':
      return float_mod(x, y);
  }
  fail("Invalid syntax");
}

// A float made whole, as int(math.floor(x)) and friends do.
Int to_int(double x) {
  if (std::isnan(x)) fail("cannot convert float NaN to integer");
  if (std::isinf(x)) fail("cannot convert float infinity to integer");
  // The limits are ±2**63 as doubles; -2**63 itself fits, while anything at or beyond the upper
  // bound cannot be cast, so it is refused first.
  if (x >= 9223372036854775808.0 || x < -9223372036854775808.0) too_large();
  return static_cast<Int>(x);
}

double parse_double(std::string_view text) {
  double v = 0.0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "1e400" becomes infinity here and "1e-400" zero; a final infinite result is refused in
  // calculate as too large.
  if (ec == std::errc::result_out_of_range) {
    // A literal beyond the range of floats is infinity in Python, a small one 0.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  // Leftover characters mean the token text was not a whole number literal.
  if (ec != std::errc() || p != text.data() + text.size())
    fail("Invalid number: " + std::string(text));
  return v;
}

double round_half_even(double x, Int ndigits) {
  if (!std::isfinite(x)) return x;
  // No finite double has a nonzero digit beyond 330 decimal places, so rounding there changes
  // nothing.
  if (ndigits > 330) return x;
  if (ndigits >= 0) return std::strtod(pyfmt::fixed(x, static_cast<int>(ndigits)).c_str(), nullptr);
  // At 10**331 and above, every finite double rounds to zero, keeping its sign.
  if (ndigits < -330) return std::copysign(0.0, x);
  // round(1250.0, -2): scale 100, 12.5 ties to the even 12, giving 1200.0.
  const double scale = std::pow(10.0, static_cast<double>(-ndigits));
  const double y = std::nearbyint(x / scale);  // ties to even in the default mode
  return y * scale;
}

Int round_int(Int x, Int ndigits) {
  if (ndigits >= 0) return x;
  if (ndigits < -18) return 0;
  Int scale = 1;
  // Reached only for -18 <= ndigits < 0, so scale is at most 10**18 and fits.
  for (Int i = 0; i < -ndigits; ++i) scale *= 10;
  Int q = x / scale;
  Int r = x % scale;
  // Shifts to floor division so r lies in [0, scale): for -150 at -2, q -1 and r -50 become q -2
  // and r 50.
  if (r < 0) {
    r += scale;
    q -= 1;
  }
  // Ties go to the even multiple.
  if (2 * r > scale || (2 * r == scale && q % 2 != 0)) q = add(q, 1);
  return mul(q, scale);
}

Int mulmod(Int a, Int b, Int m) {
  // The product of two residues below 2**63 can exceed int64, so it is formed in 128 bits before
  // reduction.
  return static_cast<Int>((static_cast<__int128>(a) * b) % m);
}

// pow(a, b, m) as Python answers it: the result takes the sign of m, and a
// negative exponent asks for the modular inverse.
Int pow_mod(Int base, Int exp, Int m) {
  if (m == 0) fail("pow() 3rd argument cannot be 0");
  const bool negative_mod = m < 0;
  // INT64_MIN has no positive counterpart to use as the modulus.
  if (m == std::numeric_limits<Int>::min()) too_large();
  const Int mod = negative_mod ? -m : m;
  // The base is reduced into [0, mod) before it is inverted or squared.
  Int b = int_mod(base, mod);
  if (exp < 0) {
    // Extended Euclid for the inverse of b modulo mod.
    Int old_r = b, r = mod, old_s = 1, s = 0;
    while (r != 0) {
      const Int q = old_r / r;
      Int t = old_r - q * r;
      old_r = r;
      r = t;
      t = old_s - q * s;
      old_s = s;
      s = t;
    }
    // Modulo 1 every value is 0, so a base is accepted there whatever the gcd.
    if (old_r != 1 && mod != 1) fail("base is not invertible for the given modulus");
    b = int_mod(old_s, mod);
    if (exp == std::numeric_limits<Int>::min()) too_large();
    exp = -exp;
  }
  // 1 % mod makes pow(x, 0, 1) equal 0 rather than 1.
  Int result = 1 % mod;
  // Square-and-multiply over the exponent's bits takes about log2(exp) steps.
  while (exp > 0) {
    if (exp & 1) result = mulmod(result, b, mod);
    b = mulmod(b, b, mod);
    exp >>= 1;
  }
  // pow(2, 3, -5): 8 mod 5 is 3, and 3 - 5 gives -2, with the sign of m.
  if (negative_mod && result != 0) result -= mod;
  return result;
}

CalcValue call(std::string_view name, const std::vector<CalcValue>& a) {
  const std::size_t n = a.size();
  // Checked before any a[i] is read, so "abs()" fails cleanly instead of indexing an empty vector.
  auto arity = [&](bool ok) {
    if (!ok) fail(std::string(name) + "() got the wrong number of arguments");
  };
  if (name == "abs") {
    arity(n == 1);
    if (is_int(a[0])) {
      const Int x = std::get<Int>(a[0]);
      // abs(INT64_MIN) goes through neg and is refused as too large.
      return x < 0 ? neg(x) : x;
    }
    return std::fabs(std::get<double>(a[0]));
  }
  if (name == "min" || name == "max") {
    arity(n >= 2);
    CalcValue best = a[0];
    for (std::size_t i = 1; i < n; ++i) {
      // The strict comparison keeps the earlier of equal arguments. Mixed types compare as floats
      // but keep their own type, so max(1, 2.0) is 2.0.
      const bool better =
          (is_int(a[i]) && is_int(best))
              ? (name == "min" ? std::get<Int>(a[i]) < std::get<Int>(best)
                               : std::get<Int>(a[i]) > std::get<Int>(best))
              : (name == "min" ? as_float(a[i]) < as_float(best) : as_float(a[i]) > as_float(best));
      if (better) best = a[i];
    }
    return best;
  }
  if (name == "round") {
    arity(n == 1 || n == 2);
    if (n == 1) {
      if (is_int(a[0])) return a[0];
      // With one argument the result is whole: round(2.5) is 2 and round(3.5) is 4.
      return to_int(round_half_even(std::get<double>(a[0]), 0));
    }
    // round(x, 2.0) is refused; the digit count must be a whole number.
    if (!is_int(a[1])) fail("round() needs a whole number of digits");
    const Int digits = std::get<Int>(a[1]);
    if (is_int(a[0])) return round_int(std::get<Int>(a[0]), digits);
    return round_half_even(std::get<double>(a[0]), digits);
  }
  if (name == "pow") {
    arity(n == 2 || n == 3);
    if (n == 2) return power(a[0], a[1]);
    if (!is_int(a[0]) || !is_int(a[1]) || !is_int(a[2])) {
      fail("pow() 3rd argument not allowed unless all arguments are integers");
    }
    return pow_mod(std::get<Int>(a[0]), std::get<Int>(a[1]), std::get<Int>(a[2]));
  }
  if (name == "sqrt") {
    arity(n == 1);
    const double x = as_float(a[0]);
    if (x < 0) fail("math domain error");
    return std::sqrt(x);
  }
  if (name == "log") {
    arity(n == 1 || n == 2);
    const double x = as_float(a[0]);
    if (x <= 0) fail("math domain error");
    if (n == 1) return std::log(x);
    const double base = as_float(a[1]);
    if (base <= 0) fail("math domain error");
    const double lb = std::log(base);
    // Base 1 gives a zero logarithm, so log(8, 1) is refused, while log(8, 2) is 3.
    if (lb == 0.0) fail("division by zero");
    return std::log(x) / lb;
  }
  if (name == "ceil" || name == "floor") {
    arity(n == 1);
    if (is_int(a[0])) return a[0];
    const double x = std::get<double>(a[0]);
    // A float is made whole through to_int, so ceil(1e300) is refused as too large.
    return to_int(name == "ceil" ? std::ceil(x) : std::floor(x));
  }
  fail("Invalid syntax: " + std::string(name) + " is not a function");
}

// Recursive descent over the grammar, evaluating as it goes:
//   sum     := product (("+" | "-") product)*
//   product := unary (("*" | "/" | "%") unary)*
//   unary   := ("+" | "-") unary | power
//   power   := atom ["**" unary]
//   atom    := number | "pi" | "e" | name "(" sum ("," sum)* ")" | "(" sum ")"
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  // The whole input must be consumed; "1 2" stops after 1 and fails here.
  CalcValue parse() {
    CalcValue v = sum();
    if (peek().kind != Tok::end) fail("Invalid syntax");
    return v;
  }

 private:
  // Counted in sum and unary, so each parenthesis and each prefix sign uses at least one level; a
  // Depth made at level 201 throws.
  static constexpr int kMaxDepth = 200;

  const Token& peek() const { return toks_[pos_]; }
  const Token& take() { return toks_[pos_++]; }
  bool at_op(std::string_view op) const { return peek().kind == Tok::op && peek().text == op; }

  // The destructor also runs while a failure unwinds, so the count stays balanced.
  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kMaxDepth) fail("Expression nested too deeply");
    }
    ~Depth() { --d_; }
    int& d_;
  };

  CalcValue sum() {
    Depth guard(depth_);
    CalcValue v = product();
    while (at_op("+") || at_op("-")) {
      const char op = take().text[0];
      // The loop makes the operators left-associative: 1-2-3 is (1-2)-3, or -4.
      v = binary(op, v, product());
    }
    return v;
  }

  CalcValue product() {
    CalcValue v = unary();
    while (at_op("*") || at_op("/") || at_op("%")) {
      const char op = take().text[0];
      v = binary(op, v, unary());
    }
    return v;
  }

  CalcValue unary() {
    Depth guard(depth_);
    if (at_op("-")) {
      take();
      // The minus applies to the whole power, so -2**2 is -(2**2), or -4.
      const CalcValue v = unary();
      if (is_int(v)) return neg(std::get<Int>(v));
      return -std::get<double>(v);
    }
    if (at_op("+")) {
      take();
      return unary();
    }
    return power_expr();
  }

  CalcValue power_expr() {
    const CalcValue base = atom();
    if (at_op("**")) {
      take();
      // The exponent is parsed as a unary, so 2**-1 is allowed and 2**3**2 groups as 2**(3**2), or
      // 512.
      return power(base, unary());
    }
    return base;
  }

  CalcValue atom() {
    const Token t = take();
    switch (t.kind) {
      case Tok::number:
        return number(t.text);
      case Tok::lparen: {
        CalcValue v = sum();
        if (take().kind != Tok::rparen) fail("Invalid syntax: ')' expected");
        return v;
      }
      case Tok::name: {
        // A bare name is only a constant; "sqrt" alone fails as "must be called".
        if (peek().kind != Tok::lparen) {
          if (t.text == "pi") return std::numbers::pi;
          if (t.text == "e") return std::numbers::e;
          fail("Invalid syntax: " + std::string(t.text) + " must be called");
        }
        if (t.text == "pi" || t.text == "e") fail("Invalid syntax: a constant is not callable");
        take();
        std::vector<CalcValue> args;
        // An empty argument list parses, and call's arity check then refuses it.
        if (peek().kind != Tok::rparen) {
          args.push_back(sum());
          while (peek().kind == Tok::comma) {
            take();
            args.push_back(sum());
          }
        }
        if (take().kind != Tok::rparen) fail("Invalid syntax: ')' expected");
        return call(t.text, args);
      }
      default:
        fail("Invalid syntax");
    }
  }

  static CalcValue number(std::string_view text) {
    // Any dot or exponent makes a float, so "1e3" is 1000.0, not 1000.
    const bool whole = text.find_first_of(".eE") == std::string_view::npos;
    if (!whole) return parse_double(text);
    // "007" is refused, while "0" and "000" are allowed.
    if (text.size() > 1 && text[0] == '0' &&
        text.find_first_not_of('0') != std::string_view::npos) {
      fail("Invalid syntax: leading zeros in a whole number");
    }
    Int v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A whole literal beyond int64, such as 9223372036854775808, is refused as too large.
    if (ec == std::errc::result_out_of_range) too_large();
    if (ec != std::errc() || p != text.data() + text.size()) fail("Invalid number");
    return v;
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

CalcResult calculate(std::string_view expression) {
  CalcResult out;
  // Names are checked before tokenizing, so an unknown name is reported ahead of any syntax error.
  if (auto name = first_unknown_name(expression)) {
    out.error = "Name not allowed: " + *name;
    return out;
  }
  try {
    Parser parser(tokenize(expression));
    CalcValue v = parser.parse();
    if (!is_int(v) && !std::isfinite(std::get<double>(v))) {
      // Intermediate infinities may occur, but a final NaN or infinity is never handed back as a
      // value.
      std::isnan(std::get<double>(v)) ? fail("Result is not a number") : too_large();
    }
    out.ok = true;
    out.value = v;
  } catch (const CalcError& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace selvarin::tools
