import pytest

from conftest import parse
from quillwire import ThriftStructInstance

IDL = """
struct Flags { 1: bool flag = true, 2: i32 count, 3: list<string> tags = ["a"] }
struct Methods { 1: i32 to_dict, 2: i32 x }
struct Only { 1: i32 x }
"""


@pytest.fixture(scope="module")
def parser():
    return parse(IDL)


def test_free_standing_instance():
    p = ThriftStructInstance("Point", x=1, y=2)
    assert repr(p) == str(p) == "Point(x=1, y=2)"
    assert p.field_names() == ["x", "y"] and p.struct_name == "Point"
    with pytest.raises(AttributeError) as e:
        p.z
    assert str(e.value) == "'Point' object has no attribute 'z'"
    p.x = "changed"
    assert p.to_dict() == {"x": "changed", "y": 2}
    empty = ThriftStructInstance("P")
    assert repr(empty) == "P()"
    with pytest.raises(AttributeError):
        empty.anything = 1


def test_defaults_and_cached_reads(parser):
    inst = parser.get_struct("Flags").new_instance()
    assert inst.flag is True and inst.count is None
    assert inst.to_dict() == {"flag": True, "count": None, "tags": ["a"]}
    tags = inst.tags
    assert inst.tags is tags
    tags.append("b")
    assert inst.to_dict()["tags"] == ["a", "b"]


@pytest.mark.parametrize("action, text", [
    (lambda i: delattr(i, "x"), "can't delete attribute"),
    (lambda i: delattr(i, "nope"), "can't delete attribute"),
    (lambda i: setattr(i, "struct_name", "Q"), "'Only' object has no attribute 'struct_name'"),
    (lambda i: setattr(i, "y", 1), "'Only' object has no attribute 'y'"),
])
def test_attribute_refusals(parser, action, text):
    inst = parser.get_struct("Only").new_instance()
    with pytest.raises(AttributeError) as e:
        action(inst)
    assert str(e.value) == text


def test_fields_named_like_methods(parser):
    inst = parser.get_struct("Methods").new_instance()
    assert callable(inst.to_dict)
    inst.to_dict = 5
    assert inst.to_dict() == {"to_dict": 5, "x": None}


def test_from_dict_and_call(parser):
    only = parser.get_struct("Only")
    inst = only.new_instance_from_dict({"x": 1, 5: 2, "nope": 3})
    assert inst.to_dict() == {"x": 1}
    assert only(x=4).x == 4 and only().x is None
    with pytest.raises(TypeError):
        only(1)
    with pytest.raises(TypeError) as e:
        only.new_instance_from_dict([("x", 1)])
    assert str(e.value) == "argument 'items': 'list' object is not an instance of 'dict'"
    with pytest.raises(TypeError) as e:
        ThriftStructInstance(5)
    assert str(e.value) == "argument 'struct_name': 'int' object is not an instance of 'str'"


def test_self_reference_prints_as_unprintable(parser, capsys):
    import sys
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        inst = ThriftStructInstance("Loop", me=None)
        inst.me = inst
        assert repr(inst) == "Loop(me=<unprintable ThriftStructInstance object>)"
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1 and str(seen[0]) == "Already borrowed"


def test_borrow_refusal_while_printing():
    """A field value whose repr touches the same instance meets exclusive use."""
    seen = []

    class Peek:
        def __repr__(self):
            try:
                inst.field_names()
            except RuntimeError as e:
                seen.append(str(e))
            return "peek"

    inst = ThriftStructInstance("S", v=Peek())
    assert repr(inst) == "S(v=peek)"
    assert seen == ["Already mutably borrowed"]


def test_docstring():
    assert ThriftStructInstance.__doc__ == (
        "A live instance of a Thrift struct.\n\n"
        "Fields are accessible as Python attributes (``instance.field_name``).\n"
        "Unknown attribute names raise ``AttributeError``.")
    assert ThriftStructInstance.__text_signature__ == "(struct_name, **kwargs)"


def test_instances_are_collected_in_cycles():
    import gc
    import weakref

    class Marker:
        pass
    m = Marker()
    ref = weakref.ref(m)
    inst = ThriftStructInstance("C", me=None, marker=m)
    inst.me = inst
    del inst, m
    gc.collect()
    assert ref() is None


def test_collecting_a_large_instance_allocates_nothing():
    """Breaking a cycle through an instance must not need memory: with the
    address space nearly full it still succeeds."""
    import os
    import subprocess
    import sys
    code = """if True:
        import gc, resource
        from quillwire import ThriftStructInstance
        gc.disable()
        inst = ThriftStructInstance("Big", **{f"f{i}": None for i in range(1_000_000)})
        inst.f0 = inst
        size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + 2**21, resource.RLIM_INFINITY))
        del inst
        gc.collect()
    """
    # A fixed mmap threshold keeps freed memory from being reused for large blocks.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072", MALLOC_TRIM_THRESHOLD_="131072")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr


def test_replaced_value_is_released_after_the_assignment():
    seen = []

    class Noisy:
        def __del__(self):
            seen.append(inst.x == "new")
    inst = ThriftStructInstance("S", x=None)
    inst.x = Noisy()
    inst.x = "new"
    assert seen == [True]
