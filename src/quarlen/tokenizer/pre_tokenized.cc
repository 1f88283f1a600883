/*
 * Converts pre-tokenized text to and from JSON and replays its tokens as a stream. Reading first
 * maps an object or a positional array to one slot per field, so the field readers do not care
 * which form was given. The stream is a bare index into the stored tokens, and advance must
 * succeed before token or token_mut is called.
 */
#include "quarlen/tokenizer/pre_tokenized.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zelkor::quarlen {

namespace {

using ojson = nlohmann::ordered_json;

constexpr uint64_t kWordMax = std::numeric_limits<size_t>::max();

// Object members or positional array elements, one slot per field.
JsonResult<std::vector<const JsonValue*>> record_slots(const JsonValue& v, std::string_view name,
                                                       std::initializer_list<std::string_view> keys) {
  // The array form needs exactly one element per key, in the order of keys. The slots point into
  // v, which must therefore outlive the result.
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.size() < keys.size()) {
      return std::unexpected(invalid_length(v.items.size(), fmt::format("{} with {} elements", name, keys.size())));
    }
    if (v.items.size() > keys.size()) {
      return std::unexpected(invalid_length(v.items.size(), "fewer elements in array"));
    }
    std::vector<const JsonValue*> out;
    for (const JsonValue& item : v.items) out.push_back(&item);
    return out;
  }
  return struct_members(v, name, keys);
}

JsonResult<Token> read_token(const JsonValue& v) {
  auto m = ZK_TRY(record_slots(v, "struct Token", {"offset_from", "offset_to", "position", "text", "position_length"}));
  Token t;
  t.offset_from = ZK_TRY(read_uint(m[0], "offset_from", kWordMax, "usize"));
  t.offset_to = ZK_TRY(read_uint(m[1], "offset_to", kWordMax, "usize"));
  t.position = ZK_TRY(read_uint(m[2], "position", kWordMax, "usize"));
  t.text = ZK_TRY(read_string(m[3], "text"));
  t.position_length = ZK_TRY(read_uint(m[4], "position_length", kWordMax, "usize"));
  return t;
}

[[noreturn]] void not_initialized() {
  std::fputs("TokenStream not initialized. You should call advance() at least once.\n", stderr);
  std::abort();
}

}  // namespace

std::string PreTokenizedString::to_json() const {
  // An ordered_json object keeps its members in the order they are assigned, where the default
  // json type would sort them by name.
  ojson o = ojson::object();
  o["text"] = text;
  ojson toks = ojson::array();
  for (const Token& t : tokens) {
    ojson j = ojson::object();
    j["offset_from"] = t.offset_from;
    j["offset_to"] = t.offset_to;
    j["position"] = t.position;
    j["text"] = t.text;
    j["position_length"] = t.position_length;
    toks.push_back(std::move(j));
  }
  o["tokens"] = std::move(toks);
  // Indent -1 gives the compact form, and the replace handler substitutes invalid UTF-8 in a text,
  // where the default handler would throw.
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

JsonResult<PreTokenizedString> PreTokenizedString::from_json(std::string_view text) {
  JsonValue root = ZK_TRY(parse_json(text));
  auto m = ZK_TRY(record_slots(root, "struct PreTokenizedString", {"text", "tokens"}));
  PreTokenizedString out;
  out.text = ZK_TRY(read_string(m[0], "text"));
  // The slot is null when the object form lacks the member, so this test has to come before the
  // dereference below.
  if (m[1] == nullptr) return std::unexpected(missing_field("tokens"));
  if (m[1]->kind != JsonValue::Kind::Array) return std::unexpected(invalid_type(*m[1], "a sequence"));
  for (const JsonValue& t : m[1]->items) out.tokens.push_back(ZK_TRY(read_token(t)));
  return out;
}

bool PreTokenizedStream::advance() {
  // Stays one past the end once exhausted (from -1, +1 wraps to 0).
  if (current_ + 1 <= value_.tokens.size()) ++current_;
  // With two tokens, current_ runs 0, 1, 2 over three calls and then stays at 2; with none, the
  // first call moves it to 0 and already returns false.
  return current_ < value_.tokens.size();
}

const Token& PreTokenizedStream::token() const {
  // One comparison covers both invalid states, because the initial -1 is the largest size_t and so
  // also lies past the end.
  if (current_ >= value_.tokens.size()) not_initialized();
  return value_.tokens[current_];
}

Token& PreTokenizedStream::token_mut() {
  if (current_ >= value_.tokens.size()) not_initialized();
  return value_.tokens[current_];
}

}  // namespace zelkor::quarlen
