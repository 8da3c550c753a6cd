"""Real text corpora available offline, shared by the demo and the benchmarks.

- Cranfield 1400 (aeronautics abstracts), read from ../shared/data/cranfield when present
  (QUELVARN_DATA may point at another copy of that data folder).
- The Python standard library's own documentation: every module's, class's and function's
  docstring, available wherever Python is.
"""
from __future__ import annotations

import importlib
import inspect
import os
import pkgutil
import sys
import warnings
from dataclasses import dataclass, field
from typing import Iterator


@dataclass
class Doc:
    id: str
    title: str
    body: str
    metadata: dict = field(default_factory=dict)


def data_dir() -> str | None:
    """The shared data folder, or None when this machine has none."""
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.environ.get("QUELVARN_DATA"), os.path.join(here, "..", "..", "shared", "data")):
        if candidate and os.path.isdir(os.path.join(candidate, "cranfield")):
            return os.path.abspath(candidate)
    return None


def _smart_records(path: str) -> Iterator[dict]:
    """Records of a SMART-format file: `.I n` starts a record, `.X` lines start fields."""
    rec: dict | None = None
    key = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(".I "):
                if rec is not None:
                    yield rec
                rec = {"I": line[3:].strip()}
                key = None
            elif len(line) >= 2 and line[0] == "." and line[1].isalpha() and line[2:].strip() == "":
                key = line[1]
                if rec is not None:
                    rec.setdefault(key, "")
            elif rec is not None and key is not None:
                rec[key] += line
    if rec is not None:
        yield rec


def cranfield_docs(root: str) -> list[Doc]:
    docs = []
    for rec in _smart_records(os.path.join(root, "cranfield", "cran.all.1400")):
        body = " ".join(rec.get("W", "").split())
        if not body:
            continue  # the collection ends with a stray empty record
        docs.append(
            Doc(
                id=rec["I"],
                title=" ".join(rec.get("T", "").split()),
                body=body,
                metadata={"authors": " ".join(rec.get("A", "").split()), "source": " ".join(rec.get("B", "").split())},
            )
        )
    return docs


def cranfield_queries(root: str) -> list[str]:
    """Queries in file order; judgements number them 1..N in that order."""
    out = []
    for rec in _smart_records(os.path.join(root, "cranfield", "cran.qry")):
        text = " ".join(rec.get("W", "").split())
        if text:
            out.append(text)
    return out


def cranfield_qrels(root: str) -> dict[int, dict[str, int]]:
    """query number -> {doc id: graded relevance (4 = most relevant)}."""
    qrels: dict[int, dict[str, int]] = {}
    with open(os.path.join(root, "cranfield", "cranqrel")) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            q, d, r = int(parts[0]), parts[1], int(parts[2])
            # Codes run 1 (most relevant) to 4; -1 marks "no judgement" in some copies.
            grade = 5 - r if 1 <= r <= 4 else 0
            if grade > 0:
                qrels.setdefault(q, {})[d] = grade
    return qrels


def stdlib_docs(limit: int | None = None) -> list[Doc]:
    """Docstrings of the standard library, one document per documented object."""
    docs: list[Doc] = []
    seen: set[str] = set()
    names = sorted(sys.stdlib_module_names) if hasattr(sys, "stdlib_module_names") else []
    skip = {"antigravity", "this", "idlelib", "tkinter", "turtle", "turtledemo", "lib2to3", "ensurepip", "venv"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in names:
            if name in skip or name.startswith("_"):
                continue
            try:
                mod = importlib.import_module(name)
            except Exception:
                continue
            for qual, obj in [(name, mod)] + [(f"{name}.{k}", v) for k, v in sorted(vars(mod).items())]:
                doc = inspect.getdoc(obj) if not isinstance(obj, (str, int, float, bytes)) else None
                if not doc or len(doc) < 40 or qual in seen:
                    continue
                seen.add(qual)
                kind = "module" if inspect.ismodule(obj) else "class" if inspect.isclass(obj) else "function" if callable(obj) else "object"
                docs.append(Doc(id=qual, title=qual, body=doc, metadata={"module": name, "kind": kind, "chars": len(doc)}))
                if limit and len(docs) >= limit:
                    return docs
    return docs
