"""The main job: build a store from a real corpus, then search it every way the library can.

Usage: python examples/demo.py [STORE_DIR]

Reads the Cranfield collection (aeronautics abstracts) when the shared data folder is present,
and the Python standard library's documentation in any case, indexes both into one quelvarn
store, reopens it (replaying the log), and then shows:
  - BM25 ranking (search_bm25) and paging;
  - the query language (search_query): +required, -excluded, "phrases", title: scopes;
  - typo tolerance (search with fuzzy_dist=1) on a misspelled query;
  - metadata filters, on strings and on numbers;
  - highlighted snippets;
  - a read transaction that keeps its view while the store changes.
"""
from __future__ import annotations

import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quelvarn  # noqa: E402
from corpus import Doc, cranfield_docs, data_dir, stdlib_docs  # noqa: E402

BOLD, PLAIN = ("\033[1m", "\033[0m") if sys.stdout.isatty() and not os.environ.get("NO_COLOR") else ("*", "*")


def section(title: str) -> None:
    print(f"\n== {title}")


def show(label: str, hits: list, snippets: bool = False) -> None:
    """Prints result tuples: (id, score, title, metadata_json, content, highlight)."""
    print(f"\n  {label}")
    if not hits:
        print("    (no results)")
    for doc_id, score, title, _meta, _content, highlight in hits:
        print(f"    {score:7.3f}  {doc_id:<28.28} {title[:60]}")
        if snippets and highlight:
            print(f"             {render(highlight)}")


def render(snippet: str) -> str:
    # Snippets are HTML: matches in <em>, the rest escaped.
    text = snippet.replace("<em>", BOLD).replace("</em>", PLAIN)
    text = text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")
    return " ".join(text.split())


def with_collection_fields(docs: list[Doc], collection: str) -> list[Doc]:
    for d in docs:
        d.metadata["collection"] = collection
        # Cranfield sources read like "j. ae. scs. 25, 1958, 324."; the year becomes a number.
        year = re.search(r"\b(19[0-9]{2})\b", d.metadata.get("source", ""))
        if year:
            d.metadata["year"] = int(year.group(1))
    return docs


def build(store_dir: str) -> quelvarn.Quelvarn:
    root = data_dir()
    t0 = time.perf_counter()
    docs = with_collection_fields(cranfield_docs(root), "cranfield") if root else []
    docs += with_collection_fields(stdlib_docs(), "stdlib")
    print(f"corpus: {len(docs)} documents ({'Cranfield + ' if root else ''}standard-library docs) "
          f"read in {time.perf_counter() - t0:.2f}s")

    store = quelvarn.Quelvarn(store_dir)
    t0 = time.perf_counter()
    batch = 500
    for i in range(0, len(docs), batch):
        chunk = docs[i:i + batch]
        store.add_batch([d.id for d in chunk], [d.body for d in chunk], [d.title or None for d in chunk],
                        [json.dumps(d.metadata) for d in chunk])
    secs = time.perf_counter() - t0
    print(f"indexed {store.count()} documents into {store_dir} in {secs:.2f}s ({len(docs) / secs:,.0f} docs/s)")

    t0 = time.perf_counter()
    store.persist()  # a checkpoint: the index goes to snapshot.bin and the log is emptied
    print(f"checkpointed in {time.perf_counter() - t0:.2f}s")
    del store
    t0 = time.perf_counter()
    store = quelvarn.Quelvarn(store_dir)
    print(f"reopened (snapshot loaded) in {time.perf_counter() - t0:.2f}s: {store.count()} documents")
    return store


def ranking(store: quelvarn.Quelvarn, cranfield: bool) -> None:
    section("BM25 ranking: search_bm25 (every word required unless match_any=True)")
    queries = ["supersonic flow over a wing", "boundary layer transition"] if cranfield else []
    for q in queries + ["socket timeout"]:
        show(repr(q), store.search_bm25(q, limit=3))
    show("'socket timeout', page 2 of 3 results each", store.search_bm25("socket timeout", page=1, page_size=3))
    q = "heat transfer shock" if cranfield else "gzip bz2 lzma"
    show(f"{q!r}, match_any=True", store.search_bm25(q, limit=3, match_any=True))


def query_language(store: quelvarn.Quelvarn, cranfield: bool) -> None:
    section("Query language: search_query")
    queries = ['+boundary +layer -turbulent', '"heat transfer" supersonic', "title:(delta wing) vortex"] \
        if cranfield else []
    queries += ['+json -decoder', '+title:socket +(timeout OR blocking)']
    for q in queries:
        show(repr(q), store.search_query(q, limit=3))


def typos(store: quelvarn.Quelvarn, cranfield: bool) -> None:
    section("Typo tolerance: search with fuzzy_dist")
    for q in (["aerodynamik heating"] if cranfield else []) + ["temprary directry"]:
        show(f"{q!r}, exact words", store.search(q, limit=3))
        show(f"{q!r}, fuzzy_dist=1 (one edit per word)", store.search(q, limit=3, fuzzy_dist=1))


def filters(store: quelvarn.Quelvarn, cranfield: bool) -> None:
    section("Metadata filters (JSON)")
    cases = [("pressure", '{"collection": "cranfield", "year": {"$lt": 1945}}'),
             ("pressure", '{"collection": "cranfield", "year": {"$gte": 1962}}')] if cranfield else []
    cases += [("encode", '{"module": "json"}'),
              ("encode", '{"module": {"$in": ["base64", "codecs"]}, "kind": "function"}'),
              ("thread", '{"module": "threading", "chars": {"$gte": 1000}}')]
    for q, f in cases:
        show(f"{q!r} where {f}", store.search_bm25(q, filter=f, limit=3))
    print(f"\n  exists({{'module': 'json'}}) -> {store.exists(json.dumps({'module': 'json'}))}")


def highlights(store: quelvarn.Quelvarn, cranfield: bool) -> None:
    section("Highlighted snippets (highlight=True)")
    q = "shock wave boundary layer interaction" if cranfield else "context manager"
    show(repr(q), store.search_bm25(q, limit=3, highlight=True, highlight_window=16), snippets=True)
    show("'colour' with fuzzy_dist=1 highlights near spellings",
         store.search("colour", limit=2, fuzzy_dist=1, highlight=True, highlight_window=12), snippets=True)


def read_transaction(store: quelvarn.Quelvarn) -> None:
    section("Read transaction: a stable view while the store changes")
    with store.begin_read() as txn:
        before = txn.count()
        store.add("demo-note", "A hovercraft glides on a cushion of air.", "Hovercraft", '{"collection": "demo"}')
        print(f"  after an add: handle count {store.count()}, transaction count {txn.count()} (was {before})")
        print(f"  'hovercraft' through the transaction: {len(txn.search_bm25('hovercraft'))} hit(s); "
              f"through the handle: {len(store.search_bm25('hovercraft'))} hit(s)")
    store.delete("demo-note")
    print(f"  deleted again: handle count {store.count()}")


def main() -> int:
    store_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="quelvarn-demo-")
    store = build(store_dir)
    cranfield = store.exists('{"collection": "cranfield"}')
    sample = "json.dumps"
    print(f"get_content({sample!r}) -> {(store.get_content(sample) or '')[:80]!r}...")
    ranking(store, cranfield)
    query_language(store, cranfield)
    typos(store, cranfield)
    filters(store, cranfield)
    highlights(store, cranfield)
    read_transaction(store)
    print(f"\nThe store stays at {store_dir}.")
    cli = os.path.join(os.path.dirname(sys.executable), "quelvarn")
    if os.path.exists(cli):
        print(f"Search it from the shell: {cli} search {store_dir} 'boundary layer' --highlight")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
