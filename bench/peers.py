"""The three engines of the side-by-side benchmark behind one small interface.

    e = ENGINES[name]()        # imports the engine's module
    e.create(path) / e.open(path) / e.close()
    e.add_batch(docs) / e.add_one(doc) / e.finish()   # finish = durable and searchable
    run = e.plan(cls, query, k)  # None when the engine has no such query; else a callable
    ids = run()                 # returns the top-k ids; this call is what gets timed

`plan` builds the engine's query text outside the timing (each user hands their engine a
string); parsing it, searching, and reading id and title of each hit happen inside `run`.

Latency classes are conjunctive everywhere (quelvarn's default BM25, FTS5's implicit AND,
tantivy's conjunction_by_default); ranking quality (`quality_runs`) is disjunctive everywhere.
Documents are tuples from bench/workload.py.
"""
from __future__ import annotations

import json
import os

from workload import BODY, ID, META, SOURCE, TITLE, WORDS, YEAR

PHRASE_CLASSES = {"phrase"}
FILTER_CLASSES = {"2 terms + filter", "1 term + range"}
FUZZY_CLASSES = {"fuzzy"}


class Quelvarn:
    name = "quelvarn"

    def __init__(self):
        import quelvarn

        self.mod = quelvarn
        self.h = None

    def version(self) -> str:
        return "module " + self.mod.__file__

    def create(self, path: str) -> None:
        self.h = self.mod.Quelvarn(path)

    open = create

    def add_batch(self, docs) -> None:
        self.h.add_batch([d[ID] for d in docs], [d[BODY] for d in docs], [d[TITLE] for d in docs], [d[META] for d in docs])

    def add_one(self, d) -> None:
        self.h.add(d[ID], d[BODY], title=d[TITLE], metadata=d[META])

    def commit(self) -> None:
        # A checkpoint, as the peers commit: the next open loads the index instead of
        # replaying the log.
        self.h.persist()

    def finish(self) -> None:
        self.commit()
        self.close()

    def close(self) -> None:
        self.h = None

    def plan(self, cls: str, query: dict, k: int):
        h = self.h
        if cls in FUZZY_CLASSES:
            if not hasattr(h, "search"):
                return None
            text = query["fuzzy"]
            return lambda: [r[0] for r in h.search(text, limit=k, fuzzy_dist=1)]
        if not hasattr(h, "search_bm25"):
            return None
        if cls in PHRASE_CLASSES:
            text = '"' + " ".join(query["phrase"]) + '"'
        else:
            text = " ".join(query["terms"])
        if cls in FILTER_CLASSES:
            bounds = {"$gte": query["year_min"]}
            if "year_max" in query:
                bounds["$lte"] = query["year_max"]
            flt = json.dumps({"year": bounds})
            return lambda: [r[0] for r in h.search_bm25(text, filter=flt, limit=k)]
        any_ = bool(query.get("any"))
        return lambda: [r[0] for r in h.search_bm25(text, limit=k, match_any=any_)]

    def quality_variants(self) -> list[str]:
        return [v for v, m in (("search_bm25", "search_bm25"), ("search_query", "search_query")) if hasattr(self.h, m)]

    def quality_run(self, variant: str, text: str, k: int) -> list[str]:
        if variant == "search_bm25":
            return [r[0] for r in self.h.search_bm25(text, match_any=True, limit=k)]
        return [r[0] for r in self.h.search_query(text, limit=k)]


class Fts5:
    """SQLite FTS5: title and body indexed with unicode61 (no stemming), id and metadata
    values as UNINDEXED columns, WAL journal with synchronous=NORMAL (a commit is written to
    the log but not synced, like quelvarn's default deferred log sync)."""

    name = "fts5"
    FILE = "fts.db"

    def __init__(self):
        import sqlite3

        self.sqlite3 = sqlite3
        self.db = None

    def version(self) -> str:
        return "SQLite " + self.sqlite3.sqlite_version

    def _connect(self, path: str) -> None:
        os.makedirs(path, exist_ok=True)
        self.db = self.sqlite3.connect(os.path.join(path, self.FILE), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")

    def create(self, path: str) -> None:
        self._connect(path)
        self.db.execute(
            "CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, body, source UNINDEXED, "
            "year UNINDEXED, len UNINDEXED, tokenize='unicode61')"
        )

    open = _connect

    _INSERT = "INSERT INTO docs(id, title, body, source, year, len) VALUES (?, ?, ?, ?, ?, ?)"

    def add_batch(self, docs) -> None:
        self.db.execute("BEGIN")
        self.db.executemany(self._INSERT, [(d[ID], d[TITLE], d[BODY], d[SOURCE], d[YEAR], d[WORDS]) for d in docs])
        self.db.execute("COMMIT")

    def add_one(self, d) -> None:
        self.db.execute(self._INSERT, (d[ID], d[TITLE], d[BODY], d[SOURCE], d[YEAR], d[WORDS]))

    def commit(self) -> None:
        pass  # every batch committed already

    def finish(self) -> None:
        self.close()

    def close(self) -> None:
        if self.db is not None:
            self.db.close()
            self.db = None

    _TOP = "SELECT id, title, rank FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT ?"
    _TOP_YEAR = "SELECT id, title, rank FROM docs WHERE docs MATCH ? AND year >= ? ORDER BY rank LIMIT ?"
    _TOP_YEARS = "SELECT id, title, rank FROM docs WHERE docs MATCH ? AND year BETWEEN ? AND ? ORDER BY rank LIMIT ?"

    def plan(self, cls: str, query: dict, k: int):
        if cls in FUZZY_CLASSES:
            return None  # FTS5 has no typo-tolerant matching
        db = self.db
        if cls in PHRASE_CLASSES:
            match = '"' + " ".join(query["phrase"]) + '"'
        else:
            match = (" OR " if query.get("any") else " ").join(f'"{t}"' for t in query["terms"])
        if cls in FILTER_CLASSES:
            if "year_max" in query:
                args = (match, query["year_min"], query["year_max"], k)
                return lambda: [r[0] for r in db.execute(self._TOP_YEARS, args).fetchall()]
            args = (match, query["year_min"], k)
            return lambda: [r[0] for r in db.execute(self._TOP_YEAR, args).fetchall()]
        args = (match, k)
        return lambda: [r[0] for r in db.execute(self._TOP, args).fetchall()]

    def quality_variants(self) -> list[str]:
        return ["bm25()"]

    def quality_run(self, variant: str, text: str, k: int) -> list[str]:
        match = " OR ".join(f'"{w}"' for w in text.split())
        if not match:
            return []
        return [r[0] for r in self.db.execute(self._TOP, (match, k)).fetchall()]


class Tantivy:
    """tantivy: title and body text fields (stored, positions, a simple tokenizer with
    lowercasing and ASCII folding like the other two), a raw stored id, year and len integer
    fields (indexed, fast) and a raw source field. Bulk loading commits once at the end;
    the writer's thread count comes from QUELVARN_BENCH_TANTIVY_THREADS (default 1, so
    every engine indexes on one core)."""

    name = "tantivy"
    FIELDS = ["title", "body"]
    TOKENIZER = "bench_fold"

    def __init__(self):
        import tantivy

        self.t = tantivy
        self.index = self.writer = self.searcher = None
        self.threads = int(os.environ.get("QUELVARN_BENCH_TANTIVY_THREADS", "1"))

    def version(self) -> str:
        from importlib.metadata import PackageNotFoundError, version

        try:
            package = version("tantivy")
        except PackageNotFoundError:
            package = "?"
        return f"Python package {package} ({getattr(self.t, '__version__', '?')})"

    def _schema(self):
        t = self.t
        sb = t.SchemaBuilder()
        sb.add_text_field("id", stored=True, tokenizer_name="raw")
        sb.add_text_field("title", stored=True, tokenizer_name=self.TOKENIZER)
        sb.add_text_field("body", stored=True, tokenizer_name=self.TOKENIZER)
        sb.add_text_field("source", stored=True, tokenizer_name="raw")
        sb.add_integer_field("year", stored=True, indexed=True, fast=True)
        sb.add_integer_field("len", stored=True, indexed=True, fast=True)
        return sb.build()

    def _register(self) -> None:
        t = self.t
        analyzer = (
            t.TextAnalyzerBuilder(t.Tokenizer.simple())
            .filter(t.Filter.remove_long(40))
            .filter(t.Filter.lowercase())
            .filter(t.Filter.ascii_fold())
            .build()
        )
        self.index.register_tokenizer(self.TOKENIZER, analyzer)

    def create(self, path: str) -> None:
        os.makedirs(path, exist_ok=True)
        self.index = self.t.Index(self._schema(), path=path, reuse=False)
        self._register()
        self.writer = self.index.writer(heap_size=128_000_000, num_threads=self.threads)

    def open(self, path: str) -> None:
        self.index = self.t.Index.open(path)
        self._register()
        self.searcher = self.index.searcher()

    def _doc(self, d):
        return self.t.Document(id=d[ID], title=d[TITLE], body=d[BODY], source=d[SOURCE], year=d[YEAR], len=d[WORDS])

    def add_batch(self, docs) -> None:
        w = self.writer
        for d in docs:
            w.add_document(self._doc(d))

    def add_one(self, d) -> None:
        # A document is searchable (and durable) only after a commit.
        self.writer.add_document(self._doc(d))
        self.writer.commit()

    def commit(self) -> None:
        self.writer.commit()
        self.writer.wait_merging_threads()
        self.writer = None

    def finish(self) -> None:
        if self.writer is not None:
            self.commit()

    def close(self) -> None:
        self.writer = self.searcher = self.index = None

    def _top(self, query, k: int) -> list[str]:
        s = self.searcher
        out = []
        for _score, addr in s.search(query, k, count=False).hits:
            doc = s.doc(addr)
            out.append(doc["id"][0])
            doc["title"]
        return out

    def plan(self, cls: str, query: dict, k: int):
        t, index = self.t, self.index
        schema = index.schema
        if cls in FUZZY_CLASSES:
            word = query["fuzzy"]
            return lambda: self._top(
                t.Query.boolean_query(
                    [(t.Occur.Should, t.Query.fuzzy_term_query(schema, f, word, 1, True, False)) for f in self.FIELDS]
                ),
                k,
            )
        if cls in PHRASE_CLASSES:
            text = '"' + " ".join(query["phrase"]) + '"'
        else:
            text = " ".join(query["terms"])
        if cls in FILTER_CLASSES:
            y, y_max = query["year_min"], query.get("year_max")
            return lambda: self._top(
                t.Query.boolean_query(
                    [
                        (t.Occur.Must, index.parse_query(text, self.FIELDS, conjunction_by_default=True)),
                        (t.Occur.Must, t.Query.range_query(schema, "year", t.FieldType.Integer, lower_bound=y,
                                                           upper_bound=y_max)),
                    ]
                ),
                k,
            )
        conj = not query.get("any")
        return lambda: self._top(index.parse_query(text, self.FIELDS, conjunction_by_default=conj), k)

    def quality_variants(self) -> list[str]:
        return ["BM25"]

    def quality_run(self, variant: str, text: str, k: int) -> list[str]:
        if not text:
            return []
        return self._top(self.index.parse_query(text, self.FIELDS), k)


ENGINES = {e.name: e for e in (Quelvarn, Fts5, Tantivy)}
