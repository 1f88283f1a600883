#pragma once
// A 16-bit, order-keeping sketch of a wide packed column, kept in memory
// beside the mapped column: row i holds code(value(i)), where code never
// decreases as the value grows. A value range [a, b] then sorts rows by
// code alone: strictly between code(a) and code(b) a row matches, outside
// them it does not, and only the rows whose code equals a bound's are read
// from the column and compared. A scan of a column 64 bits wide reads 2
// bytes a row instead of 8, and the column itself only at the two codes of
// the bounds.
//
// The codes follow the rows: [lo, hi], the smallest and largest of the
// column's values, is cut into 2^15 slices of equal width, and each slice
// receives a share of the codes by its share of the rows, cut evenly
// within it. Values crowded in a few slices (the exponents of doubles) so
// still spread over the codes.
//
// The codes are taken from the values the scan compares (PackedLine::value,
// the readers' get_val), and a column holding a value outside the [lo, hi]
// its statistics give gets no sketch, so the answers are the literal
// scan's on any bytes. Nor does a column whose fullest code holds too many
// rows, as the rows at the bounds' codes would be many.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarlen/columnar/column_values/packed_scan.h"
#include "quarlen/columnar/column_values/stats.h"

namespace zelkor::quarlen::columnar {

class ValueSketch {
 public:
  // The sketch of rows [0, rows) of `column`, whose values should lie in
  // [lo, hi] (the column's statistics); none when one does not, or when one
  // code holds more than max_per_code rows (judged from a sample of them).
  static std::optional<ValueSketch> build(const PackedLine& column, uint32_t rows, uint64_t lo, uint64_t hi,
                                          uint32_t max_per_code);

  uint32_t rows() const { return static_cast<uint32_t>(codes_.size()); }

  // As scan_packed_line and count_packed_line over the same column, for
  // last <= rows(). The AVX-512 forms need avx512_supported().
  void scan(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi, uint32_t id_base,
            std::vector<uint32_t>& hits) const;
  uint64_t count(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) const;
  void scan_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                    uint32_t id_base, std::vector<uint32_t>& hits) const;
  uint64_t count_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) const;
  void scan_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                   uint32_t id_base, std::vector<uint32_t>& hits) const;
  uint64_t count_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi) const;

 private:
  // The codes that decide a value range: rows strictly between low and high
  // match, rows at low or high are compared; none when no value can match.
  struct Bounds {
    uint16_t low;
    uint16_t high;
  };
  std::optional<Bounds> bounds(uint64_t lo, uint64_t hi) const;
  // For a value in [min_, max_]: its distance from min_ in 31 bits (the
  // top ones), and its code.
  uint32_t key_of(uint64_t v) const { return static_cast<uint32_t>((v - min_) >> key_shift_); }
  uint16_t code_of(uint64_t v) const;
  // codes[k] = code_of(values[k]) for k < n, and whether every value lies
  // in [min_, max_] (one that does not is coded as the nearer end).
  bool code_block(const uint64_t* values, uint32_t n, uint16_t* codes) const;
  bool code_block_generic(const uint64_t* values, uint32_t n, uint16_t* codes) const;
  bool code_block_avx512(const uint64_t* values, uint32_t n, uint16_t* codes) const;

  static constexpr uint32_t kKeyBits = 31;
  // A slice: the keys of equal bits above the lowest 16.
  static constexpr uint32_t kSlices = uint32_t{1} << (kKeyBits - 16);
  static constexpr uint64_t kMaxCode = 0xFFFF;
  std::vector<uint16_t> codes_;
  // Slice b's codes: [first_code_[b], first_code_[b + 1]).
  std::vector<uint32_t> first_code_;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
  uint32_t key_shift_ = 0;
};

// A reader's sketch, built on the first scan that should use one and then
// shared by the reader's copies and threads. Only wide, long columns get
// one, only scans of many rows use it, and only where the AVX-512 form
// runs: elsewhere the packed scan is as fast.
class LazySketch {
 public:
  static constexpr uint32_t kMinWidth = 32;
  static constexpr uint32_t kMinRows = uint32_t{1} << 16;
  static constexpr uint32_t kMinScan = 4096;
  // At most this share of the rows at one code: a range then compares at
  // most twice as many from the column.
  static constexpr uint32_t kMaxShareAtOneCode = 256;

  // The sketch of the rows of `column` (`width` bits a value, `stats` its
  // statistics) for a scan of rows [first, last); null when the scan should
  // not use one.
  const ValueSketch* for_scan(const PackedLine& column, uint32_t width, const ColumnStats& stats, uint32_t first,
                              uint32_t last) const;

 private:
  struct State {
    std::once_flag once;
    std::optional<ValueSketch> sketch;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelkor::quarlen::columnar
