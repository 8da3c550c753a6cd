"""The documents and queries of the side-by-side benchmark (bench/compare.py).

Documents come from real text first: the Cranfield abstracts and the standard library's
docstrings (both loaded by examples/corpus.py). Only when more documents are asked for than
that text holds, the rest is generated: words drawn with Zipf frequencies from the real
vocabulary ranked by its own frequency, extended by pronounceable made-up words so that the
vocabulary keeps growing with the corpus the way real vocabularies do (otherwise a large
corpus would have no rare terms left).

A document is a tuple (id, title, body, source, year, words, metadata_json) so that every
engine gets exactly the same values; the metadata JSON text is built here, outside any timing.

Query terms are plain ASCII words of 3-20 letters standing alone between spaces or ordinary
punctuation, so that every engine's tokenizer turns them into the same single token.
"""
from __future__ import annotations

import json
import math
import os
import random
import re
import sys
import zlib
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import corpus as real_corpus  # noqa: E402  (examples/corpus.py)

ID, TITLE, BODY, SOURCE, YEAR, WORDS, META = range(7)

_TOKEN = re.compile(r"[a-z0-9]+")
_WORD = re.compile(r"[a-z]{3,20}")
_STRIP = ".,;:!?()[]{}'\"`"
_YEAR = re.compile(r"\b(19[0-9]{2}|20[0-2][0-9])\b")


def _doc(id_: str, title: str, body: str, source: str, year: int) -> tuple:
    words = len(body.split())
    meta = json.dumps({"source": source, "year": year, "len": words}, separators=(",", ":"))
    return (id_, title, body, source, year, words, meta)


def _stable(text: str, span: int) -> int:
    return zlib.crc32(text.encode()) % span


def cranfield_docs(root: str, plain_ids: bool = False) -> list[tuple]:
    """Cranfield abstracts; the year comes from the citation when it names one. With
    plain_ids the ids are the collection's own numbers (as the judgements use them)."""
    out = []
    for d in real_corpus.cranfield_docs(root):
        m = _YEAR.search(d.metadata.get("source", ""))
        year = int(m.group(1)) if m else 1945 + _stable(d.id, 20)
        out.append(_doc(d.id if plain_ids else f"cran-{d.id}", d.title, d.body, "cranfield", year))
    return out


def stdlib_docs() -> list[tuple]:
    # Docstrings have no date; a stable made-up year keeps the filter class meaningful.
    return [_doc(f"py-{d.id}", d.title, d.body, "stdlib", 1991 + _stable(d.id, 34)) for d in real_corpus.stdlib_docs()]


def _pseudo_words(count: int, taken: set[str], rng: random.Random) -> list[str]:
    onsets = "b c d f g h l m n p r s t v w br cr dr fr gr pr tr st sp ch sh th pl cl bl".split()
    vowels = "a e i o u ai ea ou io ee".split()
    codas = ["", "n", "r", "s", "t", "l", "m", "nd", "st", "ng", "ck", "rt"]
    out: list[str] = []
    seen = set(taken)
    while len(out) < count:
        w = "".join(rng.choice(onsets) + rng.choice(vowels) + rng.choice(codas) for _ in range(rng.randint(1, 3)))
        if 3 <= len(w) <= 20 and w not in seen:
            seen.add(w)
            out.append(w)
    return out


def zipf_docs(count: int, real: list[tuple], seed: int = 7, start: int = 0) -> list[tuple]:
    """`count` generated documents whose word frequencies follow Zipf's law (s = 1) over the
    real vocabulary ranked by frequency, extended with made-up words (Heaps' law, K=30, 0.5)."""
    import numpy as np

    freq: Counter[str] = Counter()
    lengths = []
    for d in real:
        freq.update(_WORD.findall(d[BODY].lower()))
        lengths.append(max(20, min(d[WORDS], 2000)))
    lengths = lengths or [150]
    ranked = [w for w, _ in freq.most_common()]
    rng = random.Random(seed)
    expected_tokens = count * (sum(lengths) / len(lengths))
    want = int(30 * math.sqrt(expected_tokens))
    if want > len(ranked):
        ranked += _pseudo_words(want - len(ranked), set(ranked), rng)
    words = np.array(ranked, dtype=object)
    cum = np.cumsum(1.0 / np.arange(1, len(ranked) + 1))
    cum /= cum[-1]
    npr = np.random.default_rng(seed)
    out = []
    chunk = 5000
    for base in range(0, count, chunk):
        n = min(chunk, count - base)
        body_len = npr.choice(lengths, size=n)
        title_len = npr.integers(3, 11, size=n)
        total = int(body_len.sum() + title_len.sum())
        picks = words[np.minimum(np.searchsorted(cum, npr.random(total)), len(ranked) - 1)]
        years = npr.integers(1950, 2025, size=n)
        pos = 0
        for i in range(n):
            t = " ".join(picks[pos:pos + title_len[i]])
            pos += title_len[i]
            b = " ".join(picks[pos:pos + body_len[i]])
            pos += body_len[i]
            out.append(_doc(f"z-{start + base + i}", t.capitalize(), b, "zipf", int(years[i])))
    return out


def build_corpus(n: int, data_root: str | None, seed: int = 7) -> tuple[list[tuple], dict[str, int]]:
    """n documents: real text first (Cranfield, then stdlib docstrings), then Zipf text."""
    real = (cranfield_docs(data_root) if data_root else []) + stdlib_docs()
    docs = real[:n]
    if n > len(real):
        docs += zipf_docs(n - len(real), real, seed=seed)
    composition = Counter(d[SOURCE] for d in docs)
    return docs, dict(composition)


# --- queries -----------------------------------------------------------------------------

# Latency classes in report order, with a short description for the tables.
CLASSES = {
    "1 term": "one word taken from a random document",
    "2 terms": "two words of one random document, all must match",
    "3 terms": "three words of one random document, all must match",
    "rare term": "one word with document frequency 2-10 (or the rarest there are)",
    "common term": "one of the 20 most frequent words",
    "rare + common": "a rare and a common word, both must match",
    "2 terms + filter": "'2 terms' restricted to year >= the 70th percentile year",
    "any of 2-3 terms": "two or three words of one random document, any may match (disjunctive)",
    "1 term + range": "'1 term' restricted to a range of years holding about a fifth of the documents",
    "phrase": "two adjacent words of a random document as a phrase",
    "fuzzy": "a word of >= 5 letters with one letter changed, edit distance 1",
}


def _plain_words(text: str) -> list[str | None]:
    """Per whitespace item: the word when the item is a plain word (punctuation around it
    allowed), else None."""
    out: list[str | None] = []
    for item in text.lower().split():
        core = item.strip(_STRIP)
        out.append(core if _WORD.fullmatch(core) else None)
    return out


def _adjacent_pairs(text: str) -> list[tuple[str, str]]:
    """Two consecutive items that are bare words with no punctuation between them."""
    items = text.lower().split()
    return [(a, b) for a, b in zip(items, items[1:]) if _WORD.fullmatch(a) and _WORD.fullmatch(b)]


def document_frequencies(docs: list[tuple]) -> Counter:
    df: Counter[str] = Counter()
    for d in docs:
        df.update(set(_TOKEN.findall(f"{d[TITLE]} {d[BODY]}".lower())))
    return df


def make_queries(docs: list[tuple], per_class: int, seed: int = 11) -> dict[str, list[dict]]:
    rng = random.Random(seed)
    df = document_frequencies(docs)
    words_df = [(w, c) for w, c in df.items() if _WORD.fullmatch(w)]
    common = [w for w, _ in sorted(words_df, key=lambda x: (-x[1], x[0]))[:20]]
    low = sorted((x for x in words_df if x[1] >= 2), key=lambda x: (x[1], x[0]))
    rare = [w for w, c in low if c <= 10]
    if len(rare) < 50:
        rare = [w for w, _ in low[:200]]
    years = sorted(d[YEAR] for d in docs)
    year_min = years[int(0.7 * (len(years) - 1))]
    range_lo, range_hi = years[int(0.4 * (len(years) - 1))], years[int(0.6 * (len(years) - 1))]

    def doc_words(min_distinct: int, min_len: int = 3) -> list[str]:
        for _ in range(1000):
            ws = [w for w in _plain_words(rng.choice(docs)[BODY]) if w and len(w) >= min_len]
            if len(set(ws)) >= min_distinct:
                return ws
        raise RuntimeError("corpus has no documents with enough plain words")

    def distinct(n: int) -> list[str]:
        ws = doc_words(n)
        picked: list[str] = []
        while len(picked) < n:
            w = rng.choice(ws)
            if w not in picked:
                picked.append(w)
        return picked

    def phrase() -> list[str]:
        for _ in range(1000):
            pairs = _adjacent_pairs(rng.choice(docs)[BODY])
            if pairs:
                return list(rng.choice(pairs))
        raise RuntimeError("corpus has no adjacent plain words")

    def typo() -> dict:
        w = rng.choice(doc_words(1, min_len=5))
        i = rng.randrange(1, len(w) - 1)
        c = rng.choice([ch for ch in "abcdefghijklmnopqrstuvwxyz" if ch != w[i]])
        return {"fuzzy": w[:i] + c + w[i + 1:], "word": w}

    q: dict[str, list[dict]] = {c: [] for c in CLASSES}
    for _ in range(per_class):
        q["1 term"].append({"terms": distinct(1)})
        q["2 terms"].append({"terms": distinct(2)})
        q["3 terms"].append({"terms": distinct(3)})
        q["rare term"].append({"terms": [rng.choice(rare)]})
        q["common term"].append({"terms": [rng.choice(common)]})
        q["rare + common"].append({"terms": [rng.choice(rare), rng.choice(common)]})
        q["2 terms + filter"].append({"terms": distinct(2), "year_min": year_min})
        q["any of 2-3 terms"].append({"terms": distinct(rng.choice((2, 3))), "any": True})
        q["1 term + range"].append({"terms": distinct(1), "year_min": range_lo, "year_max": range_hi})
        q["phrase"].append({"phrase": phrase()})
        q["fuzzy"].append(typo())
    return q
