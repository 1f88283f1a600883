/*
 * Builds the four named analyzers and keeps them in a map behind a shared mutex. Registration
 * locks the map exclusively and lookup locks it shared; a lookup copies the analyzer, which clones
 * its tokenizer, so callers tokenize without holding the lock. default_terms does not go through
 * the map.
 */
#include "quarlen/tokenizer/registry.h"

#include <mutex>

#include "quarlen/tokenizer/tokenizers.h"

namespace zelkor::quarlen {

namespace {

// Tokens of this many bytes or more are dropped by "default" and "en_stem".
constexpr size_t kMaxTokenBytes = 40;

std::unique_ptr<BoxableTokenizer> default_pipeline() { return std::make_unique<SimpleLowerTokenizer>(kMaxTokenBytes); }

}  // namespace

TextAnalyzer raw_analyzer() { return TextAnalyzer(std::make_unique<RawTokenizer>()); }
TextAnalyzer default_analyzer() { return TextAnalyzer(default_pipeline()); }
// The innermost piece runs first: split, then measure, then lower-case, so the limit applies to
// the bytes as they stand in the text.
TextAnalyzer default_analyzer_chain() {
  return TextAnalyzer(std::make_unique<LowerCaserFilter>(
      std::make_unique<RemoveLongFilterWrapper>(std::make_unique<SimpleTokenizer>(), kMaxTokenBytes)));
}
TextAnalyzer en_stem_analyzer() { return TextAnalyzer(std::make_unique<StemmerFilter>(default_pipeline())); }
TextAnalyzer whitespace_analyzer() { return TextAnalyzer(std::make_unique<WhitespaceTokenizer>()); }

TokenizerManager::TokenizerManager() : state_(std::make_shared<State>()) {}

TokenizerManager TokenizerManager::default_manager() {
  TokenizerManager m;
  m.register_analyzer("raw", raw_analyzer());
  m.register_analyzer("default", default_analyzer());
  m.register_analyzer("en_stem", en_stem_analyzer());
  m.register_analyzer("whitespace", whitespace_analyzer());
  return m;
}

void TokenizerManager::register_analyzer(std::string name, TextAnalyzer analyzer) {
  std::optional<TextAnalyzer> replaced;  // dropped after the lock is released
  // Locals are destroyed in reverse order, so this lock is released before `replaced` frees the
  // old tokenizer.
  std::unique_lock lock(state_->mu);
  auto it = state_->analyzers.find(name);
  if (it != state_->analyzers.end()) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(analyzer);
  } else {
    state_->analyzers.emplace(std::move(name), std::move(analyzer));
  }
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->analyzers.find(name);
  if (it == state_->analyzers.end()) return std::nullopt;
  return it->second;  // a clone
}

std::vector<std::string> default_terms(std::string_view text) {
  // A tokenizer serves one stream at a time, so each thread builds its own analyzer on its first
  // call and keeps the buffers for later ones.
  thread_local TextAnalyzer analyzer = default_analyzer();
  std::vector<std::string> out;
  BoxTokenStream stream = analyzer.token_stream(text);
  stream->process([&out](const Token& t) { out.push_back(t.text); });
  return out;
}

}  // namespace zelkor::quarlen
