/*
 * Translates document values to and from the binary form of stored records. A record is a VInt
 * count followed by pairs of a four-byte field id and a value; a value is a type code and a
 * payload whose layout depends on the code. Writing walks a value with an explicit stack and
 * appends to a byte vector, which is cut back to its old length on failure. Reading mirrors this:
 * from_reader consumes the code, and read_value then builds the value from the payload. Both
 * directions apply the same nesting limit, so nested input cannot exhaust the call stack through
 * arrays and objects.
 */
#include "quarlen/document/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <map>

#include "quarlen/common/binary.h"
#include "quarlen/common/vint.h"

namespace zelkor::quarlen {

namespace {

// These numbers are part of the stored format: changing one makes existing records unreadable or
// misread. kJsonObject is accepted by the reader but not produced by the serializer below, which
// writes objects as kObject.
enum Code : uint8_t {
  kText = 0,
  kU64 = 1,
  kI64 = 2,
  kFacet = 3,
  kBytes = 4,
  kDate = 5,
  kF64 = 6,
  kExtended = 7,
  kJsonObject = 8,
  kBool = 9,
  kIpAddr = 10,
  kNull = 11,
  kArray = 12,
  kObject = 13,
};
// Second code byte, after kExtended, that selects the pre-tokenized string.
constexpr uint8_t kExtPreTokStr = 0;

std::string too_deep() { return fmt::format("value nests deeper than {} levels", kMaxValueDepth); }

class BinaryValueSerializer {
 public:
  explicit BinaryValueSerializer(std::vector<uint8_t>& out) : out_(out) {}

  void code(uint8_t c) { out_.push_back(c); }
  // Eight bytes, lowest first, whatever the byte order of the machine: 258 becomes 02 01 and six
  // zero bytes.
  void fixed(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Writes the length and the bytes without a type code, for callers that have already written
  // one.
  void sized(std::span<const uint8_t> b) {
    VInt{b.size()}.serialize_into_vec(out_);
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A code byte, a VInt length and the bytes.
  void serialize_with_type_code(uint8_t c, std::span<const uint8_t> b) {
    code(c);
    sized(b);
  }
  void text(std::string_view s) { serialize_with_type_code(kText, byte_span(s)); }

  void leaf(const ReferenceValueLeaf& leaf) {
    std::visit(detail::Overloaded{
                   [&](std::monostate) { code(kNull); },
                   [&](std::string_view s) { text(s); },
                   [&](uint64_t v) {
                     code(kU64);
                     fixed(v);
                   },
                   [&](int64_t v) {
                     // The bit pattern is kept, so -1 is written as eight FF bytes and the
                     // reader's cast back to int64_t restores it.
                     code(kI64);
                     fixed(static_cast<uint64_t>(v));
                   },
                   [&](double v) {
                     code(kF64);
                     fixed(f64_to_u64(v));
                   },
                   [&](DateTime v) {
                     // Written in nanoseconds; read_leaf scales the count just for store version
                     // 1, so a block written here must not be labelled with that version.
                     code(kDate);
                     fixed(static_cast<uint64_t>(v.into_timestamp_nanos()));
                   },
                   [&](FacetLeaf f) { serialize_with_type_code(kFacet, byte_span(f.encoded)); },
                   [&](BytesLeaf b) { serialize_with_type_code(kBytes, b.bytes); },
                   [&](const Ipv6Addr& ip) {
                     // The octets go out last to first, and read_leaf reverses them again: the
                     // address ::1 starts with the byte 01 here.
                     code(kIpAddr);
                     out_.insert(out_.end(), ip.octets.rbegin(), ip.octets.rend());
                   },
                   [&](bool b) {
                     code(kBool);
                     out_.push_back(b ? 1 : 0);
                   },
                   [&](const PreTokenizedString& p) {
                     code(kExtended);
                     out_.push_back(kExtPreTokStr);
                     sized(byte_span(p.to_json()));
                   },
               },
               leaf);
  }

  // The whole value, containers through an explicit stack.
  IoResult<void> value(Value root) {
    // One open container. Its entries are gathered before any is written because the element count
    // precedes them in the output. Keys and values are views, so the document must outlive the
    // call.
    struct Frame {
      std::vector<std::pair<std::string_view, Value>> entries;  // keys unused for arrays
      bool object = false;
      size_t written = 0;
    };
    std::vector<Frame> stack;
    auto write = [&](Value v) -> IoResult<void> {
      ValueView view = v.as_value();
      if (auto* l = std::get_if<ReferenceValueLeaf>(&view)) {
        leaf(*l);
        return {};
      }
      // Tested before the container's code is written. The stack holds the containers already
      // open, so exactly kMaxValueDepth nested containers pass and one more fails; a leaf inside
      // the deepest one is still fine.
      if (stack.size() >= kMaxValueDepth) return io_fail(IoErrorKind::Other, too_deep());
      Frame frame;
      if (auto* a = std::get_if<ArrayIter>(&view)) {
        while (auto e = a->next()) frame.entries.emplace_back(std::string_view(), *e);
        code(kArray);
        VInt{frame.entries.size()}.serialize_into_vec(out_);
      } else {
        frame.object = true;
        auto& o = std::get<ObjectIter>(view);
        while (auto e = o.next()) frame.entries.emplace_back(e->first, e->second);
        code(kObject);
        // A key and its value count as two elements, so three entries announce 6. The reader
        // relies on the number being even.
        VInt{2 * frame.entries.size()}.serialize_into_vec(out_);
      }
      stack.push_back(std::move(frame));
      return {};
    };
    // A leaf as root is written here in full and leaves the stack empty, so the loop does not run.
    ZK_CHECK(write(root));
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.written == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      // The pair is copied and `written` advanced before write(child), which may push a frame and
      // so invalidate `top`.
      const auto [key, child] = top.entries[top.written++];
      // A key carries its own text code, like a string value; read_value checks for that code
      // before it reads the key.
      if (top.object) text(key);
      ZK_CHECK(write(child));
    }
    return {};
  }

 private:
  std::vector<uint8_t>& out_;
};

DeserializeError corrupted(IoErrorKind kind, std::string text) { return DeserializeError(IoError(kind, std::move(text))); }
std::unexpected<DeserializeError> fail_eof() { return std::unexpected(DeserializeError(unexpected_eof().error())); }

// The first JSON object of `text` after white space: the reader's value and
// the number of bytes it used.
std::expected<std::pair<JsonValue, size_t>, DeserializeError> read_json_object(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r')) {
    ++start;
  }
  // Find the closing brace that matches the first one, so that only the
  // object itself is parsed and the bytes after it stay unread.
  size_t end = text.size();
  // Braces and brackets share one depth count, and those inside strings are ignored. For
  // {"a":"}"}x the brace in the string is passed over and `end` becomes 9, just before the x.
  // Without a matching close, `end` stays at the end of the text and the parser gets all of it.
  if (start < text.size() && text[start] == '{') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          end = i + 1;
          break;
        }
      }
    }
  }
  auto json = parse_json(text.substr(start, end - start));
  if (!json) return std::unexpected(DeserializeError(DeserializeError::Custom{json.error().message}));
  if (json->kind != JsonValue::Kind::Object) {
    return std::unexpected(DeserializeError(DeserializeError::Custom{invalid_type(*json, "a map").message}));
  }
  // `end` counts from the start of `text`, leading white space included, so the caller can skip
  // exactly that many bytes.
  return std::pair{std::move(*json), end};
}

// Containers in the deepest branch of a parsed JSON value (itself bounded
// by the JSON reader's depth limit).
size_t json_depth(const JsonValue& v) {
  // A scalar gives 0, an empty object 1 and {"a":[1]} 2.
  size_t deepest = 0;
  for (const JsonValue& item : v.items) deepest = std::max(deepest, json_depth(item));
  for (const auto& [key, member] : v.members) deepest = std::max(deepest, json_depth(member));
  const bool container = v.kind == JsonValue::Kind::Array || v.kind == JsonValue::Kind::Object;
  return deepest + (container ? 1 : 0);
}

// Reads the payload of a text, facet or pre-tokenized value and turns the reader's I/O error into
// a DeserializeError.
std::expected<std::string, DeserializeError> read_string(common::ByteReader& reader) {
  auto s = BinarySerializable<std::string>::deserialize(reader);
  if (!s) return std::unexpected(DeserializeError(s.error()));
  return std::move(*s);
}

// A leaf of the announced type (not an array or object).
// `depth` is the number of containers open around the value.
std::expected<OwnedValue, DeserializeError> read_leaf(common::ByteReader& reader, ValueType type,
                                                      uint32_t version, size_t depth) {
  // Reads the eight-byte payload shared by the integer, float and date-time types; fewer bytes
  // left is an end-of-input error.
  auto fixed = [&]() -> std::expected<uint64_t, DeserializeError> {
    auto v = reader.u64_le();
    if (!v) return fail_eof();
    return *v;
  };
  switch (type) {
    case ValueType::Null: return OwnedValue();
    case ValueType::String: return OwnedValue(ZK_TRY(read_string(reader)));
    case ValueType::Facet: return OwnedValue(Facet::from_encoded(ZK_TRY(read_string(reader))));
    case ValueType::U64: return OwnedValue(ZK_TRY(fixed()));
    case ValueType::I64: return OwnedValue(static_cast<int64_t>(ZK_TRY(fixed())));
    case ValueType::F64: return OwnedValue(u64_to_f64(ZK_TRY(fixed())));
    case ValueType::DateTime: {
      // For version 1, a stored 1500000 becomes 1500000000 nanoseconds; counts from other versions
      // are taken as they are.
      int64_t ts = static_cast<int64_t>(ZK_TRY(fixed()));
      // Version 1 stores microseconds; a count whose nanoseconds overflow
      // cannot have been written by a store and is corrupt.
      if (version == 1 && __builtin_mul_overflow(ts, int64_t{1000}, &ts)) {
        return std::unexpected(corrupted(IoErrorKind::InvalidData, "date-time out of range"));
      }
      return OwnedValue(DateTime::from_timestamp_nanos(ts));
    }
    case ValueType::Bytes: {
      // The length and bytes are read through a copy of the reader, so on failure the caller's
      // reader still stands before the length.
      common::ByteReader probe = reader;
      auto len = VInt::deserialize(probe);
      if (!len) return std::unexpected(DeserializeError(len.error()));
      auto bytes = probe.bytes(len->val);
      if (!bytes) return fail_eof();
      reader = probe;
      return OwnedValue(Bytes(bytes->begin(), bytes->end()));
    }
    case ValueType::Bool: {
      auto b = reader.u8();
      if (!b) return fail_eof();
      // Just 0 and 1 are written for a bool, so another byte means damaged data and is not taken
      // as true.
      if (*b > 1) {
        return std::unexpected(
            corrupted(IoErrorKind::InvalidData, "invalid bool value on deserialization, data corrupted"));
      }
      return OwnedValue(*b == 1);
    }
    case ValueType::IpAddr: {
      auto b = reader.bytes(16);
      if (!b) return fail_eof();
      Ipv6Addr ip;
      std::reverse_copy(b->begin(), b->end(), ip.octets.begin());
      return OwnedValue(ip);
    }
    case ValueType::PreTokStr: {
      std::string json = ZK_TRY(read_string(reader));
      auto p = PreTokenizedString::from_json(json);
      if (!p) return std::unexpected(corrupted(IoErrorKind::Other, "Failed to parse string data as PreTokenizedString."));
      return OwnedValue(std::move(*p));
    }
    case ValueType::JSONObject: {
      // This payload has no length in front: the object's own closing brace marks its end. The
      // reader moves on by `used` after the depth check has passed.
      auto [json, used] = ZK_TRY(read_json_object(reader.rest()));
      // The object counts against the same nesting bound as coded
      // containers, so that whatever is read can be written again.
      if (depth + json_depth(json) > kMaxValueDepth) {
        return std::unexpected(corrupted(IoErrorKind::InvalidData, too_deep()));
      }
      reader.skip(used);
      return OwnedValue::from_json(json);
    }
    // Arrays and objects do not arrive here from read_value, which opens them itself.
    default: break;
  }
  return std::unexpected(DeserializeError(DeserializeError::UnsupportedType{type}));
}

// The value of the announced type, containers through an explicit stack.
std::expected<OwnedValue, DeserializeError> read_value(common::ByteReader& reader, ValueType type,
                                                       uint32_t version) {
  // A container still being filled. `key` keeps an object's latest key until its value is
  // finished, which may be after a whole nested container has been read.
  struct Frame {
    OwnedValue built;
    uint64_t remaining = 0;  // elements still to read (keys and values)
    std::string key;
  };
  std::vector<Frame> stack;
  OwnedValue result;
  // Hands a finished value to the innermost open container, or makes it the result if none is
  // open. For an object, the key must have been read into the frame first; it is moved out here.
  auto place = [&](OwnedValue v) {
    if (stack.empty()) {
      result = std::move(v);
    } else if (auto* a = std::get_if<OwnedValue::Array>(&stack.back().built.kind)) {
      a->push_back(std::move(v));
    } else {
      std::get<OwnedValue::Object>(stack.back().built.kind).emplace_back(std::move(stack.back().key), std::move(v));
    }
  };
  // Reads the payload of a value whose code has been consumed. A leaf is placed at once; a
  // container pushes a frame and is placed when its last element is in.
  auto open = [&](ValueType t) -> std::expected<void, DeserializeError> {
    if (t != ValueType::Array && t != ValueType::Object) {
      place(ZK_TRY(read_leaf(reader, t, version, stack.size())));
      return {};
    }
    auto count = VInt::deserialize(reader);
    if (!count) return std::unexpected(DeserializeError(count.error()));
    // An odd count would leave a key without a value, and subtracting 2 per entry would step past
    // zero and wrap.
    if (t == ValueType::Object && count->val % 2 != 0) {
      return std::unexpected(corrupted(IoErrorKind::InvalidData,
                                       fmt::format("object with an odd element count {}", count->val)));
    }
    if (stack.size() >= kMaxValueDepth) return std::unexpected(corrupted(IoErrorKind::InvalidData, too_deep()));
    // Every element takes at least one byte: a count beyond the input is
    // read until the input runs out, with no room reserved for it.
    auto reserve_for = [&](uint64_t n) { return static_cast<size_t>(std::min<uint64_t>(n, reader.remaining())); };
    Frame frame{OwnedValue(), count->val, {}};
    if (t == ValueType::Array) {
      OwnedValue::Array items;
      // A count of 1000000 with 20 bytes left reserves room for 20 items, so a damaged count
      // cannot force a huge allocation. Objects reserve half as many, since an entry is two
      // elements.
      items.reserve(reserve_for(count->val));
      frame.built = OwnedValue(std::move(items));
    } else {
      OwnedValue::Object entries;
      entries.reserve(reserve_for(count->val) / 2);
      frame.built = OwnedValue(std::move(entries));
    }
    stack.push_back(std::move(frame));
    return {};
  };
  ZK_CHECK(open(type));
  while (!stack.empty()) {
    Frame& top = stack.back();
    // The container is moved out and its frame popped before place runs, so that it lands in its
    // parent and not in itself. An empty container is finished here on its first turn.
    if (top.remaining == 0) {
      OwnedValue done = std::move(top.built);
      stack.pop_back();
      place(std::move(done));
      continue;
    }
    if (std::holds_alternative<OwnedValue::Object>(top.built.kind)) {
      // from_reader consumes the key's code and leaves the reader at its text, which is read once
      // the type has been checked.
      auto key = ZK_TRY(BinaryValueDeserializer::from_reader(reader, version));
      if (key.value_type() != ValueType::String) {
        return std::unexpected(DeserializeError(DeserializeError::TypeMismatch{ValueType::String, key.value_type()}));
      }
      top.key = ZK_TRY(read_string(reader));
      // Both elements are counted off before the value is opened: opening a container may grow the
      // stack and leave `top` dangling.
      top.remaining -= 2;
    } else {
      top.remaining -= 1;
    }
    auto next = ZK_TRY(BinaryValueDeserializer::from_reader(reader, version));
    ZK_CHECK(open(next.value_type()));
  }
  return result;
}

}  // namespace

IoResult<void> serialize_value(Value value, std::vector<uint8_t>& out) {
  // Bytes already in `out` belong to the caller, so a failure cuts back to this length instead of
  // clearing the vector.
  const size_t mark = out.size();
  auto r = BinaryValueSerializer(out).value(value);
  if (!r) out.resize(mark);  // leave no half value in the block
  return r;
}

IoResult<void> serialize_stored_doc(const CompactDoc& doc, const Schema& schema, std::vector<uint8_t>& out) {
  const auto values = doc.field_values();
  // The range test comes first because get_field_entry is asked just for ids the schema has.
  auto stored = [&](Field f) { return f.id < schema.num_fields() && schema.get_field_entry(f).field_type.is_stored(); };
  // Unknown fields are refused before a byte is written, so this exit has nothing to undo.
  for (const auto& [field, value] : values) {
    if (field.id >= schema.num_fields()) {
      return io_fail(IoErrorKind::InvalidInput, fmt::format("field {} is not in the schema", field.id));
    }
  }
  // The count goes in front of the values, so stored fields are counted in a pass of their own.
  // With three values of which one is not stored, the record announces 2.
  const size_t announced = static_cast<size_t>(std::ranges::count_if(values, [&](const auto& fv) { return stored(fv.first); }));
  const size_t mark = out.size();
  VInt{announced}.serialize_into_vec(out);
  size_t written = 0;
  BinaryValueSerializer writer(out);
  for (const auto& [field, value] : values) {
    if (!stored(field)) continue;
    writer.u32(field.id);
    ValueView view = Value(value).as_value();
    // Stored pre-tokenized text keeps its text only: the tokens are indexed,
    // not stored.
    const auto* leaf = std::get_if<ReferenceValueLeaf>(&view);
    // Such a value is written as plain text and therefore reads back as a string. This applies to
    // a field's top-level value; one nested in an array or object goes through writer.value and
    // keeps its tokens.
    if (const auto* p = leaf ? std::get_if<PreTokenizedString>(leaf) : nullptr) {
      writer.text(p->text);
    } else if (auto r = writer.value(value); !r) {
      out.resize(mark);
      return r;
    }
    ++written;
  }
  // The reader trusts the announced count to find the record's end, so a record whose loop wrote
  // another number of values is withdrawn.
  if (written != announced) {
    out.resize(mark);
    return io_fail(IoErrorKind::Other, fmt::format(fmt::runtime(kUnexpectedEntryCount), announced, written));
  }
  return {};
}

IoResult<void> serialize_stored_doc(const CompactDoc& doc, const Schema& schema, Write& out) {
  // The record is built in memory first, so a value that cannot be serialized leaves `out`
  // untouched.
  std::vector<uint8_t> record;
  ZK_CHECK(serialize_stored_doc(doc, schema, record));
  return out.write_all(record);
}

// Consumes the type code, and the second byte of an extended type, and leaves the reader at the
// payload. The caller can inspect the type before it reads on.
std::expected<BinaryValueDeserializer, DeserializeError> BinaryValueDeserializer::from_reader(
    common::ByteReader& reader, uint32_t store_version) {
  auto code = reader.u8();
  if (!code) return fail_eof();
  ValueType type;
  switch (*code) {
    case kText: type = ValueType::String; break;
    case kU64: type = ValueType::U64; break;
    case kI64: type = ValueType::I64; break;
    case kFacet: type = ValueType::Facet; break;
    case kBytes: type = ValueType::Bytes; break;
    case kDate: type = ValueType::DateTime; break;
    case kF64: type = ValueType::F64; break;
    case kExtended: {
      auto ext = reader.u8();
      if (!ext) return fail_eof();
      if (*ext != kExtPreTokStr) {
        return std::unexpected(
            corrupted(IoErrorKind::InvalidData, fmt::format("No extended field type is associated with code {}", *ext)));
      }
      type = ValueType::PreTokStr;
      break;
    }
    case kJsonObject: type = ValueType::JSONObject; break;
    case kBool: type = ValueType::Bool; break;
    case kIpAddr: type = ValueType::IpAddr; break;
    case kNull: type = ValueType::Null; break;
    case kArray: type = ValueType::Array; break;
    case kObject: type = ValueType::Object; break;
    default:
      return std::unexpected(
          corrupted(IoErrorKind::InvalidData, fmt::format("No field type is associated with code {}", *code)));
  }
  return BinaryValueDeserializer(reader, type, store_version);
}

std::expected<OwnedValue, DeserializeError> BinaryValueDeserializer::deserialize() {
  // Reads through the reader given to from_reader, which must still exist and stand at the
  // payload.
  return read_value(*reader_, type_, version_);
}

std::expected<OwnedValue, DeserializeError> deserialize_owned_value(common::ByteReader& reader,
                                                                   uint32_t store_version) {
  auto d = ZK_TRY(BinaryValueDeserializer::from_reader(reader, store_version));
  return d.deserialize();
}

std::expected<CompactDoc, DeserializeError> deserialize_stored_doc(std::span<const uint8_t> record,
                                                                   uint32_t store_version) {
  common::ByteReader reader(record);
  // The count is checked against the bytes left before the loop starts. A field id takes four
  // bytes and a code one, so with 12 bytes left a count of 3 fails at once, since 12 / 5 allows 2.
  auto count = VInt::deserialize(reader);
  if (!count) return std::unexpected(DeserializeError(count.error()));
  // Each value takes at least its field id and a code byte.
  if (count->val > reader.remaining() / 5) return fail_eof();
  CompactDoc doc;
  for (uint64_t i = 0; i < count->val; ++i) {
    auto field = reader.u32_le();
    if (!field) return fail_eof();
    OwnedValue value = ZK_TRY(deserialize_owned_value(reader, store_version));
    // A value the document refuses ends the read; the refusal is passed on as a custom error, with
    // the bare argument text when there is one.
    auto added = doc.append_field_value(Field(*field), Value(value));
    if (!added) {
      const auto* arg = added.error().get_if<QuarlenError::InvalidArgument>();
      return std::unexpected(DeserializeError(DeserializeError::Custom{arg ? arg->text : added.error().to_string()}));
    }
  }
  return doc;
}

}  // namespace zelkor::quarlen
