#pragma once
// Keys as texts: byte strings decoded leniently from UTF-8.

#include <string>
#include <string_view>

namespace zelkor::quarlen::sstable {

// `bytes` with every byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zelkor::quarlen::sstable
