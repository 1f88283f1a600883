/*
 * Renders the engine's errors as text, in a display form and a debug form. Each method visits its
 * variant with one lambda per kind, and the text is built from the inside out: a nested error is
 * rendered by its own method and the result is embedded in the outer template. QuarlenError sits
 * at the top; even its display text embeds the debug form of directory, file and lock errors,
 * since those have no display form. The methods only read their payloads and share no state, so
 * the order of calls does not matter.
 */
#include "quarlen/common/error.h"

#include <fmt/format.h>

#include "quarlen/common/debug_text.h"

namespace zelkor::quarlen {
namespace {

// Merges a set of lambdas into one visitor by inheriting from each and exposing all their call
// operators to overload resolution. std::visit must be able to call the visitor for every
// alternative, so a kind added to a variant without a lambda here fails to compile. The lambdas of
// one visit must also agree on their return type, which is why fixed texts are wrapped in
// std::string instead of being returned as literals.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// clang 16 does not deduce aggregate template arguments by itself.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Builds the record form, such as IoError { io_error: ..., filepath: "x" }. Doubled braces in a
// fmt template print as single ones. The path's field name is a parameter because
// OpenDirectoryError calls it directory_path while the file errors call it filepath.
std::string io_field(std::string_view kind, const IoError& e, std::string_view path_field,
                     const std::filesystem::path& path) {
  return fmt::format("{} {{ io_error: {}, {}: {} }}", kind, e.debug(), path_field, debug_path(path));
}

// The one-payload form; the quotes around the path come from debug_path, so the template adds
// none.
std::string single(std::string_view kind, const std::filesystem::path& path) {
  return fmt::format("{}({})", kind, debug_path(path));
}

}  // namespace

// Only the first number comes from the library. The advice is built from the index's version
// alone, because the index is what the reader has to match: its format number appears twice and
// its major and minor numbers form the suggested release, with a literal x in place of the patch
// number.
std::string Incompatibility::debug() const {
  return fmt::format(
      "Library version: {}, index version: {}. Change quarlen to a version compatible with index format {} (e.g. "
      "{}.{}.x) and rebuild your project.",
      library_version.index_format_version, index_version.index_format_version, index_version.index_format_version,
      index_version.major, index_version.minor);
}

// Inside this method IoError names the nested OpenReadError::IoError, which pairs the engine's
// IoError with a path. The same holds in the other directory and lock errors below, whereas
// DeserializeError and QuarlenError hold the engine's IoError directly.
std::string OpenReadError::debug() const {
  return std::visit(Overloaded{
                        [](const FileDoesNotExist& k) { return single("FileDoesNotExist", k.path); },
                        [](const IoError& k) { return io_field("IoError", k.io_error, "filepath", k.filepath); },
                        [](const IncompatibleIndex& k) {
                          // The incompatibility text is a full sentence and goes in unquoted,
                          // unlike the paths of the other kinds.
                          return fmt::format("IncompatibleIndex({})", k.incompatibility.debug());
                        },
                    },
                    kind);
}

// Differs from the read form in its first kind: opening for write reports a file that is already
// there, not one that is absent.
std::string OpenWriteError::debug() const {
  return std::visit(Overloaded{
                        [](const FileAlreadyExists& k) { return single("FileAlreadyExists", k.path); },
                        [](const IoError& k) { return io_field("IoError", k.io_error, "filepath", k.filepath); },
                    },
                    kind);
}

// Yields the same texts as OpenReadError for the two kinds they share, so the text alone does not
// tell a failed delete from a failed open.
std::string DeleteError::debug() const {
  return std::visit(Overloaded{
                        [](const FileDoesNotExist& k) { return single("FileDoesNotExist", k.path); },
                        [](const IoError& k) { return io_field("IoError", k.io_error, "filepath", k.filepath); },
                    },
                    kind);
}

std::string OpenDirectoryError::debug() const {
  return std::visit(Overloaded{
                        [](const DoesNotExist& k) { return single("DoesNotExist", k.path); },
                        [](const NotADirectory& k) { return single("NotADirectory", k.path); },
                        [](const IoError& k) {
                          // The field name passed here has to stay in step with the member name,
                          // as nothing ties the two together.
                          return io_field("IoError", k.io_error, "directory_path", k.directory_path);
                        },
                    },
                    kind);
}

// The I/O kind carries no path, so it uses the plain parenthesised form and not io_field's record
// form.
std::string LockError::debug() const {
  return std::visit(Overloaded{
                        [](const LockBusy&) { return std::string("LockBusy"); },
                        [](const IoError& k) { return fmt::format("IoError({})", k.io_error.debug()); },
                    },
                    kind);
}

std::string DataCorruption::debug() const {
  std::string out = "Data corruption";
  // debug_path adds its own double quotes, so the path ends up inside both backticks and quotes.
  // Without a known file the whole parenthesis is left out.
  if (filepath) out += fmt::format(" (in file `{}`)", debug_path(*filepath));
  // The comment goes in unescaped and the full stop is added here, so callers pass a comment
  // without one.
  out += fmt::format(": {}.", comment);
  return out;
}

// The free texts of the first two kinds are quoted and escaped even in the display form. The date
// histogram payload is already a debug text and is inserted as it is; quoting it would escape it a
// second time.
std::string AggregationError::to_string() const {
  return std::visit(
      Overloaded{
          [](const InternalError& k) { return fmt::format("InternalError: {}", debug_quoted(k.text)); },
          [](const InvalidRequest& k) { return fmt::format("InvalidRequest: {}", debug_quoted(k.text)); },
          [](const DateHistogramParseError& k) { return fmt::format("Date histogram parse error: {}", k.debug_text); },
          [](const MemoryExceeded& k) {
            // The display form prints sizes through ByteCount::to_string, while debug() prints the
            // raw byte numbers.
            return fmt::format("Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
                               k.limit.to_string(), k.current.to_string());
          },
          [](const BucketLimitExceeded& k) {
            return fmt::format("Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}",
                               k.limit, k.current);
          },
      },
      kind);
}

// Names the kind and shows its payload, in parentheses for a single value and in braces with field
// names for a pair.
std::string AggregationError::debug() const {
  return std::visit(
      Overloaded{
          [](const InternalError& k) { return fmt::format("InternalError({})", debug_quoted(k.text)); },
          [](const InvalidRequest& k) { return fmt::format("InvalidRequest({})", debug_quoted(k.text)); },
          [](const DateHistogramParseError& k) { return fmt::format("DateHistogramParseError({})", k.debug_text); },
          [](const MemoryExceeded& k) {
            return fmt::format("MemoryExceeded {{ limit: {}, current: {} }}", k.limit.bytes, k.current.bytes);
          },
          [](const BucketLimitExceeded& k) {
            return fmt::format("BucketLimitExceeded {{ limit: {}, current: {} }}", k.limit, k.current);
          },
      },
      kind);
}

// The names become part of the DeserializeError texts, so changing one changes messages. The
// switch has no default, which lets a compiler warn when an enumerator is added without a name.
std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Null: return "Null";
    case ValueType::String: return "String";
    case ValueType::U64: return "U64";
    case ValueType::I64: return "I64";
    case ValueType::F64: return "F64";
    case ValueType::DateTime: return "DateTime";
    case ValueType::Facet: return "Facet";
    case ValueType::Bytes: return "Bytes";
    case ValueType::IpAddr: return "IpAddr";
    case ValueType::Bool: return "Bool";
    case ValueType::PreTokStr: return "PreTokStr";
    case ValueType::Array: return "Array";
    case ValueType::Object: return "Object";
    case ValueType::JSONObject: return "JSONObject";
  }
  // Reached only by a value outside the enumerators, such as one cast from an unknown byte.
  return "Null";
}

// Custom text passes through with no prefix. QuarlenError::to_string puts "Deserialize error: " in
// front, so found 3 with max_supported 2 finally reads "Deserialize error: Version 3, Max version
// supported: 2".
std::string DeserializeError::to_string() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& k) {
            return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                               value_type_name(k.type));
          },
          [](const TypeMismatch& k) {
            return fmt::format("Type Mismatch: Expected {} but found {}", value_type_name(k.expected),
                               value_type_name(k.actual));
          },
          [](const CorruptedValue& k) { return fmt::format("The value could not be read: {}", k.io_error.to_string()); },
          [](const Custom& k) { return k.text; },
          [](const UnsupportedVersion& k) {
            return fmt::format("Version {}, Max version supported: {}", k.found, k.max_supported);
          },
      },
      kind);
}

// The same found 3 and max_supported 2 give UnsupportedVersion(3, 2) here. Custom text is quoted
// in this form, unlike in to_string.
std::string DeserializeError::debug() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& k) { return fmt::format("UnsupportedType({})", value_type_name(k.type)); },
          [](const TypeMismatch& k) {
            return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}", value_type_name(k.expected),
                               value_type_name(k.actual));
          },
          [](const CorruptedValue& k) { return fmt::format("CorruptedValue({})", k.io_error.debug()); },
          [](const Custom& k) { return fmt::format("Custom({})", debug_quoted(k.text)); },
          [](const UnsupportedVersion& k) {
            return fmt::format("UnsupportedVersion({}, {})", k.found, k.max_supported);
          },
      },
      kind);
}

// Free texts and names are placed between single quotes without escaping, so a quote or newline in
// them reaches the output unchanged; debug() is the form that escapes them. Aggregation and
// incompatibility errors are returned without a prefix, because their own texts already say what
// failed.
std::string QuarlenError::to_string() const {
  return std::visit(
      Overloaded{
          [](const AggregationError& k) { return k.to_string(); },
          [](const OpenDirectoryError& k) { return fmt::format("Failed to open the directory: '{}'", k.debug()); },
          [](const OpenReadError& k) { return fmt::format("Failed to open file for read: '{}'", k.debug()); },
          [](const OpenWriteError& k) { return fmt::format("Failed to open file for write: '{}'", k.debug()); },
          [](const IndexAlreadyExists&) { return std::string("Index already exists"); },
          [](const LockFailure& k) {
            // An absent message still prints: a busy lock without one gives "Failed to acquire
            // Lockfile: LockBusy. None".
            return fmt::format("Failed to acquire Lockfile: {}. {}", k.error.debug(), debug_optional(k.message));
          },
          [](const IoError& k) { return fmt::format("An IO error occurred: '{}'", k.to_string()); },
          [](const DataCorruption& k) { return fmt::format("Data corrupted: '{}'", k.debug()); },
          [](const Poisoned&) { return std::string("A thread holding the locked panicked and poisoned the lock"); },
          [](const FieldNotFound& k) { return fmt::format("The field does not exist: '{}'", k.name); },
          [](const InvalidArgument& k) { return fmt::format("An invalid argument was passed: '{}'", k.text); },
          [](const ErrorInThread& k) { return fmt::format("An error occurred in a thread: '{}'", k.text); },
          [](const IndexBuilderMissingArgument& k) {
            return fmt::format("Missing required index builder argument when open/create index: '{}'", k.name);
          },
          [](const SchemaError& k) { return fmt::format("Schema error: '{}'", k.text); },
          [](const SystemError& k) { return fmt::format("System error.'{}'", k.text); },
          [](const IncompatibleIndex& k) { return k.incompatibility.debug(); },
          [](const InternalError& k) { return fmt::format("Internal error: '{}'", k.text); },
          [](const DeserializeError& k) { return fmt::format("Deserialize error: {}", k.to_string()); },
      },
      v_);
}

std::string QuarlenError::debug() const {
  // Adds the name and parentheses only. Callers quote free text themselves, because nested debug
  // forms must go in unquoted.
  auto wrap = [](std::string_view name, const std::string& payload) { return fmt::format("{}({})", name, payload); };
  return std::visit(
      Overloaded{
          [&](const AggregationError& k) { return wrap("AggregationError", k.debug()); },
          [&](const OpenDirectoryError& k) { return wrap("OpenDirectoryError", k.debug()); },
          [&](const OpenReadError& k) { return wrap("OpenReadError", k.debug()); },
          [&](const OpenWriteError& k) { return wrap("OpenWriteError", k.debug()); },
          [](const IndexAlreadyExists&) { return std::string("IndexAlreadyExists"); },
          [&](const LockFailure& k) {
            // Two payloads share one pair of parentheses, as in LockFailure(LockBusy, None).
            return wrap("LockFailure", k.error.debug() + ", " + debug_optional(k.message));
          },
          [&](const IoError& k) { return wrap("IoError", k.debug()); },
          [&](const DataCorruption& k) { return wrap("DataCorruption", k.debug()); },
          [](const Poisoned&) { return std::string("Poisoned"); },
          [&](const FieldNotFound& k) { return wrap("FieldNotFound", debug_quoted(k.name)); },
          [&](const InvalidArgument& k) { return wrap("InvalidArgument", debug_quoted(k.text)); },
          [&](const ErrorInThread& k) { return wrap("ErrorInThread", debug_quoted(k.text)); },
          [&](const IndexBuilderMissingArgument& k) {
            return wrap("IndexBuilderMissingArgument", debug_quoted(k.name));
          },
          [&](const SchemaError& k) { return wrap("SchemaError", debug_quoted(k.text)); },
          [&](const SystemError& k) { return wrap("SystemError", debug_quoted(k.text)); },
          [&](const IncompatibleIndex& k) { return wrap("IncompatibleIndex", k.incompatibility.debug()); },
          [&](const InternalError& k) { return wrap("InternalError", debug_quoted(k.text)); },
          [&](const DeserializeError& k) { return wrap("DeserializeError", k.debug()); },
      },
      v_);
}

}  // namespace zelkor::quarlen
