#pragma once
// Labels stored beside the graph's nodes. A string label is encoded as its
// UTF-8 byte length (u32, little-endian) followed by the bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace zelkor::annforge::payload {

struct DecodeError {
  std::string message;
};

template <class T>
struct Payload;

template <>
struct Payload<std::string> {
  // The value and the number of bytes consumed; bytes after it are ignored.
  static common::Result<std::pair<std::string, size_t>, DecodeError> decode(std::string_view bytes);
  static void encode(const std::string& value, std::string& out);
  static size_t encoded_size(const std::string& value) { return 4 + value.size(); }
};

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace zelkor::annforge::payload
