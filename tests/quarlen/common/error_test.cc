/*
 * Pins the exact display and debug texts of the error types, along with their kinds and copying
 * behaviour. Table rows pair an error with its expected strings. Specific errors such as
 * OpenReadError convert implicitly to QuarlenError, which then adds its own prefix or wrapper to
 * the text of the inner error. The display text is a sentence for people, while the debug text
 * mirrors the nested structure, and some display texts embed the debug form of what they wrap. A
 * change of wording in the error code has to be matched here.
 */
#include "quarlen/common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::quarlen {
namespace {

// The error field is a QuarlenError, so a row may start with any type that converts to it; the
// conversion is thereby tested too.
struct Row {
  QuarlenError error;
  std::string display;
  std::string debug;
};

// Builds a fresh error on every call, so rows share text but not an object.
IoError io_invalid() { return IoError(IoErrorKind::InvalidData, "bad"); }
// Debug form of io_invalid(), spliced into the expected text wherever an IoError is nested. An
// error built from a kind and a message prints as Custom; one that comes from an errno prints as
// Os, as the last test shows.
const std::string kIoDebug = R"(Custom { kind: InvalidData, error: "bad" })";

TEST(QuarlenErrorTest, DisplayAndDebugTexts) {
  const Version v8{0, 27, 0, 8};
  // Display and debug share this sentence, since the debug form of an incompatible index prints it
  // unquoted inside the parentheses instead of listing fields. The 7 comes from VERSION and the 8
  // and 0.27 from v8, so raising the library's index format means editing this text.
  const std::string incompatible =
      "Library version: 7, index version: 8. Change quarlen to a version compatible with index format 8 (e.g. "
      "0.27.x) and rebuild your project.";
  // Memory sizes are scaled by 1000 and rounded to two decimals in the display text, while debug
  // keeps raw bytes. 1500 becomes 1.50 KB. 999999 is 999.999 KB and prints as 1000.00 KB, because
  // the unit is chosen before rounding and does not move up to MB. A lock failure without a
  // message prints None and one with a message prints Some with the text quoted and escaped. Data
  // corruption names the file only when a path was given, and the path comes first in that call.
  std::vector<Row> rows = {
      {AggregationError{AggregationError::InternalError{"oops"}}, R"(InternalError: "oops")",
       R"(AggregationError(InternalError("oops")))"},
      {AggregationError{AggregationError::InvalidRequest{"r"}}, R"(InvalidRequest: "r")",
       R"(AggregationError(InvalidRequest("r")))"},
      {AggregationError{AggregationError::MemoryExceeded{{1500}, {999'999}}},
       "Aborting aggregation because memory limit was exceeded. Limit: 1.50 KB, Current: 1000.00 KB",
       "AggregationError(MemoryExceeded { limit: 1500, current: 999999 })"},
      {AggregationError{AggregationError::BucketLimitExceeded{10, 11}},
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11",
       "AggregationError(BucketLimitExceeded { limit: 10, current: 11 })"},
      {OpenDirectoryError{OpenDirectoryError::DoesNotExist{"/no/dir"}},
       R"(Failed to open the directory: 'DoesNotExist("/no/dir")')",
       R"(OpenDirectoryError(DoesNotExist("/no/dir")))"},
      {OpenDirectoryError{OpenDirectoryError::NotADirectory{"f"}}, R"(Failed to open the directory: 'NotADirectory("f")')",
       R"(OpenDirectoryError(NotADirectory("f")))"},
      {OpenDirectoryError{OpenDirectoryError::IoError{io_invalid(), "d"}},
       "Failed to open the directory: 'IoError { io_error: " + kIoDebug + R"(, directory_path: "d" }')",
       "OpenDirectoryError(IoError { io_error: " + kIoDebug + R"(, directory_path: "d" }))"},
      {OpenReadError{OpenReadError::FileDoesNotExist{"meta.json"}},
       R"(Failed to open file for read: 'FileDoesNotExist("meta.json")')",
       R"(OpenReadError(FileDoesNotExist("meta.json")))"},
      {OpenReadError{OpenReadError::IoError{io_invalid(), "meta.json"}},
       "Failed to open file for read: 'IoError { io_error: " + kIoDebug + R"(, filepath: "meta.json" }')",
       "OpenReadError(IoError { io_error: " + kIoDebug + R"(, filepath: "meta.json" }))"},
      {OpenReadError{OpenReadError::IncompatibleIndex{{VERSION, v8}}},
       "Failed to open file for read: 'IncompatibleIndex(" + incompatible + ")'",
       "OpenReadError(IncompatibleIndex(" + incompatible + "))"},
      {OpenWriteError{OpenWriteError::FileAlreadyExists{"a.idx"}},
       R"(Failed to open file for write: 'FileAlreadyExists("a.idx")')",
       R"(OpenWriteError(FileAlreadyExists("a.idx")))"},
      {OpenWriteError{OpenWriteError::IoError{io_invalid(), "a.idx"}},
       "Failed to open file for write: 'IoError { io_error: " + kIoDebug + R"(, filepath: "a.idx" }')",
       "OpenWriteError(IoError { io_error: " + kIoDebug + R"(, filepath: "a.idx" }))"},
      {QuarlenError::IndexAlreadyExists{}, "Index already exists", "IndexAlreadyExists"},
      {QuarlenError::LockFailure{LockError{LockError::LockBusy{}}, std::nullopt},
       "Failed to acquire Lockfile: LockBusy. None", "LockFailure(LockBusy, None)"},
      {QuarlenError::LockFailure{LockError{LockError::IoError{io_invalid()}}, "held \"elsewhere\""},
       "Failed to acquire Lockfile: IoError(" + kIoDebug + R"(). Some("held \"elsewhere\""))",
       "LockFailure(IoError(" + kIoDebug + R"(), Some("held \"elsewhere\"")))"},
      {io_invalid(), "An IO error occurred: 'bad'", "IoError(" + kIoDebug + ")"},
      {QuarlenError::data_corruption("C"), "Data corrupted: 'Data corruption: C.'",
       "DataCorruption(Data corruption: C.)"},
      {QuarlenError::data_corruption("seg/a.idx", "bad block"),
       R"(Data corrupted: 'Data corruption (in file `"seg/a.idx"`): bad block.')",
       R"(DataCorruption(Data corruption (in file `"seg/a.idx"`): bad block.))"},
      {QuarlenError::Poisoned{}, "A thread holding the locked panicked and poisoned the lock", "Poisoned"},
      {QuarlenError::FieldNotFound{"title"}, "The field does not exist: 'title'", R"(FieldNotFound("title"))"},
      {QuarlenError::invalid_argument("x"), "An invalid argument was passed: 'x'", R"(InvalidArgument("x"))"},
      {QuarlenError::ErrorInThread{"t"}, "An error occurred in a thread: 't'", R"(ErrorInThread("t"))"},
      {QuarlenError::IndexBuilderMissingArgument{"schema"},
       "Missing required index builder argument when open/create index: 'schema'",
       R"(IndexBuilderMissingArgument("schema"))"},
      {QuarlenError::SchemaError{"s"}, "Schema error: 's'", R"(SchemaError("s"))"},
      {QuarlenError::system_error("x"), "System error.'x'", R"(SystemError("x"))"},
      {QuarlenError::IncompatibleIndex{{VERSION, v8}}, incompatible, "IncompatibleIndex(" + incompatible + ")"},
      {QuarlenError::internal_error("i"), "Internal error: 'i'", R"(InternalError("i"))"},
      {DeserializeError{DeserializeError::UnsupportedType{ValueType::PreTokStr}},
       "Deserialize error: Unsupported Type: PreTokStr cannot be deserialized from the given visitor",
       "DeserializeError(UnsupportedType(PreTokStr))"},
      {DeserializeError{DeserializeError::TypeMismatch{ValueType::JSONObject, ValueType::U64}},
       "Deserialize error: Type Mismatch: Expected JSONObject but found U64",
       "DeserializeError(TypeMismatch { expected: JSONObject, actual: U64 })"},
      {DeserializeError{io_invalid()}, "Deserialize error: The value could not be read: bad",
       "DeserializeError(CorruptedValue(" + kIoDebug + "))"},
      {DeserializeError{DeserializeError::Custom{"c"}}, "Deserialize error: c", R"(DeserializeError(Custom("c")))"},
      {DeserializeError{DeserializeError::UnsupportedVersion{3, 2}},
       "Deserialize error: Version 3, Max version supported: 2", "DeserializeError(UnsupportedVersion(3, 2))"},
  };
  // EXPECT lets the loop carry on after a mismatch, so one run reports every row that differs.
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.to_string(), r.display);
    EXPECT_EQ(r.error.debug(), r.debug);
  }
}

TEST(QuarlenErrorTest, KindFollowsDeclarationOrder) {
  EXPECT_EQ(QuarlenError(QuarlenError::system_error("x")).kind(), QuarlenErrorKind::SystemError);
  EXPECT_EQ(QuarlenError(io_invalid()).kind(), QuarlenErrorKind::IoError);
  // The outer type decides the kind: an IoError wrapped in a DeserializeError must not be reported
  // as IoError.
  EXPECT_EQ(QuarlenError(DeserializeError{io_invalid()}).kind(), QuarlenErrorKind::DeserializeError);
  // Fixes the numeric value, so inserting, removing or moving an enumerator ahead of this one
  // shows up here even when the names still compile.
  EXPECT_EQ(static_cast<int>(QuarlenErrorKind::DeserializeError), 17);
}

// Calls debug() on DeleteError and LockError directly, without going through QuarlenError, so no
// outer wrapper appears in the expected text.
TEST(DirectoryErrorTest, EveryKindsDebugText) {
  struct DirRow {
    std::string got;
    std::string want;
  };
  std::vector<DirRow> rows = {
      {DeleteError{DeleteError::FileDoesNotExist{"x"}}.debug(), R"(FileDoesNotExist("x"))"},
      {DeleteError{DeleteError::IoError{io_invalid(), "x"}}.debug(),
       "IoError { io_error: " + kIoDebug + R"(, filepath: "x" })"},
      {LockError{LockError::LockBusy{}}.debug(), "LockBusy"},
      {LockError{LockError::IoError{io_invalid()}}.debug(), "IoError(" + kIoDebug + ")"},
  };
  for (const DirRow& r : rows) EXPECT_EQ(r.got, r.want);
}

// Paths are quoted with backslash escapes so a name cannot break the text.
TEST(DirectoryErrorTest, PathsAreEscaped) {
  struct PathRow {
    std::string path;
    std::string want;
  };
  std::vector<PathRow> rows = {
      {"a\"b", R"(FileDoesNotExist("a\"b"))"},
      {"back\\slash", R"(FileDoesNotExist("back\\slash"))"},
      {"line\nbreak\ttab\rcr", R"(FileDoesNotExist("line\nbreak\ttab\rcr"))"},
      {std::string("nul\0x", 5), R"(FileDoesNotExist("nul\0x"))"},
      {"bell\x07 del\x7f", R"(FileDoesNotExist("bell\u{7} del\u{7f}"))"},
      {"caf\xc3\xa9", "FileDoesNotExist(\"caf\xc3\xa9\")"},
      {"bad\xff", R"(FileDoesNotExist("bad\xff"))"},
  };
  for (const PathRow& r : rows) {
    EXPECT_EQ(OpenReadError{OpenReadError::FileDoesNotExist{r.path}}.debug(), r.want);
  }
}

TEST(IoErrorTest, CopiesShareOnePayload) {
  IoError a(IoErrorKind::Other, "m");
  QuarlenError q = a;
  // get_if returns null when another kind is held, so this must stop the test before the next line
  // dereferences the result.
  ASSERT_NE(q.get_if<IoError>(), nullptr);
  EXPECT_TRUE(q.get_if<IoError>()->same_as(a));
  // The conversion copies, so the source error must remain usable afterwards.
  EXPECT_EQ(a.kind(), IoErrorKind::Other);
}

// An errno-based error takes its message from the system and appends the code in the display text.
// ENOENT is 2 and maps to NotFound. The expected wording is the usual English system text, so it
// depends on the platform and locale.
TEST(IoErrorTest, OperatingSystemErrorsNameTheirKindAndCode) {
  IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(e.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

}  // namespace
}  // namespace zelkor::quarlen
