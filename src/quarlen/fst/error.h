#pragma once
// The transducer's two errors: RawError for what the format and the builder
// refuse, and Error, the package error, which also carries the I/O errors of
// the builder's writer. Callers wrap them: the term dictionary reports an
// opening failure as InvalidData "Fst data is corrupted: {}" with the debug
// form, the term-dictionary writer as an I/O error of kind Other.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quarlen/common/io_error.h"
#include "quarlen/common/utf8.h"

namespace zelkor::quarlen::fst {

// The raw error. The kinds that no operation of this store raises
// (a type mismatch, bytes that are not UTF-8) keep their texts so that the
// error is complete.
struct RawError {
  enum class Kind : uint8_t { Version, Format, DuplicateKey, OutOfOrder, WrongType, FromUtf8 };

  Kind kind = Kind::Format;
  uint64_t expected = 0;  // Version, WrongType
  uint64_t got = 0;       // Version, WrongType
  std::string previous;   // OutOfOrder
  std::string got_key;    // DuplicateKey, OutOfOrder
  std::optional<Utf8Error> utf8;  // FromUtf8

  static RawError version(uint64_t expected, uint64_t got) { return {Kind::Version, expected, got, {}, {}, {}}; }
  static RawError format() { return {Kind::Format, 0, 0, {}, {}, {}}; }
  static RawError duplicate_key(std::string_view got) { return {Kind::DuplicateKey, 0, 0, {}, std::string(got), {}}; }
  static RawError out_of_order(std::string_view previous, std::string_view got) {
    return {Kind::OutOfOrder, 0, 0, std::string(previous), std::string(got), {}};
  }
  static RawError wrong_type(uint64_t expected, uint64_t got) { return {Kind::WrongType, expected, got, {}, {}, {}}; }
  static RawError from_utf8(Utf8Error e) { return {Kind::FromUtf8, 0, 0, {}, {}, e}; }

  // Display text; keys show as text when they are UTF-8, else as a byte list
  // ([255, 0]).
  std::string to_string() const;
  // The debug form is the display text.
  std::string debug() const { return to_string(); }
  // The wrapped UTF-8 error of FromUtf8; null for every other kind.
  const Utf8Error* source() const { return kind == Kind::FromUtf8 && utf8 ? &*utf8 : nullptr; }

  bool operator==(const RawError&) const = default;
};

// The package error: a raw error or an I/O error of the writer.
class Error {
 public:
  Error(RawError raw) : repr_(std::move(raw)) {}
  Error(IoError io) : repr_(std::move(io)) {}

  const RawError* raw() const { return std::get_if<RawError>(&repr_); }
  const IoError* io() const { return std::get_if<IoError>(&repr_); }

  // The wrapped error's display text.
  std::string to_string() const;
  // Fst(<raw debug>) or Io(<io debug>).
  std::string debug() const;

 private:
  std::variant<RawError, IoError> repr_;
};

template <class T>
using RawResult = std::expected<T, RawError>;
template <class T>
using Result = std::expected<T, Error>;

// A key as the texts show it: itself when valid UTF-8, else [b0, b1, ...].
std::string key_text(std::string_view key);

}  // namespace zelkor::quarlen::fst
