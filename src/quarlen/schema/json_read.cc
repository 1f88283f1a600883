/*
 * Parses JSON text into a tree of JsonValue and gives record readers the means to take typed
 * fields out of it with uniform error messages. parse_json feeds the parser's events to a builder,
 * which attaches each value to the innermost open container. Objects keep their members as a list,
 * so a repeated key survives parsing and is refused later by struct_members. That function returns
 * pointers into the tree, one per wanted key, and the read helpers take such a pointer, with null
 * standing for an absent key. The tree must outlive those pointers.
 */
#include "quarlen/schema/json_read.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zelkor::quarlen {

namespace {

// Builds the member-preserving tree from the parser's events. The parser
// itself does not recurse; the depth limit keeps the tree's destructor and
// the record readers off deep recursion too.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(JsonValue{}); }
  bool boolean(bool b) {
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  // Non-negative numbers become Unsigned whichever event delivers them, so read_uint can treat
  // Signed as meaning below zero.
  bool number_integer(json::number_integer_t n) {
    JsonValue v;
    if (n < 0) {
      v.kind = JsonValue::Kind::Signed;
      v.i = n;
    } else {
      v.kind = JsonValue::Kind::Unsigned;
      v.u = static_cast<uint64_t>(n);
    }
    return put(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    JsonValue v;
    v.kind = JsonValue::Kind::Unsigned;
    v.u = n;
    return put(std::move(v));
  }
  // An integer too large for 64 bits also arrives here: 18446744073709551616 becomes a Float,
  // which read_uint then refuses as a wrong type.
  bool number_float(json::number_float_t d, const std::string&) {
    JsonValue v;
    v.kind = JsonValue::Kind::Float;
    v.f = d;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.s = std::move(s);
    return put(std::move(v));
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(size_t) { return open(JsonValue::Kind::Object); }
  // Adds the member with a placeholder value, which slot() hands to the value event that follows.
  // Equal keys are not looked for here.
  bool key(std::string& k) {
    stack_.back()->members.emplace_back(std::move(k), JsonValue{});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, ..."
    std::string_view what = e.what();
    // Matches only the common start of the library's prefix, so its other exception kinds are
    // trimmed too. The 2 skips the bracket and the blank after it.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }

  JsonValue root;
  std::string error;

 private:
  // Finds where the next value goes, and appends an element when the innermost container is an
  // array, so it must be called exactly once per value. With nothing open the value is the root;
  // in an object, key() must have run first.
  JsonValue* slot() {
    if (stack_.empty()) return &root;
    JsonValue* top = stack_.back();
    if (top->kind == JsonValue::Kind::Array) return &top->items.emplace_back();
    return &top->members.back().second;
  }
  bool put(JsonValue v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(JsonValue::Kind kind) {
    // Tested before slot(), so a container beyond the limit is never added to the tree.
    if (stack_.size() >= kMaxJsonDepth) return fail("recursion limit exceeded");
    JsonValue* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }
  bool fail(std::string message) {
    // The first message wins, and returning false tells the parser to stop.
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Open containers, innermost last. Only the innermost one grows, so the
  // pointers to the outer ones stay valid.
  std::vector<JsonValue*> stack_;
};

// Strings go through the JSON writer to be quoted and escaped. Its replace handler matters, as the
// default one throws on invalid UTF-8 and would do so while an error is being reported.
std::string unexpected(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case JsonValue::Kind::Signed: return fmt::format("integer `{}`", v.i);
    case JsonValue::Kind::Unsigned: return fmt::format("integer `{}`", v.u);
    case JsonValue::Kind::Float: return fmt::format("floating point `{}`", v.f);
    case JsonValue::Kind::String: return fmt::format("string {}", nlohmann::json(v.s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace

// Shows the message as a quoted literal: the text bad "x" becomes Error("bad \"x\"").
std::string JsonError::debug() const {
  return fmt::format("Error({})", nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

JsonResult<JsonValue> parse_json(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    // The last argument asks for strict parsing: anything but whitespace after the first value is
    // an error, as in `{} 1`.
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; this guards allocation
    // failures and anything else the library may throw.
    builder.error = e.what();
  }
  if (!ok) {
    return std::unexpected(JsonError{builder.error.empty() ? "invalid JSON" : builder.error});
  }
  return std::move(builder.root);
}

JsonError invalid_type(const JsonValue& v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected(v), expected)};
}

JsonError invalid_value(const JsonValue& v, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", unexpected(v), expected)};
}

JsonError invalid_length(size_t len, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", len, expected)};
}

JsonError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }

JsonError duplicate_field(std::string_view name) {
  return {fmt::format("duplicate field `{}`", name)};
}

// The accepted names are quoted and joined in the order given: "none" and "lz4" end the message
// with `none`, `lz4`.
JsonError unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
  std::string list;
  for (std::string_view e : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", e);
  }
  return {fmt::format("unknown variant `{}`, expected one of {}", got, list)};
}

// Slot i belongs to keys[i] whatever the order in the text, and stays null when the key is absent.
// The pointers aim into v.members, so v must stay alive and unchanged while they are used.
JsonResult<std::vector<const JsonValue*>> struct_members(
    const JsonValue& v, std::string_view what, std::initializer_list<std::string_view> keys) {
  if (v.kind != JsonValue::Kind::Object) return std::unexpected(invalid_type(v, what));
  std::vector<const JsonValue*> slots(keys.size(), nullptr);
  for (const auto& [key, value] : v.members) {
    size_t i = 0;
    for (std::string_view k : keys) {
      if (k == key) break;
      ++i;
    }
    // No wanted key matched, so the member is skipped; repeated unknown keys are therefore
    // accepted.
    if (i == keys.size()) continue;
    // A filled slot marks the key as seen. A JSON null fills it as well, since its address is
    // stored, so a null followed by a second value is still a duplicate.
    if (slots[i] != nullptr) return std::unexpected(duplicate_field(key));
    slots[i] = &value;
  }
  return slots;
}

JsonResult<bool> read_bool(const JsonValue* v, std::string_view name) {
  if (v == nullptr) return std::unexpected(missing_field(name));
  if (v->kind != JsonValue::Kind::Bool) return std::unexpected(invalid_type(*v, "a boolean"));
  return v->boolean;
}

// Only an absent key gives the fallback; a JSON null is refused like any other non-boolean.
JsonResult<bool> read_bool_or(const JsonValue* v, bool absent) {
  if (v == nullptr) return absent;
  if (v->kind != JsonValue::Kind::Bool) return std::unexpected(invalid_type(*v, "a boolean"));
  return v->boolean;
}

JsonResult<std::string> read_string(const JsonValue* v, std::string_view name) {
  if (v == nullptr) return std::unexpected(missing_field(name));
  if (v->kind != JsonValue::Kind::String) return std::unexpected(invalid_type(*v, "a string"));
  return v->s;
}

// A negative number is reported as a bad value, while a float, even 5.0, or a string is a bad
// type. The limit is inclusive: with max 4294967295 that number passes and the next is refused.
// `type` serves only the message.
JsonResult<uint64_t> read_uint(const JsonValue* v, std::string_view name, uint64_t max,
                               std::string_view type) {
  if (v == nullptr) return std::unexpected(missing_field(name));
  if (v->kind == JsonValue::Kind::Signed) return std::unexpected(invalid_value(*v, type));
  if (v->kind != JsonValue::Kind::Unsigned) return std::unexpected(invalid_type(*v, type));
  if (v->u > max) return std::unexpected(invalid_value(*v, type));
  return v->u;
}

}  // namespace zelkor::quarlen
