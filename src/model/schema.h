#pragma once
// Schemas and the schema registry.
//
// A Schema describes the objects of one type name: declared properties and
// their types, required and allowed property names, and five constraint
// families (domain, unique, check, cardinality, temporal). The registry
// keeps at most one schema per type name. On every write the kernel calls,
// in this order: validate; get + has_enabled_constraints, and the
// ConstraintEvaluator (constraint.h) when they find enabled constraints;
// then check_uniqueness.
//
// Nothing here locks: the kernel keeps the registry behind its own
// read-write lock and calls validation and the uniqueness check under the
// read side.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/error.h"
#include "model/expr.h"
#include "model/koid.h"
#include "model/object.h"
#include "model/value.h"

namespace zelkor::model {

// The names of the properties a write changes.
using WriteSet = std::set<std::string, std::less<>>;

// The `mode` byte of every named constraint: 0 and 1 report a violation as an
// error, 2 as a warning, 3 switches the constraint off. The `severity` byte
// (0-2) is carried into every violation and interpreted by nobody here; the
// `timing` byte (0-1) stays with its constraint and is not read.
inline constexpr uint8_t kModeWarn = 2;
inline constexpr uint8_t kModeOff = 3;

struct DomainConstraint {
  enum class Kind : uint8_t { Range = 0, Pattern = 1, Length = 2, Enum = 3, Format = 4 };
  struct Range {
    std::optional<double> min;
    std::optional<double> max;
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct Pattern {
    std::string regex;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  struct Length {
    std::optional<uint64_t> min;
    std::optional<uint64_t> max;
    friend bool operator==(const Length&, const Length&) = default;
  };
  struct Enum {
    std::vector<Value> values;
    friend bool operator==(const Enum&, const Enum&) = default;
  };
  // "url", "email", "date", "uuid", "datetime"; others fail every value.
  struct Format {
    std::string name;
    friend bool operator==(const Format&, const Format&) = default;
  };

  std::variant<Range, Pattern, Length, Enum, Format> rule;

  Kind kind() const { return static_cast<Kind>(rule.index()); }

  // Success, or the failure text (constraint.cc gives every text).
  std::expected<void, std::string> validate(const Value& value) const;

  friend bool operator==(const DomainConstraint&, const DomainConstraint&) = default;
};

struct SchemaProperty {
  std::string name;
  // Compared exactly by Value::type_check: "Bool", "Int", "Float", "Text",
  // "Json", "DateTime", "Bytes", "List", "Map".
  std::string declared_type;
  bool required = false;
  bool nullable = false;
  bool requires_provenance = false;
  std::vector<DomainConstraint> domain;

  friend bool operator==(const SchemaProperty&, const SchemaProperty&) = default;
};

struct UniqueConstraint {
  enum Scope : uint8_t {
    kSameType = 0,    // among objects of the same type name
    kSameTenant = 1,  // among objects of the same tenant
    kAll = 2,         // among all objects
  };
  std::vector<std::string> properties;
  uint8_t timing = 0;
  uint8_t scope = kSameType;
  uint8_t severity = 0;
  uint8_t mode = 0;

  friend bool operator==(const UniqueConstraint&, const UniqueConstraint&) = default;
};

struct CheckConstraint {
  std::string name;
  CheckExpression expr;
  uint8_t timing = 0;
  uint8_t severity = 0;
  uint8_t mode = 0;

  friend bool operator==(const CheckConstraint&, const CheckConstraint&) = default;
};

// Bounds on the number of outbound relationships of one type.
struct CardinalityConstraint {
  std::string name;
  std::string rel_type;
  std::optional<uint32_t> min;
  std::optional<uint32_t> max;
  uint8_t severity = 0;
  uint8_t mode = 0;

  friend bool operator==(const CardinalityConstraint&, const CardinalityConstraint&) = default;
};

// The value of property `from` must not be after that of property `to`.
struct TemporalConstraint {
  std::string name;
  std::string from;
  std::string to;
  uint8_t severity = 0;
  uint8_t mode = 0;

  friend bool operator==(const TemporalConstraint&, const TemporalConstraint&) = default;
};

// One finding of a constraint check.
struct ConstraintViolation {
  std::string name;  // the constraint's name, or "domain.{}", "{}.unique({})", ...
  std::string message;
  std::optional<KOID> koid;
  uint8_t severity = 0;
  uint8_t mode = 0;

  // No KOID, severity 0, mode 0.
  static ConstraintViolation error(std::string name, std::string message);

  friend bool operator==(const ConstraintViolation&, const ConstraintViolation&) = default;
};

struct Schema {
  std::string type_name;
  uint32_t schema_version = 0;
  std::vector<std::string> required;
  // When present, no other property name is accepted; it should contain every
  // name of `required` (a schema that breaks this fails validation).
  std::optional<std::set<std::string>> allowed_properties;
  std::vector<SchemaProperty> properties;  // in declaration order
  std::vector<UniqueConstraint> unique_constraints;
  std::vector<CheckConstraint> check_constraints;
  std::vector<CardinalityConstraint> cardinality_constraints;
  std::vector<TemporalConstraint> temporal_constraints;

  // True when some property has a domain constraint or requires provenance,
  // or some unique, check, cardinality or temporal constraint is not off.
  bool has_enabled_constraints() const;

  friend bool operator==(const Schema&, const Schema&) = default;
};

// INVALID_SCHEMA on the first failure: a `required` name missing from
// `allowed_properties`; type name mismatch; schema version mismatch; a
// required property absent (unless skip_required); a property name outside
// `allowed_properties`.
Result<void> validate_against(const KnowledgeObject& ko, const Schema& schema, bool skip_required);

// False when a write set is given and touches none of the constraint's
// properties (a constraint without properties, or an empty write set, is
// never touched). Without a write set (nullptr), true.
bool unique_affected_by_write_set(const UniqueConstraint& c, const WriteSet* write_set);

// The head row of a stored object, as the kernel's repository reads it.
struct StoredHead {
  uint64_t version = 0;
  uint64_t commit_ts = 0;
  LifecycleState lifecycle = LifecycleState::Draft;
};

struct ListedHead {
  KOID koid;
  StoredHead head;
};

// The reads of stored objects that the uniqueness check needs. The kernel's
// repository implements it over the store: scan_heads lists the "head/"
// rows in key order; get_head reads "head/" + KOID; get_object_version reads
// "ko/" + KOID + big-endian stamp. Absent rows are nullopt; store failures
// and undecodable rows are errors (STORE or CODEC).
class StoredObjectReader {
 public:
  virtual ~StoredObjectReader() = default;
  virtual Result<std::vector<ListedHead>> scan_heads() = 0;
  virtual Result<std::optional<StoredHead>> get_head(const KOID& koid) = 0;
  virtual Result<std::optional<KnowledgeObject>> get_object_version(const KOID& koid,
                                                                    uint64_t commit_ts) = 0;
};

class SchemaRegistry {
 public:
  // Replaces any schema of the same type name.
  void register_schema(Schema schema);

  // The schema of that type, or nullptr. Valid until the next register.
  const Schema* get(std::string_view type_name) const;

  size_t size() const { return schemas_.size(); }

  // The structural check of the object (INVALID_OBJECT), then, when its type
  // has a schema, validate_against and the declared type of every present
  // property (INVALID_SCHEMA with the mismatch text), and the `required` flag
  // of absent ones ("missing required property: '{}'", unless skip_required).
  Result<void> validate(const KnowledgeObject& ko, bool skip_required) const;

  // Looks for stored objects colliding with `ko` under each enabled unique
  // constraint touched by the write (write_set nullptr: all of them).
  // A collision under a warn-mode constraint becomes a returned warning;
  // under an error-mode constraint it fails with INVALID_SCHEMA
  // "uniqueness constraint violated: ({}) already exists". A property of the
  // constraint missing from `ko` fails with INVALID_SCHEMA whatever the mode.
  //
  // Reads that fail: an error-mode constraint fails closed with the read's
  // own error (a write must not pass a check that could not be made); a
  // warn-mode constraint skips the listing or the candidate. Absent rows are
  // always skipped.
  Result<std::vector<ConstraintViolation>> check_uniqueness(const KnowledgeObject& ko,
                                                            StoredObjectReader& store,
                                                            const WriteSet* write_set) const;

 private:
  std::map<std::string, Schema, std::less<>> schemas_;
};

}  // namespace zelkor::model
