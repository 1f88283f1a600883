#pragma once
// The binary form of stored values and stored document records, as kept
// in a segment's document store. Fixed-width numbers are little-endian;
// VInt and strings are the engine's (common/vint.h, common/binary.h).
//
//   code  kind        payload
//   0     text        VInt length, UTF-8 bytes
//   1     u64         8 bytes
//   2     i64         8 bytes, two's complement
//   3     facet       VInt length, encoded path
//   4     bytes       VInt length, bytes
//   5     date-time   8 bytes: nanoseconds (store version 2),
//                     microseconds (store version 1)
//   6     f64         8 bytes, order-preserving: negative -> every bit
//                     inverted, otherwise sign bit set
//   7     extended    one extended code; 0 = pre-tokenized text: VInt
//                     length, compact JSON
//   8     JSON object the text of one JSON object (read only)
//   9     bool        1 byte, 0 or 1
//   10    IP address  16 bytes, the octets in reverse order
//   11    null        none
//   12    array       VInt element count, the elements
//   13    object      VInt element count (twice the entries), then per
//                     entry the key as a code 0 value and the value
//
// Record: VInt count of stored values, then per value the field id (u32)
// and the value. A pre-tokenized value at the top of a record is stored as
// its plain text.
//
// Containers nest at most kMaxValueDepth deep: the writer refuses deeper
// values so that every record it writes reads back, and the reader refuses
// them as corrupt. Neither recurses.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "quarlen/common/error.h"
#include "quarlen/common/writer.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/document/value.h"
#include "quarlen/schema/schema.h"
#include "quarlen/schema/term.h"

namespace zelkor::quarlen {

inline constexpr size_t kMaxValueDepth = 128;
// The store format the writer produces; readers also accept version 1.
inline constexpr uint32_t kDocStoreVersion = 2;

inline constexpr std::string_view kUnexpectedEntryCount =
    "Unexpected number of entries written to serializer, expected {} entries, got {} entries";

// The order-preserving map of f64 bit patterns and its inverse are the
// term encoding's (schema/term.h).

// Appends the value's encoding; the errors are I/O errors (kind Other).
[[nodiscard]] IoResult<void> serialize_value(Value value, std::vector<uint8_t>& out);

// Appends the record of the document's values whose field the schema marks
// as stored, in insertion order.
[[nodiscard]] IoResult<void> serialize_stored_doc(const CompactDoc& doc, const Schema& schema,
                                                  std::vector<uint8_t>& out);

// The same record written to `out` in one write (for a store writer that
// hands out its open block as a Write).
[[nodiscard]] IoResult<void> serialize_stored_doc(const CompactDoc& doc, const Schema& schema, Write& out);

// Reads a value's type code (and extended code) and announces its type; the
// payload is read next with `deserialize`.
class BinaryValueDeserializer {
 public:
  static std::expected<BinaryValueDeserializer, DeserializeError> from_reader(common::ByteReader& reader,
                                                                             uint32_t store_version);
  ValueType value_type() const { return type_; }
  // The payload as an owned value; advances the reader.
  std::expected<OwnedValue, DeserializeError> deserialize();

 private:
  BinaryValueDeserializer(common::ByteReader& reader, ValueType type, uint32_t version)
      : reader_(&reader), type_(type), version_(version) {}
  common::ByteReader* reader_;
  ValueType type_;
  uint32_t version_;
};

// One value from the front of `reader` (which advances).
std::expected<OwnedValue, DeserializeError> deserialize_owned_value(common::ByteReader& reader,
                                                                   uint32_t store_version);

// A stored document record back as a CompactDoc; the first error ends the
// read. Bytes after the record are not looked at.
std::expected<CompactDoc, DeserializeError> deserialize_stored_doc(std::span<const uint8_t> record,
                                                                   uint32_t store_version);

}  // namespace zelkor::quarlen
