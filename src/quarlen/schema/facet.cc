#include "quarlen/schema/facet.h"

#include <re2/re2.h>

namespace zelkor::quarlen {

namespace {

// SLASH_PTN: one slash or one backslash. Built once, shared by all threads.
const RE2& slash_ptn() {
  static const RE2 ptn(R"([\\/])");
  return ptn;
}

}  // namespace

std::string escape_slashes(std::string_view segment) {
  std::string out(segment);
  // Rewrite text `\\/`: a literal backslash, then a slash.
  RE2::GlobalReplace(&out, slash_ptn(), R"(\\/)");
  return out;
}

std::string Facet::to_string() const {
  std::string out;
  std::string_view rest = encoded_;
  for (;;) {
    size_t sep = rest.find('\0');
    out.push_back('/');
    out += escape_slashes(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return out;
}

std::string Facet::debug() const { return "Facet(" + to_string() + ")"; }

}  // namespace zelkor::quarlen
