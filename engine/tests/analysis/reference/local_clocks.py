#!/usr/bin/env python3
"""Local clock texts from Python's zoneinfo, for the market clock to be compared with.

Instants: every 67 minutes (so the minutes vary) from 2024-01-01 to 2026-12-31
UTC, plus each offset transition of the four zones in that span, one second
before it, at it and one second after it, plus a few instants with
microseconds. One JSON list per line: [unix microseconds, utc isoformat,
weekday, [session local times], [UTC, New York, London, Tokyo clocks]].
"""
import json
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

SESSION_ZONES = ["Australia/Sydney", "Asia/Tokyo", "Europe/London", "America/New_York"]
CLOCK_ZONES = ["America/New_York", "Europe/London", "Asia/Tokyo"]
START = datetime(2024, 1, 1, tzinfo=timezone.utc)
END = datetime(2027, 1, 1, tzinfo=timezone.utc)


def transitions(zone):
    z = ZoneInfo(zone)
    found = []
    t = START
    step = timedelta(hours=1)
    while t < END:
        if t.astimezone(z).utcoffset() != (t + step).astimezone(z).utcoffset():
            lo, hi = t, t + step
            while hi - lo > timedelta(seconds=1):
                mid = lo + (hi - lo) / 2
                mid = mid.replace(microsecond=0)
                if mid.astimezone(z).utcoffset() == lo.astimezone(z).utcoffset():
                    lo = mid
                else:
                    hi = mid
            found.append(hi)
        t += step
    return found


def main():
    instants = []
    t = START
    while t < END:
        instants.append(t)
        t += timedelta(minutes=67)
    for zone in SESSION_ZONES:
        for tr in transitions(zone):
            instants += [tr - timedelta(seconds=1), tr, tr + timedelta(seconds=1)]
    instants += [
        datetime(2025, 3, 9, 6, 59, 59, 999999, tzinfo=timezone.utc),
        datetime(2025, 6, 1, 12, 0, 0, 1, tzinfo=timezone.utc),
        datetime(2025, 12, 31, 23, 59, 59, 500000, tzinfo=timezone.utc),
    ]
    session_zones = [ZoneInfo(z) for z in SESSION_ZONES]
    clock_zones = [ZoneInfo(z) for z in CLOCK_ZONES]
    epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
    lines = []
    for t in instants:
        delta = t - epoch
        micros = (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds
        row = [
            micros,
            t.isoformat(),
            t.strftime("%A"),
            [t.astimezone(z).strftime("%Y-%m-%d %H:%M %Z") for z in session_zones],
            [t.strftime("%Y-%m-%d %H:%M:%S UTC")]
            + [t.astimezone(z).strftime("%Y-%m-%d %H:%M:%S %Z") for z in clock_zones],
        ]
        lines.append(json.dumps(row))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
