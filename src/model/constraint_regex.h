#pragma once
// Regular expressions of schema constraints (value patterns and the named
// value formats).
//
// Patterns come from stored schemas, so they are untrusted: every pattern is
// run by RE2, whose matching time is linear in the text whatever the pattern,
// and a pattern too large for RE2's memory budget is refused as invalid.
// Compiled expressions are cached process-wide and shared between threads.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace re2 {
class RE2;
}

namespace zelkor::model {

// Rewrites the Perl classes \d \D \s \S \w \W (outside and inside bracket
// classes) into their Unicode forms, which RE2 only knows under \p{..} names
// or as explicit ranges: \d is any decimal digit, \s any Unicode white
// space, \w alphabetic characters, marks, digits, connector punctuation and
// the joiners. Everything else is passed through unchanged.
std::string unicode_pattern(std::string_view pattern);

// The compiled form of `pattern` (after unicode_pattern), from the cache when
// it was compiled before. Fails with RE2's error text. Thread-safe; the
// returned expression stays valid while the caller holds it.
common::Result<std::shared_ptr<const re2::RE2>, std::string> compiled_pattern(
    std::string_view pattern);

// True when `re` matches anywhere in `text`.
bool regex_search(const re2::RE2& re, std::string_view text);

}  // namespace zelkor::model
