// The indicator set and market structure of analyze_rates, computed with the npm
// package technicalindicators on the same 500 bars as the C++ benchmark
// (engine/bench/analysis/analysis_bench.cpp), timed in a loop. Prints one JSON
// line: {"us_per_call": ..., "iterations": ...}.
import ti from "technicalindicators";

const { EMA, RSI, MACD, ATR, BollingerBands, Stochastic, ADX } = ti;

// The C++ benchmark's generator: a 32-bit LCG driving a random walk.
function walk(n) {
  let state = 20250303 >>> 0;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
  const high = [], low = [], close = [];
  let c = 1.1;
  for (let i = 0; i < n; i++) {
    const open = c;
    c = open + (next() - 0.5) * 0.002;
    high.push((open > c ? open : c) + next() * 0.0005);
    low.push((open < c ? open : c) - next() * 0.0005);
    close.push(c);
  }
  return { high, low, close };
}

function analyze(b) {
  const last = (xs) => (xs.length ? xs[xs.length - 1] : null);
  const ema20 = last(EMA.calculate({ period: 20, values: b.close }));
  const ema50 = last(EMA.calculate({ period: 50, values: b.close }));
  const ema200 = last(EMA.calculate({ period: 200, values: b.close }));
  const rsi = last(RSI.calculate({ period: 14, values: b.close }));
  const macd = last(MACD.calculate({
    values: b.close, fastPeriod: 12, slowPeriod: 26, signalPeriod: 9,
    SimpleMAOscillator: false, SimpleMASignal: false,
  }));
  const atr = last(ATR.calculate({ high: b.high, low: b.low, close: b.close, period: 14 }));
  const bands = last(BollingerBands.calculate({ period: 20, values: b.close, stdDev: 2 }));
  const stoch = last(Stochastic.calculate({
    high: b.high, low: b.low, close: b.close, period: 14, signalPeriod: 3,
  }));
  const adx = last(ADX.calculate({ high: b.high, low: b.low, close: b.close, period: 14 }));

  const n = b.close.length;
  const hi = Math.max(...b.high.slice(n - 24));
  const lo = Math.min(...b.low.slice(n - 24));
  const diff = hi - lo;
  const fibonacci = { "0.0": lo, "0.236": lo + 0.236 * diff, "0.382": lo + 0.382 * diff,
    "0.5": lo + 0.5 * diff, "0.618": lo + 0.618 * diff, "0.786": lo + 0.786 * diff, "1.0": hi };
  const swingHighs = [], swingLows = [];
  for (let i = 3; i + 3 < n; i++) {
    const wh = b.high.slice(i - 3, i + 4), wl = b.low.slice(i - 3, i + 4);
    if (b.high[i] === Math.max(...wh)) swingHighs.push(b.high[i]);
    if (b.low[i] === Math.min(...wl)) swingLows.push(b.low[i]);
  }
  const trend = ema20 > ema50 && ema50 > ema200 ? "bullish"
    : ema20 < ema50 && ema50 < ema200 ? "bearish" : "mixed";
  return { ema20, ema50, ema200, rsi, macd, atr, bands, stoch, adx, trend, fibonacci,
    swing_highs: swingHighs.slice(-5), swing_lows: swingLows.slice(-5) };
}

const bars = walk(500);
let sink = 0;
for (let i = 0; i < 50; i++) sink += analyze(bars).ema20;  // warm-up for the JIT
const minMs = 1000;
let iterations = 0;
const start = process.hrtime.bigint();
let elapsed = 0n;
do {
  sink += analyze(bars).ema20;
  iterations++;
  elapsed = process.hrtime.bigint() - start;
} while (elapsed < BigInt(minMs) * 1000000n);
const us = Number(elapsed) / 1000 / iterations;
console.log(JSON.stringify({ us_per_call: us, iterations, sink: sink > 0 }));
