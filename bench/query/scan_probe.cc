// Runs query statements on an existing store (one that bench_query.py or a
// test made) and prints each one's median CPU time per run on the calling
// thread, with nothing else in the process: no module, no index
// maintainer. For profiling the statements bench_query.py times:
//
//   scan_probe STORE RUNS STATEMENT...
//
// Each statement runs once untimed, then RUNS times; its line gives the
// rows it returned, the median CPU milliseconds and the microseconds per
// object of the scanned type (counted once with a GROUP BY COUNT).

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "../support/timing.h"
#include "index/index_layer.h"
#include "kernel/kernel.h"
#include "query/compiler.h"
#include "query/interpreter.h"
#include "query/planner.h"
#include "query/storage_opener.h"

namespace {

using namespace zelkor;

template <class T>
T must(model::Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

query::RowSet run(const kernel::Kernel& k, const std::string& text) {
  auto compiled = query::compile_with_subject(text, "bench");
  if (!compiled) {
    fmt::print(stderr, "{}: {}\n", text, compiled.error());
    std::exit(1);
  }
  const auto plan = query::Planner::optimize(*compiled);
  // As the module runs it: its dictionaries show only the shown parts.
  return must(query::Interpreter::execute_with_report(k, plan, kernel::Subject::create("bench"),
                                                      query::Interpreter::Returned::Shown),
              "execute")
      .first;
}

std::size_t size_of(const query::RowSet& rows) {
  return std::visit([](const auto& v) { return v.size(); }, rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: scan_probe STORE RUNS STATEMENT...\n");
    return 2;
  }
  auto store = must(query::open_engine(argv[1]), "open_engine");
  auto k = must(kernel::Kernel::open(store, std::make_shared<kernel::SystemClock>(), 1, index::index_layer()),
                "Kernel::open");
  const int runs = std::atoi(argv[2]);
  for (int a = 3; a < argc; ++a) {
    const std::string text = argv[a];
    // The scanned type's size: the word after MATCH.
    const std::string type = text.substr(6, text.find(' ', 6) - 6);
    const auto counted = run(k, fmt::format("MATCH {} GROUP BY COUNT(*) RETURN *", type));
    const auto& count_row = std::get<std::vector<query::Row>>(counted).front();
    const double objects = static_cast<double>(count_row.find("count")->as_int());
    std::size_t rows = size_of(run(k, text));
    std::vector<double> cpu;
    for (int i = 0; i < runs; ++i) {
      const double t0 = bench::thread_cpu_now();
      rows = size_of(run(k, text));
      cpu.push_back(bench::thread_cpu_since(t0));
    }
    const double ms = bench::median(cpu) * 1e3;
    fmt::print("{:<70} rows={:<7} cpu={:8.2f} ms  {:.3f} us/obj\n", text, rows, ms, ms * 1e3 / objects);
  }
  return 0;
}
