#pragma once
// A postings sink that records what a postings writer replays into it: each
// term with its opening arguments and documents.

#include <string>
#include <string_view>
#include <vector>

#include "quarlen/postings/recorder.h"

namespace zelkor::quarlen::postings::ptest {

struct Doc {
  DocId doc;
  uint32_t tf;
  std::vector<uint32_t> deltas;
  friend bool operator==(const Doc&, const Doc&) = default;
};

struct Term {
  std::string text;
  uint32_t doc_freq;
  bool record_tf;
  std::vector<Doc> docs;
  friend bool operator==(const Term&, const Term&) = default;
};

class RecordingSink final : public PostingsSink {
 public:
  std::vector<Term> terms;
  int fail_at_term = -1;  // new_term of this index fails
  Result<void> new_term(std::string_view term, uint32_t doc_freq, bool record_tf) override {
    if (static_cast<int>(terms.size()) == fail_at_term) return std::unexpected(QuarlenError::system_error("sink full"));
    terms.push_back({std::string(term), doc_freq, record_tf, {}});
    return {};
  }
  void write_doc(DocId doc, uint32_t tf, std::span<const uint32_t> deltas) override {
    terms.back().docs.push_back({doc, tf, {deltas.begin(), deltas.end()}});
  }
  Result<void> close_term() override { return {}; }
};

}  // namespace zelkor::quarlen::postings::ptest
