// Turns row sets into the Python objects the query method returns, with no
// store and no statement around it: the cost of the conversion alone, per
// row. For profiling what bench_query.py's RETURN * statements spend at the
// Python boundary (not a benchmark by itself):
//
//   convert_probe ROWS RUNS [SHAPE...]
//
// For each shape (person: the bench's Person objects; mixed: objects
// holding every value kind, nested; join: joined pairs of Person objects),
// or those named, it converts ROWS rows RUNS
// times and prints the median milliseconds of the conversion (with freeing
// the C++ rows, as the query method does) and of releasing the result, with
// nanoseconds per row. Instructions per row are steadier on a
// loaded machine: run it under
//   valgrind --tool=callgrind --toggle-collect='*convert_rows*'
// one shape at a time, and divide the total by RUNS x ROWS.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../support/timing.h"
#include "python/convert.h"

namespace {

using namespace zelkor;
using model::Value;

model::KnowledgeObject object_of(std::mt19937_64& rng, std::string type_name, model::PropertyMap properties) {
  model::KnowledgeObject ko;
  for (auto& b : ko.koid.bytes) b = static_cast<uint8_t>(rng());
  ko.version = 1 + rng() % 3;
  ko.commit_ts = (uint64_t{1} << 60) + rng() % 1'000'000'000;
  ko.metadata.type_name = std::move(type_name);
  ko.metadata.schema_version = 1;
  ko.properties = std::move(properties);
  return ko;
}

// As bench_query.py writes them.
model::KnowledgeObject person(std::mt19937_64& rng, size_t i) {
  return object_of(rng, "Person",
                   {{"age", Value::integer(static_cast<int64_t>(rng() % 90))},
                    {"city", Value::text(fmt::format("c{}", rng() % 100))},
                    {"name", Value::text(fmt::format("p{}", i))},
                    {"tag", Value::text(fmt::format("t{}", rng() % 1000))}});
}

model::KnowledgeObject mixed(std::mt19937_64& rng, size_t i) {
  Value::Map inner{{"k", Value::boolean(true)}, {"l", Value::list({Value::integer(1), Value::floating(2.5)})}};
  auto ko = object_of(
      rng, "Mixed",
      {{"b", Value::bytes(std::string("\x00\x01\xff", 3))},
       {"f", Value::floating(static_cast<double>(rng() % 1000) / 7)},
       {"i", Value::integer(std::numeric_limits<int64_t>::min() + static_cast<int64_t>(rng() % 2))},
       {"l", Value::list({Value::text("x"), Value::null(), Value::map(inner)})},
       {"m", Value::map(inner)},
       {"n", Value::null()},
       {"t", Value::text(fmt::format("caf\u00e9 {}", i))}});
  ko.lifecycle = model::LifecycleState::Active;
  return ko;
}

template <class Make>
query::Objects objects(size_t rows, Make make) {
  std::mt19937_64 rng(42);
  query::Objects out;
  out.reserve(rows);
  for (size_t i = 0; i < rows; ++i) out.push_back(make(rng, i));
  return out;
}

std::vector<query::JoinedPair> pairs(size_t rows) {
  std::mt19937_64 rng(7);
  std::vector<query::JoinedPair> out;
  out.reserve(rows);
  for (size_t i = 0; i < rows; ++i) out.push_back({person(rng, i), person(rng, i + rows)});
  return out;
}

// As in the query method, the rows are freed once converted. Named for
// callgrind's --toggle-collect.
[[gnu::noinline]] PyObject* convert_rows(query::RowSet&& rows) {
  PyObject* result = python::rows_to_py(std::move(rows));
  rows = query::RowSet();
  return result;
}

void probe(const char* shape, const query::RowSet& rows, size_t count, int runs) {
  std::vector<double> convert;
  std::vector<double> release;
  for (int r = 0; r < runs; ++r) {
    query::RowSet copy = rows;
    PyObject* result = nullptr;
    convert.push_back(bench::time_it([&] { result = convert_rows(std::move(copy)); }));
    if (!result) {
      PyErr_Print();
      std::exit(1);
    }
    release.push_back(bench::time_it([&] { Py_DECREF(result); }));
  }
  const double c = bench::median(convert);
  const double f = bench::median(release);
  fmt::print("{:<8} rows={:<7} convert={:7.2f} ms ({:6.1f} ns/row)  release={:6.2f} ms ({:5.1f} ns/row)\n", shape,
             count, c * 1e3, c * 1e9 / static_cast<double>(count), f * 1e3, f * 1e9 / static_cast<double>(count));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: convert_probe ROWS RUNS [person|mixed|join...]\n");
    return 2;
  }
  const auto rows = static_cast<size_t>(std::atoll(argv[1]));
  const int runs = std::atoi(argv[2]);
  Py_Initialize();
  const std::vector<std::string> shapes(argv + 3, argv + argc);
  const auto wanted = [&](const char* shape) {
    return shapes.empty() || std::find(shapes.begin(), shapes.end(), shape) != shapes.end();
  };
  if (wanted("person")) probe("person", objects(rows, person), rows, runs);
  if (wanted("mixed")) probe("mixed", objects(rows, mixed), rows, runs);
  if (wanted("join")) probe("join", pairs(rows), rows, runs);
  return 0;
}
