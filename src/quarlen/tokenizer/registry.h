#pragma once
// The tokenizer registry: analyzers by name. Copies of a TokenizerManager
// share one map; lookups hand out clones, so the stored analyzers are never
// used for tokenizing and any thread may look up or register at any time.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quarlen/tokenizer/token.h"

namespace zelkor::quarlen {

class TokenizerManager {
 public:
  // An empty registry.
  TokenizerManager();
  // "raw", "default", "en_stem" and "whitespace", registered in that order.
  static TokenizerManager default_manager();

  // Stores `analyzer` under `name` (compared byte for byte), replacing and
  // dropping what was stored there, for every copy of this handle.
  void register_analyzer(std::string name, TextAnalyzer analyzer);
  // A clone of the analyzer stored under `name`, independent of the stored
  // one and of later replacements.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct State {
    mutable std::shared_mutex mu;
    std::map<std::string, TextAnalyzer, std::less<>> analyzers;  // GUARDED_BY(mu)
  };
  std::shared_ptr<State> state_;
};

// The registry's pipelines, each with a fresh token record.
TextAnalyzer raw_analyzer();
TextAnalyzer default_analyzer();  // simple, tokens under 40 bytes, lower-cased
// "default" as its three pieces chained: the reference the one stream of
// default_analyzer is tested against.
TextAnalyzer default_analyzer_chain();
TextAnalyzer en_stem_analyzer();  // "default", then the English stemmer
TextAnalyzer whitespace_analyzer();

// The terms the "default" analysis makes of `text`, in order: what a text
// field indexed with "default" holds, and what a query token must become to
// find it.
std::vector<std::string> default_terms(std::string_view text);

}  // namespace zelkor::quarlen
