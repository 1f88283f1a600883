#pragma once
// CheckExpression: the expression tree of a schema's check constraints, and
// its evaluation over an object's properties.
//
// Evaluation is pure: it reads the properties and returns either a result or
// a failure text, which the constraint evaluator wraps into a violation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model/object.h"
#include "model/value.h"

namespace zelkor::model {

// Deepest expression nesting that is decoded or evaluated (the root is depth
// 1). Real check expressions are a handful of levels; the bound keeps a
// crafted schema from exhausting the stack of the recursive walkers.
inline constexpr size_t kMaxExprDepth = 128;

// "expression nesting deeper than 128"
std::string expr_depth_message();

struct CheckExpression {
  // The numbers are the node tags of the stored schema record.
  enum class Kind : uint8_t {
    Property = 0,
    Literal = 1,
    Compare = 2,
    And = 3,
    Or = 4,
    Not = 5,
    Arith = 6,
    Conditional = 7,
  };
  enum class CompareOp : uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };
  enum class ArithOp : uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3 };
  static constexpr uint8_t kCompareOpCount = 6;
  static constexpr uint8_t kArithOpCount = 4;

  Kind kind = Kind::Literal;
  uint8_t op = 0;          // CompareOp or ArithOp for those kinds
  std::string property;    // Property
  Value literal;           // Literal
  // Compare/And/Or/Arith: left, right. Not: the operand. Conditional:
  // condition, then, else.
  std::vector<CheckExpression> children;

  static CheckExpression prop(std::string name);
  static CheckExpression lit(Value v);
  static CheckExpression compare(CompareOp op, CheckExpression l, CheckExpression r);
  static CheckExpression and_(CheckExpression l, CheckExpression r);
  static CheckExpression or_(CheckExpression l, CheckExpression r);
  static CheckExpression not_(CheckExpression e);
  static CheckExpression arith(ArithOp op, CheckExpression l, CheckExpression r);
  static CheckExpression cond(CheckExpression c, CheckExpression then, CheckExpression otherwise);

  // The truth value of the node. Failures: "property '{}' not found",
  // "cannot compare {} with {}", the failures of eval_value, and the nesting
  // bound. Failures propagate unchanged from the innermost node.
  std::expected<bool, std::string> evaluate(const PropertyMap& props) const;

  // The value of a value node (property, literal, arithmetic, conditional).
  // Comparison and logical nodes fail with "expected value expression, got
  // logical or comparison". Integer add/subtract/multiply wrap in two's
  // complement; division truncates toward zero.
  std::expected<Value, std::string> eval_value(const PropertyMap& props) const;

  // Appends the name of every property reference, depth first, left before
  // right (condition, then, else), once per occurrence.
  void collect_refs(std::vector<std::string>& out) const;

  friend bool operator==(const CheckExpression&, const CheckExpression&) = default;

 private:
  std::expected<bool, std::string> evaluate_at(const PropertyMap& props, size_t depth) const;
  std::expected<Value, std::string> eval_value_at(const PropertyMap& props, size_t depth) const;
};

// Null false; Bool itself; Int non-zero; Float non-zero (NaN true); Text,
// Bytes, List, Map non-empty.
bool truthy(const Value& v);

}  // namespace zelkor::model
