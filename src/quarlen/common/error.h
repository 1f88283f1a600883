#pragma once
// QuarlenError, the full-text engine's error, with the directory errors and
// the document read error it carries. The display and debug texts are what a
// user of the store finally reads (the text index shows the display text
// inside its STORE error), so the templates in error.cc are exact and never
// change. Every payload is a value or a shared handle: errors copy cheaply
// and move between threads.
//
// Each tagged union holds a std::variant whose alternatives are the kinds in
// declaration order; `kind.index()` is the declaration number.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "quarlen/common/byte_count.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/version.h"

namespace zelkor::quarlen {

namespace detail {
template <class K, class V>
struct is_alternative_of : std::false_type {};
template <class K, class... Ts>
struct is_alternative_of<K, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<K, Ts> || ...)> {};
// K is exactly one of the kinds of the union V (no conversions).
template <class K, class V>
concept AlternativeOf = is_alternative_of<std::decay_t<K>, V>::value;

// Shared accessors of the tagged unions below.
template <class Self>
struct TaggedUnion {
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(static_cast<const Self&>(*this).kind);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&static_cast<const Self&>(*this).kind);
  }
};
}  // namespace detail

// Why an index file cannot be read: the file's engine version against ours.
struct Incompatibility {
  Version library_version = VERSION;
  Version index_version;

  // "Library version: 7, index version: 8. Change quarlen to a version
  // compatible with index format 8 (e.g. 0.27.x) and rebuild your project."
  std::string debug() const;
};

struct OpenReadError : detail::TaggedUnion<OpenReadError> {
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    quarlen::IoError io_error;
    std::filesystem::path filepath;
  };
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  std::variant<FileDoesNotExist, IoError, IncompatibleIndex> kind;

  template <detail::AlternativeOf<decltype(kind)> K>
  OpenReadError(K k) : kind(std::move(k)) {}
  // FileDoesNotExist("meta.json"), IoError { io_error: ..., filepath: "x" },
  // IncompatibleIndex(...).
  std::string debug() const;
};

struct OpenWriteError : detail::TaggedUnion<OpenWriteError> {
  struct FileAlreadyExists {
    std::filesystem::path path;
  };
  struct IoError {
    quarlen::IoError io_error;
    std::filesystem::path filepath;
  };
  std::variant<FileAlreadyExists, IoError> kind;

  template <detail::AlternativeOf<decltype(kind)> K>
  OpenWriteError(K k) : kind(std::move(k)) {}
  std::string debug() const;
};

struct DeleteError : detail::TaggedUnion<DeleteError> {
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    quarlen::IoError io_error;
    std::filesystem::path filepath;
  };
  std::variant<FileDoesNotExist, IoError> kind;

  template <detail::AlternativeOf<decltype(kind)> K>
  DeleteError(K k) : kind(std::move(k)) {}
  std::string debug() const;
};

struct OpenDirectoryError : detail::TaggedUnion<OpenDirectoryError> {
  struct DoesNotExist {
    std::filesystem::path path;
  };
  struct NotADirectory {
    std::filesystem::path path;
  };
  struct IoError {
    quarlen::IoError io_error;
    std::filesystem::path directory_path;
  };
  std::variant<DoesNotExist, NotADirectory, IoError> kind;

  template <detail::AlternativeOf<decltype(kind)> K>
  OpenDirectoryError(K k) : kind(std::move(k)) {}
  std::string debug() const;
};

struct LockError : detail::TaggedUnion<LockError> {
  struct LockBusy {};
  struct IoError {
    quarlen::IoError io_error;
  };
  std::variant<LockBusy, IoError> kind;

  template <detail::AlternativeOf<decltype(kind)> K>
  LockError(K k) : kind(std::move(k)) {}
  // LockBusy, or IoError(<the I/O error's debug text>).
  std::string debug() const;
};

// A corruption report: the file found corrupt (when known) and a comment.
struct DataCorruption {
  std::optional<std::filesystem::path> filepath;
  std::string comment;

  static DataCorruption comment_only(std::string comment) { return {std::nullopt, std::move(comment)}; }
  // Data corruption (in file `"a.idx"`): C.    or    Data corruption: C.
  std::string debug() const;
};

// No operation of this system produces one; it exists so that the engine
// error has all of its variants.
struct AggregationError : detail::TaggedUnion<AggregationError> {
  struct InternalError {
    std::string text;
  };
  struct InvalidRequest {
    std::string text;
  };
  struct DateHistogramParseError {
    std::string debug_text;
  };
  struct MemoryExceeded {
    ByteCount limit;
    ByteCount current;
  };
  struct BucketLimitExceeded {
    uint32_t limit = 0;
    uint32_t current = 0;
  };
  std::variant<InternalError, InvalidRequest, DateHistogramParseError, MemoryExceeded, BucketLimitExceeded> kind;

  template <detail::AlternativeOf<decltype(kind)> K>
  AggregationError(K k) : kind(std::move(k)) {}
  std::string to_string() const;
  std::string debug() const;
};

// The type a document value announces, in declaration order.
enum class ValueType : uint8_t {
  Null,
  String,
  U64,
  I64,
  F64,
  DateTime,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Array,
  Object,
  JSONObject,
};
std::string_view value_type_name(ValueType type);

struct DeserializeError : detail::TaggedUnion<DeserializeError> {
  struct UnsupportedType {
    ValueType type;
  };
  struct TypeMismatch {
    ValueType expected;
    ValueType actual;
  };
  struct CorruptedValue {
    IoError io_error;
  };
  struct Custom {
    std::string text;
  };
  struct UnsupportedVersion {
    uint32_t found = 0;
    uint32_t max_supported = 0;
  };
  std::variant<UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion> kind;

  template <detail::AlternativeOf<decltype(kind)> K>
  DeserializeError(K k) : kind(std::move(k)) {}
  // An I/O error while reading a value is a corrupted value.
  DeserializeError(IoError e) : kind(CorruptedValue{std::move(e)}) {}
  std::string to_string() const;
  std::string debug() const;
};

// The variants in declaration order; `QuarlenError::kind()` gives one.
enum class QuarlenErrorKind : uint8_t {
  AggregationError,
  OpenDirectoryError,
  OpenReadError,
  OpenWriteError,
  IndexAlreadyExists,
  LockFailure,
  IoError,
  DataCorruption,
  Poisoned,
  FieldNotFound,
  InvalidArgument,
  ErrorInThread,
  IndexBuilderMissingArgument,
  SchemaError,
  SystemError,
  IncompatibleIndex,
  InternalError,
  DeserializeError,
};

class QuarlenError {
 public:
  struct IndexAlreadyExists {};
  struct LockFailure {
    LockError error;
    std::optional<std::string> message;
  };
  struct Poisoned {};
  struct FieldNotFound {
    std::string name;
  };
  struct InvalidArgument {
    std::string text;
  };
  struct ErrorInThread {
    std::string text;
  };
  struct IndexBuilderMissingArgument {
    std::string_view name;  // a static text such as "schema"
  };
  struct SchemaError {
    std::string text;
  };
  struct SystemError {
    std::string text;
  };
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  struct InternalError {
    std::string text;
  };

  using Variant = std::variant<AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError, IndexAlreadyExists,
                               LockFailure, IoError, DataCorruption, Poisoned, FieldNotFound, InvalidArgument,
                               ErrorInThread, IndexBuilderMissingArgument, SchemaError, SystemError, IncompatibleIndex,
                               InternalError, DeserializeError>;

  // From any variant's payload, so an IoError, a directory error or a
  // DeserializeError converts implicitly where a QuarlenError is returned.
  template <detail::AlternativeOf<Variant> K>
  QuarlenError(K&& k) : v_(std::forward<K>(k)) {}

  static QuarlenError system_error(std::string text) { return SystemError{std::move(text)}; }
  static QuarlenError invalid_argument(std::string text) { return InvalidArgument{std::move(text)}; }
  static QuarlenError internal_error(std::string text) { return InternalError{std::move(text)}; }
  static QuarlenError data_corruption(std::filesystem::path file, std::string comment) {
    return DataCorruption{std::move(file), std::move(comment)};
  }
  static QuarlenError data_corruption(std::string comment) { return DataCorruption::comment_only(std::move(comment)); }

  QuarlenErrorKind kind() const { return static_cast<QuarlenErrorKind>(v_.index()); }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&v_);
  }
  const Variant& variant() const { return v_; }

  // The display text, e.g. "System error.'x'".
  std::string to_string() const;
  // The variant's name and its payload's debug form, e.g. SystemError("x").
  std::string debug() const;

 private:
  Variant v_;
};

template <class T>
using Result = std::expected<T, QuarlenError>;

}  // namespace zelkor::quarlen
