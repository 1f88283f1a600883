/*
 * Reads a checkpoint's metadata text into a VectorMeta by one of two routes. read_vector_meta
 * tries Scanner first, which walks the text once with a single position; when it gives up, its
 * partly filled result is dropped and the whole text is read again as JSON. Only the JSON route
 * can return an error or record a bad model KOID. Whatever the scanner accepts has to equal what
 * the JSON route would give, so a change to one route needs its match in the other.
 */
#include "index/vector_meta.h"

#include <nlohmann/json.hpp>

namespace zelkor::index {

namespace {

using nlohmann::json;

// 5 is taken; -5, 5.0 and "5" are not, nor is an integer past 64 bits, which the parser keeps as a
// floating-point number.
std::optional<uint64_t> non_negative_field(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// The string elements of `array` that are KOIDs.
std::vector<model::KOID> koids_in(const json& array) {
  std::vector<model::KOID> out;
  for (const json& t : array) {
    if (!t.is_string()) continue;
    if (auto k = model::KOID::from_hex(t.get_ref<const std::string&>())) out.push_back(*k);
  }
  return out;
}

// The checkpoint's own form and nothing else: a compact object whose
// members come in ascending name order, each known and at most once;
// integers as plain digits; texts without escapes, control or non-ASCII
// bytes; "models" an object of KOID names in ascending order with arrays of
// texts; "tombstones" and "stale" arrays of texts. On anything else it
// gives up (nullopt) and the file is read as JSON, so it never decides what
// the JSON reading would decide otherwise.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::optional<VectorMeta> read() {
    VectorMeta m;
    if (!eat('{')) return std::nullopt;
    std::string_view last;
    bool first = true;
    while (!eat('}')) {
      // A comma must be followed by another member: after `"dim":3,` a closing brace fails in
      // text(), as it would in strict JSON.
      if (!first && !eat(',')) return std::nullopt;
      first = false;
      auto name = text();
      // Strictly ascending names also rule out duplicates: a second "dim" is refused here, which
      // leaves the choice between the two values to the JSON parser.
      if (!name || !eat(':') || (!last.empty() && *name <= last)) return std::nullopt;
      last = *name;
      bool ok = false;
      if (*name == "capacity") ok = number(m.capacity);
      else if (*name == "dim") ok = number(m.dim);
      else if (*name == "generation") ok = number(m.generation);
      else if (*name == "physical") ok = number(m.physical);
      else if (*name == "pending") ok = boolean(m.pending);
      else if (*name == "models") ok = models(m);
      else if (*name == "tombstones") ok = (m.tombstones_array = koid_texts(m.tombstones));
      else if (*name == "stale") ok = koid_texts(m.stale);
      // `ok` is still false for an unknown name, so a new member has to be added to the chain
      // above or each file holding it takes the JSON route.
      if (!ok) return std::nullopt;
    }
    // Even a newline after the closing brace sends the text to the JSON route.
    if (pos_ != s_.size()) return std::nullopt;
    return m;
  }

 private:
  // Both forms of eat move pos_ only on a match, so a caller can try one token and then another
  // from the same place. pos_ never passes the end, which keeps substr below from throwing.
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool eat(std::string_view word) {
    if (s_.substr(pos_).starts_with(word)) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  std::optional<std::string_view> text() {
    if (!eat('"')) return std::nullopt;
    const size_t start = pos_;
    for (; pos_ < s_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      // The length is taken before pos_ steps past the closing quote, so the view into s_ leaves
      // the quote out.
      if (c == '"') return s_.substr(start, pos_++ - start);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return std::nullopt;
  }

  // Plain digits without a leading zero, within 64 bits, and not the start
  // of a fraction or an exponent.
  bool number(std::optional<uint64_t>& out) {
    const size_t start = pos_;
    uint64_t v = 0;
    for (; pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; ++pos_) {
      const uint64_t digit = static_cast<uint64_t>(s_[pos_] - '0');
      // Tests v * 10 + digit against the 64-bit limit without computing it. With v =
      // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes, while 6 is
      // refused.
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
    }
    const size_t len = pos_ - start;
    // "0" passes and "007" does not; a minus sign leaves no digits at all, so len is 0.
    if (len == 0 || (len > 1 && s_[start] == '0')) return false;
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) return false;
    out = v;
    return true;
  }

  bool boolean(bool& out) {
    if (eat("true")) out = true;
    else if (eat("false")) out = false;
    else return false;
    return true;
  }

  // [ text, ... ]: each text is handed to `take`.
  template <class Take>
  bool texts(Take take) {
    if (!eat('[')) return false;
    // The empty array is taken here because the loop demands a text before each comma or the
    // closing bracket.
    if (eat(']')) return true;
    do {
      auto t = text();
      if (!t) return false;
      take(*t);
    } while (eat(','));
    return eat(']');
  }

  bool koid_texts(std::vector<model::KOID>& out) {
    return texts([&](std::string_view t) {
      // A text that is no KOID is skipped without failing, as koids_in does.
      if (auto k = model::KOID::from_hex(t)) out.push_back(*k);
    });
  }

  bool models(VectorMeta& m) {
    if (!eat('{')) return false;
    std::string_view last;
    bool first = true;
    while (!eat('}')) {
      if (!first && !eat(',')) return false;
      first = false;
      auto name = text();
      // nlohmann::json keeps object keys sorted, so demanding ascending names makes this list come
      // out in the order the JSON route walks it.
      if (!name || !eat(':') || (!last.empty() && *name <= last)) return false;
      last = *name;
      auto koid = model::KOID::from_hex(*name);
      // Unlike in koid_texts, a bad KOID gives up the scan, so that the JSON route can record the
      // error text in bad_model_koid.
      if (!koid) return false;
      std::vector<std::string> names;
      if (!texts([&](std::string_view t) { names.emplace_back(t); })) return false;
      m.models.emplace_back(*koid, std::move(names));
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

common::Result<VectorMeta, std::string> read_vector_meta_as_json(std::string_view text) {
  json m;
  try {
    m = json::parse(text);
  } catch (const json::exception& e) {
    return common::fail(std::string(e.what()));
  }
  VectorMeta out;
  out.capacity = non_negative_field(m, "capacity");
  out.dim = non_negative_field(m, "dim");
  out.generation = non_negative_field(m, "generation");
  out.physical = non_negative_field(m, "physical");
  // Valid JSON with another root, such as `[1]`, is no error: the four numbers are already nullopt
  // and the other fields keep their defaults.
  if (!m.is_object()) return out;
  auto pending = m.find("pending");
  out.pending = pending != m.end() && pending->is_boolean() && pending->get<bool>();
  auto tombs = m.find("tombstones");
  out.tombstones_array = tombs != m.end() && tombs->is_array();
  if (out.tombstones_array) out.tombstones = koids_in(*tombs);
  auto models = m.find("models");
  if (models != m.end() && models->is_object()) {
    for (auto it = models->begin(); it != models->end(); ++it) {
      auto k = model::KOID::from_hex(it.key());
      if (!k) {
        out.bad_model_koid = k.error().to_string();
        // This leaves only the loop over the models: those sorted before the bad name stay in the
        // result, and "stale" is still read.
        break;
      }
      std::vector<std::string> names;
      if (it->is_string()) names.push_back(it->get<std::string>());
      else if (it->is_array())
        for (const json& name : *it)
          if (name.is_string()) names.push_back(name.get<std::string>());
      out.models.emplace_back(*k, std::move(names));
    }
  }
  auto stale = m.find("stale");
  if (stale != m.end() && stale->is_array()) out.stale = koids_in(*stale);
  return out;
}

common::Result<VectorMeta, std::string> read_vector_meta(std::string_view text) {
  if (auto scanned = Scanner(text).read()) return std::move(*scanned);
  return read_vector_meta_as_json(text);
}

}  // namespace zelkor::index
