/*
 * Writes and checks the footer that closes an index file. The layout is the body, a JSON record
 * with the version and the body's CRC-32, the record's length as a little-endian u32, and a magic
 * number. FooterProxy passes body bytes through while updating the checksum, and its terminate_ref
 * appends the rest. Reading goes backwards: extract_footer starts from the last 8 bytes, finds the
 * JSON, hands it to JsonReader and returns the body as a slice. It does not check the checksum;
 * verify_footer_crc does that by reading the whole body.
 */
#include "quarlen/common/footer.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/bytes.h"

namespace zelkor::quarlen {
namespace {

// Continues a running CRC-32, starting from 0, so feeding a body in pieces gives the same value as
// feeding it at once. Empty input never reaches zlib, whose crc32 returns the initial value for a
// null buffer and would thus discard the running one.
uint32_t crc_update(uint32_t crc, std::span<const uint8_t> bytes) {
  uLong c = crc;
  while (!bytes.empty()) {
    // zlib takes lengths as uInt.
    const size_t n = std::min<size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    c = crc32(c, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(c);
}

// A reader of the JSON records of a footer: objects whose fields are u32 or
// nested records; values of unknown keys are skipped whatever their type.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  IoResult<Footer> footer() {
    Footer f;
    bool seen_version = false, seen_crc = false;
    ZK_CHECK(object([&](std::string_view key) -> IoResult<void> {
      if (key == "version") {
        ZK_CHECK(once(seen_version, key));
        f.version = ZK_TRY(version());
      } else if (key == "crc") {
        ZK_CHECK(once(seen_crc, key));
        f.crc = ZK_TRY(u32());
      } else {
        ZK_CHECK(skip_value(0));
      }
      return {};
    }));
    if (!seen_version) return data_error("missing field `version`");
    if (!seen_crc) return data_error("missing field `crc`");
    skip_ws();
    if (pos_ != s_.size()) return data_error("trailing characters");
    return f;
  }

 private:
  // Bounds the recursion through nested lists and objects. An unknown top-level value has depth 0,
  // so 129 nested lists pass and a value inside the innermost one is refused.
  static constexpr int kMaxDepth = 128;

  IoResult<Version> version() {
    Version v;
    bool seen[4] = {};
    static constexpr std::string_view kKeys[4] = {"major", "minor", "patch", "index_format_version"};
    // Runs parallel to kKeys: the index that matches a key also selects its target and its seen
    // flag, so the orders must agree.
    uint32_t* fields[4] = {&v.major, &v.minor, &v.patch, &v.index_format_version};
    ZK_CHECK(object([&](std::string_view key) -> IoResult<void> {
      for (int i = 0; i < 4; ++i) {
        if (key == kKeys[i]) {
          ZK_CHECK(once(seen[i], key));
          *fields[i] = ZK_TRY(u32());
          return {};
        }
      }
      // Starts at 1 because this record is already one level inside the footer object.
      return skip_value(1);
    }));
    for (int i = 0; i < 4; ++i) {
      if (!seen[i]) return data_error(fmt::format("missing field `{}`", kKeys[i]));
    }
    return v;
  }

  IoResult<void> once(bool& seen, std::string_view key) {
    if (seen) return data_error(fmt::format("duplicate field `{}`", key));
    seen = true;
    return {};
  }

  // Parses { "key": value, ... }, calling on_key with the reader positioned
  // at each value.
  template <class F>
  IoResult<void> object(F&& on_key) {
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing a value");
    if (s_[pos_] != '{') return data_error("invalid type: expected a map");
    ++pos_;
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    // After a comma the loop insists on another key, so a trailing comma as in {"crc":1,} is an
    // error.
    for (;;) {
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing an object");
      if (s_[pos_] != '"') return data_error("key must be a string");
      std::string key = ZK_TRY(string());
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing an object");
      if (s_[pos_] != ':') return data_error("expected `:`");
      ++pos_;
      ZK_CHECK(on_key(key));
      if (!ZK_TRY(more('}', "EOF while parsing an object"))) return {};
    }
  }

  // After an item of an object or list: true at a comma (another item
  // follows), false at the closing bracket; both are consumed.
  IoResult<bool> more(char close, std::string_view eof_message) {
    skip_ws();
    if (at_end()) return eof_error(eof_message);
    const char c = s_[pos_++];
    if (c == ',') return true;
    if (c == close) return false;
    // Steps back so that the reported position is that of the unexpected character.
    --pos_;
    return data_error(fmt::format("expected `,` or `{}`", close));
  }

  // Scans a whole JSON value first, so malformed syntax is reported as such, and only then asks
  // whether the token is a u32. On a type or range error the position returns to the start of the
  // value for the message.
  IoResult<uint32_t> u32() {
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing a value");
    const size_t start = pos_;
    ZK_CHECK(skip_value(0));
    std::string_view token = s_.substr(start, pos_ - start);
    if (token.empty() || !(token[0] == '-' || (token[0] >= '0' && token[0] <= '9'))) {
      pos_ = start;
      return data_error("invalid type: expected u32");
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // Parsing into 64 bits lets 4294967296 be read and then refused by the range test. A sign,
    // fraction or exponent fails because from_chars stops early or parses nothing: 1.5 leaves ".5"
    // unread.
    if (ec != std::errc() || end != token.data() + token.size() || v > std::numeric_limits<uint32_t>::max()) {
      pos_ = start;
      return data_error(fmt::format("invalid value: number `{}`, expected u32", token));
    }
    return static_cast<uint32_t>(v);
  }

  // A string token; escapes are decoded only as far as keys need (a key with
  // an escape never matches a field name, so its exact text matters little).
  IoResult<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return data_error("control character while parsing a string");
      if (c == '\\') {
        if (at_end()) break;
        char e = s_[pos_++];
        switch (e) {
          case '"': case '\\': case '/': out += e; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u':
            for (int i = 0; i < 4; ++i) {
              if (at_end()) return eof_error("EOF while parsing a string");
              if (!std::isxdigit(static_cast<unsigned char>(s_[pos_++]))) return data_error("invalid escape");
            }
            out += '?';
            break;
          default: return data_error("invalid escape");
        }
        continue;
      }
      out += c;
    }
    return eof_error("EOF while parsing a string");
  }

  IoResult<void> skip_value(int depth) {
    if (depth > kMaxDepth) return data_error("recursion limit exceeded");
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing a value");
    const char c = s_[pos_];
    if (c == '"') {
      ZK_TRY(string());
      return {};
    }
    // The key is ignored; object needs only a callback that consumes the value.
    if (c == '{') return object([&](std::string_view) { return skip_value(depth + 1); });
    if (c == '[') {
      ++pos_;
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      do {
        ZK_CHECK(skip_value(depth + 1));
      } while (ZK_TRY(more(']', "EOF while parsing a list")));
      return {};
    }
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return {};
      }
      // The text ends inside a literal: a lone "tr" counts as cut short, not as a wrong value.
      if (lit.starts_with(s_.substr(pos_))) return eof_error("EOF while parsing a value");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return data_error("expected value");
  }

  IoResult<void> number() {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    auto need_digits = [&]() -> IoResult<void> {
      if (digits() > 0) return {};
      if (at_end()) return eof_error("EOF while parsing a value");
      return data_error("invalid number");
    };
    ZK_CHECK(need_digits());
    // Refuses leading zeros, as JSON does. "0" and "-0" pass, while "01" has more than one
    // character and "-01" more than two.
    if (s_[start] == '-' ? s_[start + 1] == '0' && pos_ - start > 2 : s_[start] == '0' && pos_ - start > 1) {
      return data_error("invalid number");
    }
    if (!at_end() && s_[pos_] == '.') {
      ++pos_;
      ZK_CHECK(need_digits());
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      ZK_CHECK(need_digits());
    }
    return {};
  }

  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }

  // " at line L column C" after the message, as JSON readers report it.
  std::string where(std::string_view message) const {
    // Lines count from 1, and the column is the number of bytes consumed on the current line. The
    // text is rescanned from the start, which costs time only when an error is built.
    size_t line = 1, col = 0;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, col);
  }
  std::unexpected<IoError> data_error(std::string_view message) const {
    return io_fail(IoErrorKind::InvalidData, where(message));
  }
  std::unexpected<IoError> eof_error(std::string_view message) const {
    return io_fail(IoErrorKind::UnexpectedEof, where(message));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// The keys must match those JsonReader looks for. All values are numbers, so nothing needs
// escaping.
std::string footer_json(const Footer& f) {
  return fmt::format(R"({{"version":{{"major":{},"minor":{},"patch":{},"index_format_version":{}}},"crc":{}}})",
                     f.version.major, f.version.minor, f.version.patch, f.version.index_format_version, f.crc);
}

IoResult<Footer> parse_footer_json(std::string_view json) { return JsonReader(json).footer(); }

FooterProxy::FooterProxy(std::unique_ptr<TerminatingWrite> inner) : crc_(CrcState{}), inner_(std::move(inner)) {}

// May accept fewer bytes than given; the caller must offer the rest again, and the checksum covers
// only what was accepted.
IoResult<size_t> FooterProxy::write(std::span<const uint8_t> buf) {
  if (!inner_ || !crc_) return io_fail(IoErrorKind::Other, "write to a terminated writer");
  size_t n = ZK_TRY(inner_->write(buf));
  // Only what the inner writer took is part of the body.
  crc_->crc = crc_update(crc_->crc, buf.first(std::min(n, buf.size())));
  crc_->bytes += n;
  return n;
}

IoResult<void> FooterProxy::flush() {
  if (!inner_) return io_fail(IoErrorKind::Other, "write to a terminated writer");
  return inner_->flush();
}

IoResult<void> FooterProxy::terminate_ref() {
  if (!inner_ || !crc_) return io_fail(IoErrorKind::Other, "write to a terminated writer");
  const uint32_t crc = crc_->crc;
  // Dropped before anything is written, so if a write below fails, later body writes and a second
  // termination are refused and cannot add bytes after a partial footer.
  crc_.reset();
  std::string json;
  json.reserve(128);
  json += footer_json(Footer{VERSION, crc});
  std::string trailer;
  common::put_u32_le(trailer, static_cast<uint32_t>(json.size()));
  common::put_u32_le(trailer, kFooterMagic);
  ZK_CHECK(inner_->write_all(byte_span(json)));
  ZK_CHECK(inner_->write_all(byte_span(trailer)));
  auto result = inner_->terminate_ref();
  // Released even when the inner termination failed; the caller learns of that through the result.
  inner_.reset();
  return result;
}

// Splits a file into its footer and body. For a 1000-byte file with a footer length of 90, the
// JSON is bytes 902..992 and the body is 0..902. The version is returned as read, without being
// compared with the library's.
IoResult<std::pair<Footer, FileSlice>> extract_footer(const FileSlice& file) {
  const size_t len = file.len();
  if (len < 4) {
    return io_fail(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len));
  }
  if (len < 8) {
    return io_fail(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than its 8-byte footer trailer (len={}).", len));
  }
  SharedBytes trailer = ZK_TRY(file.read_bytes_slice({len - 8, len}));
  if (trailer.len() < 8) return unexpected_eof();
  const uint32_t footer_len = common::get_u32_le(trailer.as_string_view().data());
  const uint32_t magic = common::get_u32_le(trailer.as_string_view().data() + 4);
  // Tested before the length is used, since in a file of another format those four bytes mean
  // nothing.
  if (magic != kFooterMagic) {
    return io_fail(IoErrorKind::InvalidData,
                   "Footer magic byte mismatch. File corrupted or index was created using old an quarlen version which "
                   "is not supported anymore. Please use quarlen 0.15 or above to recreate the index.");
  }
  if (footer_len > kMaxFooterLen) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Footer seems invalid as it suggests a footer len of {}. File is corrupted, or the index "
                               "was created with a different & old version of quarlen.",
                               footer_len));
  }
  const uint64_t total = uint64_t{footer_len} + 8;
  // Keeps the unsigned subtraction below from wrapping when the length field claims more than the
  // file holds.
  if (total > len) {
    return io_fail(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).", total));
  }
  const size_t body_len = len - static_cast<size_t>(total);
  SharedBytes json = ZK_TRY(file.read_bytes_slice({body_len, len - 8}));
  Footer footer = ZK_TRY(parse_footer_json(json.as_string_view()));
  FileSlice body = ZK_TRY(file.slice_to(body_len));
  return std::pair{footer, std::move(body)};
}

Result<void> verify_footer_crc(const std::filesystem::path& path, const FileSlice& file) {
  auto extracted = extract_footer(file);
  if (!extracted) {
    const IoErrorKind kind = extracted.error().kind();
    // These two kinds mean the contents are malformed or cut short, so they become a corruption
    // report naming the file. Other kinds are failures to read and stay I/O errors.
    if (kind == IoErrorKind::InvalidData || kind == IoErrorKind::UnexpectedEof) {
      return std::unexpected(QuarlenError::data_corruption(path, extracted.error().to_string()));
    }
    return std::unexpected(QuarlenError(extracted.error()));
  }
  const auto& [footer, body] = *extracted;
  // Reads the body 1 MiB at a time to bound memory: 2.5 MiB takes three reads, the last of half a
  // chunk. An empty body skips the loop and leaves 0, the CRC-32 of no bytes.
  constexpr size_t kChunk = size_t{1} << 20;
  uint32_t crc = 0;
  for (size_t at = 0; at < body.len(); at += kChunk) {
    auto chunk = body.read_bytes_slice({at, std::min(body.len(), at + kChunk)});
    if (!chunk) return std::unexpected(QuarlenError(chunk.error()));
    crc = crc_update(crc, chunk->as_span());
  }
  if (crc != footer.crc) {
    return std::unexpected(QuarlenError::data_corruption(
        path, fmt::format("body CRC-32 {} does not match the footer's {}", crc, footer.crc)));
  }
  return {};
}

}  // namespace zelkor::quarlen
