/*
 * Renders an Origin as text, with stream output going through to_string so that both forms agree.
 */
#include "model/origin.h"

#include <ostream>

#include "model/value.h"

namespace zelkor::model {

std::string Origin::to_string() const {
  switch (kind) {
    case Kind::Human:
      return "Human";
    case Kind::Agent:
      return "Agent(" + debug_quote(agent_name) + ")";
    case Kind::SemanticEnrichment:
      return "SemanticEnrichment";
    case Kind::Reason:
      return "Reason";
    case Kind::System:
      return "System";
  }
  // Reached only when `kind` holds a number outside its enumerators.
  return "?";
}

std::ostream& operator<<(std::ostream& os, const Origin& o) { return os << o.to_string(); }

}  // namespace zelkor::model
