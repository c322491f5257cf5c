"""The binding layer through the test-only module _quillwire_testing."""
import pytest

t = pytest.importorskip("_quillwire_testing")


@pytest.mark.parametrize("call, text", [
    (lambda: t.method(), "Probe.method() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda: t.method(1), "Probe.method() missing 1 required positional argument: 'b'"),
    (lambda: t.method(1, 2, 3, 4), "Probe.method() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: t.method(1, 2, d=3), "Probe.method() got an unexpected keyword argument 'd'"),
    (lambda: t.method(1, 2, a=3), "Probe.method() got multiple values for argument 'a'"),
    (lambda: t.call(), "Probe.call() missing 1 required positional argument: 'method_name'"),
    (lambda: t.call("m", "x"), "Probe.call() takes 1 positional arguments but 2 were given"),
    (lambda: t.with_use(True), "Probe.with_use() missing 1 required positional argument: 'callback'"),
], ids=["missing-two", "missing-one", "too-many", "unexpected-kw", "multiple", "varkw-missing",
        "varkw-too-many", "missing-kw"])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_arguments_by_position_and_keyword():
    assert t.method(1, 2) == (1, 2, None, None)
    assert t.method(b=2, a=1, c=3) == (1, 2, 3, None)
    assert t.call("m", x=1, method=2) == ("m", {"x": 1, "method": 2})
    assert t.call(method_name="m") == ("m", None)


@pytest.mark.parametrize("kind, value, exc, text", [
    ("str", 5, TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
    ("str", None, TypeError, "argument 'value': 'None' is not an instance of 'str'"),
    ("bytes", "x", TypeError, "argument 'value': 'str' object is not an instance of 'bytes'"),
    ("bool", 1, TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
    ("i16", 1 << 15, OverflowError, "out of range integral type conversion attempted"),
    ("u16", -1, OverflowError, "out of range integral type conversion attempted"),
    ("i16", 1 << 70, OverflowError, "Python int too large to convert to C long"),
    ("i16", 1.5, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
])
def test_conversion_errors(kind, value, exc, text):
    with pytest.raises(exc) as e:
        t.convert(kind, value)
    assert type(e.value) is exc and str(e.value) == text


def test_conversions_accept():
    class Idx:
        def __index__(self):
            return 7
    assert t.convert("i16", True) == 1
    assert t.convert("i16", Idx()) == 7
    assert t.convert("u16", 65535) == 65535
    assert t.convert("str", "h\u00e9") == "h\u00e9"
    assert t.convert("bytes", b"abc") == 3


def test_borrow_guard_refusals():
    seen = []

    def nested(exclusive):
        def inner():
            try:
                t.with_use(exclusive, lambda: None)
                seen.append("ok")
            except RuntimeError as e:
                seen.append(str(e))
        return inner

    t.with_use(False, nested(False))   # shared inside shared
    t.with_use(False, nested(True))    # exclusive inside shared
    t.with_use(True, nested(False))    # shared inside exclusive
    t.with_use(True, nested(True))     # exclusive inside exclusive
    assert seen == ["ok", "Already borrowed", "Already mutably borrowed", "Already borrowed"]
    t.with_use(True, lambda: None)     # released again


def test_cpp_exceptions_become_panic_or_memory_error():
    with pytest.raises(MemoryError):
        t.throw_cpp(True)
    with pytest.raises(BaseException) as e:
        t.throw_cpp(False)
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "PanicException"
    assert str(e.value) == "boom from C++"
