#!/usr/bin/env python3
"""quelvarn side by side with SQLite FTS5 and tantivy on the same documents and queries.

    scripts/bench [--docs N] [--quick] [options]     (installs peers, builds quelvarn)
    python bench/compare.py [--docs N] [--quick] ...   (uses whatever quelvarn is importable)
    python bench/compare.py --render-only JSON [--out REPORT]   (report and chart again, no run)

Measures bulk indexing, single adds, reopening, top-10 BM25 latency per query class
(median and p99), phrase and fuzzy queries, disk size and peak memory, and ranking quality
(nDCG@10, MAP) on Cranfield. Prints a table of ratios (quelvarn / peer), writes the report
bench/RESULTS.md (bench/results/RESULTS-quick.md with --quick), beside it the chart of the
ratios it embeds, named like it (bench/RESULTS.png), a copy of the chart in
bench/results/compare.png, and the raw numbers in bench/results/compare.json and in
bench/results/ under the report's name (RESULTS.json), so that each report's data survive
later runs: --render-only rebuilds a report and its chart from them.

Every measurement runs in a fresh subprocess of this script (`--worker KIND ARGS`) so that
one engine's peak resident memory (ru_maxrss) never mixes with another's, and a crash of
one engine costs only its own rows. A quelvarn query class reports n/a while the module
lacks the search method it needs.
"""
from __future__ import annotations

import argparse
import datetime
import gc
import importlib.util
import json
import math
import os
import pickle
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
RESULTS_DIR = os.path.join(HERE, "results")
sys.path.insert(0, HERE)

import workload  # noqa: E402

PEERS = ["fts5", "tantivy"]
ENGINE_ORDER = ["quelvarn"] + PEERS
LABEL = {"quelvarn": "quelvarn", "fts5": "SQLite FTS5", "tantivy": "tantivy"}
TOP_K = 10
QUALITY_DEPTH = 1000

# ============================================================ worker side (one per process)


def _peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # KiB on Linux


def _load(path: str):
    with open(path, "rb") as f:
        return pickle.load(f)


def _disk(path: str) -> tuple[int, int]:
    """(sum of file lengths, bytes actually allocated) under path."""
    apparent = allocated = 0
    for root, _dirs, files in os.walk(path):
        for name in files:
            st = os.lstat(os.path.join(root, name))
            apparent += st.st_size
            allocated += st.st_blocks * 512
    return apparent, allocated


def _engine(name: str):
    from peers import ENGINES

    return ENGINES[name]()


def worker_build(a: dict) -> dict:
    docs = _load(a["corpus"])
    base = _peak_mib()
    e = _engine(a["engine"])
    shutil.rmtree(a["store"], ignore_errors=True)
    batch = a["batch"]
    gc.collect()
    t0 = time.perf_counter()
    e.create(a["store"])
    for i in range(0, len(docs), batch):
        e.add_batch(docs[i:i + batch])
    # The final commit is timed alone; closing (freeing the writer's memory) is not part of it.
    t1 = time.perf_counter()
    e.commit()
    finish_s = time.perf_counter() - t1
    e.finish()
    secs = time.perf_counter() - t0
    apparent, allocated = _disk(a["store"])
    return {"docs": len(docs), "secs": secs, "finish_s": finish_s, "apparent": apparent, "allocated": allocated,
            "base_mib": base, "peak_mib": _peak_mib(), "version": e.version()}


def worker_single(a: dict) -> dict:
    docs = _load(a["corpus"])[: a["count"]]
    base = _peak_mib()
    e = _engine(a["engine"])
    shutil.rmtree(a["store"], ignore_errors=True)
    gc.collect()
    t0 = time.perf_counter()
    e.create(a["store"])
    done = 0
    for d in docs:
        e.add_one(d)
        done += 1
        if time.perf_counter() - t0 > a["budget"]:
            break
    e.finish()
    secs = time.perf_counter() - t0
    shutil.rmtree(a["store"], ignore_errors=True)
    return {"docs": done, "secs": secs, "base_mib": base, "peak_mib": _peak_mib()}


def worker_search(a: dict) -> dict:
    os.environ.update(a.get("env", {}))
    with open(a["queries"]) as f:
        queries = json.load(f)
    base = _peak_mib()
    e = _engine(a["engine"])
    gc.collect()
    t0 = time.perf_counter()
    e.open(a["store"])
    open_s = time.perf_counter() - t0
    first = e.plan("common term", queries["common term"][0], TOP_K)
    first_s = None
    if first is not None:
        first()
        first_s = time.perf_counter() - t0
    out: dict = {"open_s": open_s, "open_first_s": first_s, "classes": {}}
    for cls, specs in queries.items():
        try:
            plans = [e.plan(cls, s, TOP_K) for s in specs]
            if any(p is None for p in plans):
                out["classes"][cls] = {"unsupported": True}
                continue
            results = [p() for p in plans]  # warm-up pass, also what the engines answered
            lat = []
            gc.collect()
            gc.disable()
            try:
                for _ in range(a["reps"]):
                    for p in plans:
                        t = time.perf_counter_ns()
                        p()
                        lat.append((time.perf_counter_ns() - t) / 1000.0)
            finally:
                gc.enable()
            out["classes"][cls] = {"lat_us": lat, "results": results if a["collect"] else None}
        except Exception as exc:  # one failing class must not hide the others
            out["classes"][cls] = {"error": f"{type(exc).__name__}: {exc}"}
    e.close()
    out.update(base_mib=base, peak_mib=_peak_mib(), version=e.version())
    return out


def worker_quality(a: dict) -> dict:
    from cranfield_eval import evaluate, sanitize

    root = a["data_root"]
    docs = workload.cranfield_docs(root, plain_ids=True)
    queries = workload.real_corpus.cranfield_queries(root)
    qrels = workload.real_corpus.cranfield_qrels(root)
    e = _engine(a["engine"])
    shutil.rmtree(a["store"], ignore_errors=True)
    e.create(a["store"])
    e.add_batch(docs)
    e.finish()
    e.open(a["store"])
    out = {}
    for variant in e.quality_variants():
        runs = {i + 1: e.quality_run(variant, sanitize(q), QUALITY_DEPTH) for i, q in enumerate(queries)}
        out[variant] = evaluate(runs, qrels)
    e.close()
    shutil.rmtree(a["store"], ignore_errors=True)
    return {"variants": out, "docs": len(docs)}


def worker_prepare(a: dict) -> dict:
    t0 = time.perf_counter()
    docs, composition = workload.build_corpus(a["docs"], a["data_root"])
    queries = workload.make_queries(docs, a["queries"])
    with open(a["corpus"], "wb") as f:
        pickle.dump(docs, f, protocol=pickle.HIGHEST_PROTOCOL)
    with open(a["queries_path"], "w") as f:
        json.dump(queries, f)
    return {"composition": composition, "avg_words": statistics.mean(d[workload.WORDS] for d in docs),
            "year_min": queries["2 terms + filter"][0]["year_min"], "secs": time.perf_counter() - t0}


WORKERS = {"prepare": worker_prepare, "build": worker_build, "single": worker_single, "search": worker_search, "quality": worker_quality}

# ============================================================ parent side


def run_worker(kind: str, args: dict) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", kind, json.dumps(args)]
    p = subprocess.run(cmd, capture_output=True, text=True)
    for line in reversed(p.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    tail = (p.stderr or p.stdout).strip().splitlines()[-5:]
    return {"error": f"exit {p.returncode}: " + " | ".join(tail)}


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def percentile(xs, q: float):
    if not xs:
        return None
    s = sorted(xs)
    return s[max(0, math.ceil(q / 100.0 * len(s)) - 1)]


def fmt(v) -> str:
    if v is None:
        return "n/a"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def machine() -> dict:
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), cpu)
    except OSError:
        pass
    ram = None
    try:
        with open("/proc/meminfo") as f:
            kb = next(int(l.split()[1]) for l in f if l.startswith("MemTotal"))
            ram = f"{kb / 1024 / 1024:.1f} GiB"
    except (OSError, StopIteration):
        pass
    try:
        rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"], capture_output=True, text=True).stdout.strip()
        rev = rev + (" (with uncommitted changes)" if dirty else "")
    except OSError:
        rev = "?"
    return {"cpu": cpu, "cores": os.cpu_count(), "ram": ram, "os": platform.platform(), "python": platform.python_version(),
            "commit": rev, "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")}


def available_engines(wanted: list[str]) -> tuple[list[str], list[str]]:
    ok, notes = [], []
    for name in wanted:
        mod = {"quelvarn": "quelvarn", "tantivy": "tantivy", "fts5": "sqlite3"}[name]
        if importlib.util.find_spec(mod) is None:
            notes.append(f"{LABEL[name]} is not importable (module '{mod}'); its columns are n/a.")
            continue
        if name == "fts5":
            import sqlite3

            try:
                sqlite3.connect(":memory:").execute("CREATE VIRTUAL TABLE t USING fts5(x)")
            except sqlite3.Error:
                notes.append("this Python's sqlite3 has no FTS5; its column is n/a.")
                continue
        ok.append(name)
    return ok, notes


def collect_rows(res: dict, engines: list[str]) -> list[dict]:
    """Rows of the main table: label, which direction is better, value per engine."""
    rows = []

    def add(label, better, per_engine, chart=True):
        rows.append({"label": label, "better": better, "values": {e: per_engine(e) for e in ENGINE_ORDER if e in engines}, "chart": chart})

    def ok(e, kind):
        return [r for r in res[e].get(kind, []) if "error" not in r]

    add("bulk indexing (docs/s)", "higher", lambda e: median([r["docs"] / r["secs"] for r in ok(e, "build")]))
    add("final commit / checkpoint (ms)", "lower",
        lambda e: median([r["finish_s"] * 1e3 for r in ok(e, "build") if "finish_s" in r]))
    add("single add (docs/s)", "higher", lambda e: median([r["docs"] / r["secs"] for r in ok(e, "single")]))
    add("open (ms)", "lower", lambda e: median([r["open_s"] * 1e3 for r in ok(e, "search")]))
    add("open + first query (ms)", "lower",
        lambda e: median([r["open_first_s"] * 1e3 if r["open_first_s"] is not None else None for r in ok(e, "search")]))
    add("disk, allocated (MiB)", "lower", lambda e: median([r["allocated"] / 2**20 for r in ok(e, "build")]))
    add("disk, file lengths (MiB)", "lower", lambda e: median([r["apparent"] / 2**20 for r in ok(e, "build")]), chart=False)
    add("peak RSS indexing (MiB over base)", "lower", lambda e: median([r["peak_mib"] - r["base_mib"] for r in ok(e, "build")]))
    add("peak RSS searching (MiB over base)", "lower", lambda e: median([r["peak_mib"] - r["base_mib"] for r in ok(e, "search")]))
    # quelvarn's data files not preloaded into memory (QUELVARN_DISABLE_AUTO_PREWARM=1); the
    # peers' own row above is the comparison.
    add("peak RSS searching, data files not preloaded (MiB over base)", "lower",
        lambda e: median([r["peak_mib"] - r["base_mib"] for r in ok(e, "search_no_prewarm")]) if e == "quelvarn"
        else median([r["peak_mib"] - r["base_mib"] for r in ok(e, "search")]))

    def lat(e, cls):
        samples = []
        for r in ok(e, "search"):
            c = r["classes"].get(cls, {})
            samples += c.get("lat_us") or []
        return samples

    for cls in workload.CLASSES:
        add(f"{cls}: p50 (µs)", "lower", lambda e, c=cls: percentile(lat(e, c), 50))
        add(f"{cls}: p99 (µs)", "lower", lambda e, c=cls: percentile(lat(e, c), 99), chart=False)
    return rows


def main_table(rows: list[dict], engines: list[str]) -> list[str]:
    peers = [p for p in PEERS if p in engines]
    head = ["metric", "better"] + [LABEL[e] for e in ENGINE_ORDER if e in engines] + [f"quelvarn / {LABEL[p]}" for p in peers]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        v = r["values"]
        cells = [r["label"], r["better"]] + [fmt(v[e]) for e in ENGINE_ORDER if e in engines]
        for p in peers:
            x = ratio(v.get("quelvarn"), v[p])
            cells.append("n/a" if x is None else f"{x:.2f}×")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def quality_table(res: dict, engines: list[str]) -> list[str]:
    lines = ["| engine | ranking | nDCG@10 | MAP |", "|---|---|---|---|"]
    names = {"search_bm25": "search_bm25(match_any=True)", "search_query": "search_query (OR)",
             "bm25()": "bm25(), OR of terms", "BM25": "BM25, OR query parser"}
    for e in ENGINE_ORDER:
        if e not in engines:
            continue
        q = res[e].get("quality")
        if not q or "error" in q:
            lines.append(f"| {LABEL[e]} | {'error: ' + q['error'] if q else 'not run'} | n/a | n/a |")
            continue
        if not q["variants"]:
            lines.append(f"| {LABEL[e]} | (search methods not available yet) | n/a | n/a |")
        for v, m in q["variants"].items():
            lines.append(f"| {LABEL[e]} | {names.get(v, v)} | {m['ndcg@10']:.4f} | {m['map']:.4f} |")
    return lines


def agreement_table(res: dict, engines: list[str]) -> list[str]:
    """Mean hits per query and mean top-10 overlap between engines, from the first search
    run's warm-up pass: a check that the engines really answer the same queries."""
    answers = {}
    for e in engines:
        runs = [r for r in res[e].get("search", []) if "error" not in r]
        answers[e] = runs[0]["classes"] if runs else {}
    pairs = [(a, b) for i, a in enumerate(engines) for b in engines[i + 1:]]
    head = ["class"] + [f"hits {LABEL[e]}" for e in engines] + [f"overlap {LABEL[a]}–{LABEL[b]}" for a, b in pairs]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for cls in workload.CLASSES:
        got = {e: (answers[e].get(cls) or {}).get("results") for e in engines}
        cells = [cls]
        for e in engines:
            cells.append("n/a" if got[e] is None else f"{statistics.mean(len(x) for x in got[e]):.1f}")
        for a, b in pairs:
            if got[a] is None or got[b] is None:
                cells.append("n/a")
                continue
            ov = [len(set(x) & set(y)) / max(len(x), len(y)) if (x or y) else 1.0 for x, y in zip(got[a], got[b])]
            cells.append(f"{statistics.mean(ov):.2f}")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def errors_of(res: dict) -> list[str]:
    out = []
    for e, kinds in res.items():
        for kind, runs in kinds.items():
            for r in runs if isinstance(runs, list) else [runs]:
                if r and "error" in r:
                    out.append(f"{LABEL[e]} {kind}: {r['error']}")
                for cls, c in (r or {}).get("classes", {}).items():
                    if "error" in c:
                        out.append(f"{LABEL[e]} {cls}: {c['error']}")
    return out


def chart(rows: list[dict], engines: list[str], n_docs: int, path: str) -> str | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed; no chart"
    peers = [p for p in PEERS if p in engines]
    shown = [r for r in rows if r["chart"]]
    ratios = {(i, p): ratio(r["values"].get("quelvarn"), r["values"].get(p)) for i, r in enumerate(shown) for p in peers}
    present = [x for x in ratios.values() if x is not None and x > 0]
    lo = min([0.5] + [x / 1.6 for x in present])
    hi = max([2.0] + [x * 1.6 for x in present])
    fig, ax = plt.subplots(figsize=(9, 0.42 * len(shown) + 1.6))
    height = 0.8 / max(1, len(peers))
    for i, r in enumerate(shown):  # shade the side of 1 that is good for quelvarn
        good = (1.0, hi) if r["better"] == "higher" else (lo, 1.0)
        ax.fill_betweenx([i - 0.45, i + 0.45], *good, color="#e3f2e1", linewidth=0)
    colors = {"fts5": "#4c72b0", "tantivy": "#dd8452"}
    for j, p in enumerate(peers):
        ys, xs = [], []
        for i in range(len(shown)):
            x = ratios[(i, p)]
            if x is not None and x > 0:
                ys.append(i + (j - (len(peers) - 1) / 2) * height)
                xs.append(x)
        # Bars start at 1 so that they point away from parity in either direction.
        ax.barh(ys, [x - 1.0 for x in xs], left=1.0, height=height, color=colors[p], label=f"quelvarn / {LABEL[p]}")
        for y, x in zip(ys, xs):
            ax.text(x, y, f" {x:.0f}× " if x >= 100 else f" {x:.2g}× ", va="center", ha="left" if x >= 1 else "right", fontsize=7)
    labels = []
    for i, r in enumerate(shown):
        missing = all(ratios[(i, p)] is None for p in peers)
        labels.append(f"{r['label']} ({'↑' if r['better'] == 'higher' else '↓'} better){' n/a' if missing else ''}")
    ax.set_yticks(range(len(shown)))
    ax.set_yticklabels(labels, fontsize=8)
    ax.set_ylim(len(shown) - 0.5, -0.5)
    ax.set_xscale("log")
    ax.set_xlim(lo, hi)
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("ratio quelvarn / peer (log scale); the shaded side of 1 is where quelvarn is better")
    ax.set_title(f"quelvarn vs peers, {n_docs:,} documents")
    ax.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return None


METHOD_NOTES = """\
- Every number comes from a fresh subprocess per engine and run; peak memory is that
  process's `ru_maxrss` minus its value after loading the documents (the baseline), so it
  is what the engine added. tantivy's indexing threads live in the same process and count.
  A writable quelvarn handle preloads and locks data files of at least 256 MiB (the document
  text) at open, which counts as resident memory; the row "data files not preloaded" is the
  same search run with `QUELVARN_DISABLE_AUTO_PREWARM=1` (the peers' values repeated).
- Bulk indexing: batches of {batch} documents (quelvarn `add_batch`; FTS5 one transaction per
  batch; tantivy `add_document` for each and one `commit` at the end), timed until the
  store is durable and searchable (quelvarn handle dropped, FTS5 connection closed, tantivy
  committed with merges finished). Median of {repeat} run(s).
- Single add: one document per call into an empty store until {single} documents or
  {budget}s: quelvarn `add` (log synced within 250 ms by default); FTS5 one autocommit
  INSERT each (WAL, synchronous=NORMAL); tantivy `add_document` + `commit` each, since a
  tantivy document is searchable only after a commit.
- Open: handle creation on the built store in a new process (quelvarn constructor, which
  replays the log; `sqlite3.connect`, which reads nothing yet; tantivy `Index.open` and a
  searcher), and the same plus the first query (a common term). Page cache warm.
- Queries: top {k}, {queries} queries per class, one warm-up pass then {reps} timed pass(es)
  per run, all runs pooled for the median (p50) and p99. Each engine gets the same words;
  its query text is built before timing, parsing it and reading id and title of every hit is
  timed. Multi-word classes are conjunctive on every engine: quelvarn `search_bm25`
  (default), FTS5 `"a" "b"` MATCH with `ORDER BY rank` (bm25), tantivy `parse_query(...,
  conjunction_by_default=True)`; except *any of 2-3 terms*: quelvarn `match_any=True`, FTS5
  `"a" OR "b"`, tantivy `conjunction_by_default=False`. Filter: quelvarn `{{"year": {{"$gte": Y}}}}`
  (and `"$lte"` for the range class), FTS5 `AND year >= Y` (`BETWEEN`) on an UNINDEXED
  column, tantivy a `range_query` on a fast integer field. Phrase: a
  quoted phrase on all three. Fuzzy: quelvarn `search(fuzzy_dist=1)`, tantivy a
  `fuzzy_term_query` (distance 1) on title and body; FTS5 has no fuzzy matching.
- No stemming, no stop words anywhere: FTS5 `unicode61`, tantivy a simple tokenizer with
  lowercasing and ASCII folding, quelvarn's own tokenizer. Query words are plain ASCII words
  of 3-20 letters so all three produce the same token.
- Ranking quality: Cranfield only (its own store per engine), all 225 queries lowercased with
  everything but letters and digits removed (`bench/cranfield_eval.py:sanitize`), OR
  semantics everywhere (quelvarn `search_bm25(match_any=True)` and `search_query`, FTS5
  terms joined with OR, tantivy's query parser with its default OR), top {depth} for MAP.
  Judgements: codes 1-4 are relevant with gains 4..1 for nDCG; -1 is not relevant.
- Overlap = |top-10 of A ∩ top-10 of B| / the larger list; BM25 variants and tie orders
  differ, so 1.0 is not expected, but hits near 0 for one engine would mean a mismatch.
"""


def write_report(path: str, ctx: dict, rows, res, engines, chart_name: str | None, chart_problem: str | None) -> str:
    m = ctx["machine"]
    comp = ", ".join(f"{k} {v:,}" for k, v in ctx["composition"].items())
    versions = ", ".join(f"{LABEL[e]}: {v}" for e, v in ctx["versions"].items())
    lines = [
        "# quelvarn side by side with SQLite FTS5 and tantivy",
        "",
        f"Generated by `{ctx['command']}` on {m['date']}. Ratios are quelvarn / peer; the *better* "
        "column says which direction is good for the measured value."
        + (f" ({chart_problem}.)" if chart_name is None else ""),
        "",
    ]
    if chart_name is not None:
        lines += [f"![Ratio quelvarn / peer for each measurement, log scale; the shaded side of 1 is where "
                  f"quelvarn is better]({chart_name})", ""]
    lines += [
        "## Machine and software",
        "",
        f"- CPU: {m['cpu']}, {m['cores']} cores (shared with other work while measured: treat small differences as noise); RAM {m['ram']}",
        f"- {m['os']}, Python {m['python']}",
        f"- quelvarn at commit {m['commit']}; {versions}",
        "",
        "## Corpus and queries",
        "",
        f"- {ctx['docs']:,} documents ({comp}); {ctx['avg_words']:.0f} words per body on average",
        "- Real text first (Cranfield abstracts, Python standard library docstrings); beyond it, "
        "Zipf-distributed words over the real vocabulary plus made-up words (bench/workload.py)",
        f"- Metadata per document: source, year, len; filter threshold year >= {ctx['year_min']}",
        f"- {ctx['queries']} queries per class:",
        "",
    ]
    lines += [f"  - *{c}*: {d}" for c, d in workload.CLASSES.items()]
    lines += ["", "## Speed, size and memory", ""] + main_table(rows, engines)
    lines += ["", "## Ranking quality on Cranfield (1,398 documents, 225 queries)", ""]
    lines += quality_table(res, engines) if ctx["data_root"] else ["Cranfield data not found; not measured."]
    lines += ["", "## Do the engines answer the same queries?", "", "Mean hits per query (top 10) and mean top-10 overlap.", ""]
    lines += agreement_table(res, engines)
    if ctx["notes"] or ctx["errors"]:
        lines += ["", "## Notes from this run", ""] + [f"- {n}" for n in ctx["notes"] + ctx["errors"]]
    lines += ["", "## How it is measured", "", METHOD_NOTES.format(**ctx["params"])]
    text = "\n".join(lines).rstrip() + "\n"
    with open(path, "w") as f:
        f.write(text)
    return text


def publish(out_path: str, data: dict) -> tuple[str, str | None]:
    """Writes the report at out_path and, beside it, the chart it embeds; returns the report's
    text and the chart's path (None when there is no chart)."""
    ctx, rows, res = data["context"], data["rows"], data["results"]
    engines = [e for e in ENGINE_ORDER if e in res]
    chart_path = os.path.splitext(out_path)[0] + ".png"
    problem = chart(rows, engines, ctx["docs"], chart_path)
    if problem:
        print(problem, file=sys.stderr)
        chart_path = None
    chart_name = os.path.basename(chart_path) if chart_path else None
    text = write_report(out_path, ctx, rows, res, engines, chart_name, problem)
    return text, chart_path


def render_only(json_path: str, out: str | None) -> None:
    with open(json_path) as f:
        data = json.load(f)
    if out is None:
        if not data.get("report"):
            sys.exit(f"{json_path} does not say which report it belongs to; give --out")
        out = os.path.join(REPO, data["report"])
    _text, chart_path = publish(out, data)
    print(f"report: {os.path.relpath(out)}" + (f"; chart: {os.path.relpath(chart_path)}" if chart_path else ""))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--docs", type=int, default=None, help="corpus size (default 100000; --quick 3000)")
    ap.add_argument("--quick", action="store_true", help="small run for development: few docs, queries and repeats")
    ap.add_argument("--queries", type=int, default=None, help="queries per class (default 200; --quick 20)")
    ap.add_argument("--repeat", type=int, default=None, help="runs per measurement (default 3; --quick 1)")
    ap.add_argument("--query-reps", type=int, default=None, help="timed passes over the queries per run (default 3; --quick 2)")
    ap.add_argument("--single-docs", type=int, default=None, help="documents for the single-add test (default 2000; --quick 200)")
    ap.add_argument("--single-budget", type=float, default=30.0, help="seconds per single-add run at most")
    ap.add_argument("--batch", type=int, default=1000, help="documents per bulk batch")
    ap.add_argument("--engines", default=",".join(ENGINE_ORDER), help="comma list of quelvarn,fts5,tantivy")
    ap.add_argument("--workdir", default=None, help="where stores are built (default: a new temporary directory)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--out", default=None, help="report path (default bench/RESULTS.md; --quick bench/results/RESULTS-quick.md)")
    ap.add_argument("--render-only", metavar="JSON", default=None,
                    help="measure nothing: rebuild the report (--out, default the one the data were written for) "
                         "and its chart from the raw numbers a run saved")
    ap.add_argument("--worker", nargs=2, metavar=("KIND", "ARGS"), help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        kind, wargs = args.worker
        result = WORKERS[kind](json.loads(wargs))
        print("RESULT " + json.dumps(result))
        return
    if args.render_only:
        render_only(args.render_only, args.out)
        return

    q = args.quick
    n_docs = args.docs or (3000 if q else 100000)
    n_queries = args.queries or (20 if q else 200)
    repeat = args.repeat or (1 if q else 3)
    reps = args.query_reps or (2 if q else 3)
    single = args.single_docs or (200 if q else 2000)
    out_path = args.out or (os.path.join(RESULTS_DIR, "RESULTS-quick.md") if q else os.path.join(HERE, "RESULTS.md"))
    wanted = [e.strip() for e in args.engines.split(",") if e.strip()]
    for e in wanted:
        if e not in ENGINE_ORDER:
            ap.error(f"unknown engine {e!r}")
    engines, notes = available_engines([e for e in ENGINE_ORDER if e in wanted])

    data_root = workload.real_corpus.data_dir()
    if not data_root:
        msg = ("Cranfield data not found (looked in $QUELVARN_DATA and ../shared/data next to the repository). "
               "To include it, put the Cranfield 1400 collection (cran.all.1400, cran.qry, cranqrel; distributed by "
               "the University of Glasgow IR group's test collections page) in DIR/cranfield and set QUELVARN_DATA=DIR. "
               "Continuing without it: no ranking-quality table, and the corpus starts with the stdlib docstrings.")
        print(msg, file=sys.stderr)
        notes.append(msg)

    work = args.workdir or tempfile.mkdtemp(prefix="quelvarn-compare-")
    os.makedirs(work, exist_ok=True)
    say = lambda s: print(s, flush=True)  # noqa: E731
    try:
        # In a worker: the parent must stay small, because Linux carries a process's peak
        # resident size over fork and exec into the child's ru_maxrss.
        corpus_path = os.path.join(work, "corpus.pkl")
        queries_path = os.path.join(work, "queries.json")
        prep = run_worker("prepare", {"docs": n_docs, "data_root": data_root, "queries": n_queries,
                                      "corpus": corpus_path, "queries_path": queries_path})
        if "error" in prep:
            sys.exit(f"could not build the corpus: {prep['error']}")
        composition, avg_words, year_min = prep["composition"], prep["avg_words"], prep["year_min"]
        say(f"corpus: {n_docs:,} docs {composition}, {n_queries} queries per class "
            f"({prep['secs']:.1f}s); engines: {', '.join(engines)}; work dir {work}")

        res: dict = {e: {"build": [], "single": [], "search": []} for e in engines}
        store = {e: os.path.join(work, e, "main") for e in engines}
        for r in range(repeat):
            for e in engines:
                out = run_worker("build", {"engine": e, "corpus": corpus_path, "store": store[e], "batch": args.batch})
                res[e]["build"].append(out)
                say(f"build  {e:9s} run {r + 1}/{repeat}: " + (out["error"] if "error" in out else
                    f"{out['docs'] / out['secs']:,.0f} docs/s, {out['allocated'] / 2**20:.1f} MiB, +{out['peak_mib'] - out['base_mib']:.0f} MiB RSS"))
        for r in range(repeat):
            for e in engines:
                out = run_worker("single", {"engine": e, "corpus": corpus_path, "store": os.path.join(work, e, "single"),
                                            "count": single, "budget": args.single_budget})
                res[e]["single"].append(out)
                say(f"single {e:9s} run {r + 1}/{repeat}: " + (out["error"] if "error" in out else
                    f"{out['docs'] / out['secs']:,.0f} docs/s ({out['docs']} docs)"))
        for r in range(repeat):
            for e in engines:
                if not res[e]["build"] or "error" in res[e]["build"][-1]:
                    continue
                out = run_worker("search", {"engine": e, "store": store[e], "queries": queries_path, "reps": reps, "collect": r == 0})
                res[e]["search"].append(out)
                if "error" in out:
                    say(f"search {e:9s} run {r + 1}/{repeat}: {out['error']}")
                    continue
                supported = sum(1 for c in out["classes"].values() if "lat_us" in c)
                say(f"search {e:9s} run {r + 1}/{repeat}: open {out['open_s'] * 1e3:.1f} ms, {supported}/{len(out['classes'])} classes")
        if "quelvarn" in engines and res["quelvarn"]["search"]:
            # By default a writable handle reads the large data files into memory and locks
            # them there at open (document text ready for phrases and highlights without disk
            # reads). The same search run without that shows what the index itself takes.
            out = run_worker("search", {"engine": "quelvarn", "store": store["quelvarn"], "queries": queries_path,
                                        "reps": 1, "collect": False,
                                        "env": {"QUELVARN_DISABLE_AUTO_PREWARM": "1"}})
            res["quelvarn"]["search_no_prewarm"] = [out]
            say("search quelvarn  without preloading the data files: " +
                (out["error"] if "error" in out else f"+{out['peak_mib'] - out['base_mib']:.0f} MiB RSS"))
        if data_root:
            for e in engines:
                out = run_worker("quality", {"engine": e, "data_root": data_root, "store": os.path.join(work, e, "cran")})
                res[e]["quality"] = out
                say(f"quality {e:8s}: " + (out["error"] if "error" in out else
                    ", ".join(f"{v} nDCG@10 {m['ndcg@10']:.3f} MAP {m['map']:.3f}" for v, m in out["variants"].items()) or "n/a"))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    versions = {}
    for e in engines:
        for r in res[e]["build"] + res[e]["search"]:
            if r.get("version"):
                versions[e] = r["version"]
    rows = collect_rows(res, engines)
    cmd = "scripts/bench " + " ".join(a for a in sys.argv[1:])
    ctx = {
        "machine": machine(), "composition": composition, "docs": n_docs, "avg_words": avg_words, "year_min": year_min,
        "queries": n_queries, "versions": versions, "data_root": data_root, "notes": notes, "errors": errors_of(res),
        "command": cmd.strip(),
        "params": {"batch": args.batch, "repeat": repeat, "single": single, "budget": args.single_budget, "k": TOP_K,
                   "queries": n_queries, "reps": reps, "depth": QUALITY_DEPTH},
    }
    data = {"context": ctx, "rows": rows, "results": res, "report": os.path.relpath(os.path.abspath(out_path), REPO)}
    os.makedirs(RESULTS_DIR, exist_ok=True)
    # compare.json is the last run's; the copy named after the report is what --render-only
    # needs to redo that report once runs for other reports have replaced compare.json.
    stem = os.path.splitext(os.path.basename(out_path))[0]
    for name in ("compare.json", stem + ".json"):
        with open(os.path.join(RESULTS_DIR, name), "w") as f:
            json.dump(data, f)
    text, chart_path = publish(out_path, data)
    last_chart = os.path.join(RESULTS_DIR, "compare.png")
    if chart_path and os.path.abspath(chart_path) != os.path.abspath(last_chart):
        shutil.copyfile(chart_path, last_chart)
    start = text.index("## Speed")
    print("\n" + text[start:text.index("## How it is measured")])
    print(f"report: {os.path.relpath(out_path)}" + (f"; chart: {os.path.relpath(chart_path)}" if chart_path else ""))


if __name__ == "__main__":
    main()
