#!/usr/bin/env python3
"""Indicator series computed with pandas, for the C++ indicators to be compared with.

Writes one JSON document to standard output: a list of cases, each with its bars
(high, low, close) and every indicator series at every index (null where
undefined). pandas' own primitives do the work: ewm(span, adjust=False) for the
exponential averages, rolling(N).mean() / .std() / .min() / .max() for the
windows. Run with Debian's /usr/bin/python3 (python3-pandas).
"""
import json
import sys

import numpy as np
import pandas as pd


def walk(seed, n):
    rng = np.random.default_rng(seed)
    close = 1.1 + np.cumsum(rng.normal(0.0, 0.001, n))
    open_ = np.concatenate(([close[0]], close[:-1]))
    high = np.maximum(open_, close) + np.abs(rng.normal(0.0, 0.0005, n))
    low = np.minimum(open_, close) - np.abs(rng.normal(0.0, 0.0005, n))
    return high, low, close


def flat(n):
    v = np.full(n, 1.08765)  # a price the plain blend would move by an ulp
    return v.copy(), v.copy(), v.copy()


def rising(n):
    close = 1.0 + 0.001 * np.arange(n)
    return close + 0.0004, close - 0.0004, close


def ties(seed, n):
    # Prices on a coarse grid, so equal highs, equal lows, flat ranges and
    # up == down moves occur often.
    rng = np.random.default_rng(seed)
    steps = np.cumsum(rng.integers(-1, 2, n))
    close = 100.0 + 0.5 * steps
    high = np.minimum(close + 0.5 * rng.integers(0, 2, n), close.max() - 1.0)
    high = np.maximum(high, close)
    low = close - 0.5 * rng.integers(0, 2, n)
    return high, low, close


def series(high, low, close):
    h = pd.Series(high)
    lo = pd.Series(low)
    c = pd.Series(close)

    def ema(s, n):
        return s.ewm(span=n, adjust=False).mean()

    d = c.diff()
    gain = d.clip(lower=0)
    loss = (-d).clip(lower=0)
    avg_gain = gain.rolling(14).mean()
    avg_loss = loss.rolling(14).mean()
    rs = avg_gain / avg_loss.replace(0, np.nan)
    rsi = 100 - 100 / (1 + rs)

    macd = ema(c, 12) - ema(c, 26)
    signal = ema(macd, 9)
    hist = macd - signal

    prev = c.shift(1)
    tr = pd.concat([h - lo, (h - prev).abs(), (lo - prev).abs()], axis=1).max(axis=1)
    atr = tr.rolling(14).mean()

    mid = c.rolling(20).mean()
    sd = c.rolling(20).std()
    upper = mid + 2.0 * sd
    lower = mid - 2.0 * sd

    ll = lo.rolling(14).min()
    hh = h.rolling(14).max()
    k = 100 * (c - ll) / (hh - ll).replace(0, np.nan)
    kd = k.rolling(3).mean()

    up = h - h.shift(1)
    down = lo.shift(1) - lo
    plus_dm = pd.Series(np.where((up > down) & (up > 0), up, 0.0))
    minus_dm = pd.Series(np.where((down > up) & (down > 0), down, 0.0))
    atr_nz = atr.replace(0, np.nan)
    plus_di = 100 * plus_dm.rolling(14).mean() / atr_nz
    minus_di = 100 * minus_dm.rolling(14).mean() / atr_nz
    dx = (plus_di - minus_di).abs() / (plus_di + minus_di).replace(0, np.nan) * 100
    adx = dx.rolling(14).mean()

    out = {
        "ema20": ema(c, 20), "ema50": ema(c, 50), "ema200": ema(c, 200), "rsi14": rsi,
        "macd": macd, "macd_signal": signal, "macd_hist": hist, "atr14": atr,
        "bollinger_mid": mid, "bollinger_upper": upper, "bollinger_lower": lower,
        "stoch_k": k, "stoch_d": kd, "adx14": adx,
    }
    return {name: [None if np.isnan(v) else float(v) for v in s] for name, s in out.items()}


def case(name, bars):
    high, low, close = bars
    return {
        "name": name,
        "high": [float(v) for v in high],
        "low": [float(v) for v in low],
        "close": [float(v) for v in close],
        "series": series(high, low, close),
    }


def main():
    cases = [
        case("walk50", walk(50, 50)),
        case("walk200", walk(200, 200)),
        case("walk250", walk(250, 250)),
        case("flat", flat(60)),
        case("rising", rising(80)),
        case("ties", ties(7, 220)),
    ]
    json.dump(cases, sys.stdout, allow_nan=False)


if __name__ == "__main__":
    main()
