"""The `quelvarn` command: index, search and stats, run as a real subprocess."""
import importlib.util
import json
import os
import pathlib
import pty
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
CLI_SOURCE = REPO / "src" / "cli"

DOCS = [
    {"id": "d1", "title": "Boundary layers", "content": "The boundary layer of a supersonic wing thickens.",
     "year": 1999, "tags": ["aero", "wing"]},
    {"id": "d2", "title": "Heat", "content": "Heat transfer in laminar flow over flat plates.", "year": 2005},
    {"id": "d3", "content": "Transonic flow with shock waves near the boundary layer.", "year": 2010},
    {"id": "d4", "title": "Nozzles", "content": "Flow through convergent nozzles at <high> speed.", "year": 2012},
]


def cli_env() -> dict:
    # With the module imported from a build directory, the command's package comes from the
    # source tree.
    env = dict(os.environ)
    if importlib.util.find_spec("quelvarn_cli") is None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(CLI_SOURCE), env.get("PYTHONPATH")]))
    return env


def cli_command() -> list:
    # The console script that installing the package puts beside the interpreter, when there.
    script = pathlib.Path(sys.executable).with_name("quelvarn")
    return [str(script)] if script.exists() else [sys.executable, "-m", "quelvarn_cli"]


def run(*args, stdin=None, cwd=None):
    return subprocess.run(cli_command() + [str(a) for a in args], input=stdin, capture_output=True, text=True,
                          cwd=cwd, env=cli_env(), timeout=60)


def write_jsonl(path, records):
    path.write_text("".join(json.dumps(r) + "\n" for r in records), encoding="utf-8")
    return path


@pytest.fixture
def corpus(tmp_path):
    return write_jsonl(tmp_path / "docs.jsonl", DOCS)


@pytest.fixture
def store(tmp_path, corpus):
    path = tmp_path / "store"
    assert run("index", path, corpus).returncode == 0
    return path


def search_json(store, query, *args):
    r = run("search", store, query, "--json", *args)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def ids(result) -> list:
    return [hit["id"] for hit in result["results"]]


def test_index_search_stats_round_trip(tmp_path, corpus):
    path = tmp_path / "store"
    first = run("index", path, corpus)
    assert first.returncode == 0 and first.stderr == ""  # no progress bar when stderr is not a terminal
    assert "indexed 4 of 4 record(s)" in first.stdout and "holds 4 document(s)" in first.stdout

    again = json.loads(run("index", path, corpus, "--json").stdout)
    assert (again["added"], again["already_present"], again["documents"]) == (0, 4, 4)

    hit = search_json(path, "supersonic")["results"]
    assert [(h["id"], h["title"], h["metadata"]) for h in hit] == [
        ("d1", "Boundary layers", {"year": 1999, "tags": ["aero", "wing"]})]
    assert hit[0]["content"] is None and hit[0]["highlight"] is None

    stats = json.loads(run("stats", path, "--json").stdout)
    assert stats["documents"] == 4
    sizes = {f["name"]: f["bytes"] for f in stats["files"]}
    assert sizes["wal.bin"] > 0 and stats["total_bytes"] == sum(sizes.values())
    text = run("stats", path).stdout
    assert "documents:  4" in text and "wal.bin" in text


def test_reads_standard_input_with_a_format(tmp_path):
    path = tmp_path / "store"
    r = run("index", path, "-", "--format", "jsonl", stdin=json.dumps(DOCS[0]) + "\n")
    assert r.returncode == 0, r.stderr
    assert ids(search_json(path, "wing")) == ["d1"]


@pytest.mark.parametrize(
    "name, text, options, expected",
    [
        # JSON Lines: chosen fields, and metadata limited or switched off.
        ("a.jsonl", '{"key": 7, "body": "alpha wing", "name": "T", "year": 3, "x": 1}\n',
         ["--id-field", "key", "--content-field", "body", "--title-field", "name", "--metadata-fields", "year"],
         ("7", "T", {"year": 3})),
        ("a.jsonl", '{"id": "a", "content": "alpha wing", "title": "T", "year": 3}\n', ["--no-metadata"],
         ("a", "T", {})),
        ("a.jsonl", '{"id": "a", "content": "alpha wing", "title": "T"}\n', ["--title-field", ""],
         ("a", "", {"title": "T"})),
        # CSV: JSON numbers become numbers with their digits kept, other cells stay text,
        # empty cells are left out.
        ("a.csv", 'id,content,title,year,zip,ratio,note\nc1,"alpha, wing",T,1999,02134,2.50,\n', [],
         ("c1", "T", {"year": 1999, "zip": "02134", "ratio": 2.5})),
        ("a.csv", "id,content,year\nc1,alpha wing,1999\n", ["--csv-strings"], ("c1", "", {"year": "1999"})),
        ("a.tsv", "id\tcontent\tyear\nc1\talpha wing\t1999\n", [], ("c1", "", {"year": 1999})),
    ],
)
def test_field_mapping(tmp_path, name, text, options, expected):
    src = tmp_path / name
    src.write_text(text, encoding="utf-8")
    r = run("index", tmp_path / "store", src, *options)
    assert r.returncode == 0, r.stderr
    [hit] = search_json(tmp_path / "store", "alpha")["results"]
    assert (hit["id"], hit["title"], hit["metadata"]) == expected


def test_csv_keeps_number_digits_as_written(tmp_path):
    src = tmp_path / "a.csv"
    src.write_text("id,content,ratio\nc1,alpha wing,2.50\n", encoding="utf-8")
    run("index", tmp_path / "store", src)
    out = run("search", tmp_path / "store", "alpha").stdout
    assert 'metadata: {"ratio":2.50}' in out


def test_directory_of_text_files(tmp_path):
    src = tmp_path / "notes"
    (src / "sub").mkdir(parents=True)
    (src / ".git").mkdir()
    (src / "guide.md").write_text("# Wing design\nThe boundary layer matters.\n", encoding="utf-8")
    (src / "sub" / "shock.txt").write_text("Shock waves and the boundary.\n", encoding="utf-8")
    (src / ".git" / "config").write_text("boundary hidden\n", encoding="utf-8")
    (src / "image.bin").write_bytes(b"boundary\0\x01")
    (src / "latin1.txt").write_bytes("caf\xe9 boundary".encode("latin-1"))
    store = src / "store"  # a store inside the indexed folder is never indexed itself

    r = run("index", store, src)
    assert r.returncode == 0, r.stderr
    assert "2 file(s) skipped: not text" in r.stdout
    assert "image.bin: binary" in r.stderr and "latin1.txt: not utf-8 text" in r.stderr
    hits = {h["id"]: h for h in search_json(store, "boundary")["results"]}
    assert set(hits) == {"guide.md", "sub/shock.txt"}
    assert hits["guide.md"]["title"] == "guide"
    meta = hits["sub/shock.txt"]["metadata"]
    assert (meta["dir"], meta["name"], meta["ext"], meta["bytes"]) == ("sub", "shock.txt", "txt", 30)

    again = tmp_path / "s2"
    run("index", again, src, "--glob", "*.md", "--title-from", "first-line")
    assert [(h["id"], h["title"]) for h in search_json(again, "boundary")["results"]] == [("guide.md", "Wing design")]


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("a.jsonl", '{"id": "a", "content": "alpha"}\n\n{"id": "b", "content": \n',
         "a.jsonl, line 3: invalid JSON: Expecting value at column 24"),
        ("a.jsonl", '{"id": "a", "content": "alpha"}\n{"content": "beta"}\n',
         "a.jsonl, line 2: missing id field 'id' (choose another with --id-field)"),
        ("a.jsonl", '{"id": "a"}\n', "a.jsonl, line 1: missing content field 'content'"),
        ("a.jsonl", '{"id": 1.5, "content": "x"}\n', "id field 'id' must be a string or an integer, not a number"),
        ("a.jsonl", '{"id": "a", "content": "x", "v": NaN}\n', "line 1: invalid JSON: NaN is not valid JSON"),
        ("a.jsonl", '[{"id": "a", "content": "x"}]\n', "got an array (the file must hold one JSON object per line)"),
        ("a.jsonl", b'{"id": "a", "content": "\xff"}\n', "a.jsonl, line 1: not valid utf-8 text"),
        ("a.csv", "id,content\na,x,extra\n", "a.csv, line 2: 3 fields, but the header names 2"),
        ("a.csv", "id,id,content\n", "a.csv, line 1: column 'id' appears twice"),
    ],
)
def test_bad_input_is_named_by_line(tmp_path, name, text, message):
    src = tmp_path / name
    src.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    path = tmp_path / "store"
    r = run("index", path, src)
    assert r.returncode == 1 and message in r.stderr
    if "alpha" in src.read_text(errors="replace"):
        assert "1 record before it is in the store" in r.stderr
    else:
        # Input bad from its first record does not leave a new, empty store behind.
        assert "nothing was added to the store" in r.stderr and not path.exists()


def test_records_before_a_bad_line_are_kept_and_a_rerun_finishes(tmp_path):
    src = tmp_path / "a.jsonl"
    lines = [json.dumps(d) for d in DOCS]
    src.write_text("\n".join(lines[:2] + ["{oops"] + lines[2:]) + "\n", encoding="utf-8")
    path = tmp_path / "store"
    r = run("index", path, src, "--batch-size", "1")
    assert r.returncode == 1
    assert "a.jsonl, line 3: invalid JSON" in r.stderr and "2 records before it are in the store" in r.stderr
    assert json.loads(run("stats", path, "--json").stdout)["documents"] == 2

    write_jsonl(src, DOCS)
    fixed = json.loads(run("index", path, src, "--json").stdout)
    assert (fixed["added"], fixed["already_present"], fixed["documents"]) == (2, 2, 4)


@pytest.mark.parametrize(
    "bad, message",
    [
        ({"id": "deep", "content": "x", "m": json.loads("[" * 600 + "]" * 600)},
         "a.jsonl, line 3: the store refused the record: document metadata is not a JSON object"),
        ({"id": "s", "content": "lone \ud800"}, "a.jsonl, line 3: the record holds a lone surrogate"),
    ],
)
def test_a_record_the_store_refuses_is_named_inside_a_batch(tmp_path, bad, message):
    src = write_jsonl(tmp_path / "a.jsonl", DOCS[:2] + [bad] + DOCS[2:])
    r = run("index", tmp_path / "store", src)  # one batch holds all five
    assert r.returncode == 1
    assert message in r.stderr and "2 records before it are in the store" in r.stderr
    assert json.loads(run("stats", tmp_path / "store", "--json").stdout)["documents"] == 2


def test_missing_source_is_refused_before_the_store_is_made(tmp_path, corpus):
    r = run("index", tmp_path / "store", corpus, tmp_path / "missing.csv")
    assert r.returncode == 1
    assert f"no such file or directory: {tmp_path / 'missing.csv'}" in r.stderr
    assert not (tmp_path / "store").exists()


def test_directories_that_are_not_stores_are_left_alone(tmp_path, corpus):
    other = tmp_path / "photos"
    other.mkdir()
    (other / "a.jpg").write_bytes(b"x")
    for args in (["index", other, corpus], ["search", other, "wing"], ["stats", other]):
        r = run(*args)
        assert r.returncode == 1 and "not a quelvarn store" in r.stderr
    assert os.listdir(other) == ["a.jpg"]
    r = run("search", tmp_path / "nowhere", "wing")
    assert r.returncode == 1 and "the directory does not exist" in r.stderr
    assert not (tmp_path / "nowhere").exists()


@pytest.mark.parametrize(
    "query, options, expected",
    [
        ("boundary layer", [], ["d1", "d3"]),
        ("boundary shock", [], ["d3"]),
        ("boundary shock", ["--match-any"], ["d3", "d1"]),
        ("bondary", ["--mode", "plain", "--fuzzy", "1"], ["d1", "d3"]),  # d1 has it in its title too
        ("bondary", ["--mode", "plain"], []),
        ("+flow -shock", ["--mode", "query"], ["d4", "d2"]),
        ('"layer of"', ["--mode", "query"], ["d1"]),
        ("title:heat OR nozzles", ["--mode", "query"], ["d4", "d2"]),
        ("flow boundary", ["--mode", "query", "--default-operator", "and"], ["d3"]),
        ("flow", ["--filter", '{"year": {"$gte": 2006}}'], ["d4", "d3"]),
        ("flow", ["--filter", '{"year": {"$lt": 2006}}', "--mode", "plain"], ["d2"]),
        ("boundary", ["--filter", '{"tags": "wing"}', "--mode", "query"], ["d1"]),
        ("flow", ["--limit", "1"], ["d4"]),
    ],
)
def test_search_modes_and_options(store, query, options, expected):
    assert ids(search_json(store, query, *options)) == expected


def test_pages_cut_the_ranked_list(store):
    full = ids(search_json(store, "flow"))
    assert len(full) == 3
    pages = [ids(search_json(store, "flow", "--page", p, "--page-size", "2")) for p in (1, 2, 3)]
    assert pages == [full[:2], full[2:], []]
    assert search_json(store, "flow", "--page", "2", "--page-size", "2")["page"] == 2
    text = run("search", store, "flow", "--page", "2", "--page-size", "2").stdout
    assert text.startswith(f"3. {full[2]}  [")


def test_highlights_and_content(store):
    [hit] = search_json(store, "nozzles", "--highlight", "--content")["results"]
    assert hit["highlight"] == "Flow through convergent <em>nozzles</em> at &lt;high&gt; speed."
    assert hit["content"] == "Flow through convergent nozzles at <high> speed."
    text = run("search", store, "nozzles", "--highlight").stdout.splitlines()
    assert text == ["1. d4  [" + text[0].split("[")[1], '   metadata: {"year":2012}',
                    "   Flow through convergent **nozzles** at <high> speed."]
    assert run("search", store, "zeppelin").stdout == "no results\n"


@pytest.mark.parametrize(
    "args, message",
    [
        (["search", "{store}", "flow", "--filter", "{bad"],
         "Invalid Filter JSON: unexpected character 'b' at line 1 column 2"),
        (["search", "{store}", "flow", "--filter", '{"year": {"$foo": 1}}'],
         "Invalid filter: unknown operator $foo on field year"),
        (["search", "{store}", "flow", "--mode", "plain", "--title-boost", "inf"], "search boost must be finite"),
        (["search", "{store}", "flow", "--fuzzy", "1"], "--fuzzy works with --mode plain only"),
        (["search", "{store}", "flow", "--mode", "query", "--match-any"], "--match-any does not apply"),
        (["search", "{store}", "flow", "--page", "2"], "--page needs --page-size"),
        (["search", "{store}", "flow", "--limit", "3", "--page-size", "2"], "do not go together"),
        (["search", "{store}", "flow", "--limit", "-1"], "must not be negative"),
        (["search", "{store}", "flow", "--page", "0", "--page-size", "2"], "must be at least 1"),
        (["search", "{store}", "flow", "--mode", "fuzzy"], "invalid choice: 'fuzzy'"),
        (["index", "{store}", "a.data"], "cannot tell the format of a.data"),
        (["index", "{store}", "-"], "reading standard input needs --format jsonl or --format csv"),
        (["index", "{store}", "{store}"], "is the store itself"),
        (["index", "{store}"], "the following arguments are required: SOURCE"),
        (["stats"], "the following arguments are required: store"),
        ([], "usage: quelvarn"),
    ],
)
def test_usage_errors_exit_2(store, args, message):
    (store.parent / "a.data").write_text("x")
    r = run(*[a.replace("{store}", str(store)) for a in args], cwd=store.parent)
    assert r.returncode == 2
    assert message in r.stderr and r.stdout == ""


@pytest.mark.parametrize("command", [[], ["index"], ["search"], ["stats"]])
def test_help_on_every_command(command):
    r = run(*command, "--help")
    assert r.returncode == 0 and r.stdout.startswith("usage: quelvarn")


def test_runs_as_python_m_quelvarn_cli(store):
    r = subprocess.run([sys.executable, "-m", "quelvarn_cli", "stats", str(store), "--json"], capture_output=True,
                       text=True, env=cli_env(), timeout=60)
    assert r.returncode == 0 and json.loads(r.stdout)["documents"] == 4


def test_progress_bar_is_drawn_on_a_terminal(tmp_path):
    src = write_jsonl(tmp_path / "a.jsonl", [{"id": str(i), "content": f"word{i} text"} for i in range(2000)])
    primary, secondary = pty.openpty()
    try:
        proc = subprocess.Popen(cli_command() + ["index", str(tmp_path / "store"), str(src), "--batch-size", "50"],
                                stdout=subprocess.PIPE, stderr=secondary, text=True, env=cli_env())
        os.close(secondary)
        out = proc.communicate(timeout=60)[0]
        err = b""
        while True:
            try:
                chunk = os.read(primary, 65536)
            except OSError:  # the terminal's other end is closed once the process is gone
                break
            if not chunk:
                break
            err += chunk
    finally:
        os.close(primary)
    assert proc.returncode == 0 and "indexed 2,000 of 2,000" in out
    assert b"\rindexing [" in err and b"%" in err
    assert err.endswith(b"\r")  # the bar is wiped before the summary
