"""retrieve_items() and aggregate_unique(): what they return, their tie and ordering rules,
their result budgets and their argument errors. Grouping is checked against a small reference
written here, on stores where the value indexes answer and on stores where the grouping field
is not indexed (skip_index), so that the stored metadata is read instead."""
import json
import os
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quelvarn
from storeutil import open_synced

BIG = 2**53


def aggregate(h, group="g", sort="n", fields=("k",), descending=True, flt="{}", budget=None):
    return json.loads(h.aggregate_unique(flt, group, sort, list(fields), descending, budget))


def make_store(path, metas, indexed=True):
    """A store with documents d0, d1, ... carrying `metas` (dicts, or JSON texts); without
    `indexed` the grouping field g is stored but not indexed."""
    h = open_synced(path)
    ids = [f"d{i}" for i in range(len(metas))]
    h.add_batch(ids, [f"text {i}" for i in ids], metadatas=[m if isinstance(m, str) else json.dumps(m) for m in metas],
                skip_index=None if indexed else ["g"])
    return h


@pytest.fixture(params=[True, False], ids=["indexed", "stored"])
def indexed(request):
    return request.param


# ---- retrieve_items ----------------------------------------------------------------------------


def test_retrieve_returns_whole_live_matches_in_insertion_order(store_dir):
    h = open_synced(store_dir)
    h.add("zz", "last id, first in", title="T", metadata='{"c": "red", "t": "ünï"}')
    h.add("aa", "no title", metadata='{"c": "red"}')
    h.add("mm", "no metadata")
    h.add("gone", "deleted", metadata='{"c": "red"}')
    h.delete("gone")
    assert h.retrieve_items('{"c": "red"}') == [
        ("zz", "last id, first in", "T", '{"c": "red", "t": "ünï"}'),
        ("aa", "no title", "", '{"c": "red"}'),
    ]
    assert [item[0] for item in h.retrieve_items("{}")] == ["zz", "aa", "mm"]
    assert h.retrieve_items("{}")[2] == ("mm", "no metadata", "", "{}")
    assert h.retrieve_items('{"c": "blue"}') == []
    # Writes of this handle show at once, without waiting for a publication.
    h.add("new", "x", metadata='{"c": "red"}')
    assert [item[0] for item in h.retrieve_items('{"c": "red"}')] == ["zz", "aa", "new"]


def item_weight(h, ident, content, title, metadata):
    return 4 * len((ident + content + title).encode()) + h.metadata_memory_weight(metadata) + 256


def test_retrieve_budget_is_all_or_nothing(store_dir):
    h = open_synced(store_dir)
    h.add("a", "é" * 10, title="t", metadata='{"x": [1, 2]}')
    h.add("b", "plain")
    items = h.retrieve_items("{}")
    total = sum(item_weight(h, *item) for item in items)
    assert total == (4 * (1 + 20 + 1) + (288 + 2 * 128 + 256) + 256) + (4 * 6 + 128 + 256)
    assert h.retrieve_items("{}", max_result_bytes=total) == items
    assert h.retrieve_items("{}", max_result_bytes=2**64 - 1) == items
    for budget in (total - 1, item_weight(h, *items[0]) - 1, 0):
        with pytest.raises(ValueError) as info:
            h.retrieve_items("{}", max_result_bytes=budget)
        assert str(info.value) == "retrieve result exceeds max_result_bytes"
    # Nothing matched, nothing charged.
    assert h.retrieve_items('{"x": 3}', max_result_bytes=0) == []


# ---- aggregate_unique: representatives and order ----------------------------------------------

# (metadatas, group, sort, descending, expected keys "k" of the output, in order)
CASES = [
    # Among equal sort values the earliest inserted stays.
    ([{"g": "a", "n": 1, "k": 0}, {"g": "a", "n": 3, "k": 1}, {"g": "a", "n": 3, "k": 2}], "g", "n", True, [1]),
    ([{"g": "a", "n": 1, "k": 0}, {"g": "a", "n": 3, "k": 1}, {"g": "a", "n": 3, "k": 2}], "g", "n", False, [0]),
    ([{"g": "a", "n": 2, "k": 0}, {"g": "a", "n": 2.0, "k": 1}], "g", "n", False, [0]),
    # An array value is a candidate for each of its members' groups; its output keeps the array.
    ([{"g": ["a", "b"], "n": 5, "k": 0}, {"g": "a", "n": 1, "k": 1}, {"g": "b", "n": 9, "k": 2}], "g", "n", True,
     [2, 0]),
    ([{"g": ["a", "b"], "n": 5, "k": 0}, {"g": "a", "n": 1, "k": 1}, {"g": "b", "n": 9, "k": 2}], "g", "n", False,
     [1, 0]),
    # Groups are ordered by their representatives' sort values; negatives and fractions included.
    ([{"g": "x", "n": -1.5, "k": 0}, {"g": "y", "n": 10, "k": 1}, {"g": "z", "n": 0.25, "k": 2}], "g", "n", True,
     [1, 2, 0]),
    ([{"g": "x", "n": -1.5, "k": 0}, {"g": "y", "n": 10, "k": 1}, {"g": "z", "n": 0.25, "k": 2}], "g", "n", False,
     [0, 2, 1]),
    # "id" and "_id" sort by insertion order.
    ([{"g": "b", "k": 0}, {"g": "a", "k": 1}, {"g": "b", "k": 2}, {"g": "c", "k": 3}], "g", "id", True, [3, 2, 1]),
    ([{"g": "b", "k": 0}, {"g": "a", "k": 1}, {"g": "b", "k": 2}, {"g": "c", "k": 3}], "g", "_id", False, [0, 1, 3]),
    # Booleans group apart from the strings "true"/"false"; documents without the field, or
    # with null or an empty array there, belong to no group.
    ([{"g": True, "n": 1, "k": 0}, {"g": "true", "n": 2, "k": 1}, {"g": [True], "n": 3, "k": 2}, {"n": 9, "k": 3},
      {"g": None, "n": 8, "k": 4}, {"g": [], "n": 7, "k": 5}], "g", "n", True, [2, 1]),
]


@pytest.mark.parametrize("metas,group,sort,descending,expected", CASES)
def test_representatives_and_group_order(store_dir, indexed, metas, group, sort, descending, expected):
    h = make_store(store_dir, metas, indexed)
    out = aggregate(h, group, sort, descending=descending)
    assert [o["k"] for o in out] == expected


def test_output_objects_hold_only_the_group_and_present_fields(store_dir, indexed):
    h = make_store(store_dir, [
        {"g": "a", "n": 1, "k": 0, "extra": 1},
        {"g": "b", "n": 2, "k": 1, "name": None, "id": "meta id"},
    ], indexed)
    out = h.aggregate_unique("{}", "g", "n", ["name", "missing", "k", "g", "name"], False)
    # No external id is added; a name the metadata lacks is left out; null is kept.
    assert out == '[{"g":"a","k":0},{"g":"b","k":1,"name":null}]'
    assert h.aggregate_unique("{}", "g", "n", [], True) == '[{"g":"b"},{"g":"a"}]'


def test_output_is_compact_with_stored_number_text_and_unescaped_unicode(store_dir, indexed):
    h = open_synced(store_dir)
    h.add("d", "x", metadata='{"g": "ä\\u0001\\"", "n": 1.50, "v": [1e2, {"z": -0.0, "a": "日本"}]}',
          skip_index=None if indexed else ["g"])
    assert h.aggregate_unique("{}", "g", "n", ["v", "n"]) == \
        '[{"g":"ä\\u0001\\"","n":1.50,"v":[1e2,{"a":"日本","z":-0.0}]}]'


def test_filter_restricts_the_documents_grouped(store_dir, indexed):
    h = make_store(store_dir, [
        {"g": "a", "n": 9, "k": 0, "f": 1},
        {"g": "a", "n": 1, "k": 1, "f": 2},
        {"g": "b", "n": 5, "k": 2, "f": 2},
        {"g": "c", "n": 7, "k": 3, "f": 1},
    ], indexed)
    assert [o["k"] for o in aggregate(h, flt='{"f": 2}')] == [2, 1]
    h.delete("d2")
    assert [o["k"] for o in aggregate(h, flt='{"f": 2}')] == [1]
    assert aggregate(h, flt='{"f": 3}') == []


def test_string_sort_values_order_booleans_numbers_strings_then_null(store_dir):
    metas = [
        {"g": "s", "n": "b", "k": 0},
        {"g": "t", "n": 2, "k": 1},
        {"g": "u", "k": 2},
        {"g": "v", "n": True, "k": 3},
        {"g": "w", "n": "a", "k": 4},
        {"g": "x", "n": False, "k": 5},
        {"g": "y", "n": -7, "k": 6},
    ]
    h = make_store(store_dir, metas)
    assert [o["k"] for o in aggregate(h, descending=False)] == [5, 3, 6, 1, 4, 0, 2]
    assert [o["k"] for o in aggregate(h)] == [2, 0, 4, 1, 6, 3, 5]


def test_grouping_by_numbers_uses_their_values(store_dir):
    # 5 and 5.0 are one value; a large integer inside an array is one group, not two.
    h = make_store(store_dir, [
        {"g": 5, "n": 1, "k": 0},
        {"g": 5.0, "n": 2, "k": 1},
        {"g": [BIG + 1], "n": 3, "k": 2},
        {"g": [5, "z"], "n": 0, "k": 3},
        '{"g": 1e400, "n": 4, "k": 4}',  # no finite double: groups as 0
    ])
    assert [o["k"] for o in aggregate(h)] == [4, 2, 1, 3]
    h2 = make_store(os.path.join(store_dir, "arrays"), [{"g": [BIG + 1, "a"], "n": 1, "k": 0}])
    assert aggregate(h2) == [{"g": [BIG + 1, "a"], "k": 0}, {"g": [BIG + 1, "a"], "k": 0}]
    h3 = make_store(os.path.join(store_dir, "big"), [{"g": [BIG + 1], "n": 1, "k": 0}])
    assert aggregate(h3) == [{"g": [BIG + 1], "k": 0}]


# ---- aggregate_unique: budgets -----------------------------------------------------------------


def expect_aggregate_refused(h, budget, **kw):
    with pytest.raises(ValueError) as info:
        aggregate(h, budget=budget, **kw)
    assert str(info.value) == "aggregate result exceeds max_result_bytes"


def test_aggregate_with_no_match_needs_room_for_the_brackets(store_dir, indexed):
    h = make_store(store_dir, [{"g": "a", "n": 1, "k": 0}], indexed)
    assert aggregate(h, flt='{"k": 5}', budget=8) == []
    expect_aggregate_refused(h, 7, flt='{"k": 5}')


def test_aggregate_budget_is_the_weight_of_what_is_returned(store_dir, indexed):
    metas = [{"g": "a", "n": 1, "k": 10}, {"g": "b", "n": 2, "k": 11}, {"g": "b", "n": 0, "k": 12}]
    h = make_store(store_dir, metas, indexed)
    out = h.aggregate_unique("{}", "g", "n", ["k"])
    objects = ['{"g":"b","k":11}', '{"g":"a","k":10}']
    assert out == "[" + ",".join(objects) + "]"
    weight = sum(h.metadata_memory_weight(o) for o in objects)
    if indexed:
        # The brackets, each object, and each separator.
        need = 8 + weight + 4
    else:
        # Each group plus one, each object, and each kept sort value ("2" and "1").
        need = 4 * 3 + weight + 4 + 4
    assert aggregate(h, budget=need) == [json.loads(o) for o in objects]
    expect_aggregate_refused(h, need - 1)
    expect_aggregate_refused(h, 0)


def test_aggregate_refuses_a_representative_whose_metadata_alone_is_over_budget(store_dir, indexed):
    # The output is small, but the metadata it is taken from is not.
    h = make_store(store_dir, [{"g": "a", "n": 1, "k": 0, "blob": "x" * 1000}], indexed)
    small = h.aggregate_unique("{}", "g", "n", ["k"])
    assert 4 * len(small) < 4000
    expect_aggregate_refused(h, 4000)
    assert aggregate(h, budget=h.metadata_memory_weight(json.dumps({"g": "a", "n": 1, "k": 0, "blob": "x" * 1000})))


# ---- arguments and handle state ----------------------------------------------------------------


@pytest.mark.parametrize("call,exc", [
    (lambda h: h.aggregate_unique("{}", "g", "n", "k"), TypeError),  # a str is not a list of names
    (lambda h: h.aggregate_unique("{}", "g", "n", ["k", 1]), TypeError),
    (lambda h: h.aggregate_unique("{}", "g", "n", ["k"], 1), TypeError),
    (lambda h: h.aggregate_unique("{}", 1, "n", ["k"]), TypeError),
    (lambda h: h.aggregate_unique("{}", "g", None, ["k"]), TypeError),
    (lambda h: h.aggregate_unique({}, "g", "n", ["k"]), TypeError),
    (lambda h: h.aggregate_unique("{}", "g", "n"), TypeError),
    (lambda h: h.aggregate_unique("{}", "g", "n", ["k"], max_result_bytes=-1), OverflowError),
    (lambda h: h.aggregate_unique("{}", "g", "n", ["k"], max_result_bytes=2**64), OverflowError),
    (lambda h: h.aggregate_unique("{}", "g", "n", ["k"], max_result_bytes=1.0), TypeError),
    (lambda h: h.retrieve_items("{}", -1), OverflowError),
    (lambda h: h.retrieve_items("{}", "10"), TypeError),
    (lambda h: h.retrieve_items(None), TypeError),
    (lambda h: h.retrieve_items("{}", filter=1), TypeError),
])
def test_bad_arguments(store_dir, call, exc):
    h = make_store(store_dir, [{"g": "a", "n": 1, "k": 0}])
    with pytest.raises(exc):
        call(h)


@pytest.mark.parametrize("text,message", [
    ("{", "Invalid Filter JSON: "),
    ("[]", "Invalid filter: filter must be a JSON object"),
    ('{"n": {"$gt": "5"}}', "Invalid filter: $gt on field n requires a number, got a string"),
])
def test_bad_filters(store_dir, text, message):
    h = make_store(store_dir, [{"g": "a", "n": 1, "k": 0}])
    for call in (lambda: h.retrieve_items(text), lambda: h.aggregate_unique(text, "g", "n", [])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value).startswith(message)


def test_read_only_and_poisoned_handles(store_dir):
    h = make_store(store_dir, [{"g": "a", "n": 1, "k": 0}])
    r = quelvarn.Quelvarn(store_dir, open_readonly_wal=True)
    assert r.retrieve_items("{}") == h.retrieve_items("{}")
    assert r.aggregate_unique("{}", "g", "n", ["k"]) == h.aggregate_unique("{}", "g", "n", ["k"])
    # A second writer left behind by a peer's checkpoint is stopped for good at its first write.
    other = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    h.add("more", "x")
    h.persist()
    with pytest.raises(quelvarn.RecoveryRequiredError):
        other.add("b", "y")
    for call in (lambda: other.retrieve_items("{}"), lambda: other.aggregate_unique("{}", "g", "n", [])):
        with pytest.raises(quelvarn.RecoveryRequiredError):
            call()


# ---- aggregate_unique against a reference -------------------------------------------------------


def sort_rank(v):
    """The order groups are sorted in: booleans, numbers, strings (by bytes), then the rest."""
    if isinstance(v, bool):
        return (0, v)
    if isinstance(v, (int, float)):
        return (1, float(v))
    if isinstance(v, str):
        return (2, v.encode())
    return (3,)


def group_keys(value):
    members = value if isinstance(value, list) else [value]
    return [(type(m).__name__, m) for m in members if isinstance(m, (str, bool))]


def reference_groups(docs, live, descending, by_id):
    """{group key: index of its representative} over the live documents, in insertion order."""
    best = {}
    for i in live:
        meta = docs[i]
        if "g" not in meta:
            continue
        value = i if by_id else meta.get("n")
        for key in group_keys(meta["g"]):
            if key not in best:
                best[key] = (value, i)
                continue
            kept = sort_rank(best[key][0])
            new = sort_rank(value)
            if (new > kept) if descending else (new < kept):
                best[key] = (value, i)
    return best


group_values = st.one_of(
    st.sampled_from(["a", "b", "c", "true"]),
    st.booleans(),
    st.lists(st.one_of(st.sampled_from(["a", "b", "c"]), st.booleans()), max_size=3),
)
numbers = st.one_of(st.integers(-3, 3), st.sampled_from([0.5, -0.5, 2.0, 1e300, -1e300]))
documents = st.lists(
    st.fixed_dictionaries(
        {"f": st.booleans()},
        optional={"g": group_values, "n": st.one_of(numbers, st.none(), st.sampled_from(["x", "y"]), st.booleans())},
    ),
    max_size=12,
)
numeric_documents = st.lists(
    st.fixed_dictionaries({"f": st.booleans(), "n": numbers}, optional={"g": group_values}), max_size=12
)


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    docs=st.one_of(numeric_documents, documents),
    deleted=st.sets(st.integers(0, 11)),
    descending=st.booleans(),
    sort=st.sampled_from(["n", "n", "id"]),
    only_f=st.booleans(),
)
def test_aggregate_matches_the_reference(docs, deleted, descending, sort, only_f):
    metas = [dict(m, k=i) for i, m in enumerate(docs)]
    live = [i for i in range(len(metas)) if i not in deleted and (metas[i]["f"] or not only_f)]
    best = reference_groups(metas, live, descending, sort == "id")
    expected = sorted(json.dumps(metas[i], sort_keys=True) for _, i in best.values())
    with tempfile.TemporaryDirectory() as tmp:
        for indexed in (True, False):
            h = make_store(os.path.join(tmp, str(indexed)), metas, indexed)
            for i in deleted:
                h.delete(f"d{i}")
            out = aggregate(h, sort=sort, fields=("n", "k", "f"), descending=descending,
                            flt='{"f": true}' if only_f else "{}")
            assert sorted(json.dumps(o, sort_keys=True) for o in out) == expected, indexed
            ranks = [sort_rank(o["k"] if sort == "id" else o.get("n")) for o in out]
            assert ranks == sorted(ranks, reverse=descending), indexed
