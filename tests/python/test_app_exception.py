import copy

import pytest

from quillwire import ThriftApplicationException


@pytest.mark.parametrize("message, code, shown", [
    ("Unknown method: foo", 1, 'ThriftApplicationException(type=1, message="Unknown method: foo")'),
    ('say "hi"\n', -5, 'ThriftApplicationException(type=-5, message="say \\"hi\\"\\n")'),
    ("", -2147483648, 'ThriftApplicationException(type=-2147483648, message="")'),
    ("\u00e9\u2603", 2147483647, 'ThriftApplicationException(type=2147483647, message="\u00e9\u2603")'),
], ids=["plain", "escapes", "empty", "unicode"])
def test_members_text_and_printed_form(message, code, shown):
    e = ThriftApplicationException(message, code)
    assert (e.message, e.type_, e.args, str(e), repr(e)) == (message, code, (message, code), message, shown)
    assert isinstance(e, Exception) and not isinstance(e, (RuntimeError, OSError))
    again = copy.copy(e)  # made again from its args
    assert (again.message, again.type_, again.args) == (message, code, (message, code))


@pytest.mark.parametrize("args, error, text", [
    ((b"x", 1), TypeError, "argument 'message': 'bytes' object is not an instance of 'str'"),
    (("x", "1"), TypeError, "argument 'type_': 'str' object cannot be interpreted as an integer"),
    (("x", 2147483648), OverflowError, "out of range integral type conversion attempted"),
    (("x",), TypeError, "ThriftApplicationException() missing 1 required positional argument: 'type_'"),
], ids=["bytes message", "str code", "code too large", "missing code"])
def test_construction_refusals(args, error, text):
    with pytest.raises(error) as e:
        ThriftApplicationException(*args)
    assert str(e.value) == text


def test_members_are_read_only_and_it_is_raised_like_any_exception():
    e = ThriftApplicationException("m", 6)
    for name in ("message", "type_"):
        with pytest.raises(AttributeError):
            setattr(e, name, 1)
    with pytest.raises(ThriftApplicationException) as caught:
        try:
            raise e
        except ZeroDivisionError:
            pass
    assert caught.value is e and caught.value.__traceback__ is not None
    e.add_note("note")
    assert e.__notes__ == ["note"]
