"""Structural census of JSON text: scan_json_text, scan_json_chunk, scan_json_texts."""
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quelvarn
from quelvarn import scan_json_chunk, scan_json_text, scan_json_texts


def reference_scan(data: bytes, state: int = 0):
    """Byte-at-a-time model of the scanner, the oracle for the vectorised scan."""
    commas = openers = colons = 0
    state = state if state & 1 else 0
    for b in data:
        ch = chr(b)
        if state == 0:
            if ch == '"':
                state = 1
            elif ch == ",":
                commas += 1
            elif ch == ":":
                colons += 1
            elif ch in "[{":
                openers += 1
        elif state == 1:
            if ch == '"':
                state = 0
            elif ch == "\\":
                state = 3
        else:
            state = 1
    return commas, openers, colons, state


# Structural bytes mixed with plain runs of up to 40 bytes, with the length drawn first (plain
# lists stay a few items long), so that quotes and backslashes land on every offset of a
# 16-byte block and strings run across blocks.
_piece = st.one_of(
    st.sampled_from([b'"', b",", b":", b"[", b"{", b"\\", b"}", b"]", b"\xc3\xa9"]),
    st.integers(1, 40).map(lambda k: b"a" * k),
)
structural_bytes = st.integers(0, 120).flatmap(
    lambda n: st.lists(_piece, min_size=n, max_size=n)
).map(b"".join)


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"a": [1, 2], "b": "x,y:{z"}', (2, 2, 2)),
        # an escaped quote does not close the string, so the comma after it stays inside
        (r'["a\",b"]', (0, 1, 0)),
        # two backslashes escape each other; the quote after them closes the string
        (r'["a\\", 1]', (1, 1, 0)),
        (r'["\\\"", 1]', (1, 1, 0)),
        # characters beyond one byte, in every storage width of str
        ('{"é": "ü,", "k": 1}', (1, 1, 2)),
        ('{"€": ["中,文", 2]}', (1, 2, 1)),
        ('{"😀": ":", "x": [1,2]}', (2, 2, 2)),
        # a lone surrogate has no UTF-8 form but is still scanned
        ('["\ud800,", 1]', (1, 1, 0)),
        ("", (0, 0, 0)),
        ('"unterminated, {', (0, 0, 0)),
    ],
)
def test_scan_json_text_counts_outside_strings(text, expected):
    assert scan_json_text(text) == expected


@settings(max_examples=500)
@given(data=structural_bytes, state=st.integers(0, 3))
def test_chunk_scan_matches_byte_model(data, state):
    assert scan_json_chunk(data, state) == reference_scan(data, state)


@settings(max_examples=300)
@given(data=structural_bytes, cuts=st.lists(st.integers(0, 2500), max_size=6))
def test_splitting_and_carrying_state_gives_the_same_totals(data, cuts):
    whole = scan_json_chunk(data)
    bounds = sorted({0, len(data), *(c for c in cuts if c <= len(data))})
    totals, state = [0, 0, 0], 0
    for lo, hi in zip(bounds, bounds[1:]):
        commas, openers, colons, state = scan_json_chunk(data[lo:hi], state)
        totals = [totals[0] + commas, totals[1] + openers, totals[2] + colons]
    assert (*totals, state) == whole


@given(st.text(alphabet=st.characters(codec=None), max_size=200))
def test_text_and_its_utf8_bytes_agree(text):
    raw = text.encode("utf-8", "surrogatepass")
    assert scan_json_text(text) == scan_json_chunk(raw)[:3]


def test_large_inputs_are_scanned_whole():
    # Past the size at which the interpreter lock is released, and mostly string content.
    doc = '{"k": "' + "x" * 40000 + '\\"", "n": [1, 2, {"d": "é"}]}'
    expected = reference_scan(doc.encode())[:3]
    assert expected == (3, 3, 3)
    assert scan_json_text(doc) == expected
    assert scan_json_chunk(doc.encode()) == (*expected, 0)
    assert scan_json_texts([doc, doc]) == tuple(2 * n for n in expected)


@pytest.mark.parametrize(
    "data, state, expected",
    [
        (b"", 0, (0, 0, 0, 0)),
        (b"", 1, (0, 0, 0, 1)),
        (b"", 2, (0, 0, 0, 0)),
        (b"", 3, (0, 0, 0, 3)),
        # state 2 has no string to be escaped in, so it starts outside one
        (b'",', 2, (0, 0, 0, 1)),
        # the escaped quote stays in the string, the next one closes it
        (b'"",', 3, (1, 0, 0, 0)),
        (b"a\\", 1, (0, 0, 0, 3)),
        (b'", [', 1, (1, 1, 0, 0)),
        # an escape carried into a long chunk, and one carried across the 64th byte
        (b'"' + b"," * 70, 3, (0, 0, 0, 1)),
        (b'"' + b"a" * 62 + b'\\"' + b", " * 20 + b'"', 0, (0, 0, 0, 0)),
    ],
)
def test_chunk_start_and_end_states(data, state, expected):
    assert scan_json_chunk(data, state) == expected


def test_chunk_accepts_bytes_subclass_and_keyword_state():
    class Payload(bytes):
        pass

    assert scan_json_chunk(Payload(b"[1,2]"), state=0) == (1, 1, 0, 0)
    assert scan_json_chunk(data=b'"', state=True) == (0, 0, 0, 0)


@pytest.mark.parametrize("state", [4, -1, 2**64, -(2**70)])
def test_chunk_rejects_states_out_of_range(state):
    with pytest.raises(ValueError) as exc:
        scan_json_chunk(b"[]", state)
    assert str(exc.value) == "JSON scanner state must be in 0..=3"


@pytest.mark.parametrize(
    "data, state",
    [
        (b"[]", "1"),
        (b"[]", 1.0),
        (b"[]", None),
        (bytearray(b"[]"), 0),
        (memoryview(b"[]"), 0),
        ("[]", 0),
    ],
)
def test_chunk_rejects_wrong_types(data, state):
    with pytest.raises(TypeError):
        scan_json_chunk(data, state)


@pytest.mark.parametrize("text", [b"[]", None, ["[]"]])
def test_text_requires_str(text):
    with pytest.raises(TypeError):
        scan_json_text(text)


def test_texts_sums_each_text_from_a_fresh_state():
    assert scan_json_texts([]) == (0, 0, 0)
    # the first text ends inside a string; the second must not inherit that
    assert scan_json_texts(['["open', ",", "{:}"]) == (1, 2, 1)
    assert scan_json_texts(t for t in ["[1,2]", '{"a":"b"}']) == (1, 2, 1)


@pytest.mark.parametrize(
    "texts, message",
    [
        ("[1,2]", "scan_json_texts expects an iterable of strings, not a string"),
        (5, None),
        (["[]", b"[]"], None),
        (iter(["[]", None]), None),
    ],
)
def test_texts_rejects_wrong_types(texts, message):
    with pytest.raises(TypeError) as exc:
        scan_json_texts(texts)
    if message is not None:
        assert str(exc.value) == message


def test_functions_are_registered_after_the_exceptions_with_signatures():
    import inspect

    public = [name for name in vars(quelvarn) if not name.startswith("__")]
    assert public.index("scan_json_text") > public.index("TransientStateError")
    assert str(inspect.signature(scan_json_text)) == "(text)"
    assert str(inspect.signature(scan_json_chunk)) == "(data, state=0)"
    assert str(inspect.signature(scan_json_texts)) == "(texts)"
