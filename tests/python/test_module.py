import os
import subprocess
import sys

import pytest

from server_util import SAY, SERVE_ON_FREE_PORT

CLASS_ORDER = [
    "ThriftParser", "BinaryProtocol", "ThriftStruct", "ThriftField", "ThriftStructInstance",
    "PyThriftService", "PyThriftMethod", "ThriftServer", "ProtocolType", "CompactProtocol",
    "JSONProtocol", "TransportType", "ThriftClient", "AsyncThriftClient", "ThriftApplicationException",
]


def run_python(code):
    """The standard output of `code` run in a fresh interpreter, as lines;
    the script writes its own lines with say()."""
    out = subprocess.run([sys.executable, "-c", SAY + code], capture_output=True, text=True,
                         env=os.environ.copy(), timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def lines_of(out, *firsts):
    """The lines of `out` whose first word is one of `firsts`: the script's
    own, among any status lines of its servers."""
    return [line for line in out if line.split(" ", 1)[0] in firsts]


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
        "say('threads', before, after)\n")
    [line] = lines_of(out, "threads")
    _, before, after = line.split()
    assert before == after


# Defines add_served() in a fresh interpreter's script: it serves add() on a
# free port and returns the answer to add(a=3, b=4).
ADD_SERVED = SERVE_ON_FREE_PORT + """
def add_served():
    from quillwire import ThriftClient, ThriftParser, ThriftServer
    parser = ThriftParser()
    parser.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
    server = ThriftServer(parser.get_service("Svc"))
    server.register_handler("add", lambda a, b: a + b)
    port = serve_on_free_port(server)
    with ThriftClient(parser.get_service("Svc"), "127.0.0.1", port) as client:
        answer = client.call("add", a=3, b=4)
    server.stop()
    return answer
"""

# Another interpreter's import fails, whether it checks the module's
# interpreter support ("isolated") or not ("legacy", the configuration that
# embedders get from Py_NewInterpreter), and whichever imports first; once
# it is gone the main interpreter's server still answers.
INTERPRETER_SCRIPT = """
import _interpreters
if {main_first}:
    import quillwire
interp = _interpreters.create({config!r})
failed = _interpreters.exec(interp, "import quillwire")
_interpreters.destroy(interp)
say(f"{{failed.type.__name__}} {{failed.msg}}" if failed else "imported")
say("answer", add_served())
"""


@pytest.mark.parametrize("main_first", [False, True], ids=["sub-first", "main-first"])
@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_another_interpreter_is_refused_and_the_main_one_serves(config, main_first):
    out = run_python(ADD_SERVED + INTERPRETER_SCRIPT.format(config=config, main_first=main_first))
    refusals = [line for line in out if "Error" in line]
    assert len(refusals) == 1 and refusals[0].startswith("ImportError "), out
    if config == "legacy":
        assert refusals[0] == "ImportError quillwire can be imported only in the main interpreter"
    assert "answer 7" in out, out


# What Python code raises while the import sets itself up (the first
# import of atexit, which runs signal handlers, or a register that fails)
# is the import's exception, unchanged; a retry finishes the set-up without
# making any fork hook twice, so a child forked afterwards serves.
SET_UP_SCRIPT = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
class Stop(Exception):
    pass
def stop(signum, frame):
    raise Stop("from the handler")
class SignalAtAtexit:
    done = False
    def find_spec(self, name, path=None, target=None):
        if name == "atexit" and not self.done:
            self.done = True
            signal.raise_signal(signal.SIGINT)
        return None
if "atexit" in sys.modules:
    raise AssertionError("atexit imported at start-up")
how = {how!r}
if how == "register fails":
    import atexit
    real_register = atexit.register
    def register_failing_once(f):
        atexit.register = real_register
        raise Stop("from register")
    atexit.register = register_failing_once
elif how == "hidden":
    sys.modules["atexit"] = None
else:
    sys.meta_path.insert(0, SignalAtAtexit())
    if how == "own handler":
        previous = signal.signal(signal.SIGINT, stop)
try:
    import quillwire
except BaseException as e:
    say("raised", type(e).__name__, "quillwire" in sys.modules)
if how == "hidden":
    del sys.modules["atexit"]
elif how == "own handler":
    signal.signal(signal.SIGINT, previous)
import quillwire
import atexit
say("classes", len(quillwire.__all__))
say("exit hooks", atexit._ncallbacks())
pid = os.fork()
if pid == 0:
    code = 1
    try:
        code = add_served()
    except BaseException:
        import traceback
        traceback.print_exc()
    finally:
        os._exit(code)
say("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


@pytest.mark.parametrize("how, raised", [
    ("hidden", "ModuleNotFoundError"),
    ("ctrl+c", "KeyboardInterrupt"),
    ("own handler", "Stop"),
    ("register fails", "Stop"),
])
def test_what_the_set_up_raises_is_the_imports_and_a_retry_completes_it(how, raised):
    out = run_python(ADD_SERVED + SET_UP_SCRIPT.format(how=how))
    assert lines_of(out, "raised", "classes", "exit", "child") == [
        f"raised {raised} False", "classes 15", "exit hooks 1", "child 7"], out


# An execution of the module on another thread, while the main thread's
# registration of the exit hook is under way and then fails, registers the
# hook itself: an import that succeeds leaves the exit hook in place.
RACE_SCRIPT = """
import atexit, importlib.util, sys, threading
class Stop(Exception):
    pass
real_register = atexit.register
registering = threading.Event()
other_done = threading.Event()
def register(f):
    if threading.current_thread() is not threading.main_thread():
        return real_register(f)
    registering.set()
    if not other_done.wait(30):
        raise AssertionError("the other thread's execution did not end")
    raise Stop("from register")
atexit.register = register
def other():
    try:
        if not registering.wait(30):
            raise AssertionError("the main thread's registration did not start")
        spec = importlib.util.find_spec("quillwire")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        say("other", len(module.__all__))
    finally:
        other_done.set()
thread = threading.Thread(target=other)
thread.start()
try:
    import quillwire
except Stop:
    say("raised Stop", "quillwire" in sys.modules)
thread.join()
say("exit hooks", atexit._ncallbacks())
"""


def test_an_import_beside_a_failing_registration_registers_the_exit_hook():
    out = run_python(RACE_SCRIPT)
    assert lines_of(out, "other", "raised", "exit") == ["other 15", "raised Stop False", "exit hooks 1"], out


# Once the exit hook is registered, executing the module again needs
# nothing more: not even atexit.
AGAIN_SCRIPT = """
import importlib.util, sys
import quillwire
first = quillwire
sys.modules["atexit"] = None
how = {how!r}
if how == "exec_module":
    again = importlib.util.module_from_spec(quillwire.__spec__)
    quillwire.__spec__.loader.exec_module(again)
else:
    del sys.modules["quillwire"]
    import quillwire as again
say("again", len(again.__all__), again.ThriftParser is first.ThriftParser)
del sys.modules["atexit"]
import atexit
say("exit hooks", atexit._ncallbacks())
"""


@pytest.mark.parametrize("how", ["exec_module", "import"])
def test_a_module_executed_again_needs_no_atexit(how):
    out = run_python(AGAIN_SCRIPT.format(how=how))
    assert lines_of(out, "again", "exit") == ["again 15 True", "exit hooks 1"], out


# Python code that runs while the import registers its exit hook (here a
# finder, at the first import of atexit) may execute the module again: that
# execution completes and registers the one exit hook, which the outer one
# finds, whether it completes or raises what that code raised afterwards.
NESTED_SCRIPT = """
import importlib.util, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
class ExecAtAtexit:
    inner = None
    def find_spec(self, name, path=None, target=None):
        if name == "atexit" and self.inner is None:
            spec = importlib.util.find_spec("quillwire")
            self.inner = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(self.inner)
            say("inner", len(self.inner.__all__))
            if {interrupt}:
                signal.raise_signal(signal.SIGINT)
        return None
finder = ExecAtAtexit()
sys.meta_path.insert(0, finder)
try:
    import quillwire
except KeyboardInterrupt:
    import atexit
    say("raised KeyboardInterrupt")
    say("exit hooks", atexit._ncallbacks())
    import quillwire
import atexit
same = all(getattr(quillwire, n) is getattr(finder.inner, n) for n in finder.inner.__all__)
say("outer", len(quillwire.__all__), same)
say("exit hooks", atexit._ncallbacks())
say("answer", add_served())
"""


@pytest.mark.parametrize("interrupt", [False, True], ids=["completes", "ctrl+c-after"])
def test_a_module_executed_again_inside_the_set_up_completes(interrupt):
    out = run_python(ADD_SERVED + NESTED_SCRIPT.format(interrupt=interrupt))
    expected = ["inner 15", *(["raised KeyboardInterrupt", "exit hooks 1"] if interrupt else []),
                "outer 15 True", "exit hooks 1", "answer 7"]
    assert lines_of(out, "inner", "raised", "outer", "exit", "answer") == expected, out


def test_classes_cannot_be_subclassed():
    import quillwire
    for name in quillwire.__all__:
        with pytest.raises(TypeError):
            type("Sub", (getattr(quillwire, name),), {})
