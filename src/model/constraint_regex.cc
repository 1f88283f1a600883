#include "model/constraint_regex.h"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zelkor::model {

namespace {

// Unicode White_Space is exactly U+0009..U+000D, U+0085 and the Z categories.
constexpr std::string_view kSpaceItems = "\\t-\\r\\x{85}\\p{Z}";
// Word characters: Alphabetic (the letters, the letter numbers Nl and the
// circled and squared letters), marks, decimal digits, connector punctuation
// and the two joiners. RE2 has no Alphabetic property, hence the spelling out.
constexpr std::string_view kWordItems =
    "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}"
    "\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";

// The code points outside `items` (a bracket-class body), spelled out as
// ranges: inside brackets RE2 can only complement its ASCII \S and \W.
std::string complement_items(std::string_view items, std::string_view fallback) {
  UErrorCode status = U_ZERO_ERROR;
  std::string set_pattern = fmt::format("[{}]", items);
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(set_pattern), status);
  if (U_FAILURE(status)) return std::string(fallback);  // not reached: the items are fixed
  set.complement();
  set.remove(0xD800, 0xDFFF);  // surrogates are no characters of a UTF-8 text
  std::string out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    UChar32 lo = set.getRangeStart(i);
    UChar32 hi = set.getRangeEnd(i);
    out += lo == hi ? fmt::format("\\x{{{:X}}}", lo) : fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", lo, hi);
  }
  return out;
}

const std::string& not_space_items() {
  static const std::string items = complement_items(kSpaceItems, "\\S");
  return items;
}

const std::string& not_word_items() {
  static const std::string items = complement_items(kWordItems, "\\W");
  return items;
}

// Enough for every schema a store realistically holds; past it the cache
// starts over rather than grow without bound on hostile input.
constexpr size_t kMaxCachedPatterns = 4096;

struct CacheEntry {
  std::shared_ptr<const re2::RE2> re;
  std::string error;
};

struct PatternCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, CacheEntry> entries;
};

PatternCache& cache() {
  static PatternCache* c = new PatternCache();  // never destroyed: used until exit
  return *c;
}

}  // namespace

std::string unicode_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      if (e == 'Q') {
        // Quoted run: copied as is up to and including \E.
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      i += 2;
      switch (e) {
        case 'd': out.append("\\p{Nd}"); continue;
        case 'D': out.append("\\P{Nd}"); continue;
        case 's':
          if (in_class) {
            out.append(kSpaceItems);
          } else {
            out.append("[").append(kSpaceItems).append("]");
          }
          continue;
        case 'w':
          if (in_class) {
            out.append(kWordItems);
          } else {
            out.append("[").append(kWordItems).append("]");
          }
          continue;
        case 'S':
          if (in_class) {
            out.append(not_space_items());
          } else {
            out.append("[^").append(kSpaceItems).append("]");
          }
          continue;
        case 'W':
          if (in_class) {
            out.append(not_word_items());
          } else {
            out.append("[^").append(kWordItems).append("]");
          }
          continue;
        default: break;
      }
      out.push_back('\\');
      out.push_back(e);
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      ++i;
      if (i < p.size() && p[i] == '^') out.push_back(p[i++]);
      if (i < p.size() && p[i] == ']') out.push_back(p[i++]);  // literal ]
      continue;
    }
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i, end + 2 - i));
        i = end + 2;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
    ++i;
  }
  return out;
}

common::Result<std::shared_ptr<const re2::RE2>, std::string> compiled_pattern(
    std::string_view pattern) {
  PatternCache& c = cache();
  std::string key(pattern);
  {
    std::shared_lock lock(c.mu);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) {
      if (it->second.re) return it->second.re;
      return common::fail(it->second.error);
    }
  }
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(unicode_pattern(pattern), opts);
  CacheEntry entry;
  if (re->ok()) {
    entry.re = re;
  } else {
    // RE2 quotes the text it was given, which holds the spelt-out classes;
    // the pattern as written fails the same way (the rewrite keeps the
    // syntax) and its error quotes the caller's own text. A pattern that
    // only fails once spelt out (too large) keeps that error.
    re2::RE2 as_written(pattern, opts);
    entry.error = as_written.ok() ? re->error() : as_written.error();
  }
  std::unique_lock lock(c.mu);
  if (c.entries.size() >= kMaxCachedPatterns) c.entries.clear();
  auto it = c.entries.emplace(std::move(key), std::move(entry)).first;
  if (it->second.re) return it->second.re;
  return common::fail(it->second.error);
}

bool regex_search(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(text, re);
}

}  // namespace zelkor::model
