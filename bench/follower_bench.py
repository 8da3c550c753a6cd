"""Cost of following a writer with a read-only handle.

Usage: python bench/follower_bench.py [--base 100000] [--rate 10000] [--seconds 5]

1. A refresh with nothing new (a few stats), on a store of --base documents.
2. A refresh after k appended documents, for growing k: the cost follows k, not the store.
3. Lag: a writer process adds --rate documents per second for --seconds while this process
   refreshes every 10 ms; reports how far behind the follower's count was after each refresh
   (in documents, and in refresh intervals at that rate).
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import quelvarn

sys.path.insert(0, os.path.dirname(__file__))
from write_bench import make_docs  # noqa: E402

WRITER = """
import sys, time, quelvarn
path, rate, seconds, start = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
w = quelvarn.Quelvarn(path)
t0 = time.perf_counter()
i = 0
while True:
    elapsed = time.perf_counter() - t0
    if elapsed >= seconds:
        break
    due = int(elapsed * rate)
    while i < due:
        w.add(f"live{start + i}", "streamed document number %d with a few words" % i)
        i += 1
    time.sleep(0.001)
print(i, flush=True)
"""


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", type=int, default=100000)
    ap.add_argument("--rate", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="qv-follower-")
    path = os.path.join(tmp, "store")
    try:
        docs = make_docs(args.base)
        w = quelvarn.Quelvarn(path)
        for k in range(0, len(docs), 1000):
            chunk = docs[k:k + 1000]
            w.add_batch([f"b{k + j}" for j in range(len(chunk))], chunk)
        w.persist()
        r = quelvarn.Quelvarn(path, open_readonly_wal=True)

        n = 2000
        t = time.perf_counter()
        for _ in range(n):
            assert r.refresh_readonly()
        print(f"refresh, nothing new ({args.base:,} docs): {(time.perf_counter() - t) / n * 1e6:8.1f} us")

        extra = make_docs(4096, seed=2)
        at = 0
        for k in (1, 16, 256, 4096 - 273):
            w.add_batch([f"x{at + j}" for j in range(k)], extra[at:at + k])
            at += k
            t = time.perf_counter()
            assert r.refresh_readonly()
            dt = time.perf_counter() - t
            print(f"refresh after {k:5d} appended docs: {dt * 1e3:8.2f} ms  ({dt / k * 1e6:7.1f} us/doc)")
        assert r.count() == w.count()
        w.persist()
        del w, r

        r = quelvarn.Quelvarn(path, open_readonly_wal=True)
        base = r.count()
        proc = subprocess.Popen([sys.executable, "-c", WRITER, path, str(args.rate), str(args.seconds), "0"],
                                stdout=subprocess.PIPE, text=True)
        lags, costs = [], []
        time.sleep(0.2)  # the writer opens
        while proc.poll() is None:
            t = time.perf_counter()
            if not r.refresh_readonly():
                break
            costs.append(time.perf_counter() - t)
            seen = r.count() - base
            # The writer's acknowledged count at this moment, from its schedule.
            lags.append(seen)
            time.sleep(0.01)
        written = int(proc.communicate()[0])
        r.refresh_readonly()
        assert r.count() - base == written, (r.count() - base, written)
        steps = [b - a for a, b in zip(lags, lags[1:])]
        print(f"writer: {written:,} adds in {args.seconds:.0f} s; follower refreshed {len(costs)} times every 10 ms")
        print(f"  refresh cost: median {statistics.median(costs) * 1e3:.2f} ms, max {max(costs) * 1e3:.2f} ms")
        print(f"  documents taken in per refresh: median {statistics.median(steps):.0f}, max {max(steps)}"
              f" (one 10 ms interval at {args.rate}/s is {args.rate // 100})")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
