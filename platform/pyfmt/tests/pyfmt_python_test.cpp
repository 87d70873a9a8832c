// Bulk agreement with the reference interpreter: every test writes its random
// inputs to one file, runs /usr/bin/python3 once over it and compares line by
// line, reporting the first mismatches together with their inputs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::pyfmt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The path is joined into the shell command without quotes, so it must hold no blanks.
const std::string kPython = "/usr/bin/python3";

// Two lowercase hex digits per byte, high nibble first, as Python's bytes.hex() and
// bytes.fromhex() read and write them. Raw bytes cross to the script and back this way, so a
// newline or invalid UTF-8 cannot break the one-line-per-input layout.
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Runs `script` with the path of a file holding `inputs` (one a line) as its
// argument and gives back its output lines.
std::vector<std::string> run_python(const std::string& script,
                                    const std::vector<std::string>& inputs) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer.
  // Cleanup then removes the directory and its files when it goes out of scope, even if a later
  // step throws.
  std::string tmpl = (fs::temp_directory_path() / "pyfmt-ref-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  {
    // Both streams close at the end of this block, so the files are complete on disk before
    // python3 reads them.
    std::ofstream(dir / "ref.py") << script;
    std::ofstream in(dir / "in.txt", std::ios::binary);
    for (const auto& line : inputs) in << line << '\n';
  }
  // Each path is wrapped in single quotes, so blanks in the temporary directory do not split the
  // command.
  const auto quoted = [&](const char* name) { return " '" + (dir / name).string() + "'"; };
  const std::string cmd = kPython + quoted("ref.py") + quoted("in.txt") + " >" + quoted("out.txt");
  // A nonzero exit status, such as an uncaught Python exception, throws and fails the test. It is
  // never compared against partial output.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python reference failed: " + cmd);
  std::ifstream out(dir / "out.txt", std::ios::binary);
  std::vector<std::string> lines;
  // getline drops each '\n'. The scripts end their output with one newline, so no empty last line
  // appears and callers can assert one line per input.
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// Compares ours and Python's answers row by row.
class Mismatches {
 public:
  explicit Mismatches(std::string what) : what_(std::move(what)) {}
  // Every row is counted, but only the first eight differing rows go into the report, so a
  // systematic error does not flood the output.
  void check(const std::string& input, const std::string& ours, const std::string& python) {
    ++rows_;
    if (ours == python) return;
    if (++count_ > 8) return;
    // Long answers are shown around their first difference.
    std::size_t at = 0;
    while (at < ours.size() && at < python.size() && ours[at] == python[at]) ++at;
    // Example: a first difference at byte 100 gives from = 40, so both answers are shown from byte
    // 40 for up to 160 bytes, with the difference 60 bytes in.
    const std::size_t from = at > 60 ? at - 60 : 0;
    report_ << "\n  input: " << input << "\n   from: " << from
            << "\n   ours: " << ours.substr(from, 160) << "\n python: " << python.substr(from, 160);
  }
  // The verdict comes when the object is destroyed, after all rows are checked. An ASSERT that
  // returns from the test body early still triggers it with the rows seen so far.
  ~Mismatches() {
    EXPECT_EQ(count_, 0u) << what_ << ": " << count_ << " of " << rows_ << " rows differ"
                          << report_.str();
  }

 private:
  std::string what_;
  std::size_t rows_ = 0, count_ = 0;
  std::ostringstream report_;
};

// Splits on every tab and keeps empty fields: "a\t\tb" gives "a", "", "b", and a line without a
// tab gives one part. No column the scripts write can hold a tab, because json.dumps escapes it
// and the other columns are hex or ASCII.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    parts.push_back(line.substr(start, tab - start));
  parts.push_back(line.substr(start));
  return parts;
}

// ---- inputs ----------------------------------------------------------------------

std::mt19937_64 rng(20240611);

// Uniform in 0..n-1. n must be at least 1, since 0 would wrap the upper bound to the largest
// uint64. The generator has a constant seed, so each run sees the same inputs as long as draws
// happen in the same order.
std::uint64_t below(std::uint64_t n) {
  return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
}

// Reads a decimal text such as "1e-7" into a double; where the parse stops is not needed.
double parse_double(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

std::vector<double> interesting_doubles() {
  std::vector<double> xs = {0.0,
                            -0.0,
                            std::nan(""),
                            -std::nan(""),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(),
                            9007199254740993.0,
                            0.1,
                            1.0 / 3};
  for (int e = -330; e <= 310; ++e) {
    const double p = parse_double("1e" + std::to_string(e));
    // nextafter toward 0 and toward HUGE_VAL gives the doubles just below and above each power,
    // where shortest digits and rounding are most easily wrong.
    for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)}) {
      xs.push_back(x);
      xs.push_back(-x);
    }
  }
  // Any 64-bit pattern is allowed, so NaNs with arbitrary payload and sign appear as well as
  // ordinary values.
  for (int i = 0; i < 80000; ++i) xs.push_back(std::bit_cast<double>(rng()));
  std::uniform_real_distribution<double> big(1e15, 1e16), small(1e-5, 1e-3), unit(0.0, 1.0);
  for (int i = 0; i < 40000; ++i) xs.push_back(big(rng));
  for (int i = 0; i < 40000; ++i) xs.push_back(-small(rng));
  // Masking to the 52 fraction bits clears the sign and exponent, which leaves a subnormal or
  // zero.
  for (int i = 0; i < 20000; ++i)  // subnormals
    xs.push_back(std::bit_cast<double>(rng() & ((std::uint64_t{1} << 52) - 1)));
  for (int i = 0; i < 20000; ++i) {  // integers as doubles, of every magnitude
    // bits is 1..63, and shifting right by 64 - bits keeps that many top bits, so the value is
    // below 2^bits and positive as int64. Example: bits = 10 gives 0..1023. Values above 2^53 are
    // rounded when converted to double.
    const auto bits = 1 + below(63);
    xs.push_back(static_cast<double>(static_cast<std::int64_t>(rng() >> (64 - bits))));
  }
  // Up to five digits with a decimal exponent of -25..24, for example "4217e-9". Their shortest
  // form is short, so any extra digit in our output shows at once.
  for (int i = 0; i < 50000; ++i) {  // few significant digits: the shortest form matters
    const auto digits = std::to_string(below(100000));
    const auto exp = static_cast<int>(below(50)) - 25;
    xs.push_back(parse_double(digits + "e" + std::to_string(exp)));
  }
  // exp of a uniform -40..40 spreads values log-uniformly from about 4.2e-18 to 2.4e17.
  for (int i = 0; i < 20000; ++i) xs.push_back(std::exp(unit(rng) * 80 - 40));
  return xs;
}

// Builds 0..13 pieces. They mix quotes and punctuation, any ASCII byte, code points of each UTF-8
// length, picks from the special table, stray continuation bytes and the short escapes with DEL.
std::string random_text() {
  static const char* const specials[] = {
      "\xED\x9F\xBF",  // U+D7FF, last before the surrogates
      "\xEE\x80\x80",  // U+E000, first after them
      "\xEF\xBF\xBD",    "\xEF\xBF\xBF", "\xEF\xBB\xBF", "\xE2\x80\xA8",     "\xE2\x80\x8B",
      "\xC2\xA0",        "\xC2\xAD",     "\xE3\x80\x80", "\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80",
      "\xED\xA0\x80",  // encoded surrogate: invalid
      "\xED\xBF\xBF",    "\xC0\xAF",     "\xE0\x80\xAF", "\xF0\x9F\x98",     "\xE2\x82",
      "\xF4\x90\x80\x80"};
  // A plain UTF-8 encoder for one code point. It does not refuse surrogates, so every caller keeps
  // them out.
  auto encode = [](std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  std::string s;
  const auto len = below(14);
  for (std::uint64_t i = 0; i < len; ++i) {
    switch (below(10)) {
      case 0:
      case 1:
        // The string has 8 characters, so index 8 selects its terminating NUL and a NUL byte can
        // appear too.
        s += "'\"\\/ aZ~"[below(9)];
        break;
      case 2:
        s += static_cast<char>(below(0x80));
        break;  // ASCII incl. controls and DEL
      case 3:
        encode(s, static_cast<char32_t>(0x80 + below(0x80)));
        break;
      case 4: {
        // Covers 0x100..0xFFFF. A draw in the surrogate range becomes U+2028, so this branch
        // always writes valid UTF-8.
        char32_t cp = static_cast<char32_t>(0x100 + below(0xFF00));
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x2028;
        encode(s, cp);
        break;
      }
      case 5:
        // Covers the whole range 0x10000..0x10FFFF.
        encode(s, static_cast<char32_t>(0x10000 + below(0x100000)));
        break;
      case 6:
      case 7:
        s += specials[below(std::size(specials))];
        break;
      case 8:
        // A lone byte 0x80..0xFF with no lead byte is invalid, and Python's decoder replaces it
        // with U+FFFD.
        s += static_cast<char>(0x80 + below(0x80));
        break;  // stray byte
      default:
        s += "\t\n\r\b\f\x7f"[below(6)];
        break;
    }
  }
  return s;
}

// A random tree for ours, and the same tree in a tagged form that the Python
// side rebuilds without going through any JSON text of ours: ["s", "<hex>"],
// ["f", "<bits>"], ["l", [...]], ["o", [["<hex key>", ...], ...]] and so on.
struct Tree {
  // The tree as our functions receive it.
  Json value;
  // The same tree as JSON text for the script's build().
  std::string tagged;
};

// Example: tag("s", "6869") gives ["s","6869"]. The text is inserted unescaped, so it must be hex
// digits or a decimal number.
std::string tag(const char* kind, const std::string& text) {
  return std::string("[\"") + kind + "\",\"" + text + "\"]";
}

// Integers travel as decimal text, so Python rebuilds them exactly. Floats travel as the decimal
// of their 64-bit pattern, so NaN, -0.0 and every last bit survive. Strings travel as hex of their
// raw bytes, so invalid UTF-8 reaches Python's 'replace' decoding unchanged.
Tree random_scalar() {
  static const std::int64_t edges[] = {0,
                                       1,
                                       -1,
                                       std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int32_t>::min(),
                                       1000000};
  // Built once, on the first call, from whatever the shared generator gives at that moment.
  static const std::vector<double> floats = [] {
    std::vector<double> v = {0.0,
                             -0.0,
                             1.0,
                             2.5,
                             1e16,
                             1e15,
                             1e-5,
                             0.0001,
                             std::nan(""),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (int i = 0; i < 200; ++i) v.push_back(std::bit_cast<double>(rng()));
    // Multiples of 1/1024 below 1024. These are exact binary fractions with short decimal forms.
    for (int i = 0; i < 200; ++i) v.push_back(std::ldexp(static_cast<double>(below(1 << 20)), -10));
    return v;
  }();
  switch (below(8)) {
    case 0:
      return {nullptr, "[\"n\"]"};
    case 1: {
      const bool b = below(2) == 1;
      return {b, b ? "[\"b\",true]" : "[\"b\",false]"};
    }
    case 2: {
      // Half come from the edge list. The other half are random 64-bit values shifted right by
      // 0..63 bits with the sign kept, which varies their magnitude.
      const std::int64_t i =
          below(2) ? edges[below(std::size(edges))] : static_cast<std::int64_t>(rng()) >> below(64);
      return {i, tag("i", std::to_string(i))};
    }
    case 3: {
      // Within 1000 of the largest uint64, above the int64 range, so Json holds them as unsigned.
      const std::uint64_t u = std::numeric_limits<std::uint64_t>::max() - below(1000);
      return {u, tag("i", std::to_string(u))};
    }
    case 4: {
      const double x = floats[below(floats.size())];
      return {x, tag("f", std::to_string(std::bit_cast<std::uint64_t>(x)))};
    }
    default: {
      std::string s = random_text();
      return {s, tag("s", to_hex(s))};
    }
  }
}

// depth bounds the nesting. At each level a scalar comes with chance one third; otherwise an array
// or object of 0..5 members is built.
Tree random_tree(int depth) {
  if (depth == 0 || below(3) == 0) return random_scalar();
  const auto n = below(6);
  if (below(2) == 0) {
    Tree t{Json::array(), "[\"l\",["};
    for (std::uint64_t i = 0; i < n; ++i) {
      Tree c = random_tree(depth - 1);
      t.value.push_back(std::move(c.value));
      if (i > 0) t.tagged += ',';
      t.tagged += c.tagged;
    }
    t.tagged += "]]";
    return t;
  }
  Tree t{Json::object(), "[\"o\",["};
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string key = random_text();
    // Python sees the decoded key: two raw keys that decode alike are one key there.
    if (t.value.contains(sanitize_utf8(key))) continue;
    // The contains check only finds a stored key equal to the decoded new one. This loop also
    // catches two different invalid keys that decode alike, such as two different stray bytes that
    // both become U+FFFD.
    bool clash = false;
    for (const auto& [k, _] : t.value.items())
      clash = clash || sanitize_utf8(k) == sanitize_utf8(key);
    if (clash) continue;
    Tree c = random_tree(depth - 1);
    // The raw key is stored, so our dumps also meets invalid UTF-8 in keys.
    t.value[key] = std::move(c.value);
    // The size is counted after insertion, so a comma comes before every member but the first.
    if (t.value.size() > 1) t.tagged += ',';
    t.tagged += "[\"" + to_hex(key) + "\"," + c.tagged + "]";
  }
  t.tagged += "]]";
  return t;
}

// ---- tests -----------------------------------------------------------------------

TEST(PyfmtAgainstPython, FloatReprAndFixed) {
  const std::vector<double> xs = interesting_doubles();
  std::vector<std::string> inputs;
  std::vector<int> decimals;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    char buf[48];
    const auto bits = std::bit_cast<std::uint64_t>(xs[i]);
    // Every eighth value also gets a decimal count of 0..17 for fixed(); -1 marks repr only.
    const int n = i % 8 == 0 ? static_cast<int>(below(18)) : -1;
    if (n < 0)
      std::snprintf(buf, sizeof buf, "%016" PRIx64, bits);
    else
      std::snprintf(buf, sizeof buf, "%016" PRIx64 " %d", bits, n);
    inputs.emplace_back(buf);
    decimals.push_back(n);
  }
  // The script rebuilds each double from its hex bit pattern and prints repr, plus format(x,
  // '.Nf') after a tab when a count is given.
  const auto py = run_python(R"(
import struct, sys
out = []
for line in open(sys.argv[1]):
    parts = line.split()
    x = struct.unpack('<d', int(parts[0], 16).to_bytes(8, 'little'))[0]
    out.append(repr(x) + ('\t' + format(x, '.%sf' % parts[1]) if len(parts) > 1 else ''))
sys.stdout.write('\n'.join(out) + '\n')
)",
                             inputs);
  ASSERT_EQ(py.size(), inputs.size());
  Mismatches repr_diff("repr(float)"), fixed_diff("f\"{x:.nf}\"");
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const auto parts = split_tabs(py[i]);
    repr_diff.check(inputs[i], float_repr(xs[i]), parts[0]);
    // at(1) throws instead of reading past the end if Python's line lacks the second column.
    if (decimals[i] >= 0) fixed_diff.check(inputs[i], fixed(xs[i], decimals[i]), parts.at(1));
  }
}

// Uses 8000 trees up to depth 4. json.dumps output is ASCII and compared as text. The compact and
// str() columns carry raw UTF-8, so both sides are compared as hex.
TEST(PyfmtAgainstPython, DumpsCompactAndStrOfTrees) {
  std::vector<Tree> trees;
  std::vector<std::string> inputs;
  for (int i = 0; i < 8000; ++i) {
    trees.push_back(random_tree(4));
    inputs.push_back(trees.back().tagged);
  }
  // In the script, finite() turns NaN and the infinities into None only for the compact column,
  // since dumps_compact writes them as null while json.dumps keeps NaN and Infinity.
  const auto py = run_python(R"(
import json, math, struct, sys

def build(t):
    tag = t[0]
    if tag == 'n': return None
    if tag == 'b': return t[1]
    if tag == 'i': return int(t[1])
    if tag == 'f': return struct.unpack('<d', int(t[1]).to_bytes(8, 'little'))[0]
    if tag == 's': return bytes.fromhex(t[1]).decode('utf-8', 'replace')
    if tag == 'l': return [build(c) for c in t[1]]
    return {bytes.fromhex(k).decode('utf-8', 'replace'): build(v) for k, v in t[1]}

def finite(v):
    if isinstance(v, float) and not math.isfinite(v): return None
    if isinstance(v, list): return [finite(c) for c in v]
    if isinstance(v, dict): return {k: finite(c) for k, c in v.items()}
    return v

out = []
for line in open(sys.argv[1]):
    v = build(json.loads(line))
    compact = json.dumps(finite(v), separators=(',', ':'), ensure_ascii=False)
    out.append('\t'.join([json.dumps(v), compact.encode().hex(), str(v).encode().hex()]))
sys.stdout.write('\n'.join(out) + '\n')
)",
                             inputs);
  ASSERT_EQ(py.size(), inputs.size());
  Mismatches d("json.dumps"), c("compact dumps"), s("str()");
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const auto parts = split_tabs(py[i]);
    ASSERT_EQ(parts.size(), 3u) << py[i];
    d.check(inputs[i], dumps(trees[i].value), parts[0]);
    c.check(inputs[i], to_hex(dumps_compact(trees[i].value)), parts[1]);
    s.check(inputs[i], to_hex(str(trees[i].value)), parts[2]);
  }
}

// Each text gets a random slice with start 0..11 and stop 0..15, which Python applies to the
// decoded string.
TEST(PyfmtAgainstPython, ReprSanitizeCountAndSlice) {
  std::vector<std::string> texts;
  // Every code point of the assigned planes and the tag block, in runs of 64, so
  // each escape decision is checked; the unassigned and private-use planes are
  // sampled.
  for (char32_t base = 0; base < 0x110000; base += 64) {
    const bool dense = base < 0x32000 || (base >= 0xE0000 && base < 0xE1000);
    // Example: base 0x40000 is kept and 0x40040 skipped. 0x10FFC0 is kept, so the run ending at
    // U+10FFFF is always checked.
    if (!dense && base % 1024 != 0 && base != 0x10FFC0) continue;
    std::string s;
    for (char32_t cp = base; cp < base + 64; ++cp) {
      // Surrogates cannot be encoded and are left out, so runs in that range hold fewer than 64
      // code points.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      std::string one = "x";
      if (cp < 0x80)
        one = std::string(1, static_cast<char>(cp));
      else if (cp < 0x800)
        one = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      else if (cp < 0x10000)
        one = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
               static_cast<char>(0x80 | (cp & 0x3F))};
      else
        one = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      s += one;
    }
    texts.push_back(std::move(s));
  }
  for (int i = 0; i < 30000; ++i) texts.push_back(random_text());
  for (int i = 0; i < 10000; ++i) {  // raw bytes, to reach every invalid shape
    std::string s;
    for (auto n = below(10); n > 0; --n)
      s += static_cast<char>(below(3) ? 0x80 + below(0x80) : below(0x100));
    texts.push_back(std::move(s));
  }
  std::vector<std::string> inputs;
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  for (const auto& t : texts) {
    const std::size_t start = below(12), stop = below(16);
    cuts.emplace_back(start, stop);
    inputs.push_back(to_hex(t) + " " + std::to_string(start) + " " + std::to_string(stop));
  }
  const auto py = run_python(R"(
import sys
out = []
for line in open(sys.argv[1]):
    h, a, b = line.rstrip('\n').split(' ')
    s = bytes.fromhex(h).decode('utf-8', 'replace')
    out.append('\t'.join([repr(s).encode().hex(), s.encode().hex(), str(len(s)),
                          s[int(a):int(b)].encode().hex()]))
sys.stdout.write('\n'.join(out) + '\n')
)",
                             inputs);
  ASSERT_EQ(py.size(), inputs.size());
  Mismatches r("repr(str)"), z("sanitize_utf8"), n("codepoint_count"), sl("slice");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto parts = split_tabs(py[i]);
    ASSERT_EQ(parts.size(), 4u) << py[i];
    r.check(inputs[i], to_hex(repr(texts[i])), parts[0]);
    z.check(inputs[i], to_hex(sanitize_utf8(texts[i])), parts[1]);
    n.check(inputs[i], std::to_string(codepoint_count(texts[i])), parts[2]);
    // Our slice passes invalid bytes through, while Python slices the decoded text. Sanitizing our
    // slice afterwards makes the two comparable, which only works because slice counts each
    // invalid sequence as the one U+FFFD it becomes.
    sl.check(inputs[i], to_hex(sanitize_utf8(slice(texts[i], cuts[i].first, cuts[i].second))),
             parts[3]);
  }
}

TEST(PyfmtAgainstPython, IsoformatOfInstants) {
  std::vector<TimePoint> ts;
  const auto span = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (int i = 0; i < 30000; ++i) {
    // The difference of two draws from 0..INT64_MAX covers nearly all int64 nanosecond counts,
    // about 292 years either side of 1970.
    auto ns = static_cast<std::int64_t>(below(span)) - static_cast<std::int64_t>(below(span));
    switch (i % 4) {
      case 0:
        // C++ % keeps the sign of ns, so negative counts are cut toward zero, still to a whole
        // second.
        ns -= ns % 1'000'000'000;
        break;  // whole seconds: no fraction
      case 1:
        ns -= ns % 1000;
        break;  // whole microseconds
      case 2:
        // These lie within two seconds of the epoch on either side, where floors of negative
        // fractions are easy to get wrong.
        ns = static_cast<std::int64_t>(below(4'000'000'000)) - 2'000'000'000;
        break;  // near 1970
      default:
        break;
    }
    ts.emplace_back(nanoseconds{ns});
  }
  std::vector<std::string> inputs;
  for (const auto& t : ts)
    inputs.push_back(std::to_string(duration_cast<nanoseconds>(t.time_since_epoch()).count()));
  // Python's // floors negative nanosecond counts (-1500 gives -2 microseconds), the same flooring
  // isoformat promises.
  const auto py = run_python(R"(
import sys
from datetime import datetime, timedelta, timezone
epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
out = []
for line in open(sys.argv[1]):
    dt = epoch + timedelta(microseconds=int(line) // 1000)
    iso = dt.isoformat()
    out.append('\t'.join([iso, iso.replace('+00:00', 'Z'), dt.date().isoformat()]))
sys.stdout.write('\n'.join(out) + '\n')
)",
                             inputs);
  ASSERT_EQ(py.size(), inputs.size());
  Mismatches iso("isoformat"), z("isoformat_z"), day("date_isoformat"), back("parse_isoformat");
  for (std::size_t i = 0; i < ts.size(); ++i) {
    const auto parts = split_tabs(py[i]);
    ASSERT_EQ(parts.size(), 3u) << py[i];
    iso.check(inputs[i], isoformat(ts[i]), parts[0]);
    z.check(inputs[i], isoformat_z(ts[i]), parts[1]);
    day.check(inputs[i], date_isoformat(ts[i]), parts[2]);
    // Parsing our own isoformat must give back the instant floored to the microsecond, compared in
    // the TimePoint's own ticks.
    const auto parsed = parse_isoformat(isoformat(ts[i]));
    back.check(inputs[i], parsed ? std::to_string(parsed->time_since_epoch().count()) : "none",
               std::to_string(TimePoint{floor<microseconds>(ts[i])}.time_since_epoch().count()));
  }
}

TEST(PyfmtAgainstPython, ParseIsoformatAgreesWithFromisoformat) {
  // Texts in the accepted grammar, and mutations of them: whatever we accept,
  // datetime.fromisoformat must read as the same instant.
  std::vector<std::string> texts;
  std::vector<bool> well_formed;
  for (int i = 0; i < 20000; ++i) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(1700 + below(540)),
                          static_cast<int>(1 + below(12)), static_cast<int>(1 + below(28)));
    // Four texts in five carry a time. Of those, three in four add seconds and half of these add
    // 1..6 fraction digits. Then come no offset, Z or a signed HH:MM offset with chances 1/4, 1/4
    // and 1/2.
    if (below(5) != 0) {
      n += std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", below(2) ? 'T' : ' ',
                         static_cast<int>(below(24)), static_cast<int>(below(60)));
      if (below(4) != 0) {
        n += std::snprintf(buf + n, sizeof buf - n, ":%02d", static_cast<int>(below(60)));
        if (below(2) != 0) {
          const int digits = static_cast<int>(1 + below(6));
          n += std::snprintf(
              buf + n, sizeof buf - n, ".%0*d", digits,
              static_cast<int>(below(static_cast<std::uint64_t>(std::pow(10, digits)))));
        }
      }
      switch (below(4)) {
        case 0:
          break;
        case 1:
          n += std::snprintf(buf + n, sizeof buf - n, "Z");
          break;
        default:
          n += std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", below(2) ? '+' : '-',
                             static_cast<int>(below(24)), static_cast<int>(below(60)));
      }
    }
    std::string text(buf, static_cast<std::size_t>(n));
    const bool mutate = i % 3 == 0;
    // Every third text has one character overwritten. The literal has 18 characters, so below(18)
    // never reaches its NUL.
    if (mutate) text[below(text.size())] = "0123456789:-+T .Z3"[below(18)];
    texts.push_back(text);
    well_formed.push_back(!mutate);
  }
  const auto py = run_python(R"(
import sys
from datetime import datetime, timezone
epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
out = []
for line in open(sys.argv[1]):
    try:
        dt = datetime.fromisoformat(line.rstrip('\n'))
        if dt.tzinfo is None: dt = dt.replace(tzinfo=timezone.utc)
        d = dt - epoch
        out.append(str((d.days * 86400 + d.seconds) * 1000000 + d.microseconds))
    except ValueError:
        out.append('rejected')
sys.stdout.write('\n'.join(out) + '\n')
)",
                             texts);
  ASSERT_EQ(py.size(), texts.size());
  Mismatches diff("parse_isoformat");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto ours = parse_isoformat(texts[i]);
    // A mutated text we reject is skipped. Any text we accept, and every well-formed one, must
    // match Python's instant or its rejection.
    if (!ours && !well_formed[i]) continue;  // Python reads more forms than we promise
    diff.check(texts[i],
               ours ? std::to_string(duration_cast<microseconds>(ours->time_since_epoch()).count())
                    : "rejected",
               py[i]);
  }
}

// Encodes 5000 random byte strings of 0..39 bytes, padded and unpadded. Then decodes 20000
// encodings damaged by up to three random deletions or insertions of junk, including "=", blanks,
// "+", "/" and bytes above 0x7F.
TEST(PyfmtAgainstPython, Base64UrlBothWays) {
  std::vector<std::string> raw, texts;
  for (int i = 0; i < 5000; ++i) {
    std::string b;
    for (auto n = below(40); n > 0; --n) b += static_cast<char>(below(256));
    raw.push_back(b);
  }
  // sizeof junk - 1 leaves out the array's terminating NUL.
  static const char junk[] = "=\n \t*.+/\x80\xff-_A";
  for (int i = 0; i < 20000; ++i) {
    std::string t = b64url_encode(raw[below(raw.size())], below(2) == 0);
    for (auto n = below(4); n > 0; --n) {
      const auto at = below(t.size() + 1);
      // A deletion picks its own position. An insertion uses `at`, which may equal the size and so
      // append at the end.
      if (below(3) == 0 && !t.empty())
        t.erase(below(t.size()), 1);
      else
        t.insert(at, 1, junk[below(sizeof junk - 1)]);
    }
    texts.push_back(t);
  }
  std::vector<std::string> inputs;
  for (const auto& b : raw) inputs.push_back("e " + to_hex(b));
  for (const auto& t : texts) inputs.push_back("d " + to_hex(t));
  const auto py = run_python(R"(
import base64, binascii, sys
out = []
for line in open(sys.argv[1]):
    op, _, h = line.rstrip('\n').partition(' ')
    b = bytes.fromhex(h)
    if op == 'e':
        padded = base64.urlsafe_b64encode(b).decode()
        out.append(padded + '\t' + padded.rstrip('='))
    else:
        try:
            out.append(base64.urlsafe_b64decode(b).hex())
        except (binascii.Error, ValueError):
            out.append('invalid')
sys.stdout.write('\n'.join(out) + '\n')
)",
                             inputs);
  ASSERT_EQ(py.size(), inputs.size());
  Mismatches enc("urlsafe_b64encode"), dec("urlsafe_b64decode"), bare("unpadded round trip");
  for (std::size_t i = 0; i < raw.size(); ++i) {
    enc.check(inputs[i], b64url_encode(raw[i], true) + "\t" + b64url_encode(raw[i], false), py[i]);
    // Unpadded text decoded with require_padding false must give back the original bytes.
    const auto back = b64url_decode(b64url_encode(raw[i], false), false);
    bare.check(inputs[i], back ? to_hex(*back) : "invalid", to_hex(raw[i]));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Decodes with padding required, as urlsafe_b64decode does. Python's binascii and ValueError
    // errors become "invalid" on its side to match our nullopt.
    const auto ours = b64url_decode(texts[i]);
    dec.check(inputs[raw.size() + i], ours ? to_hex(*ours) : "invalid", py[raw.size() + i]);
  }
}

}  // namespace
}  // namespace selvarin::pyfmt
