"""Inputs a hostile caller controls, against the same work with a harmless input of the same
size: many distinct metadata keys, a huge fuzzy distance, and highlighting a query of very many
words. Each line prints both times; their ratio should stay small (work bounded by the input).

Usage: python bench/hostile_bench.py [--keys 60000] [--words 200000]
"""
from __future__ import annotations

import argparse
import gc
import os
import shutil
import tempfile
import time

import quelvarn


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def keys_case(n: int, tmp: str) -> None:
    for label, meta in (("one key", lambda i: f'{{"k": {i}}}'), ("a new key each", lambda i: f'{{"k{i}": 1}}')):
        path = os.path.join(tmp, label.replace(" ", "-"))
        s = quelvarn.Quelvarn(path)
        add, _ = timed(lambda: s.add_batch([f"d{i}" for i in range(n)], ["text"] * n,
                                            metadatas=[meta(i) for i in range(n)]))
        del s
        gc.collect()
        reopen, s = timed(lambda: quelvarn.Quelvarn(path))
        print(f"add_batch of {n:,} documents, {label:15s}: add {add:6.2f} s, reopen {reopen:6.2f} s")
        del s
        gc.collect()


def fuzzy_case(tmp: str) -> None:
    s = quelvarn.Quelvarn(os.path.join(tmp, "fuzzy"))
    s.add("a", "hello world")
    for dist in (2, 2**32 - 1):
        t, _ = timed(lambda: s.search("helo", fuzzy_dist=dist))
        print(f"search with fuzzy_dist={dist:<12,}: {t * 1e3:8.2f} ms")


def highlight_case(words: int, tmp: str) -> None:
    s = quelvarn.Quelvarn(os.path.join(tmp, "highlight"))
    s.add("a", "alpha beta gamma " * 50)
    query = " ".join(f"w{i}" for i in range(words)) + " alpha"
    for hl in (False, True):
        t, r = timed(lambda: s.search(query, match_any=True, highlight=hl))
        print(f"{words:,}-word match_any query, highlight={hl!s:5s}: {t:6.2f} s ({len(r)} result)")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=60000)
    ap.add_argument("--words", type=int, default=200000)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="qv-hostile-")
    try:
        keys_case(args.keys, tmp)
        fuzzy_case(tmp)
        highlight_case(args.words, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
