"""Throughput of the JSON structural scan on a large payload, in GB/s.

Two shapes: a record-heavy document (many short strings, many commas and colons) and a
text-heavy one (long string values), each as bytes through scan_json_chunk and as str through
scan_json_text.

Usage: python bench/json_scan_bench.py [--mib 256] [--repeat 5]
"""
from __future__ import annotations

import argparse
import json
import random
import time

import quelvarn


def records(target: int, rng: random.Random) -> str:
    parts, size, i = [], 0, 0
    while size < target:
        rec = json.dumps({"id": i, "name": f"user{i}", "tags": ["a", "b", rng.choice("xyz")], "score": rng.random()})
        parts.append(rec)
        size += len(rec) + 1
        i += 1
    return "[" + ",".join(parts) + "]"


def prose(target: int, rng: random.Random) -> str:
    words = ["lorem", "ipsum", "dolor", "sit", "amet,", "quote\\\"d", "line\\n", "end."]
    parts, size = [], 0
    while size < target:
        body = " ".join(rng.choice(words) for _ in range(400))
        rec = '{"title": "t", "body": "' + body + '"}'
        parts.append(rec)
        size += len(rec) + 1
    return "[" + ",".join(parts) + "]"


def best_of(repeat: int, fn) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = random.Random(7)
    target = args.mib << 20
    for label, text in (("records", records(target, rng)), ("prose", prose(target, rng))):
        data = text.encode()
        for kind, fn in (("bytes", lambda: quelvarn.scan_json_chunk(data)), ("str", lambda: quelvarn.scan_json_text(text))):
            secs = best_of(args.repeat, fn)
            print(f"{label:8s} {kind:5s} {len(data) / 2**20:8.0f} MiB  {len(data) / secs / 1e9:6.2f} GB/s")


if __name__ == "__main__":
    main()
