#pragma once
// The stored schema record, read by the kernel from its schema rows when it
// opens a store. Two forms are accepted:
//
//   current  "SCH2" | body | per unique constraint: mode u8, severity u8
//            | per check constraint: mode u8, severity u8
//            | cardinality list | temporal list            (nothing after)
//   older    body                                          (nothing after)
//
//   body       type_name text | schema_version u32 | required (list of text)
//              | allowed: 0, or 1 + list of text | properties list
//              | unique list | check list
//   property   name text | declared_type text | required bool | nullable bool
//              | requires_provenance bool | domain list
//   domain     kind u8: 0 Range (opt f64 min, opt f64 max: byte 0/1 + f64)
//              | 1 Pattern text | 2 Length (opt u64 min, opt u64 max)
//              | 3 Enum (list of Value) | 4 Format text
//   unique     properties (list of text) | scope u8 (0-2) | timing u8 (0-1)
//   check      name text | expr | timing u8
//   expr       kind u8: 0 property text | 1 literal Value | 2 compare op u8
//              (0-5), left, right | 3 and l, r | 4 or l, r | 5 not e
//              | 6 arith op u8 (0-3), l, r | 7 cond c, then, else
//   cardinality name text | rel_type text | min opt u32 | max opt u32
//              | mode u8 (0-3) | severity u8 (0-2)
//   temporal   name text | from text | to text | mode u8 | severity u8
//
// Encodings are those of codec.h (big-endian, u64-counted lists and texts).
// Mode always comes before severity.

#include <string_view>

#include "model/error.h"
#include "model/schema.h"

namespace zelkor::model {

inline constexpr std::string_view kSchemaMagic = "SCH2";

// Reads one record. A record that opens with "SCH2" but does not read to its
// end in the current form is read again from offset 0 as an older body, and
// that reading's outcome is returned (constraints of the older form have
// mode 0 and severity 0, and no cardinality or temporal constraints).
// Failures are CODEC errors.
Result<Schema> decode_schema(std::string_view record);

}  // namespace zelkor::model
