"""Write throughput of quelvarn: single add() with the default sync interval, add() with
every write synced (interval 0), and add_batch() of 1,000 documents, on ~1 KB documents of
Zipf-distributed English-like words.

Usage: python bench/write_bench.py [--docs 100000] [--only batch]

The first add() figure averages over a store growing from empty to --docs documents; the last
one is measured on the full store.

With `--only batch` only add_batch() and the reopen run (how a store of a million documents is
built and replayed in reasonable time).

Peers (SQLite FTS5, tantivy) are compared side by side by the benchmark suite; this script
measures quelvarn alone so that a change to the write path can be checked quickly.
"""
from __future__ import annotations

import argparse
import itertools
import random
import shutil
import tempfile
import time

import quelvarn


def make_docs(n: int, seed: int = 1) -> list[str]:
    rng = random.Random(seed)
    vocab = ["".join(rng.choice("etaoinshrdlcumwfgypbvk") for _ in range(rng.randint(2, 9))) for _ in range(50000)]
    cum = list(itertools.accumulate(1.0 / (i + 1) for i in range(len(vocab))))
    docs = []
    for _ in range(n):
        words = rng.choices(vocab, cum_weights=cum, k=170)
        docs.append(" ".join(words)[:1024])
    return docs


def rate(label: str, count: int, secs: float) -> None:
    print(f"{label:45s} {count / secs:12,.0f} docs/s  ({secs * 1e6 / count:8.1f} us/doc)")


def single_adds(root: str, docs: list[str]) -> None:
    h = quelvarn.Quelvarn(f"{root}/single")
    t0 = time.perf_counter()
    for i, d in enumerate(docs):
        h.add(f"d{i}", d)
    rate(f"add(), default interval, {len(docs)} docs", len(docs), time.perf_counter() - t0)
    del h

    h = quelvarn.Quelvarn(f"{root}/synced", wal_sync_interval_ms=0)
    n = min(2000, len(docs))
    t0 = time.perf_counter()
    for i in range(n):
        h.add(f"d{i}", docs[i])
    rate(f"add(), interval 0 (fdatasync per write), {n}", n, time.perf_counter() - t0)
    del h


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100000)
    ap.add_argument("--only", choices=["batch"], default=None)
    args = ap.parse_args()
    # The documents added onto the full store at the end come from the same vocabulary (a
    # second seed would draw a new one, and every word of them would be new to the store).
    docs = make_docs(args.docs + 5000)
    docs, more = docs[:args.docs], docs[args.docs:]
    root = tempfile.mkdtemp(prefix="qv-write-bench-")
    try:
        if args.only != "batch":
            single_adds(root, docs)

        h = quelvarn.Quelvarn(f"{root}/batch")
        t0 = time.perf_counter()
        for start in range(0, len(docs), 1000):
            chunk = docs[start:start + 1000]
            h.add_batch([f"d{start + j}" for j in range(len(chunk))], chunk)
        rate(f"add_batch() of 1000, {len(docs)} docs", len(docs), time.perf_counter() - t0)
        t0 = time.perf_counter()
        del h
        h = quelvarn.Quelvarn(f"{root}/batch")
        rate(f"reopen (log replay) of {h.count()} docs", h.count(), time.perf_counter() - t0)
        if args.only != "batch":
            # Single adds onto the full store: the rate a store of this size keeps up, where
            # the first run above averages over a store growing from empty.
            t0 = time.perf_counter()
            for i, d in enumerate(more):
                h.add(f"more{i}", d)
            rate(f"add() onto {len(docs)} docs, {len(more)} docs", len(more), time.perf_counter() - t0)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
