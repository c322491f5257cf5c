import pytest

from quillwire import PyThriftMethod, PyThriftService, ThriftField, ThriftParser, ThriftStruct

IDL = """
include "dir/shared.thrift"
include "other"
namespace py demo.py
namespace * demo
typedef i64 Stamp
enum Color { RED = 1, GREEN, BLUE = 10 }
enum Empty {}
const i32 LIMIT = 5
struct Point { 1: required i32 x, 2: optional i32 y = 7, 3: Stamp at }
struct Line { 1: shared.Point start, 2: Point end, 3: list<map<string, Color>> tags = [{"a": 1}] }
exception Oops { 1: string message, 2: i32 code = -1 }
struct NoFields {}
service Base { void ping() }
service Calc extends Base {
  i32 add(1: i32 a, 2: i32 b) throws (1: Oops oops),
  oneway void fire(1: string what),
}
service Twice { i32 add(1: i32 a), i64 add(1: i64 a) }
"""


@pytest.fixture
def parser():
    p = ThriftParser()
    p.parse(IDL)
    return p


QUERIES = [
    ("list_structs", ()), ("get_struct", ("Point",)), ("list_enums", ()), ("get_enum", ("Color",)),
    ("list_services", ()), ("get_service", ("Calc",)), ("list_includes", ()), ("namespaces", ()),
]


@pytest.mark.parametrize("method, args", QUERIES, ids=[q[0] for q in QUERIES])
def test_queries_need_a_document(method, args):
    with pytest.raises(ValueError) as e:
        getattr(ThriftParser(), method)(*args)
    assert str(e.value) == "No document parsed yet"


def test_queries(parser):
    assert parser.list_structs() == ["Point", "Line", "Oops", "NoFields"]
    assert parser.list_enums() == ["Color", "Empty"]
    assert parser.get_enum("Color") == {"RED": 1, "GREEN": 2, "BLUE": 10}
    assert parser.get_enum("Empty") == {}
    assert parser.get_enum("Nope") is None
    assert parser.list_services() == ["Base", "Calc", "Twice"]
    assert parser.list_includes() == ["dir/shared.thrift", "other"]
    assert parser.namespaces() == {"py": "demo.py", "*": "demo"}
    assert parser.get_struct("Nope") is None and parser.get_service("Nope") is None
    assert parser.list_structs() is not parser.list_structs()


def test_struct_lookup_and_aliases(parser):
    point = parser.get_struct("Point")
    assert isinstance(point, ThriftStruct) and point.name == "Point"
    alias = parser.get_struct("shared.Point")
    assert alias.name == "Point" and repr(alias) == repr(point)
    assert parser.get_struct("other.Line").name == "Line"
    assert parser.get_struct("dir/shared.Point") is None
    assert parser.get_struct("Point") is not point
    assert [(f.id, f.name, f.required) for f in point.fields] == [(1, "x", True), (2, "y", False), (3, "at", False)]


def test_printed_forms(parser):
    assert repr(parser.get_struct("Oops")) == (
        'ThriftStruct(name="Oops", fields=[ThriftField { id: 1, name: "message", required: false, '
        'field_type: String, default_value: None }, ThriftField { id: 2, name: "code", required: false, '
        'field_type: I32, default_value: Some(I32(-1)) }])')
    assert repr(parser.get_struct("NoFields")) == 'ThriftStruct(name="NoFields", fields=[])'
    line = parser.get_struct("Line").fields
    assert [repr(f) for f in line] == [
        'ThriftField(id=1, name="start", required=false, field_type=Struct("shared.Point"))',
        'ThriftField(id=2, name="end", required=false, field_type=Struct("Point"))',
        'ThriftField(id=3, name="tags", required=false, field_type=List(Map(String, I32)))',
    ]
    assert str(line[0]) == repr(line[0])
    assert "Stamp" not in repr(parser.get_struct("Point")) and "I64" in repr(parser.get_struct("Point"))


def test_services_and_methods(parser):
    calc = parser.get_service("Calc")
    assert isinstance(calc, PyThriftService)
    assert repr(calc) == 'ThriftService(name="Calc", methods=["ping", "add", "fire"])'
    methods = calc.methods
    assert all(isinstance(m, PyThriftMethod) for m in methods)
    assert [repr(m) for m in methods] == [
        'ThriftMethod(name="ping", return_type=Struct("void"))', 'ThriftMethod(name="add", return_type=I32)',
        'ThriftMethod(name="fire", return_type=Struct("void"))']
    assert repr(parser.get_service("Twice").get_method("add")) == 'ThriftMethod(name="add", return_type=I32)'
    add = calc.get_method("add")
    assert [f.name for f in add.arguments] == ["a", "b"]
    assert [repr(f) for f in add.exceptions] == [
        'ThriftField(id=1, name="oops", required=false, field_type=Struct("Oops"))']
    assert (add.oneway, calc.get_method("fire").oneway) == (False, True)
    assert calc.get_method("") is None and calc.get_method("ADD") is None
    assert calc.methods is not calc.methods


def test_bad_text_keeps_the_old_document(parser):
    with pytest.raises(ValueError) as e:
        parser.parse("struct Broken {")
    assert str(e.value) == "Parse error: End of input"
    assert parser.list_structs() == ["Point", "Line", "Oops", "NoFields"]
    parser.parse("")
    assert parser.list_structs() == [] and parser.get_struct("Point") is None


@pytest.mark.parametrize("text, message", [
    ("struct A { 1: i32 x", "Parse error: End of input"),
    ("enum E { A (x = 1) }", "Parse error: Unexpected token: LeftParen"),
    ("service C extends Base { void ping() }", "Parse error: Syntax error: Unknown parent service: Base"),
    ("struct A { 1: " + "list<" * 100 + "i32" + ">" * 100 + " x }",
     "Parse error: Syntax error: Type nesting too deep"),
])
def test_parse_errors(text, message):
    with pytest.raises(ValueError) as e:
        ThriftParser().parse(text)
    assert str(e.value) == message


@pytest.mark.parametrize("call, text", [
    (lambda p: p.parse(5), "argument 'content': 'int' object is not an instance of 'str'"),
    (lambda p: p.parse(), "ThriftParser.parse() missing 1 required positional argument: 'content'"),
    (lambda p: p.get_struct(5), "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda p: p.get_enum(None), "argument 'name': 'None' is not an instance of 'str'"),
    (lambda p: p.list_structs(1), "ThriftParser.list_structs() takes 0 positional arguments but 1 was given"),
    (lambda p: p.get_service(nam="x"), "ThriftParser.get_service() got an unexpected keyword argument 'nam'"),
    (lambda p: ThriftParser(1), "ThriftParser() takes 0 positional arguments but 1 was given"),
], ids=["parse-type", "parse-missing", "get_struct-type", "get_enum-none", "extra-arg", "bad-kw", "ctor"])
def test_argument_errors_come_before_the_document_check(call, text):
    with pytest.raises(TypeError) as e:
        call(ThriftParser())
    assert str(e.value) == text


@pytest.mark.parametrize("cls", [ThriftStruct, ThriftField, PyThriftService, PyThriftMethod])
def test_definition_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()
