import os
import subprocess
import sys

import pytest

CLASS_ORDER = [
    "ThriftParser", "BinaryProtocol", "ThriftStruct", "ThriftField", "ThriftStructInstance",
    "PyThriftService", "PyThriftMethod", "ThriftServer", "ProtocolType", "CompactProtocol",
    "JSONProtocol", "TransportType", "ThriftClient", "AsyncThriftClient", "ThriftApplicationException",
]


def run_python(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=os.environ.copy(), timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_all_lists_registered_classes_in_order():
    import quillwire
    registered = [name for name in CLASS_ORDER if hasattr(quillwire, name)]
    assert quillwire.__all__ == registered
    assert {"ProtocolType", "TransportType"} <= set(registered)
    for name in quillwire.__all__:
        cls = getattr(quillwire, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == cls.__qualname__ == name
        assert repr(cls) == f"<class 'builtins.{name}'>"


def test_module_holds_only_classes():
    import quillwire
    assert quillwire.__doc__ and "\n" not in quillwire.__doc__.strip()
    own = [n for n in dir(quillwire) if not (n.startswith("__") and n.endswith("__"))]
    assert sorted(own) == sorted(quillwire.__all__)
    assert not any(callable(getattr(quillwire, n)) and not isinstance(getattr(quillwire, n), type)
                   for n in dir(quillwire))


def test_import_starts_no_thread_and_needs_no_gil():
    out = run_python(
        "import os, sys\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import quillwire\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "print(before, after)\n")
    before, after = out.split()
    assert before == after


def test_second_interpreter_is_refused_cleanly():
    out = run_python(
        "import quillwire\n"
        "from concurrent import interpreters\n"
        "interp = interpreters.create()\n"
        "try:\n"
        "    interp.exec('import quillwire')\n"
        "except interpreters.ExecutionFailed as e:\n"
        "    print('refused', e.excinfo.type.__name__)\n")
    assert out.startswith("refused ImportError")


def test_classes_cannot_be_subclassed():
    import quillwire
    for name in quillwire.__all__:
        with pytest.raises(TypeError):
            type("Sub", (getattr(quillwire, name),), {})
