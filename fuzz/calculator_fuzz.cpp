// The agent's calculator on any expression text: it must answer every one with
// a result or a failure, at once, and a result is always a finite number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "engine/tools/calculator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view expression(reinterpret_cast<const char*>(data), size);
  const selvarin::tools::CalcResult r = selvarin::tools::calculate(expression);
  if (r.ok && std::holds_alternative<double>(r.value) && !std::isfinite(std::get<double>(r.value)))
    std::abort();
  if (!r.ok && r.error.empty()) std::abort();
  return 0;
}
