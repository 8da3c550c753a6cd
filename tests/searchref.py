"""A plain-Python model of a store's documents and of the BM25 arithmetic, used to check
search results against an independent computation.

Every arithmetic step is rounded to 32-bit float, as the engine computes; the logarithm is
taken in double and rounded, which can differ from a 32-bit logarithm by one unit in the last
place, so comparisons allow a small relative error.
"""
import math
import struct

import quelvarn


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def idf(n, df):
    if n == 0 or df == 0:
        return 0.0
    df = min(df, n)
    return f32(math.log(f32(f32(f32(n - df) + 0.5) / f32(f32(df) + 0.5)) + 1.0))


def norm(dl, avgdl):
    dl = dl or 1
    return f32(1.2 * f32(0.25 + f32(f32(0.75 * dl) / avgdl)))


def term_score(tf, weight, nrm):
    return f32(f32(f32(2.2 * tf) * weight) / f32(tf + nrm))


class Model:
    """Live documents in insertion order: id -> (title tokens, body tokens, insertion number)."""

    def __init__(self):
        self.docs = {}
        self.seq = 0

    def add(self, doc_id, body, title=None):
        if doc_id in self.docs:
            return
        self.docs[doc_id] = (quelvarn._tokenize(title or ""), quelvarn._tokenize(body), self.seq)
        self.seq += 1

    def delete(self, doc_id):
        self.docs.pop(doc_id, None)

    def avgdl(self):
        n = len(self.docs)
        total = sum(len(t) + len(b) for t, b, _ in self.docs.values())
        return max(f32(f32(total) / f32(max(n, 1))), 1.0)

    def bm25(self, query, match_any=False):
        """[(id, score)] in result order for a plain BM25 query (no phrases, no filter)."""
        terms = list(dict.fromkeys(quelvarn._tokenize(query)))
        if not terms:
            return []
        n = len(self.docs)
        avg = self.avgdl()
        weights = []
        for t in terms:
            df_title = sum(1 for ti, _, _ in self.docs.values() if t in ti)
            df_body = sum(1 for _, bo, _ in self.docs.values() if t in bo)
            weights.append((idf(n, df_title), idf(n, df_body)))
        out = []
        for doc_id, (ti, bo, seq) in self.docs.items():
            present = [t in ti or t in bo for t in terms]
            if not (any(present) if match_any else all(present)):
                continue
            nrm = norm(len(ti) + len(bo), avg)
            s = 0.0
            for t, (wt, wb) in zip(terms, weights):
                if ti.count(t):
                    s = f32(s + term_score(ti.count(t), wt, nrm))
                if bo.count(t):
                    s = f32(s + term_score(bo.count(t), wb, nrm))
            out.append((doc_id, s, seq))
        out.sort(key=lambda r: (-r[1], -r[2]))
        return [(d, s) for d, s, _ in out]


def assert_same_ranking(got, want, rel=1e-5):
    """`got` are result tuples, `want` (id, score) pairs; ids in order, scores close."""
    assert len(got) == len(want), (got, want)
    for g, (wid, wscore) in zip(got, want):
        assert math.isclose(g[1], wscore, rel_tol=rel, abs_tol=1e-7), (g, wid, wscore)
    # Near-equal scores may swap places only if the reference rounding differs; demand the
    # same id wherever the reference scores are clearly separated.
    for i, (g, (wid, wscore)) in enumerate(zip(got, want)):
        neighbours = [want[j][1] for j in (i - 1, i + 1) if 0 <= j < len(want)]
        if all(not math.isclose(wscore, x, rel_tol=1e-5) for x in neighbours):
            assert g[0] == wid, (i, got, want)
