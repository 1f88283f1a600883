#pragma once
// Byte strings and checked fixed-width integer reading and writing.
//
// A byte string is a std::string: it compares as unsigned bytes (memcmp
// order), which is the order of every key in the system.
// ByteReader never reads past its buffer: every read reports whether the
// bytes were present, so a decoder turns a short input into its own error
// instead of undefined behaviour.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkor::common {

using Bytes = std::string;
using BytesView = std::string_view;

namespace detail {
template <class T>
T load_be(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}
template <class T>
T load_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}
template <class T>
void store_be(std::string& out, T v) {
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = std::byteswap(v);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <class T>
void store_le(std::string& out, T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
}  // namespace detail

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16_be(std::string& out, uint16_t v) { detail::store_be(out, v); }
inline void put_u32_be(std::string& out, uint32_t v) { detail::store_be(out, v); }
inline void put_u64_be(std::string& out, uint64_t v) { detail::store_be(out, v); }
inline void put_u16_le(std::string& out, uint16_t v) { detail::store_le(out, v); }
inline void put_u32_le(std::string& out, uint32_t v) { detail::store_le(out, v); }
inline void put_u64_le(std::string& out, uint64_t v) { detail::store_le(out, v); }

inline uint32_t get_u32_le(const char* p) { return detail::load_le<uint32_t>(p); }
inline uint64_t get_u64_le(const char* p) { return detail::load_le<uint64_t>(p); }
inline uint32_t get_u32_be(const char* p) { return detail::load_be<uint32_t>(p); }
inline uint64_t get_u64_be(const char* p) { return detail::load_be<uint64_t>(p); }

// A cursor over borrowed bytes. Reads return nullopt (and do not advance)
// when fewer bytes remain than asked for.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::string_view data) : data_(data) {}
  explicit ByteReader(std::span<const uint8_t> data)
      : data_(reinterpret_cast<const char*>(data.data()), data.size()) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  size_t size() const { return data_.size(); }
  bool at_end() const { return pos_ == data_.size(); }
  std::string_view rest() const { return data_.substr(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return static_cast<uint8_t>(data_[pos_++]);
  }
  std::optional<uint16_t> u16_be() { return be<uint16_t>(); }
  std::optional<uint32_t> u32_be() { return be<uint32_t>(); }
  std::optional<uint64_t> u64_be() { return be<uint64_t>(); }
  std::optional<uint16_t> u16_le() { return le<uint16_t>(); }
  std::optional<uint32_t> u32_le() { return le<uint32_t>(); }
  std::optional<uint64_t> u64_le() { return le<uint64_t>(); }

  // The next n bytes, borrowed from the buffer. n is checked against what is
  // present before anything is touched, so a hostile length cannot overrun.
  std::optional<std::string_view> bytes(uint64_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }

 private:
  template <class T>
  std::optional<T> be() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = detail::load_be<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  template <class T>
  std::optional<T> le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = detail::load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Lower-case hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);

}  // namespace zelkor::common
