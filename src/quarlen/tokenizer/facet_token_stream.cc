/*
 * Emits the prefixes of an encoded facet path by lengthening one shared token, with cursor_
 * marking how much was appended.
 */
#include "quarlen/tokenizer/facet_token_stream.h"

namespace zelkor::quarlen {

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::RootFacetNotEmitted:
      state_ = path_.empty() ? State::Terminated : State::UpToPosition;
      cursor_ = 0;
      return true;
    case State::UpToPosition: {
      // From cursor_ > 0 the piece starts with the separator byte itself.
      size_t sep = path_.find('\0', cursor_ + 1);
      if (sep != std::string_view::npos) {
        // For a\0bc, the second call appends a and sets cursor_ to 1; the third appends \0bc and
        // terminates.
        token_.text.append(path_.substr(cursor_, sep - cursor_));
        cursor_ = sep;
      } else {
        token_.text.append(path_.substr(cursor_));
        state_ = State::Terminated;
      }
      return true;
    }
    case State::Terminated:
      return false;
  }
  return false;
}

}  // namespace zelkor::quarlen
