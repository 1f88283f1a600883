#pragma once
// A facet: a hierarchical category path such as /electronics/phones, kept in
// the encoded form that terms, tokens and stored values use.

#include <string>
#include <string_view>

namespace zelkor::quarlen {

class Facet {
 public:
  // The root facet, "/".
  Facet() = default;
  // The path's segments joined by U+0000, no leading or trailing separator;
  // a segment may hold slashes and backslashes.
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }

  const std::string& encoded() const { return encoded_; }

  // "/" then each segment with every '/' and '\' written as "\/"; the root
  // prints as "/".
  std::string to_string() const;
  // Facet(<printed path>)
  std::string debug() const;

  friend bool operator==(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

// Replaces every slash and every backslash by backslash-slash.
std::string escape_slashes(std::string_view segment);

}  // namespace zelkor::quarlen
