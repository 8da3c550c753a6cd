"""Reading documents: JSON Lines, CSV and text files become records of id, content, title and
metadata, each knowing where it came from so that errors can name the file and line."""
from __future__ import annotations

import csv
import fnmatch
import io
import json
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Iterator, List, Optional

from quelvarn_cli.common import CliError, UsageError
from quelvarn_cli.progress import Progress


@dataclass
class Record:
    id: str
    content: str
    title: Optional[str]
    metadata: Optional[str]  # JSON object text, or None for no metadata
    where: str  # "file, line 12": named in errors


@dataclass
class FieldMap:
    """Which fields of a JSON or CSV record are the id, the content and the title, and which
    go into metadata (None: every other field)."""

    id_field: str = "id"
    content_field: str = "content"
    title_field: Optional[str] = "title"
    metadata_fields: Optional[List[str]] = None
    csv_numbers: bool = True

    def _metadata_names(self, record: dict) -> list:
        if self.metadata_fields is not None:
            return [n for n in self.metadata_fields if n in record]
        own = {self.id_field, self.content_field, self.title_field}
        return [n for n in record if n not in own]

    def from_json(self, obj: dict, where: str) -> Record:
        doc_id = _id_value(obj, self.id_field, where)
        content = _required_text(obj, self.content_field, "content", where)
        title = _optional_text(obj, self.title_field, where)
        names = self._metadata_names(obj)
        meta = {}
        if self.metadata_fields is None and isinstance(obj.get("metadata"), dict):
            # The shape `quelvarn export` writes: the metadata as one object, so that an
            # export indexes back into the same documents.
            meta.update(obj["metadata"])
            names = [n for n in names if n != "metadata"]
        meta.update((n, obj[n]) for n in names)
        text = None
        if meta:
            try:
                text = json.dumps(meta, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
            except ValueError:
                raise CliError(f"{where}: a metadata number is out of range") from None
        return Record(doc_id, content, title, text, where)

    def from_csv(self, row: dict, where: str) -> Record:
        doc_id = _id_value(row, self.id_field, where)
        content = _required_text(row, self.content_field, "content", where)
        title = _optional_text(row, self.title_field, where)
        parts = []
        for name in self._metadata_names(row):
            value = row[name]
            if value is None or value == "":
                continue  # CSV cannot tell an empty cell from a missing value
            literal = value if self.csv_numbers and _JSON_NUMBER.fullmatch(value) else None
            # A number keeps the digits it was written with, as the store does.
            parts.append(json.dumps(name, ensure_ascii=False) + ":" + (literal or json.dumps(value, ensure_ascii=False)))
        return Record(doc_id, content, title, "{" + ",".join(parts) + "}" if parts else None, where)


_JSON_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")


def _type_name(v) -> str:
    return {dict: "an object", list: "an array", bool: "a boolean", float: "a number", int: "a number",
            str: "a string", type(None): "null"}.get(type(v), type(v).__name__)


def _id_value(rec: dict, name: str, where: str) -> str:
    if name not in rec or rec[name] is None:
        raise CliError(f"{where}: missing id field {name!r} (choose another with --id-field)")
    v = rec[name]
    if isinstance(v, int) and not isinstance(v, bool):
        return str(v)
    if not isinstance(v, str):
        raise CliError(f"{where}: id field {name!r} must be a string or an integer, not {_type_name(v)}")
    if v == "":
        raise CliError(f"{where}: id field {name!r} is empty")
    return v


def _required_text(rec: dict, name: str, what: str, where: str) -> str:
    if name not in rec or rec[name] is None:
        raise CliError(f"{where}: missing {what} field {name!r} (choose another with --{what}-field)")
    v = rec[name]
    if not isinstance(v, str):
        raise CliError(f"{where}: {what} field {name!r} must be a string, not {_type_name(v)}")
    return v


def _optional_text(rec: dict, name: Optional[str], where: str) -> Optional[str]:
    if not name or rec.get(name) is None or rec.get(name) == "":
        return None
    v = rec[name]
    if not isinstance(v, str):
        raise CliError(f"{where}: title field {name!r} must be a string, not {_type_name(v)}")
    return v


def _reject_constant(name: str):
    raise ValueError(f"{name} is not valid JSON")


@dataclass
class Source:
    path: str  # "-" for standard input
    fmt: str  # "jsonl", "csv" or "text"
    is_dir: bool = False
    files: list = field(default_factory=list)  # (absolute path, relative name, size) of a directory
    size: int = 0

    @property
    def label(self) -> str:
        return "standard input" if self.path == "-" else self.path


@dataclass
class ReadOptions:
    fields: FieldMap
    encoding: str = "utf-8"
    delimiter: Optional[str] = None
    title_from: str = "name"
    globs: Optional[List[str]] = None
    skipped_files: list = field(default_factory=list)  # (path, reason)


def _codec(encoding: str) -> str:
    # A byte-order mark at the start of a UTF-8 file is not part of its first record.
    return "utf-8-sig" if encoding.lower().replace("_", "-") in ("utf-8", "utf8") else encoding


def _open_text(src: Source, opts: ReadOptions, progress: Progress):
    """The source as text, counting the bytes read for the progress bar. The caller closes
    the returned `raw` file (standard input is left open)."""
    raw = sys.stdin.buffer if src.path == "-" else open(src.path, "rb")
    text = io.TextIOWrapper(io.BufferedReader(_CountingReader(raw, progress)), encoding=_codec(opts.encoding),
                            newline="" if src.fmt == "csv" else None)
    return raw, text


def _close(raw) -> None:
    if raw is not sys.stdin.buffer:
        raw.close()


class _CountingReader(io.RawIOBase):
    """Passes bytes through and reports how many were read, for the progress bar."""

    def __init__(self, raw, progress: Progress):
        self.raw, self.progress = raw, progress

    def readable(self) -> bool:
        return True

    def readinto(self, b) -> int:
        n = self.raw.readinto(b)
        if n:
            self.progress.advance(n)
        return n


def read_jsonl(src: Source, opts: ReadOptions, progress: Progress) -> Iterator[Record]:
    raw, text = _open_text(src, opts, progress)
    lineno = 0
    try:
        for lineno, line in enumerate(text, 1):
            if not line.strip():
                continue
            where = f"{src.label}, line {lineno}"
            try:
                obj = json.loads(line.rstrip("\r\n"), parse_constant=_reject_constant)
            except json.JSONDecodeError as e:
                raise CliError(f"{where}: invalid JSON: {e.msg} at column {e.colno}") from None
            except RecursionError:
                raise CliError(f"{where}: invalid JSON: nested too deeply") from None
            except ValueError as e:
                raise CliError(f"{where}: invalid JSON: {e}") from None
            if not isinstance(obj, dict):
                hint = " (the file must hold one JSON object per line)" if isinstance(obj, list) else ""
                raise CliError(f"{where}: expected a JSON object, got {_type_name(obj)}{hint}")
            yield opts.fields.from_json(obj, where)
    except UnicodeDecodeError:
        raise CliError(f"{src.label}, line {lineno + 1}: not valid {opts.encoding} text") from None
    finally:
        _close(raw)


def read_csv(src: Source, opts: ReadOptions, progress: Progress) -> Iterator[Record]:
    raw, text = _open_text(src, opts, progress)
    delimiter = opts.delimiter or ("\t" if src.path.lower().endswith(".tsv") else ",")
    csv.field_size_limit(2**31 - 1)  # the default (128 KiB) is less than many documents
    reader = csv.reader(text, delimiter=delimiter)
    try:
        header = next(reader, None)
        if header is None:
            return
        seen = set()
        for name in header:
            if name in seen:
                raise CliError(f"{src.label}, line 1: column {name!r} appears twice in the header")
            seen.add(name)
        for cells in reader:
            where = f"{src.label}, line {reader.line_num}"
            if not cells:
                continue
            if len(cells) > len(header):
                raise CliError(f"{where}: {len(cells)} fields, but the header names {len(header)}")
            yield opts.fields.from_csv(dict(zip(header, cells)), where)
    except csv.Error as e:
        raise CliError(f"{src.label}, line {reader.line_num}: bad CSV: {e}") from None
    except UnicodeDecodeError:
        raise CliError(f"{src.label}, near line {reader.line_num + 1}: not valid {opts.encoding} text") from None
    finally:
        _close(raw)


def list_text_files(root: str, globs: Optional[List[str]], exclude: str) -> list:
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        # Hidden folders hold tool state, not documents; the store itself is never indexed.
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")
                             and os.path.realpath(os.path.join(dirpath, d)) != exclude)
        for name in sorted(filenames):
            if name.startswith("."):
                continue
            if globs and not any(fnmatch.fnmatch(name, g) for g in globs):
                continue
            full = os.path.join(dirpath, name)
            if not os.path.isfile(full):
                continue  # a broken link, a socket or a pipe is not a document
            try:
                size = os.stat(full).st_size
            except OSError as e:
                raise CliError(f"cannot read {full}: {e.strerror}") from None
            out.append((full, os.path.relpath(full, root).replace(os.sep, "/"), size))
    return out


def _title_of(text: str, name: str, how: str) -> Optional[str]:
    if how == "name":
        return os.path.splitext(os.path.basename(name))[0] or None
    if how == "first-line":
        for line in text.splitlines():
            line = line.strip().lstrip("#").strip()
            if line:
                return line[:300]
    return None


def read_text_files(src: Source, opts: ReadOptions, progress: Progress) -> Iterator[Record]:
    for full, rel, _ in src.files:
        try:
            with open(full, "rb") as f:
                data = f.read()
            modified = int(os.stat(full).st_mtime)
        except OSError as e:
            raise CliError(f"cannot read {full}: {e.strerror}") from None
        progress.advance(len(data))
        if b"\0" in data:
            opts.skipped_files.append((full, "binary"))
            continue
        try:
            text = data.decode(_codec(opts.encoding))
        except UnicodeDecodeError:
            opts.skipped_files.append((full, f"not {opts.encoding} text"))
            continue
        parent = os.path.dirname(rel)
        ext = os.path.splitext(rel)[1].lstrip(".").lower()
        meta = {"dir": parent, "name": os.path.basename(rel), "ext": ext, "bytes": len(data), "modified": modified}
        yield Record(rel, text, _title_of(text, rel, opts.title_from),
                     json.dumps(meta, ensure_ascii=False, separators=(",", ":")), full)


READERS: dict = {"jsonl": read_jsonl, "csv": read_csv, "text": read_text_files}
EXTENSIONS = {".jsonl": "jsonl", ".ndjson": "jsonl", ".json": "jsonl", ".csv": "csv", ".tsv": "csv",
              ".txt": "text", ".text": "text", ".md": "text", ".markdown": "text", ".rst": "text"}


def resolve_sources(paths: List[str], fmt: Optional[str], store_dir: str, globs) -> List[Source]:
    """Checks every source before the store is touched, so a typo costs nothing."""
    out = []
    store_real = os.path.realpath(store_dir)
    for p in paths:
        if p == "-":
            if fmt not in ("jsonl", "csv"):
                raise UsageError("reading standard input needs --format jsonl or --format csv")
            out.append(Source(p, fmt))
            continue
        if not os.path.exists(p):
            raise CliError(f"no such file or directory: {p}")
        if os.path.realpath(p) == store_real:
            raise UsageError(f"{p} is the store itself")
        if os.path.isdir(p):
            if fmt not in (None, "text"):
                raise UsageError(f"{p} is a directory; --format {fmt} reads files")
            src = Source(p, "text", is_dir=True, files=list_text_files(p, globs, store_real))
            src.size = sum(s for _, _, s in src.files)
            out.append(src)
            continue
        kind = fmt or EXTENSIONS.get(os.path.splitext(p)[1].lower())
        if kind is None:
            raise UsageError(f"cannot tell the format of {p} from its name; pass --format jsonl, csv or text")
        if not os.access(p, os.R_OK):
            raise CliError(f"cannot read {p}: permission denied")
        src = Source(p, kind, size=os.path.getsize(p))
        if kind == "text":
            src.files = [(p, os.path.basename(p), src.size)]
        out.append(src)
    return out
