#include "platform/terminal/price_path.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/terminal/constants.hpp"

namespace selvarin::terminal {

namespace {

constexpr Millis kGrid = 15'000;
constexpr Millis kMinute = 60'000;
constexpr Millis kHour = 3'600'000;
constexpr Millis kDay = 24 * kHour;
constexpr Millis kWeek = 7 * kDay;
constexpr Millis kClosed = 48 * kHour;
constexpr Millis kOpenPerWeek = kWeek - kClosed;
// A Friday 21:00 UTC before the history begins; closures repeat weekly from it.
constexpr Millis kClosureRef = 1'577'480'400'000;  // 2019-12-27T21:00:00Z
// 1970-01-04, the first Sunday: weekly bars start on Sundays.
constexpr Millis kFirstSunday = 3 * kDay;

// Octaves below kFine are evaluated at every grid point; the coarser ones are
// linear within a kFine segment, so they are evaluated at its ends only.
constexpr int kFine = 6;
constexpr int kOctaves = 21;
constexpr double kGridPointsPerDay = static_cast<double>(kDay) / static_cast<double>(kGrid);
// No single octave moves the price by more than this fraction, which keeps the
// walk of volatile symbols well away from zero.
constexpr double kMaxOctaveAmplitude = 0.08;
constexpr std::size_t kMaxCachedStats = 200'000;

constexpr Millis floor_div(Millis a, Millis b) {
  Millis q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
constexpr Millis floor_mod(Millis a, Millis b) {
  return a - floor_div(a, b) * b;
}

// Open milliseconds between kClosureRef and t (negative before it).
constexpr Millis open_since_ref(Millis t) {
  const Millis d = t - kClosureRef;
  const Millis w = floor_div(d, kWeek);
  const Millis r = d - w * kWeek;
  return w * kOpenPerWeek + std::max<Millis>(0, r - kClosed);
}
constexpr Millis kOpenAtHistoryStart = open_since_ref(HISTORY_START_MS);

inline std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The lattice value of octave k at index i, uniform in [-1, 1).
inline double lattice(std::uint64_t seed, int k, std::int64_t i) {
  std::uint64_t h = (std::uint64_t(i) ^ (std::uint64_t(k) << 58)) * 0x9E3779B97F4A7C15ull + seed;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return double(h >> 11) * 0x1.0p-52 - 1.0;
}

constexpr std::array<double, kOctaves + 1> inverse_powers() {
  std::array<double, kOctaves + 1> a{};
  double v = 1.0;
  for (int k = 0; k <= kOctaves; ++k) {
    a[k] = v;
    v /= 2.0;
  }
  return a;
}
constexpr auto kInvPow2 = inverse_powers();

// r / 2^k for r < 2^k, for every k up to kFine, the table of k starting at 2^k.
constexpr std::array<double, (std::size_t(2) << kFine)> fraction_table() {
  std::array<double, (std::size_t(2) << kFine)> t{};
  for (int k = 0; k <= kFine; ++k) {
    for (std::int64_t r = 0; r < (std::int64_t(1) << k); ++r) {
      t[(std::size_t(1) << k) + std::size_t(r)] = double(r) * kInvPow2[k];
    }
  }
  return t;
}
constexpr auto kFractions = fraction_table();

std::uint64_t symbol_seed(const std::string& name, std::uint64_t seed) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char ch : name) {
    h ^= ch;
    h *= 0x100000001B3ull;
  }
  return mix(h ^ seed);
}

Millis month_start(Millis t) {
  using namespace std::chrono;
  const sys_days day{days{floor_div(t, kDay)}};
  const year_month_day ymd{day};
  return sys_days{ymd.year() / ymd.month() / 1}.time_since_epoch().count() * kDay;
}

Millis next_month_start(Millis start) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{floor_div(start, kDay)}}};
  const year_month_day next = ymd + months{1};
  return sys_days{next}.time_since_epoch().count() * kDay;
}

}  // namespace

bool market_open(MarketHours hours, Millis t) {
  return hours == MarketHours::always || floor_mod(t - kClosureRef, kWeek) >= kClosed;
}

Millis closure_start(Millis t) {
  return t - floor_mod(t - kClosureRef, kWeek);
}

PricePath::PricePath(const SymbolSpec& spec, std::uint64_t seed)
    : hours_(spec.hours),
      seed_(symbol_seed(spec.name, seed)),
      anchor_(spec.anchor),
      scale_(std::round(1.0 / spec.point())),
      spread_(spec.spread) {
  // Amplitudes grow with the square root of the period, as a random walk's
  // spread does; half the daily volatility at a one-day period.
  amp_.resize(kOctaves);
  for (int k = 0; k < kOctaves; ++k) {
    const double a = 0.5 * spec.daily_volatility * std::sqrt(double(1ll << k) / kGridPointsPerDay);
    amp_[k] = std::min(a, kMaxOctaveAmplitude);
  }
}

Millis PricePath::trading_time(Millis t) const {
  if (hours_ == MarketHours::always) return t - HISTORY_START_MS;
  return open_since_ref(t) - kOpenAtHistoryStart;
}

Millis PricePath::real_time(Millis trading) const {
  if (hours_ == MarketHours::always) return trading + HISTORY_START_MS;
  const Millis open = trading + kOpenAtHistoryStart;
  const Millis w = floor_div(open, kOpenPerWeek);
  return kClosureRef + w * kWeek + kClosed + (open - w * kOpenPerWeek);
}

double PricePath::coarse_at(std::int64_t j) const {
  double sum = 0.0;
  for (int k = kFine; k < kOctaves; ++k) {
    const int shift = k - kFine;
    const std::int64_t s = j >> shift;
    const double f = double(j & ((std::int64_t(1) << shift) - 1)) * kInvPow2[shift];
    const double a = lattice(seed_, k, s);
    const double b = lattice(seed_, k, s + 1);
    sum += amp_[k] * (a + (b - a) * f);
  }
  return sum;
}

// The path at grid points q0 .. q0 + n - 1. Octaves are added one after another
// over the whole block, in the same order for every point, so a point's value
// does not depend on the block it was computed in.
void PricePath::fill(std::int64_t q0, std::size_t n, double* out) const {
  if (n == 0) return;
  const std::int64_t q1 = q0 + std::int64_t(n) - 1;
  for (std::size_t i = 0; i < n; ++i) out[i] = amp_[0] * lattice(seed_, 0, q0 + std::int64_t(i));
  std::vector<double>& lat = lattice_scratch_;
  for (int k = 1; k <= kFine; ++k) {
    const std::int64_t s0 = q0 >> k;
    const std::int64_t s1 = q1 >> k;
    lat.resize(std::size_t(s1 - s0 + 2));
    for (std::int64_t seg = s0; seg <= s1 + 1; ++seg) {
      lat[std::size_t(seg - s0)] = k < kFine ? lattice(seed_, k, seg) : coarse_at(seg);
    }
    // Segment by segment: within one the lattice ends are fixed and the
    // fractions come from a table, so the inner loop is plain arithmetic.
    const double* fractions = kFractions.data() + (std::size_t(1) << k);
    const double amp = k < kFine ? amp_[k] : 1.0;
    for (std::int64_t seg = s0; seg <= s1; ++seg) {
      const std::int64_t base = seg << k;
      const std::int64_t from = std::max(q0, base);
      const std::int64_t to = std::min(q1, base + (std::int64_t(1) << k) - 1);
      const double a = lat[std::size_t(seg - s0)];
      const double d = lat[std::size_t(seg - s0) + 1] - a;
      double* o = out + (from - q0);
      const double* f = fractions + (from - base);
      const std::int64_t count = to - from + 1;
      if (k < kFine) {
        for (std::int64_t r = 0; r < count; ++r) o[r] += amp * (a + d * f[r]);
      } else {
        for (std::int64_t r = 0; r < count; ++r) o[r] += a + d * f[r];
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = anchor_ * (1.0 + out[i]);
}

double PricePath::value(Millis trading) const {
  const std::int64_t q = floor_div(trading, kGrid);
  const Millis r = trading - q * kGrid;
  double v[2];
  fill(q, r == 0 ? 1 : 2, v);
  if (r == 0) return v[0];
  return v[0] + (v[1] - v[0]) * (double(r) / double(kGrid));
}

double PricePath::round_price(double x) const {
  return std::round(x * scale_) / scale_;
}

Millis PricePath::last_quote_time(Millis t) const {
  return is_open(t) ? t : closure_start(t) - 1;
}

double PricePath::bid(Millis t) const {
  return round_price(value(trading_time(t)));
}

std::int64_t PricePath::minute_volume(std::int64_t minute) const {
  return 20 + std::int64_t(mix(seed_ ^ 0x5851F42D4C957F2Dull ^ std::uint64_t(minute)) % 100);
}

// Fills values_ with the grid points that [a, b] needs; returns the first one.
std::int64_t PricePath::load(Millis a, Millis b) const {
  const std::int64_t q0 = floor_div(a, kGrid);
  const std::int64_t q1 = floor_div(b, kGrid) + (floor_mod(b, kGrid) != 0 ? 1 : 0);
  values_.resize(std::size_t(q1 - q0 + 1));
  fill(q0, values_.size(), values_.data());
  return q0;
}

// [a, b] in trading time, a on a minute boundary, from values_ loaded from q0.
PricePath::Stats PricePath::scan_loaded(std::int64_t q0, Millis a, Millis b) const {
  Stats s;
  s.empty = false;
  auto v = [&](std::int64_t q) { return values_[std::size_t(q - q0)]; };
  const std::int64_t qa = floor_div(a, kGrid);
  const std::int64_t qb = floor_div(b, kGrid);
  s.open = v(qa);
  s.high = s.low = s.open;
  for (std::int64_t q = qa + 1; q <= qb; ++q) {
    s.high = std::max(s.high, v(q));
    s.low = std::min(s.low, v(q));
  }
  s.close = v(qb);
  const Millis r = b - qb * kGrid;
  if (r != 0) {
    s.close = v(qb) + (v(qb + 1) - v(qb)) * (double(r) / double(kGrid));
    s.high = std::max(s.high, s.close);
    s.low = std::min(s.low, s.close);
  }
  std::int64_t m = floor_div(a, kMinute);
  for (; (m + 1) * kMinute <= b; ++m) s.volume += minute_volume(m);
  const Millis part = b - m * kMinute;
  if (part > 0) s.volume += minute_volume(m) * part / kMinute + 1;
  return s;
}

PricePath::Stats PricePath::scan(Millis a, Millis b) const {
  return scan_loaded(load(a, b), a, b);
}

namespace {
void combine(auto& into, const auto& next) {
  if (into.empty) {
    into = next;
    return;
  }
  into.high = std::max(into.high, next.high);
  into.low = std::min(into.low, next.low);
  into.close = next.close;
  into.volume += next.volume;
}
}  // namespace

PricePath::Stats PricePath::hour_stats(std::int64_t hour) {
  if (auto it = hours_cache_.find(hour); it != hours_cache_.end()) return it->second;
  Stats s = scan(hour * kHour, (hour + 1) * kHour);
  if (hours_cache_.size() >= kMaxCachedStats) hours_cache_.clear();
  hours_cache_.emplace(hour, s);
  return s;
}

PricePath::Stats PricePath::day_stats(std::int64_t day) {
  if (auto it = days_cache_.find(day); it != days_cache_.end()) return it->second;
  Stats s;
  for (std::int64_t h = day * 24; h < (day + 1) * 24; ++h) {
    auto it = hours_cache_.find(h);
    combine(s, it != hours_cache_.end() ? it->second : scan(h * kHour, (h + 1) * kHour));
  }
  if (days_cache_.size() >= kMaxCachedStats) days_cache_.clear();
  days_cache_.emplace(day, s);
  return s;
}

// [a, b] in trading time, a on an hour boundary; whole hours and days come from
// the caches, a forming tail is scanned.
PricePath::Stats PricePath::range(Millis a, Millis b) {
  Stats s;
  std::int64_t h = floor_div(a, kHour);
  while ((h + 1) * kHour <= b) {
    if (floor_mod(h, 24) == 0 && (h + 24) * kHour <= b) {
      combine(s, day_stats(floor_div(h, 24)));
      h += 24;
    } else {
      combine(s, hour_stats(h));
      ++h;
    }
  }
  if (h * kHour < b || s.empty) combine(s, scan(h * kHour, b));
  return s;
}

RateRow PricePath::row(Millis time, const Stats& s) const {
  RateRow r;
  r.time = floor_div(time, 1000);
  r.open = round_price(s.open);
  r.high = round_price(s.high);
  r.low = round_price(s.low);
  r.close = round_price(s.close);
  r.tick_volume = std::max<std::int64_t>(1, s.volume);
  r.spread = spread_;
  r.real_volume = 0;
  return r;
}

// Timeframes of an hour or less: their bars are equal slices of trading time.
std::vector<RateRow> PricePath::chunk_bars(Millis chunk, Millis now, int start_pos, int count) {
  std::vector<RateRow> out;
  const Millis end = trading_time(now);
  if (end < 0) return out;
  // While closed, trading time stands at the closure, which ends the last bar.
  const std::int64_t current = is_open(now) ? floor_div(end, chunk) : floor_div(end, chunk) - 1;
  const std::int64_t last = current - start_pos;
  if (last < 0) return out;
  const std::int64_t first = std::max<std::int64_t>(0, last - count + 1);
  out.reserve(std::size_t(last - first + 1));
  if (chunk == kHour) {
    for (std::int64_t i = first; i <= last; ++i) {
      const Millis a = i * chunk;
      const Millis b = std::min(a + chunk, end);
      out.push_back(row(real_time(a), b == a + chunk ? hour_stats(i) : scan(a, b)));
    }
    return out;
  }
  // Shorter bars: the whole stretch of the path at once.
  const std::int64_t q0 = load(first * chunk, std::min((last + 1) * chunk, end));
  for (std::int64_t i = first; i <= last; ++i) {
    const Millis a = i * chunk;
    out.push_back(row(real_time(a), scan_loaded(q0, a, std::min(a + chunk, end))));
  }
  return out;
}

// H4 and longer: bars start at calendar boundaries (weeks on Sunday, months on
// the 1st); a bar that lies wholly in a closure does not exist.
std::vector<RateRow> PricePath::calendar_bars(int timeframe, Millis now, int start_pos, int count) {
  auto align = [&](Millis t) -> Millis {
    switch (timeframe) {
      case TIMEFRAME_H4:
        return floor_div(t, 4 * kHour) * 4 * kHour;
      case TIMEFRAME_D1:
        return floor_div(t, kDay) * kDay;
      case TIMEFRAME_W1:
        return floor_div(t - kFirstSunday, kWeek) * kWeek + kFirstSunday;
      default:
        return month_start(t);
    }
  };
  auto end_of = [&](Millis start) -> Millis {
    switch (timeframe) {
      case TIMEFRAME_H4:
        return start + 4 * kHour;
      case TIMEFRAME_D1:
        return start + kDay;
      case TIMEFRAME_W1:
        return start + kWeek;
      default:
        return next_month_start(start);
    }
  };
  struct Bar {
    Millis start, a, b;
  };
  std::vector<Bar> found;
  const bool open_now = is_open(now);
  const Millis end = trading_time(now);
  const std::size_t wanted = std::size_t(start_pos) + std::size_t(count);
  for (Millis t0 = align(last_quote_time(now)); found.size() < wanted; t0 = align(t0 - 1)) {
    const Millis t1 = end_of(t0);
    if (t1 <= HISTORY_START_MS) break;
    const Millis a = trading_time(std::max(t0, HISTORY_START_MS));
    const Millis b = std::min(trading_time(t1), end);
    if (b > a || (found.empty() && open_now && b == a)) found.push_back({t0, a, b});
  }
  std::vector<RateRow> out;
  if (found.size() <= std::size_t(start_pos)) return out;
  out.reserve(found.size() - std::size_t(start_pos));
  for (auto it = found.rbegin(); it != found.rend() - start_pos; ++it) {
    out.push_back(row(it->start, range(it->a, it->b)));
  }
  return out;
}

std::optional<std::vector<RateRow>> PricePath::bars(int timeframe, Millis now, int start_pos,
                                                    int count) {
  switch (timeframe) {
    case TIMEFRAME_M1:
      return chunk_bars(kMinute, now, start_pos, count);
    case TIMEFRAME_M5:
      return chunk_bars(5 * kMinute, now, start_pos, count);
    case TIMEFRAME_M15:
      return chunk_bars(15 * kMinute, now, start_pos, count);
    case TIMEFRAME_M30:
      return chunk_bars(30 * kMinute, now, start_pos, count);
    case TIMEFRAME_H1:
      return chunk_bars(kHour, now, start_pos, count);
    case TIMEFRAME_H4:
    case TIMEFRAME_D1:
    case TIMEFRAME_W1:
    case TIMEFRAME_MN1:
      return calendar_bars(timeframe, now, start_pos, count);
    default:
      return std::nullopt;
  }
}

std::optional<PricePath::Crossing> PricePath::first_crossing(Millis from, Millis to, double offset,
                                                             double low, double high) const {
  const Millis a = trading_time(from);
  const Millis b = trading_time(to);
  if (b <= a) return std::nullopt;
  auto price = [&](double raw_bid) {
    const double bid = round_price(raw_bid);
    return offset == 0.0 ? bid : round_price(bid + offset);
  };
  // Block by block, so that a long gap (an engine that was down for days) is
  // looked at quickly.
  constexpr std::int64_t kBlock = 4096;
  const std::int64_t last = floor_div(b, kGrid);
  std::vector<double> block;
  for (std::int64_t q0 = floor_div(a, kGrid) + 1; q0 <= last; q0 += kBlock) {
    const std::int64_t n = std::min(kBlock, last - q0 + 1);
    block.resize(std::size_t(n));
    fill(q0, block.size(), block.data());
    for (std::int64_t i = 0; i < n; ++i) {
      const double p = price(block[std::size_t(i)]);
      if (p <= low || p >= high) return Crossing{real_time((q0 + i) * kGrid), p <= low};
    }
  }
  if (floor_mod(b, kGrid) != 0) {
    const double p = price(value(b));
    if (p <= low || p >= high) return Crossing{to, p <= low};
  }
  return std::nullopt;
}

}  // namespace selvarin::terminal
