#pragma once
// The SQLite calls of the benchmarks that run FTS5 beside the text index: a
// statement run whole and one prepared, each ending the program with
// SQLite's message when SQLite refuses it. Include it only where sqlite3.h
// was found (ZELKOR_HAVE_SQLITE).

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelkor::bench {

// Prints "<program>: <sql>: <SQLite's message>" and exits with status 1.
[[noreturn]] inline void sqlite_fail(std::string_view program, std::string_view sql, sqlite3* db) {
  fmt::print(stderr, "{}: {}: {}\n", program, sql, sqlite3_errmsg(db));
  std::exit(1);
}

inline void sqlite_exec(sqlite3* db, const char* sql, std::string_view program) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) sqlite_fail(program, sql, db);
}

// The prepared statement; the caller finalizes it.
inline sqlite3_stmt* sqlite_prepare(sqlite3* db, const char* sql, std::string_view program) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) sqlite_fail(program, sql, db);
  return s;
}

}  // namespace zelkor::bench
