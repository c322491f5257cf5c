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


# Another interpreter's import fails, whether it checks the module's
# interpreter support ("isolated") or not ("legacy", the configuration that
# embedders get from Py_NewInterpreter), and whichever imports first; once
# it is gone the main interpreter's server still answers.
INTERPRETER_SCRIPT = """
import _interpreters, socket, time
if {main_first}:
    import quillwire
interp = _interpreters.create({config!r})
failed = _interpreters.exec(interp, "import quillwire")
_interpreters.destroy(interp)
print(f"{{failed.type.__name__}} {{failed.msg}}" if failed else "imported")
from quillwire import ThriftClient, ThriftParser, ThriftServer
parser = ThriftParser()
parser.parse("service Svc {{ i32 add(1: i32 a, 2: i32 b) }}")
server = ThriftServer(parser.get_service("Svc"))
server.register_handler("add", lambda a, b: a + b)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
server.serve("127.0.0.1", port)
while not server.is_running():
    time.sleep(0.01)
with ThriftClient(parser.get_service("Svc"), "127.0.0.1", port) as client:
    print("answer", client.call("add", a=1, b=2))
server.stop()
"""


@pytest.mark.parametrize("main_first", [False, True], ids=["sub-first", "main-first"])
@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_another_interpreter_is_refused_and_the_main_one_serves(config, main_first):
    out = run_python(INTERPRETER_SCRIPT.format(config=config, main_first=main_first)).splitlines()
    refusals = [line for line in out if "Error" in line]
    assert len(refusals) == 1 and refusals[0].startswith("ImportError "), out
    if config == "legacy":
        assert refusals[0] == "ImportError quillwire can be imported only in the main interpreter"
    assert "answer 3" in out, out


def test_a_failed_process_set_up_fails_the_import_and_a_retry_completes_it():
    out = run_python(
        "import atexit, os, sys\n"
        "sys.modules['atexit'] = None\n"
        "try:\n"
        "    import quillwire\n"
        "except ImportError as e:\n"
        "    print(e, '|', type(e.__cause__).__name__, 'quillwire' in sys.modules)\n"
        "sys.modules['atexit'] = atexit\n"
        "import quillwire\n"
        "print(len(quillwire.__all__))\n"
        "# The SIGINT install lock's fork hooks were made once: made twice, they\n"
        "# would take that lock twice and hang the fork.\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os._exit(7)\n"
        "print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n")
    assert out.splitlines() == ["quillwire: process set-up failed (exit hook) | ModuleNotFoundError False", "15", "7"]


def test_classes_cannot_be_subclassed():
    import quillwire
    for name in quillwire.__all__:
        with pytest.raises(TypeError):
            type("Sub", (getattr(quillwire, name),), {})
