#pragma once
// The cursor of the object record's fast readers (the type scan's partial
// read, the decode of a shown object): reads that say only whether the
// bytes were there and valid, one comparison with the end each, with no
// error built or carried. A fast reader gives up at anything it does not
// take in its stride, and its caller reads the record again from its start
// with the checked reader, whose answer and error are the reference. So a
// fast reader may refuse more than its checked reader, never accept more.
// Internal to src/model.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "model/codec.h"
#include "model/utf8.h"
#include "model/value.h"

namespace zelkor::model {

class RecordCursor {
 public:
  explicit RecordCursor(std::string_view s) : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool at_end() const { return p_ == end_; }
  bool peek(uint8_t& v) const {
    if (p_ == end_) return false;
    v = static_cast<uint8_t>(*p_);
    return true;
  }
  bool u8(uint8_t& v) {
    if (!peek(v)) return false;
    ++p_;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = common::get_u32_be(p_);
    p_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (left() < 8) return false;
    v = common::get_u64_be(p_);
    p_ += 8;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    p_ += n;
    return true;
  }
  bool raw(size_t n, std::string_view& v) {
    if (n > left()) return false;
    v = std::string_view(p_, n);
    p_ += n;
    return true;
  }
  // A byte string (u64 length + bytes), borrowed. Inline: a record's read
  // takes one per name and per text, and a call costs about what it does.
  [[gnu::always_inline]] bool bytes(std::string_view& v) {
    uint64_t n = 0;
    if (!u64(n) || n > left()) return false;
    v = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }
  // A byte string holding valid UTF-8.
  [[gnu::always_inline]] bool text(std::string_view& v) { return bytes(v) && (ascii(v) || valid_utf8(v)); }
  // An option or presence byte: 0 or 1.
  bool presence(bool& present) {
    uint8_t t = 0;
    if (!u8(t) || t > 1) return false;
    present = t == 1;
    return true;
  }
  bool skip_opt_bytes() {
    bool present = false;
    std::string_view v;
    return presence(present) && (!present || bytes(v));
  }
  // An optional text: Dec::opt_str's checks.
  bool skip_opt_text() {
    bool present = false;
    std::string_view v;
    return presence(present) && (!present || text(v));
  }
  // An enumeration tag below `count`.
  bool tag(uint8_t& t, uint8_t count) { return u8(t) && t < count; }
  // A count whose items, `min` bytes each at least, fit in what is left:
  // n <= left / min, as n * min <= left without overflow, which takes no
  // division (the compiler keeps one where it deems the code cold).
  [[gnu::always_inline]] bool count(uint64_t& n, uint64_t min) {
    uint64_t bytes = 0;
    return u64(n) && !__builtin_mul_overflow(n, min, &bytes) && bytes <= left();
  }
  // Runs a checked reader over the rest of the record; on success moves
  // past what it read.
  template <class Read>
  bool checked(Read&& read) {
    Dec d(std::string_view(p_, left()));
    if (!read(d)) return false;
    p_ += d.position();
    return true;
  }

 private:
  // Whether `v`, which lies inside the record, is all ASCII, tested a word
  // at a time; a short text is read within a word of the record around it.
  // False says only "not known to be ASCII".
  bool ascii(std::string_view v) const {
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const char* s = v.data();
    const size_t n = v.size();
    if (n >= 8) {
      uint64_t any = 0;
      for (size_t i = 0; i + 8 <= n; i += 8) any |= word(s + i);
      return ((any | word(s + n - 8)) & kHigh) == 0;
    }
    if (n == 0) return true;
    // The text's bytes are the low ones of a word starting at it, or the
    // high ones of a word ending with it (in memory order).
    const uint64_t low = (uint64_t{1} << (8 * n)) - 1;
    if (end_ - s >= 8) return (in_memory_order(word(s)) & low & kHigh) == 0;
    if (s + n - begin_ >= 8) return (in_memory_order(word(s + n - 8)) & ~(~uint64_t{0} >> (8 * n)) & kHigh) == 0;
    return false;
  }
  static uint64_t word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // The word with its first byte in memory lowest.
  static uint64_t in_memory_order(uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

// dec_value's read into `out`: false where dec_value fails (`out` then
// holds no meaning). Lists and maps are read by dec_value itself.
inline bool read_value(RecordCursor& c, Value& out) {
  uint8_t t = 0;
  if (!c.peek(t)) return false;
  switch (t) {
    case 0:
      c.skip(1);
      out = Value::null();
      return true;
    case 1: {
      uint8_t b = 0;
      if (!c.skip(1) || !c.u8(b) || b > 1) return false;
      out.assign_bool(b == 1);
      return true;
    }
    case 2:
    case 3: {
      uint64_t v = 0;
      if (!c.skip(1) || !c.u64(v)) return false;
      if (t == 2) {
        out.assign_int(static_cast<int64_t>(v));
      } else {
        out.assign_float(std::bit_cast<double>(v));
      }
      return true;
    }
    case 4: {
      std::string_view v;
      if (!c.skip(1) || !c.text(v)) return false;
      out.assign_text(v);
      return true;
    }
    case 5: {
      std::string_view v;
      if (!c.skip(1) || !c.bytes(v)) return false;
      out.assign_bytes(v);
      return true;
    }
    default:
      return c.checked([&](Dec& d) {
        auto v = dec_value(d);
        if (!v) return false;
        out = std::move(*v);
        return true;
      });
  }
}

}  // namespace zelkor::model
