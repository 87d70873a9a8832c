// The agent's closed arithmetic calculator.
//
// Our own tokenizer, parser and evaluator of a small grammar: numbers, the
// operators + - * / % ** with Python's precedence and meaning, parentheses,
// the constants pi and e, and the functions abs, min, max, round, pow, sqrt,
// log, ceil and floor. Nothing is ever handed to an interpreter or a shell.
//
// Whole numbers are 64-bit and stay whole where Python keeps an int; an
// overflow, or a power whose result could not fit, is refused before it is
// computed ("Result too large"), so every evaluation ends at once. A result that
// is not a finite real number is a failure, never a bare NaN or Infinity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace selvarin::tools {

// A whole number or a fraction, as Python's int and float.
using CalcValue = std::variant<std::int64_t, double>;

struct CalcResult {
  bool ok = false;
  CalcValue value = std::int64_t{0};
  // The one-line failure, when not ok.
  std::string error;
};

// Checks every name first ("Name not allowed: <name>" for the first unknown
// one), then parses, then evaluates.
CalcResult calculate(std::string_view expression);

}  // namespace selvarin::tools
