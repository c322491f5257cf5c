# The service that the Apache Thrift peer serves in interop tests and
# benchmarks (tests/python/apache_server.py).
namespace py qw_interop

enum Color { RED = 1, GREEN = 2 }
struct Point { 1: i32 x, 2: i32 y }
struct Bag {
  1: bool b, 2: byte by, 3: i16 s, 4: i32 i, 5: i64 l, 6: double d, 7: string str, 8: binary bin,
  9: list<i32> li, 10: set<string> se, 11: map<string, list<Point>> m, 12: Point p, 13: Color c,
  14: map<i64, set<double>> deep
}
exception Oops { 1: string why, 2: i32 code }

service Interop {
  bool echo_bool(1: bool v)
  byte echo_byte(1: byte v)
  i16 echo_i16(1: i16 v)
  i32 echo_i32(1: i32 v)
  i64 echo_i64(1: i64 v)
  double echo_double(1: double v)
  string echo_string(1: string v)
  binary echo_binary(1: binary v)
  list<i32> echo_list(1: list<i32> v)
  set<string> echo_set(1: set<string> v)
  map<string, list<Point>> echo_map(1: map<string, list<Point>> v)
  Point echo_point(1: Point v)
  Bag echo_bag(1: Bag v)
  Color echo_color(1: Color v)
  i32 add(1: i32 a, 2: i32 b)
  string describe(1: i32 i, 2: string s, 3: list<Point> ps)
  void nothing()
  oneway void remember(1: string note)
  string recall()
  i32 fail(1: string why, 2: i32 code) throws (1: Oops oops)
}
