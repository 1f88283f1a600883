#pragma once
// The error of the graph library: an I/O error as the file layer reports it,
// with a kind and the text shown to the caller.

#include <string>

#include "common/result.h"

namespace zelkor::annforge {

struct Error {
  enum class Kind {
    kInvalidData,    // the file or the input breaks the format's rules
    kUnexpectedEof,  // the file ends before the bytes to be read
    kInvalidInput,   // the caller passed something the graph cannot take
    kOs,             // the operating system refused an operation
  };
  Kind kind = Kind::kInvalidData;
  std::string message;

  const std::string& what() const { return message; }

  static Error invalid_data(std::string m) { return {Kind::kInvalidData, std::move(m)}; }
  static Error invalid_input(std::string m) { return {Kind::kInvalidInput, std::move(m)}; }
  static Error eof() { return {Kind::kUnexpectedEof, "failed to fill whole buffer"}; }
  // The text of an OS error as errno `err` describes it, e.g.
  // "No such file or directory (os error 2)".
  static Error os(int err);
};

template <class T>
using Result = common::Result<T, Error>;

}  // namespace zelkor::annforge
