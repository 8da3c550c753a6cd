"""The three searches through the API: matching, ranking, paging, phrases, filters, budgets."""
import json
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import quelvarn
from searchref import Model, assert_same_ranking, f32, idf, norm, term_score

WORDS = ["cat", "dog", "fish", "bird", "apple", "pear", "new", "york", "red", "blue"]


@pytest.fixture
def store(store_dir):
    return quelvarn.Quelvarn(store_dir)


def ids(results):
    return [r[0] for r in results]


def add_all(store, docs):
    """docs: [(id, body, title, metadata dict or None)]"""
    for doc_id, body, title, meta in docs:
        store.add(doc_id, body, title, None if meta is None else json.dumps(meta))


# ---------------------------------------------------------------------------------------------
# BM25 against an independent model, across the base/delta split and deletions

doc_strategy = st.tuples(
    st.lists(st.sampled_from(WORDS), min_size=1, max_size=12),
    st.lists(st.sampled_from(WORDS), max_size=3),
)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    first=st.lists(doc_strategy, min_size=1, max_size=20),
    second=st.lists(doc_strategy, max_size=10),
    deletes=st.lists(st.integers(min_value=0, max_value=29), max_size=6),
    queries=st.lists(st.lists(st.sampled_from(WORDS), min_size=1, max_size=3), min_size=1, max_size=4),
    match_any=st.booleans(),
)
def test_bm25_matches_reference_model(tmp_path_factory, first, second, deletes, queries, match_any):
    path = str(tmp_path_factory.mktemp("s"))
    model = Model()
    store = quelvarn.Quelvarn(path)
    for i, (body, title) in enumerate(first):
        store.add(f"d{i}", " ".join(body), " ".join(title) or None)
        model.add(f"d{i}", " ".join(body), " ".join(title) or None)
    del store
    store = quelvarn.Quelvarn(path)  # reopening folds everything into the base
    for j, (body, title) in enumerate(second):
        store.add(f"e{j}", " ".join(body), " ".join(title) or None)
        model.add(f"e{j}", " ".join(body), " ".join(title) or None)
    everything = [f"d{i}" for i in range(len(first))] + [f"e{j}" for j in range(len(second))]
    for k in deletes:
        if k < len(everything):
            store.delete(everything[k])
            model.delete(everything[k])
    txn = store.begin_read()
    for words in queries:
        q = " ".join(words)
        want = model.bm25(q, match_any=match_any)
        got = store.search_bm25(q, limit=100, match_any=match_any)
        assert_same_ranking(got, want)
        assert txn.search_bm25(q, limit=100, match_any=match_any) == got
        # Short pages are selected while scoring; they must be the head of the full ranking.
        assert store.search_bm25(q, limit=3, match_any=match_any) == got[:3]
        assert store.search_query(q, limit=2) == store.search_query(q, limit=100)[:2]


def test_bm25_worked_example(store):
    # Ten documents, "zeta" in two of them: IDF = ln(8.5 / 2.5 + 1).
    for i in range(10):
        store.add(f"d{i}", "zeta filler" if i < 2 else "filler words")
    got = store.search_bm25("zeta")
    n_idf = idf(10, 2)
    assert abs(n_idf - 1.4816) < 1e-4
    avg = f32(20 / 10)
    expected = term_score(1, n_idf, norm(2, avg))
    assert [r[0] for r in got] == ["d1", "d0"]  # equal scores: newest first
    assert all(abs(r[1] - expected) < 1e-6 for r in got)


def test_bm25_semantics(store):
    add_all(store, [
        ("a", "red apple and green pear", "Fruit", {"k": 1}),
        ("b", "a blue bird sings", None, {"k": 2}),
        ("c", "red bird, blue sky", "Birds", {"k": 3}),
    ])
    assert ids(store.search_bm25("red bird")) == ["c"]
    assert set(ids(store.search_bm25("red bird", match_any=True))) == {"a", "b", "c"}
    assert store.search_bm25("red unknownword") == []
    assert ids(store.search_bm25("red unknownword", match_any=True)) != []
    assert store.search_bm25("red", limit=0) == []
    assert store.search_bm25("!!! ...") == []
    # Without words, a filter lists its newest matches with score 0.
    got = store.search_bm25("!!!", filter='{"k": {"$gte": 2}}')
    assert [(r[0], r[1]) for r in got] == [("c", 0.0), ("b", 0.0)]
    # Tuples: (id, score, title, metadata, content, highlight).
    r = store.search_bm25("apple", return_content=True, highlight=True)[0]
    assert r[0] == "a" and r[2] == "Fruit" and json.loads(r[3]) == {"k": 1}
    assert r[4] == "red apple and green pear"
    assert r[5] == "red <em>apple</em> and green pear"
    assert store.search_bm25("sings")[0][2:] == ("", '{"k": 2}', None, None)


def test_bm25_counted_frequencies_agree_with_stored(store, monkeypatch):
    add_all(store, [(f"d{i}", " ".join(WORDS[: 1 + i % 7]) + " cat cat", WORDS[i % 5], None) for i in range(30)])
    store.delete("d3")
    queries = ["cat", "cat dog", "apple fish bird"]
    stored = {q: store.search_bm25(q, limit=50, match_any=True) for q in queries}
    monkeypatch.setenv("QUELVARN_DISABLE_TF_POSTINGS", "1")
    for q in queries:
        counted = store.search_bm25(q, limit=50, match_any=True)
        assert ids(counted) == ids(stored[q])
        for a, b in zip(counted, stored[q]):
            assert a[1] == pytest.approx(b[1], rel=1e-6)
    # The text-counting route checks every candidate against the budget, page or not.
    store.add("long", "cat " * 5000)
    with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
        store.search_bm25("cat", limit=1, max_result_bytes=10000)


def test_wand_returns_the_same_top_k(store, monkeypatch):
    for i in range(300):
        words = [WORDS[(i * 7 + j * 3) % len(WORDS)] for j in range(1 + i % 9)]
        store.add(f"d{i}", " ".join(words), WORDS[i % 4] if i % 3 == 0 else None)
    queries = ["cat", "cat dog fish", "apple pear", "new york red"]
    # Conjunctive queries give WAND nothing to skip; it must still answer the same.
    cases = [(q, any_) for q in queries for any_ in (True, False)]
    plain = {c: store.search_bm25(c[0], limit=7, match_any=c[1]) for c in cases}
    monkeypatch.setenv("QUELVARN_ENABLE_WAND", "1")
    for c in cases:
        assert store.search_bm25(c[0], limit=7, match_any=c[1]) == plain[c]


def test_rankings_that_skip_candidates_equal_scoring_them_all(tmp_path, monkeypatch):
    # Large enough that any-word queries rank by word groups and a filter is applied to the head
    # of the ranking (both take over from thousands of candidates); few distinct texts, so
    # scores tie across the cut; a delta with deletions beside the base.
    h = quelvarn.Quelvarn(str(tmp_path / "s"))
    n = 160_000
    docs = []
    for i in range(n):
        words = [w for w, every in (("alpha", 3), ("beta", 5), ("gamma", 19)) if i % every == 0]
        words += [WORDS[(i * 7 + j) % len(WORDS)] for j in range(1 + i % 4)]
        docs.append((f"d{i}", " ".join(words), "gamma" if i % 211 == 0 else None,
                     json.dumps({"year": 1950 + i * 7919 % 60})))
    for k in range(0, n, 20_000):
        part = docs[k:k + 20_000]
        h.add_batch([d[0] for d in part], [d[1] for d in part], [d[2] for d in part], [d[3] for d in part])
    for i in range(40):
        h.add(f"late{i}", "alpha gamma cat" if i % 2 else "beta", None, json.dumps({"year": 1985}))
    for i in range(0, 300, 7):
        h.delete(f"d{i * 17}")
    assert h._debug_delta_stats()[0] > 0
    cases = [
        ("alpha beta", {}), ("alpha beta gamma", {"limit": 25}), ("beta gamma", {"page": 3, "page_size": 7}),
        ("gamma", {"filter": '{"year": {"$gte": 1980, "$lte": 1995}}'}),
        # A third pass: the stretches grow, then the rest is filtered at once.
        ("gamma", {"filter": '{"year": {"$gt": 1949, "$lt": 1968}}', "limit": 400}),
        ("gamma", {"filter": '{"year": {"$gte": 1950, "$lte": 1950}}', "limit": 12}),  # few pass
        ("gamma", {"filter": '{"$or": [{"year": {"$lt": 1953}}, {"year": 2009}]}'}),
    ]
    got = [h.search_bm25(q, match_any=" " in q, **kw) for q, kw in cases]
    monkeypatch.setenv("QUELVARN_DISABLE_TF_POSTINGS", "1")  # scores every candidate, filter first
    for (q, kw), mine in zip(cases, got):
        want = h.search_bm25(q, match_any=" " in q, **kw)
        assert ids(mine) == ids(want) and len(mine) == kw.get("page_size", kw.get("limit", 10)), (q, kw)
        assert [r[1] for r in mine] == pytest.approx([r[1] for r in want], rel=1e-6)


# ---------------------------------------------------------------------------------------------
# Plain search

def test_plain_search_scoring_and_matching(store):
    add_all(store, [
        ("both", "apple pie", "apple", None),
        ("body", "apple tart", None, None),
        ("red", "red apple", None, None),
        ("pear", "pear only", None, None),
    ])
    got = store.search("apple", title_boost=3.0, body_boost=1.0)
    assert [(r[0], r[1]) for r in got] == [("both", 4.0), ("red", 1.0), ("body", 1.0)]
    assert ids(store.search("red apple")) == ["red"]
    any_hits = store.search("red apple", match_any=True)
    assert any_hits[0][0] == "red" and {r[0] for r in any_hits} == {"red", "both", "body"}
    assert store.search("aple") == []
    assert set(ids(store.search("aple", fuzzy_dist=1))) == {"both", "body", "red"}
    assert store.search("") == []
    assert [(r[0], r[1]) for r in store.search("", filter="{}", limit=2)] == [("pear", 1.0), ("red", 1.0)]


def test_plain_search_phrases(store):
    add_all(store, [
        ("ny", "the best new york pizza", None, None),
        ("split", "new pizza in york", None, None),
        ("across", "york pizza", "all new", None),
    ])
    assert ids(store.search('"new york" pizza')) == ["ny"]
    assert ids(store.search('"pizza"')) == ids(store.search("pizza"))
    # The whole query as a phrase lifts the documents of the reranked pool that hold it.
    got = store.search("new york", limit=3)
    assert [(r[0], r[1]) for r in got] == [("ny", 4.0), ("across", 2.0), ("split", 2.0)]
    # Paged requests are not reranked.
    assert [r[1] for r in store.search("new york", page=0, page_size=3)] == [2.0, 2.0, 2.0]


@pytest.mark.parametrize("method", ["search", "search_bm25", "search_query"])
def test_paging(store, method):
    for i in range(40):
        store.add(f"d{i:02d}", "common word")
    search = getattr(store, method)
    full = ids(search("common", limit=40))
    assert full == [f"d{i:02d}" for i in range(39, -1, -1)]  # equal scores: newest first
    assert ids(search("common", page=2, page_size=10)) == full[20:30]
    assert search("common", page=3, page_size=0) == []
    assert ids(search("common", page=5, limit=3)) == full[:3]
    assert search("common", page=10, page_size=10) == []


# ---------------------------------------------------------------------------------------------
# Boolean query search

def test_query_language_matching(store):
    add_all(store, [
        ("cd", "cat dog", None, None),
        ("c", "cat only", None, None),
        ("d", "dog only", None, None),
        ("f", "fish", None, None),
        ("ny_title", "pizza", "new york", None),
        ("ny_split", "york pizza", "brand new", None),
    ])
    q = lambda s, **kw: set(ids(store.search_query(s, limit=100, **kw)))
    assert q("cat dog") == {"cd", "c", "d"}
    assert q("cat dog", default_operator="AND") == {"cd"}
    assert q("+cat +dog") == {"cd"}
    assert q("+cat dog") == {"cd", "c"}
    assert q("cat -dog") == {"c"}
    neg = store.search_query("-dog", limit=100)
    assert {r[0] for r in neg} == {"c", "f", "ny_title", "ny_split"} and all(r[1] == 0.0 for r in neg)
    assert ids(neg) == ["ny_split", "ny_title", "f", "c"]
    assert q('"new york"') == {"ny_title"}
    assert q('title:"new"') == {"ny_title", "ny_split"}
    assert q("+!!!") == set() and q("!!!") == set()
    assert ids(store.search_query("!!!", filter="{}", limit=2)) == ["ny_split", "ny_title"]


def test_query_boosts_and_weights(store):
    add_all(store, [("a", "cat dog", "cat", None), ("b", "fish", None, None), ("c", "cat fish", None, None)])
    plain = {r[0]: r[1] for r in store.search_query("cat", limit=10)}
    doubled = {r[0]: r[1] for r in store.search_query("cat cat^2", limit=10)}
    for k in plain:
        assert doubled[k] == pytest.approx(3 * plain[k], rel=1e-5)
    no_title = {r[0]: r[1] for r in store.search_query("cat", title_boost=0.0, limit=10)}
    assert set(no_title) == set(plain) and no_title["a"] < plain["a"]
    assert store.search_query("-(cat^5) fish", limit=10)[0][0] in {"b", "c"}
    for bad in [float("inf"), float("nan"), 1e39]:
        with pytest.raises(ValueError, match="^search boost must be finite$"):
            store.search_query("cat", title_boost=bad)
        with pytest.raises(ValueError, match="^search boost must be finite$"):
            store.search("cat", body_boost=bad)


def test_phrase_budget_applies_before_reading(store):
    add_all(store, [("a", "new york", "a long title about new york", None)])
    with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
        store.search_query('"new york"', max_result_bytes=10, page=3, page_size=1)


# ---------------------------------------------------------------------------------------------
# Result budgets

def test_result_budget(store):
    store.add("a", "some text here")
    for method in (store.search, store.search_bm25, store.search_query):
        assert method("text", max_result_bytes=388) == method("text")
        with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
            method("text", max_result_bytes=387)
        with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
            method("text", max_result_bytes=0)
        assert method("nothing", max_result_bytes=0) == []
    # With highlights the text is charged while checking (4 per byte + 48 per word), but only
    # the snippet is charged in the final weight.
    text_len, words = len("some text here"), 3
    need = 4 * (1 + text_len) + 128 + 256 + 48 * words
    assert store.search_bm25("text", highlight=True, max_result_bytes=need)[0][5] == "some <em>text</em> here"
    with pytest.raises(ValueError):
        store.search_bm25("text", highlight=True, max_result_bytes=need - 1)
    assert store.metadata_memory_weight("") == 0
    assert store.metadata_memory_weight("[1,2,3]") == 704


# ---------------------------------------------------------------------------------------------
# Read transactions

def test_read_transaction_is_a_stable_view(store):
    for i in range(5):
        store.add(f"d{i}", "alpha beta")
    txn = store.begin_read()
    before = {m: getattr(txn, m)("alpha", limit=10) for m in ("search", "search_bm25", "search_query")}
    assert before["search_bm25"] == store.search_bm25("alpha", limit=10)
    store.delete("d1")
    store.add("new", "alpha alpha gamma")
    for i in range(300):  # enough to fold the index under the transaction
        store.add(f"x{i}", "alpha filler")
    assert txn.count() == 5 and store.count() == 305
    for m, res in before.items():
        assert getattr(txn, m)("alpha", limit=10) == res
    assert txn.search_bm25("gamma") == []
    txn.close()
    txn.close()
    for call in (txn.count, lambda: txn.search("alpha")):
        with pytest.raises(ValueError, match="^read transaction is closed$"):
            call()
    with store.begin_read() as t2:
        assert t2.count() == 305
    with pytest.raises(ValueError, match="^read transaction is closed$"):
        t2.search_query("alpha")
    assert t2.__exit__(1, 2, 3) is False
    with pytest.raises(TypeError):
        quelvarn.QuelvarnReadTxn()


# ---------------------------------------------------------------------------------------------
# Arguments

def test_bad_arguments(store):
    store.add("a", "text")
    with pytest.raises(ValueError, match="^Invalid Filter JSON"):
        store.search_bm25("text", filter="{")
    with pytest.raises(ValueError, match="^Invalid filter: "):
        store.search("text", filter="[1]")
    with pytest.raises(TypeError):
        store.search_bm25(b"text")
    with pytest.raises(TypeError):
        store.search_bm25("text", highlight=1)
    with pytest.raises(OverflowError):
        store.search_bm25("text", limit=-1)
    with pytest.raises(TypeError):
        store.search_query("text", match_any=True)
    # Any query string parses, deep nesting included.
    assert store.search_query("(" * 10000 + "text" + ")" * 10000) is not None
    assert store.search_query('"unterminated text') is not None


def test_html_is_escaped_in_snippets(store):
    store.add("a", "<b>bold</b> & <script>x</script> words")
    hl = store.search_bm25("words", highlight=True)[0][5]
    assert "<script>" not in hl and "&lt;script&gt;" in hl and "&amp;" in hl and "<em>words</em>" in hl


# ---------------------------------------------------------------------------------------------
# Phrases are verified lazily in ranking order without a budget and eagerly with one; both must
# give the same answers.

PHRASE_WORDS = ["new", "york", "big", "city"]
UNLIMITED = 2**64 - 1


@settings(max_examples=20, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    docs=st.lists(st.tuples(st.lists(st.sampled_from(PHRASE_WORDS), min_size=1, max_size=8),
                            st.lists(st.sampled_from(PHRASE_WORDS), max_size=3)), min_size=1, max_size=25),
    template=st.sampled_from(['"{a} {b}"', '{c} "{a} {b}"', '+{c} -"{a} {b}"', '-"{a} {b}"',
                              '("{a} {b}" OR {c}) -{d}', 'title:"{a} {b}"', 'body:"{a} {b} {c}"']),
    words=st.lists(st.sampled_from(PHRASE_WORDS), min_size=4, max_size=4),
    limit=st.integers(min_value=1, max_value=6),
)
def test_lazy_phrase_verification_equals_eager(tmp_path_factory, docs, template, words, limit):
    store = quelvarn.Quelvarn(str(tmp_path_factory.mktemp("p")))
    for i, (body, title) in enumerate(docs):
        store.add(f"d{i}", " ".join(body), " ".join(title) or None)
    a, b, c, d = words
    query = template.format(a=a, b=b, c=c, d=d)
    quoted = f'"{a} {b}" {c}'
    for page in (None, 1):
        kw = dict(limit=limit) if page is None else dict(page=page, page_size=limit)
        assert store.search_query(query, **kw) == store.search_query(query, max_result_bytes=UNLIMITED, **kw)
        assert store.search_bm25(quoted, match_any=True, **kw) == \
            store.search_bm25(quoted, match_any=True, max_result_bytes=UNLIMITED, **kw)
        assert store.search(quoted, match_any=True, **kw) == \
            store.search(quoted, match_any=True, max_result_bytes=UNLIMITED, **kw)
