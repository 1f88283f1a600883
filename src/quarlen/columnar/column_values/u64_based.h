#pragma once
// The u64 values block: one code byte naming the codec, then its payload.
//
//   u8 code (0 Bitpacked, 1 Linear, 2 BlockwiseLinear) | payload
//
// Writing makes one estimator per offered codec, feeds every value to the
// statistics and to each estimator in one pass, keeps the strictly smallest
// estimate (the earlier codec on ties) and writes the winner over a second
// pass. Callers offer {Bitpacked, BlockwiseLinear} for column values and
// term ordinals and {Bitpacked, Linear} for multivalued start offsets.
//
// Loading reads the code byte and hands out the codec's reader inside the
// view of the column's value type.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "quarlen/columnar/column_values/bitpacked.h"
#include "quarlen/columnar/column_values/blockwise_linear.h"
#include "quarlen/columnar/column_values/codec.h"
#include "quarlen/columnar/column_values/column_values.h"
#include "quarlen/columnar/column_values/linear.h"
#include "quarlen/columnar/column_values/monotonic_mapping.h"
#include "quarlen/columnar/column_values/monotonic_mapping_column.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

inline constexpr std::string_view kNoApplicableCodec = "No available applicable codec.";
inline constexpr std::string_view kFailedToReadCodecType = "Failed to read codec type";

inline constexpr CodecType kValueCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType kStartOffsetCodecs[] = {CodecType::Bitpacked, CodecType::Linear};

// Writes the block for `values`, which yields the same sequence on every
// `boxed_iter`. Errors of `out` come back unchanged; no estimate at all is
// InvalidData "No available applicable codec.".
[[nodiscard]] IoResult<void> serialize_u64_values(const Iterable<uint64_t>& values, std::span<const CodecType> codecs,
                                                  Write& out);

namespace detail {
// The values of an Iterable<T> in their u64 form.
template <class T>
class ToU64Iterable final : public Iterable<uint64_t> {
 public:
  explicit ToU64Iterable(const Iterable<T>& inner) : inner_(inner) {}
  BoxedIter<uint64_t> boxed_iter() const override { return std::make_unique<Iter>(inner_.boxed_iter()); }

 private:
  class Iter final : public ValueIterator<uint64_t> {
   public:
    explicit Iter(BoxedIter<T> inner) : inner_(std::move(inner)) {}
    std::optional<uint64_t> next() override {
      std::optional<T> v = inner_->next();
      if (!v) return std::nullopt;
      return to_u64(*v);
    }
    SizeHint size_hint() const override { return inner_->size_hint(); }

   private:
    BoxedIter<T> inner_;
  };
  const Iterable<T>& inner_;
};
}  // namespace detail

// T has a u64 form (the callers use u64 and u32).
template <class T>
[[nodiscard]] IoResult<void> serialize_u64_based_column_values(const Iterable<T>& values,
                                                               std::span<const CodecType> codecs, Write& out) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return serialize_u64_values(values, codecs, out);
  } else {
    return serialize_u64_values(detail::ToU64Iterable<T>(values), codecs, out);
  }
}

// Reads the code byte of `bytes` and calls `make` with the loaded reader
// (BitpackedReader, LinearReader or BlockwiseLinearReader), returning what
// it returns. A missing or unknown code byte is InvalidData "Failed to read
// codec type"; the codec's load errors come back unchanged.
template <class Make>
auto with_u64_reader(SharedBytes bytes, Make&& make) -> IoResult<decltype(make(std::declval<BitpackedReader>()))> {
  if (bytes.len() == 0 || bytes[0] > 2) return io_fail(IoErrorKind::InvalidData, std::string(kFailedToReadCodecType));
  const auto code = static_cast<CodecType>(bytes[0]);
  ZK_CHECK(bytes.advance(1));
  switch (code) {
    case CodecType::Bitpacked:
      return make(ZK_TRY(BitpackedCodec::load(std::move(bytes))));
    case CodecType::Linear:
      return make(ZK_TRY(LinearCodec::load(std::move(bytes))));
    case CodecType::BlockwiseLinear:
      break;
  }
  return make(ZK_TRY(BlockwiseLinearCodec::load(std::move(bytes))));
}

// The block's values seen as T (u64, u32, i64, f64, bool or DateTime).
template <class T>
IoResult<SharedColumnValues<T>> load_u64_based_column_values(SharedBytes bytes) {
  return with_u64_reader(std::move(bytes), []<class R>(R reader) -> SharedColumnValues<T> {
    return make_mapping_column<FromInternal<T>>(std::move(reader));
  });
}

}  // namespace zelkor::quarlen::columnar
