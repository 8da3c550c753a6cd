"""Metadata filters seen from Python: validation messages, what exists() and delete_by_filter()
select (checked against a small reference evaluator written here), and delete_by_filter's
effects on the log and across reopen."""
import json
import math
import os
import tempfile

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import quelvarn
from storeutil import open_synced, wal_bytes

READ_ONLY_TEXT = (
    "this Quelvarn handle was opened read-only (open_readonly_wal=True) and cannot"
    + " " * 18
    + "modify the store"
)


@pytest.fixture
def colours(store_dir):
    """Four documents, one of them without metadata."""
    h = open_synced(store_dir)
    h.add_batch(
        ["r1", "r2", "b1", "plain"],
        ["red one", "red two", "blue one", "no metadata"],
        metadatas=['{"c": "red", "n": 1}', '{"c": "red", "n": 2}', '{"c": "blue", "n": 3}', ""],
    )
    return h


# ---- Validation ------------------------------------------------------------------------------

ARRAY_EQ = 'array equality on field {0} is not supported; use {{"{0}": "value"}} for membership or $in for a set'

INVALID = [
    ("[]", "filter must be a JSON object"),
    ('"x"', "filter must be a JSON object"),
    ("3", "filter must be a JSON object"),
    ('{"$and": [1]}', "filter must be a JSON object"),
    ('{"$or": {}}', "$or requires an array"),
    ('{"$and": null}', "$and requires an array"),
    ('{"$not": []}', "$not requires an object"),
    ('{"$nor": []}', "unknown top-level operator $nor"),
    ('{"tags": ["a"]}', ARRAY_EQ.format("tags")),
    ('{"": []}', ARRAY_EQ.format("")),
    ('{"n": {"$not": [1]}}', ARRAY_EQ.format("n")),
    ('{"n": {}}', "empty operator object on field n"),
    ('{"n": {"$gt": "5"}}', "$gt on field n requires a number, got a string"),
    ('{"n": {"$gte": null}}', "$gte on field n requires a number, got null"),
    ('{"n": {"$lt": true}}', "$lt on field n requires a number, got a boolean"),
    ('{"n": {"$lte": [1]}}', "$lte on field n requires a number, got an array"),
    ('{"n": {"$gt": {}}}', "$gt on field n requires a number, got an object"),
    (
        '{"n": {"$eq": [1]}}',
        "$eq on field n requires a scalar or null, got an array; use $eq with a single value or $in/$nin for a set",
    ),
    ('{"n": {"$ne": {"a": 1}}}', "$ne on field n requires a scalar or null, got an object"),
    ('{"n": {"$in": [1, [1]]}}', "$in on field n takes scalar values"),
    ('{"n": {"$nin": [{}]}}', "$nin on field n takes scalar values"),
    ('{"n": {"$in": {}}}', "$in requires an array (or a single scalar) on field n"),
    (
        '{"n": {"$exists": "yes"}}',
        "$exists on field n requires a boolean (0/1/null are accepted as false/true/false), got a string",
    ),
    (
        '{"n": {"$exists": []}}',
        "$exists on field n requires a boolean (0/1/null are accepted as false/true/false), got an array",
    ),
    ('{"n": {"$regex": "a"}}', "unknown operator $regex on field n"),
    ('{"n": {"gt": 1}}', "unknown operator gt on field n"),
    # Members are checked in name order, and nested filters report their own failure.
    ('{"b": [], "a": {}}', "empty operator object on field a"),
    ('{"$or": [{"x": 1}, {"y": {"$bad": 1}}]}', "unknown operator $bad on field y"),
    ('{"$not": {"n": {"$not": {"$not": {"$in": [[]]}}}}}', "$in on field n takes scalar values"),
    # A repeated name keeps its later value, so only the second one is judged.
    ('{"n": 1, "n": {}}', "empty operator object on field n"),
]


@pytest.mark.parametrize("text,message", INVALID)
def test_bad_filters_raise_before_anything_happens(colours, store_dir, text, message):
    before = wal_bytes(store_dir)
    for call in (colours.exists, colours.delete_by_filter):
        with pytest.raises(ValueError) as info:
            call(text)
        assert str(info.value) == "Invalid filter: " + message
    assert wal_bytes(store_dir) == before
    assert colours.count() == 4


@pytest.mark.parametrize(
    "text,where",
    [
        ('{"a":', "line 1 column 6"),
        ("", "line 1 column 1"),
        ("{} x", "line 1 column 4"),
        ('{\n "a": 1,\n}', "line 3 column 1"),
    ],
)
def test_text_that_is_not_json_names_the_position(colours, store_dir, text, where):
    before = wal_bytes(store_dir)
    for call in (colours.exists, colours.delete_by_filter):
        with pytest.raises(ValueError) as info:
            call(text)
        assert str(info.value).startswith("Invalid Filter JSON: ")
        assert str(info.value).endswith(" at " + where)
    assert wal_bytes(store_dir) == before


@pytest.mark.parametrize(
    "text,expected",
    [
        ('{"n": {"$in": 2}}', True),  # a single scalar stands for a one-element set
        ('{"n": {"$not": {"$not": {"$gt": 2}}}}', True),
        ('{"n": {"$gt": 1e400}}', False),  # not range-checked, and bounds nothing
        ('{"n": {"$exists": 0}}', True),  # the document without metadata
        ('{"zz": {"$exists": false}}', False),  # a name never stored matches nothing either way
        ('{"n": 1, "n": 3}', True),  # the later value wins
        ('{"$or": []}', False),
        ('{"$not": {}}', False),
        ("{}", True),
    ],
)
def test_accepted_edge_filters(colours, text, expected):
    assert colours.exists(text) is expected


# ---- Selection against a reference ---------------------------------------------------------------

BIG = 2**53


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def integer_of(v):
    """The exact integer a number stands for, if it has one; numbers text-parsed past 64 bits
    go through a double, as the index does."""
    if isinstance(v, int):
        if -(2**63) <= v < 2**64:
            return v
        v = float(v)
    if math.isfinite(v) and v.is_integer() and abs(v) < 1e38:
        return int(v)
    return None


def scalar_equal(x, v):
    """Type-strict equality of one stored scalar with a filter scalar."""
    if isinstance(v, bool) or isinstance(v, str):
        return type(x) is type(v) and x == v
    if not is_number(x):
        return False
    n = integer_of(v)
    if n is not None and abs(n) >= BIG:
        # Past 2**53 a double is ambiguous, so only the exact integer counts.
        return integer_of(x) == n
    return float(x) == float(v)


class Ref:
    def __init__(self, docs, known):
        self.docs = docs  # external id -> metadata dict, live documents only
        self.known = known  # every field name ever stored, deleted documents included

    def matches(self, ext, meta, f):
        for name, c in f.items():
            if name == "$and":
                if not all(self.matches(ext, meta, g) for g in c):
                    return False
            elif name == "$or":
                if not any(self.matches(ext, meta, g) for g in c):
                    return False
            elif name == "$not":
                if self.matches(ext, meta, c):
                    return False
            elif not self.condition(ext, meta, name, c):
                return False
        return True

    def equal(self, ext, meta, field, v):
        if field in ("id", "_id"):
            # A string names the id itself; anything else by its JSON text.
            return (v if isinstance(v, str) else json.dumps(v)) == ext
        if field not in meta:
            return False
        x = meta[field]
        if isinstance(x, list):
            return any(scalar_equal(e, v) for e in x if e is not None)
        return scalar_equal(x, v)

    def condition(self, ext, meta, field, c):
        present = meta.get(field) is not None
        missing_or_null = field in self.known and not present
        if c is None:
            return missing_or_null
        if not isinstance(c, dict):
            return self.equal(ext, meta, field, c)
        return all(self.operator(ext, meta, field, op, v, present, missing_or_null) for op, v in c.items())

    def operator(self, ext, meta, field, op, v, present, missing_or_null):
        if op == "$eq":
            return self.condition(ext, meta, field, v)
        if op == "$ne":
            return present if v is None else not self.equal(ext, meta, field, v)
        if op in ("$in", "$nin"):
            hit = any(self.condition(ext, meta, field, e) for e in (v if isinstance(v, list) else [v]))
            return hit if op == "$in" else not hit
        if op in ("$gt", "$gte", "$lt", "$lte"):
            x = meta.get(field)
            if not is_number(x):  # array members are never compared
                return False
            a, b = float(x), float(v)
            return {"$gt": a > b, "$gte": a >= b, "$lt": a < b, "$lte": a <= b}[op]
        if op == "$not":
            return not self.condition(ext, meta, field, v)
        if op == "$exists":
            if field not in self.known:
                return False
            want = bool(v) if v is not None else False
            return present if want else missing_or_null
        raise AssertionError(op)

    def select(self, f):
        return {ext for ext, meta in self.docs.items() if self.matches(ext, meta, f)}


# Strings that read as numbers are left out on purpose: see the collision test below.
NUMBERS = [0, 1, -1, 5, -(2**63), 2**64 - 1, BIG, BIG + 1, -BIG - 1, 0.0, -0.0, 1.5, 5.0, float(BIG), 1e16]
STRINGS = ["", "x", "X", "true", "\0#bool:true", "\0#int:9007199254740993"]
scalars = st.sampled_from(NUMBERS + STRINGS + [True, False])
stored = st.one_of(
    scalars,
    st.none(),
    st.lists(st.one_of(scalars, st.none()), max_size=3),
    st.just({"k": 1}),  # present, but neither index holds it
)
FIELDS = ["a", "b", ""]
documents = st.lists(st.dictionaries(st.sampled_from(FIELDS), stored, max_size=3), min_size=1, max_size=6)

FILTER_FIELDS = FIELDS + ["z", "id", "_id"]  # z is never stored
# External ids are "0", "1", ...; numbers and booleans name them by their JSON text.
ID_OPERANDS = st.sampled_from(["0", "1", "2", "x", 1, 2, 1.0, True])
range_operands = st.sampled_from([n for n in NUMBERS if is_number(n)] + [2.5, -1e300])


def conditions(field, depth):
    operands = ID_OPERANDS if field in ("id", "_id") else scalars
    op = st.one_of(
        st.tuples(st.sampled_from(["$eq", "$ne"]), st.one_of(operands, st.none())),
        st.tuples(st.sampled_from(["$gt", "$gte", "$lt", "$lte"]), range_operands),
        st.tuples(
            st.sampled_from(["$in", "$nin"]),
            st.one_of(operands, st.lists(st.one_of(operands, st.none()), max_size=3)),
        ),
        st.tuples(st.just("$exists"), st.sampled_from([True, False, 0, 1, 2.5, None])),
    )
    if depth > 0:
        op = op | st.tuples(st.just("$not"), conditions(field, depth - 1))
    return st.one_of(operands, st.none(), st.lists(op, min_size=1, max_size=2).map(dict))


field_conditions = st.one_of([st.tuples(st.just(f), conditions(f, 1)) for f in FILTER_FIELDS])


def filters(depth):
    fields = st.lists(field_conditions, max_size=2).map(dict)
    if depth == 0:
        return fields
    sub = filters(depth - 1)
    logic = st.fixed_dictionaries(
        {},
        optional={"$and": st.lists(sub, max_size=2), "$or": st.lists(sub, max_size=2), "$not": sub},
    )
    return st.tuples(fields, logic).map(lambda p: {**p[0], **p[1]})


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
# Cases random draws rarely line up: integers a double cannot tell apart, signed zero, and
# null or existence tests on names seen only as null, as an empty array, or never.
@example(
    docs=[{"a": BIG + 1}, {"a": [BIG]}, {"a": float(BIG)}, {"a": 2**64 - 1}, {"a": [-BIG - 1, "x"]}],
    steps=[{"a": BIG}, {"a": {"$in": [2**64 - 1, -BIG - 1]}}, {"a": {"$gte": BIG}}],
)
@example(docs=[{"a": -0.0}, {"a": [0]}, {"a": 0}, {"a": [-0.0]}], steps=[{"a": {"$lt": 0}}, {"a": 0.0}])
@example(
    docs=[{"a": None}, {}, {"b": []}, {"b": [None]}],
    steps=[{"z": None}, {"a": {"$exists": False}, "b": {"$exists": 1}}, {"a": None}],
)
@given(docs=documents, steps=st.lists(filters(2), min_size=1, max_size=3))
def test_filters_select_what_the_reference_selects(docs, steps):
    ids = [str(i) for i in range(len(docs))]
    with tempfile.TemporaryDirectory() as tmp:
        h = quelvarn.Quelvarn(os.path.join(tmp, "s"))
        h.add_batch(ids, ["c" + i for i in ids], metadatas=[json.dumps(m) for m in docs])
        ref = Ref(dict(zip(ids, docs)), {name for m in docs for name in m})
        # Each step deletes what its filter selects, so later steps also see that deleted
        # documents stay out while their field names stay known.
        for f in steps:
            text = json.dumps(f)
            expected = ref.select(f)
            assert h.exists(text) is bool(expected), text
            assert h.delete_by_filter(text) == len(expected), text
            for ext in expected:
                del ref.docs[ext]
            assert h.count() == len(ref.docs)
            assert {i for i in ids if h.get_content(i) is not None} == set(ref.docs), text


@pytest.mark.xfail(
    strict=True,
    raises=AssertionError,
    reason="numbers inside arrays are keyed by bare decimal text, the same key a string of that "
    "text gets, so a number condition matches the string and a string condition the number",
)
@pytest.mark.parametrize(
    "meta,condition",
    [
        ('{"t": "5"}', "5"),
        ('{"t": ["5"]}', "5"),
        ('{"t": [5]}', '"5"'),
        ('{"t": [0.5]}', '{"$in": ["0.5"]}'),
    ],
)
def test_numbers_and_strings_never_equal(store_dir, meta, condition):
    h = open_synced(store_dir)
    h.add("d", "x", metadata=meta)
    assert h.exists('{"t": %s}' % condition) is False


# ---- delete_by_filter and exists on a live handle ------------------------------------------------


def test_delete_by_filter_counts_logs_and_survives_reopen(colours, store_dir):
    before = wal_bytes(store_dir)
    assert colours.delete_by_filter('{"c": "green"}') == 0
    assert colours.delete_by_filter('{"$or": []}') == 0
    assert wal_bytes(store_dir) == before  # no match, nothing logged

    assert colours.delete_by_filter('{"c": "red"}') == 2
    assert colours.count() == 2
    # Gone documents are not counted again.
    assert colours.delete_by_filter('{"c": "red"}') == 0

    reopened = open_synced(store_dir)
    for h in (colours, reopened):
        assert h.count() == 2
        assert h.get_content("r1") is None and h.get_content("r2") is None
        assert h.get_content("b1") == "blue one"
        assert h.exists('{"c": "red"}') is False

    # The empty filter takes every live document, metadata or not.
    assert reopened.delete_by_filter("{}") == 2
    assert reopened.count() == 0
    size = len(wal_bytes(store_dir))
    assert reopened.delete_by_filter("{}") == 0
    assert len(wal_bytes(store_dir)) == size
    assert open_synced(store_dir).count() == 0


def test_read_only_handle_refuses_delete_by_filter_but_answers_exists(colours, store_dir):
    r = quelvarn.Quelvarn(store_dir, open_readonly_wal=True)
    before = wal_bytes(store_dir)
    for text in ('{"c": "red"}', '{"c": "green"}'):
        with pytest.raises(PermissionError) as info:
            r.delete_by_filter(text)
        assert str(info.value) == READ_ONLY_TEXT
    assert wal_bytes(store_dir) == before
    assert r.count() == 4
    assert r.exists('{"c": "red"}') is True


def test_exists_follows_every_write_at_once(store_dir):
    h = quelvarn.Quelvarn(store_dir)  # default sync interval: visibility must not wait for it
    red = '{"c": "red"}'
    assert h.exists(red) is False
    assert h.exists("{}") is False
    h.add("d1", "x", metadata='{"c": "red", "n": 5}')
    assert h.exists(red) is True
    assert h.exists('{"n": {"$gte": 5}}') is True
    h.delete("d1")
    assert h.exists(red) is False
    assert h.exists('{"n": 5}') is False
    assert h.exists("{}") is False
    # The same id comes back with other metadata; what the deleted copy carried must not match it.
    h.add("d1", "y", metadata='{"c": "blue", "n": 6}')
    assert h.exists(red) is False
    assert h.exists('{"n": 5}') is False
    assert h.exists('{"id": "d1", "c": "blue", "n": {"$gt": 5}}') is True
    # A name seen only on the deleted copy is still known, so the null test answers for it.
    h.add_batch(["d2"], ["z"], metadatas=['{"only": true}'])
    assert h.delete_by_filter('{"only": true}') == 1
    assert h.exists('{"only": null}') is True
    assert h.exists('{"never": null}') is False
