/*
 * Writes the sorted terms of a JSON field, putting the path text in front of each type code and
 * value. The type code also decides which recorder type a term is read back with, and this has to
 * match the type it was recorded with.
 */
#include "quarlen/postings/json_postings_writer.h"

#include <algorithm>
#include <optional>

#include "quarlen/arena/memory_arena.h"

namespace zelkor::quarlen::postings {

void append_json_path(std::string_view path, std::string& out) {
  const size_t start = out.size();
  out.append(path);
  // Only the bytes just added are changed, so earlier content of `out` stays. A 0x00 left inside a
  // path would look like its end.
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\0', '0');
  out.push_back('\0');
}

template <class R>
Result<void> JsonPostingsWriter<R>::serialize(std::span<const TermEntry> terms,
                                              std::span<const std::string> ordered_paths,
                                              const IndexingContext& ctx, PostingsSink& sink) const {
  BufferLender lender;
  std::string term;
  term.reserve(48);
  std::optional<uint32_t> last_path;
  size_t prefix_len = 0;
  for (const TermEntry& entry : terms) {
    // Entries come sorted by path, so the prefix is built once per run of equal paths and then
    // kept by cutting the term back to it. last_path starts empty, which equals no path, so the
    // first entry always builds its prefix.
    if (entry.path != last_path) {
      term.clear();
      append_json_path(ordered_paths[entry.path], term);
      prefix_len = term.size();
      last_path = entry.path;
    } else {
      term.resize(prefix_len);
    }
    term.append(reinterpret_cast<const char*>(entry.term.data()), entry.term.size());
    // An empty term gets code 0 and so ends in the default case.
    const char code = entry.term.empty() ? '\0' : static_cast<char>(entry.term[0]);
    switch (code) {
      case 's':
        ZK_CHECK(serialize_term<R>(term, entry.recorder, ctx, lender, sink));
        break;
      case 'b':
      case 'd':
      case 'f':
      case 'h':
      case 'i':
      case 'j':
      case 'o':
      case 'p':
      case 'u':
        ZK_CHECK(serialize_term<DocIdRecorder>(term, entry.recorder, ctx, lender, sink));
        break;
      default:
        arena::fatal("Invalid type code in JSON term");
    }
  }
  return {};
}

template class JsonPostingsWriter<DocIdRecorder>;
template class JsonPostingsWriter<TermFrequencyRecorder>;
template class JsonPostingsWriter<TfAndPositionRecorder>;

}  // namespace zelkor::quarlen::postings
