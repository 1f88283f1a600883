/*
 * Checks an object's property values and relationships against its schema's constraints and
 * gathers violations as errors or warnings. evaluate_full runs the domain, provenance, check and
 * temporal rules in that order, while evaluate_cardinality counts relationships separately; both
 * carry on after a violation, so one result can report several. Domain rules go through
 * DomainConstraint::validate, which returns a single message. Check, temporal and cardinality
 * violations pass through dispatch, which sorts them by mode. Results can be joined with merge,
 * and into_kresult turns the final one into success or a single schema error.
 */
#include "model/constraint.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "model/constraint_regex.h"

namespace zelkor::model {

namespace {

using Fail = std::unexpected<std::string>;

struct NamedFormat {
  std::string_view name;
  std::string_view pattern;  // anchored; \d and \s are Unicode classes
  // Used as a runtime fmt string, so a literal brace in a new message has to be doubled.
  std::string_view message;  // "{}" is the text
};

constexpr std::array<NamedFormat, 5> kFormats = {{
    {"url", R"(^https?://[a-zA-Z0-9.-]+(:\d+)?(/[^\s]*)?$)", "'{}' is not a valid URL"},
    {"email", R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)", "'{}' is not a valid email"},
    {"date", R"(^(\d{4})-(\d{2})-(\d{2})$)", "'{}' is not a valid date (YYYY-MM-DD)"},
    {"uuid", R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)",
     "'{}' is not a valid UUID"},
    {"datetime", R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?$)",
     "'{}' is not a valid datetime (ISO 8601)"},
}};

// Unsigned decimal of ASCII digits only (a Unicode digit matched by \d does
// not parse).
std::optional<uint32_t> parse_ascii_u32(std::string_view s) {
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports success even when it stops early, so the end pointer is compared too: "12x"
  // would otherwise read as 12. A number too large for 32 bits comes back through ec.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// An unknown format name is a failure in its own right, whatever the text holds.
std::expected<void, std::string> check_format(const std::string& format, const std::string& text) {
  const NamedFormat* f = nullptr;
  for (const auto& candidate : kFormats) {
    if (candidate.name == format) f = &candidate;
  }
  if (!f) return Fail(fmt::format("unknown format: '{}'", format));
  auto re = compiled_pattern(f->pattern);
  // The built-in expressions always compile; treat a failure as no match.
  bool ok = re.has_value();
  if (ok && f->name == "date") {
    std::string year, month, day;
    // PartialMatch is called directly here because the three groups are needed. The expression is
    // anchored, so the whole text must still match.
    ok = re2::RE2::PartialMatch(text, **re, &year, &month, &day);
    if (ok) {
      auto m = parse_ascii_u32(month);
      auto d = parse_ascii_u32(day);
      // The expression only proves the digit count, so the numbers are bounded here: "2024-13-01"
      // matches it but fails because 13 is above 12.
      ok = m && d && *m >= 1 && *m <= 12 && *d >= 1 && *d <= 31;
    }
  } else if (ok) {
    ok = regex_search(**re, text);
  }
  if (!ok) return Fail(fmt::format(fmt::runtime(f->message), text));
  return {};
}

}  // namespace

// Writes a double without an exponent by taking the shortest round-trip digits from to_chars and
// placing the decimal point by hand. A whole number gets no fraction, so 18.0 prints as "18".
std::string format_plain_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view e = sci.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus, and to_chars writes "e+03", so the plus has to
  // go first.
  if (!e.empty() && e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  // Digits before the decimal point.
  long point = static_cast<long>(exp) + 1;
  auto n = static_cast<long>(digits.size());
  // Three cases, by where the point falls among the digits. 0.05 is "5e-02": point is -1, giving
  // "0." + "0" + "5". 1500 is "1.5e+03": digits "15" and point 4, so two zeros are appended.
  // 1234.5 has digits "12345" and point 4, so the point goes inside them.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Tests one value against one rule and returns the message for the first thing wrong. A value of a
// type the rule cannot judge fails rather than being skipped. kind() must agree with the
// alternative held in rule, since std::get throws otherwise.
std::expected<void, std::string> DomainConstraint::validate(const Value& value) const {
  switch (kind()) {
    case Kind::Range: {
      const auto& r = std::get<Range>(rule);
      double v = 0;
      if (auto i = value.if_int()) {
        v = static_cast<double>(*i);
      } else if (auto f = value.if_float()) {
        v = *f;
      } else {
        return Fail(fmt::format("Range constraint requires numeric value, got {}", kind_name(value.kind())));
      }
      // Both bounds are inclusive and optional; an absent one leaves that side open.
      if (r.min && v < *r.min) {
        return Fail(fmt::format("value {} is below minimum {}", format_plain_f64(v), format_plain_f64(*r.min)));
      }
      if (r.max && v > *r.max) {
        return Fail(fmt::format("value {} exceeds maximum {}", format_plain_f64(v), format_plain_f64(*r.max)));
      }
      return {};
    }
    case Kind::Pattern: {
      const auto& p = std::get<Pattern>(rule);
      const std::string* text = value.if_text();
      if (!text) {
        return Fail(fmt::format("Pattern constraint requires Text value, got {}", kind_name(value.kind())));
      }
      auto re = compiled_pattern(p.regex);
      // The expression comes from the schema, so a failure to compile is reported as a violation
      // of the value instead of being ignored.
      if (!re) return Fail(fmt::format("invalid regex pattern '{}': {}", p.regex, re.error()));
      if (!regex_search(**re, *text)) {
        return Fail(fmt::format("value '{}' does not match pattern '{}'", *text, p.regex));
      }
      return {};
    }
    case Kind::Length: {
      const auto& l = std::get<Length>(rule);
      const std::string* s = value.if_text();
      if (!s) s = value.if_bytes();
      if (!s) {
        return Fail(fmt::format("Length constraint requires Text or Bytes, got {}", kind_name(value.kind())));
      }
      // Length is counted in bytes for Text as well as Bytes, so a UTF-8 "é" counts as 2.
      uint64_t len = s->size();
      if (l.min && len < *l.min) return Fail(fmt::format("length {} is below minimum {}", len, *l.min));
      if (l.max && len > *l.max) return Fail(fmt::format("length {} exceeds maximum {}", len, *l.max));
      return {};
    }
    case Kind::Enum: {
      // An empty list of allowed values rejects everything.
      for (const auto& allowed : std::get<Enum>(rule).values) {
        if (allowed == value) return {};
      }
      return Fail("value is not one of the allowed enum values");
    }
    case Kind::Format: {
      const std::string* text = value.if_text();
      if (!text) return Fail(fmt::format("Format constraint requires Text, got {}", kind_name(value.kind())));
      return check_format(std::get<Format>(rule).name, *text);
    }
  }
  // Reached only for a kind the switch does not name, which is accepted.
  return {};
}

// Files a violation under its constraint's mode, overwriting whatever mode and severity it was
// built with. Modes 0 and 1 fail the result, and kModeWarn records the violation but leaves passed
// alone. Any other mode drops it, though callers skip kModeOff before evaluating.
void dispatch(uint8_t mode, uint8_t severity, ConstraintViolation violation, ConstraintResult& result) {
  violation.mode = mode;
  violation.severity = severity;
  if (mode == 0 || mode == 1) {
    result.passed = false;
    result.errors.push_back(std::move(violation));
  } else if (mode == kModeWarn) {
    result.warnings.push_back(std::move(violation));
  }
}

// Appends the other result's entries after the existing ones and passes only if both did. The
// argument must be a different object, because a vector cannot insert a range of its own elements.
void ConstraintResult::merge(const ConstraintResult& other) {
  passed = passed && other.passed;
  errors.insert(errors.end(), other.errors.begin(), other.errors.end());
  warnings.insert(warnings.end(), other.warnings.begin(), other.warnings.end());
}

// Warnings alone still give success and their text is then lost, so a caller that wants them must
// read them first. On failure the errors come before the warnings: error a with message x and
// warning b with message y become "[a] x; [WARN:b] y".
Result<void> ConstraintResult::into_kresult() && {
  if (passed) return {};
  std::string text;
  auto add = [&text](std::string_view prefix, const ConstraintViolation& v) {
    if (!text.empty()) text += "; ";
    text += fmt::format("[{}{}] {}", prefix, v.name, v.message);
  };
  for (const auto& e : errors) add("", e);
  for (const auto& w : warnings) add("WARN:", w);
  return common::fail(KError::invalid_schema(std::move(text)));
}

// A null write_set means every property counts as written, as for a whole object; otherwise it
// names the changed properties and narrows the domain, check and temporal rules.
ConstraintResult ConstraintEvaluator::evaluate_full(const Schema& schema, const PropertyMap& properties,
                                                    const WriteSet* write_set,
                                                    const std::optional<KOID>& koid,
                                                    std::optional<std::string_view> source) const {
  ConstraintResult result;
  // An empty set means nothing was written, so even the provenance rules below are skipped.
  if (write_set && write_set->empty()) return result;
  auto touched = [write_set](const std::string& name) { return !write_set || write_set->contains(name); };

  // Domain: always errors, whatever a mode would say.
  for (const auto& p : schema.properties) {
    if (!touched(p.name)) continue;
    auto it = properties.find(p.name);
    // A missing property breaks no domain rule; presence is not tested here.
    if (it == properties.end()) continue;
    for (const auto& d : p.domain) {
      count(evaluated_);
      auto ok = d.validate(it->second);
      if (ok) continue;
      ConstraintViolation v = ConstraintViolation::error("domain." + p.name, std::move(ok).error());
      v.koid = koid;
      result.passed = false;
      result.errors.push_back(std::move(v));
    }
  }

  // Provenance: not limited by the write set, and the property need not be
  // present.
  if (!source || source->empty()) {
    for (const auto& p : schema.properties) {
      if (!p.requires_provenance) continue;
      ConstraintViolation v = ConstraintViolation::error(
          "provenance." + p.name, "property requires provenance but no source recorded");
      v.koid = koid;
      result.passed = false;
      result.errors.push_back(std::move(v));
    }
  }

  for (const auto& c : schema.check_constraints) {
    if (c.mode == kModeOff) {
      count(skipped_off_);
      continue;
    }
    // With a write set, a check runs only if it refers to at least one written property. One that
    // refers to none is therefore skipped on such writes and runs only when write_set is null.
    if (write_set) {
      std::vector<std::string> refs;
      c.expr.collect_refs(refs);
      bool any = false;
      for (const auto& r : refs) any = any || write_set->contains(r);
      if (!any) {
        count(skipped_untouched_);
        continue;
      }
    }
    count(evaluated_);
    auto outcome = c.expr.evaluate(properties);
    // An expression that cannot be evaluated counts as a violation just like one that yields
    // false; only the message differs, and the constraint's mode decides how serious either is.
    if (outcome && *outcome) continue;
    std::string message = outcome ? std::string("check constraint failed")
                                  : fmt::format("check constraint error: {}", outcome.error());
    ConstraintViolation v = ConstraintViolation::error(c.name, std::move(message));
    v.koid = koid;
    dispatch(c.mode, c.severity, std::move(v), result);
  }

  for (const auto& c : schema.temporal_constraints) {
    if (c.mode == kModeOff) {
      count(skipped_off_);
      continue;
    }
    // Writing either end is enough to run the rule, since moving one bound can reverse the window
    // against the stored other one.
    if (write_set && !write_set->contains(c.from) && !write_set->contains(c.to)) {
      count(skipped_untouched_);
      continue;
    }
    count(evaluated_);
    auto from = properties.find(c.from);
    auto to = properties.find(c.to);
    // A missing or Null bound leaves the window open, so there is nothing to compare. The rule has
    // already been counted as evaluated.
    if (from == properties.end() || to == properties.end() || from->second.is_null() ||
        to->second.is_null()) {
      continue;
    }
    const Value& a = from->second;
    const Value& b = to->second;
    std::string message;
    if (a.if_int() && b.if_int()) {
      // Equal bounds pass, so a window may have zero length.
      if (a.as_int() <= b.as_int()) continue;
    } else if (a.if_text() && b.if_text()) {
      // This agrees with time order only if both texts share one fixed-width form: "2024-10-01"
      // sorts before "2024-9-30".
      if (a.as_text() <= b.as_text()) continue;  // byte-wise
    } else {
      // Two Floats land here too, as only Int and Text pairs are compared.
      message = fmt::format("temporal '{}': window bounds must both be Int or both be Text, got {} and {}",
                            c.name, kind_name(a.kind()), kind_name(b.kind()));
    }
    // An empty message means the bounds were comparable and from came out greater than to.
    if (message.empty()) message = fmt::format("temporal '{}': {} > {} (window reversed)", c.name, c.from, c.to);
    ConstraintViolation v = ConstraintViolation::error(c.name, std::move(message));
    v.koid = koid;
    dispatch(c.mode, c.severity, std::move(v), result);
  }
  return result;
}

// Takes no write set, so the list passed in must be the object's full set of relationships; a
// partial list would give false minimum failures.
ConstraintResult ConstraintEvaluator::evaluate_cardinality(const Schema& schema,
                                                           const std::vector<RelationshipRef>& relationships,
                                                           const std::optional<KOID>& koid) const {
  ConstraintResult result;
  for (const auto& c : schema.cardinality_constraints) {
    if (c.mode == kModeOff) {
      count(skipped_off_);
      continue;
    }
    count(evaluated_);
    uint64_t n = 0;
    for (const auto& r : relationships) {
      // Entries are counted, not distinct targets, so two outbound links of the same type to one
      // object count as 2.
      if (r.direction == Direction::Outbound && r.rel_type == c.rel_type) ++n;
    }
    std::string message;
    // Both limits are inclusive. With no matching relationship n stays 0, so a minimum of 1 fails
    // on an empty list.
    if (c.min && n < *c.min) {
      message = fmt::format("cardinality '{}': {} outbound '{}' relationships, minimum {}", c.name, n,
                            c.rel_type, *c.min);
    } else if (c.max && n > *c.max) {
      message = fmt::format("cardinality '{}': {} outbound '{}' relationships, maximum {}", c.name, n,
                            c.rel_type, *c.max);
    } else {
      continue;
    }
    ConstraintViolation v = ConstraintViolation::error(c.name, std::move(message));
    v.koid = koid;
    dispatch(c.mode, c.severity, std::move(v), result);
  }
  return result;
}

}  // namespace zelkor::model
