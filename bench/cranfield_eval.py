"""Ranking quality on the Cranfield collection: query sanitizing and the two measures.

- nDCG@10 with graded gains (examples/corpus.py maps code 1 -> 4 ... code 4 -> 1; -1 and
  anything else is "not relevant"), linear gain, log2(rank + 1) discount, ideal ordering
  taken from all judged documents of the query.
- MAP: mean over queries of average precision, counting every judged document (codes 1-4)
  as relevant and dividing by the number of relevant documents of the query, over the
  ranked list the engine returned (depth set by the caller).
"""
from __future__ import annotations

import math
import re

_WORD = re.compile(r"[a-z0-9]+")


def sanitize(text: str) -> str:
    """Lowercase words only: no punctuation, quotes, field prefixes, boosts or upper-case
    operators, so a query parser reads the text as a plain bag of words."""
    return " ".join(_WORD.findall(text.lower()))


def ndcg_at_k(ranked: list[str], grades: dict[str, int], k: int = 10) -> float:
    def dcg(gains):
        return sum(g / math.log2(i + 2) for i, g in enumerate(gains))

    ideal = dcg(sorted(grades.values(), reverse=True)[:k])
    return dcg([grades.get(d, 0) for d in ranked[:k]]) / ideal if ideal > 0 else 0.0


def average_precision(ranked: list[str], relevant: set[str]) -> float:
    if not relevant:
        return 0.0
    hits, total = 0, 0.0
    for i, d in enumerate(ranked, 1):
        if d in relevant:
            hits += 1
            total += hits / i
    return total / len(relevant)


def evaluate(runs: dict[int, list[str]], qrels: dict[int, dict[str, int]], k: int = 10) -> dict:
    """runs: query number -> ranked doc ids. Queries without judgements are left out; a
    judged query the run has no list for scores 0."""
    judged = [q for q in sorted(qrels) if qrels[q]]
    if not judged:
        return {"ndcg@10": 0.0, "map": 0.0, "queries": 0}
    nd = sum(ndcg_at_k(runs.get(q, []), qrels[q], k) for q in judged)
    ap = sum(average_precision(runs.get(q, []), set(qrels[q])) for q in judged)
    return {f"ndcg@{k}": nd / len(judged), "map": ap / len(judged), "queries": len(judged)}
