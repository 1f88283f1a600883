/*
 * Builds check-expression trees and evaluates them over a property map without changing either.
 * Evaluation is two recursive walkers that call each other: evaluate_at yields a truth value and
 * eval_value_at yields a Value. Comparisons fetch operands through the value walker, while
 * conditions and logical operands go through the truth walker. Both take the node's depth,
 * starting at 1 from the public entry points, and refuse to go past kMaxExprDepth. Failures travel
 * as message text in std::expected, and the first one met in evaluation order ends the walk.
 */
#include "model/expr.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace zelkor::model {

namespace {

using Fail = std::unexpected<std::string>;

// Kinds without an operator pass op 0. The defaulted operator== compares op for every kind, so a
// stray number there would make otherwise equal trees differ.
CheckExpression node(CheckExpression::Kind kind, uint8_t op, std::vector<CheckExpression> children) {
  CheckExpression e;
  e.kind = kind;
  e.op = op;
  e.children = std::move(children);
  return e;
}

// Puts the left operand at index 0 and the right at index 1, the positions the walkers read.
// Pushing moved nodes avoids the deep copies that a braced initializer list would make.
std::vector<CheckExpression> two(CheckExpression a, CheckExpression b) {
  std::vector<CheckExpression> v;
  v.reserve(2);
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// A malformed tree (wrong child count) can only come from a caller building
// one by hand; the decoder always yields the right shape. Report it rather
// than read out of bounds.
bool has_children(const CheckExpression& e, size_t n) { return e.children.size() == n; }

std::string shape_message() { return "malformed check expression"; }

// The verb completes the "cannot ..." message of arithmetic. The "?" is reached only by a number
// outside the enum.
std::string_view arith_verb(CheckExpression::ArithOp op) {
  switch (op) {
    case CheckExpression::ArithOp::Add: return "add";
    case CheckExpression::ArithOp::Sub: return "subtract";
    case CheckExpression::ArithOp::Mul: return "multiply";
    case CheckExpression::ArithOp::Div: return "divide";
  }
  return "?";
}

// Kinds other than Int and Float are never zero, so a Text divisor goes on to the kind-mismatch
// message instead of "division by zero".
bool is_zero(const Value& v) {
  if (auto i = v.if_int()) return *i == 0;
  if (auto f = v.if_float()) return *f == 0.0;  // either sign
  return false;
}

// Two's-complement wrapping on the unsigned representation: signed overflow
// would be undefined in C++.
int64_t wrap_int(CheckExpression::ArithOp op, int64_t a, int64_t b) {
  // Example: the largest Int plus 1 becomes the smallest Int, and 0 - 1 becomes -1, because the
  // unsigned sum is taken modulo 2^64 and converted back.
  auto ua = static_cast<uint64_t>(a);
  auto ub = static_cast<uint64_t>(b);
  switch (op) {
    case CheckExpression::ArithOp::Add: return static_cast<int64_t>(ua + ub);
    case CheckExpression::ArithOp::Sub: return static_cast<int64_t>(ua - ub);
    case CheckExpression::ArithOp::Mul: return static_cast<int64_t>(ua * ub);
    case CheckExpression::ArithOp::Div: break;
  }
  // Division does not get here from arithmetic, which handles it before calling.
  return 0;
}

double float_op(CheckExpression::ArithOp op, double a, double b) {
  switch (op) {
    case CheckExpression::ArithOp::Add: return a + b;
    case CheckExpression::ArithOp::Sub: return a - b;
    case CheckExpression::ArithOp::Mul: return a * b;
    case CheckExpression::ArithOp::Div: return a / b;
  }
  return 0;
}

std::expected<Value, std::string> arithmetic(CheckExpression::ArithOp op, const Value& l, const Value& r) {
  using Op = CheckExpression::ArithOp;
  // The divisor is tested before the kinds are matched, so a Text divided by Int 0 reports
  // "division by zero" and not the kind mismatch. Float zero divisors fail too, rather than giving
  // an infinity.
  if (op == Op::Div && is_zero(r)) return Fail("division by zero");
  const int64_t* li = l.if_int();
  const int64_t* ri = r.if_int();
  const double* lf = l.if_float();
  const double* rf = r.if_float();
  if (li && ri) {
    if (op == Op::Div) {
      // The one quotient that does not fit (the smallest Int by -1).
      if (*li == std::numeric_limits<int64_t>::min() && *ri == -1) {
        return Fail("attempt to divide with overflow");
      }
      // 7 / -2 gives -3, and the result stays an Int.
      return Value::integer(*li / *ri);  // truncates toward zero
    }
    return Value::integer(wrap_int(op, *li, *ri));
  }
  // One Float operand is enough to make the result a Float: Int 1 plus Float 0.5 gives 1.5.
  // Converting an Int beyond 2^53 in magnitude may round it.
  if ((li || lf) && (ri || rf)) {
    double a = li ? static_cast<double>(*li) : *lf;
    double b = ri ? static_cast<double>(*ri) : *rf;
    return Value::floating(float_op(op, a, b));
  }
  // Two Texts can be added, which concatenates them left then right; every other operator on them
  // falls through to the failure below.
  if (op == Op::Add && l.if_text() && r.if_text()) return Value::text(l.as_text() + r.as_text());
  return Fail(fmt::format("cannot {} \"{}\" and \"{}\"", arith_verb(op), kind_name(l.kind()),
                          kind_name(r.kind())));
}

std::expected<bool, std::string> compare(CheckExpression::CompareOp op, const Value& l, const Value& r) {
  using Op = CheckExpression::CompareOp;
  // Equality and inequality take operands of any kinds and cannot fail. Only the four orderings
  // below need comparable kinds.
  if (op == Op::Eq) return l == r;
  if (op == Op::Ne) return !(l == r);
  // IEEE comparisons make every ordering with a NaN false.
  auto ordered = [op](auto a, auto b) -> bool {
    switch (op) {
      case Op::Lt: return a < b;
      case Op::Le: return a <= b;
      case Op::Gt: return a > b;
      case Op::Ge: return a >= b;
      default: return false;
    }
  };
  const int64_t* li = l.if_int();
  const int64_t* ri = r.if_int();
  const double* lf = l.if_float();
  const double* rf = r.if_float();
  // Two Ints are compared as integers, so large neighbouring values stay distinct; converting them
  // to double first could make them equal.
  if (li && ri) return ordered(*li, *ri);
  if ((li || lf) && (ri || rf)) {
    double a = li ? static_cast<double>(*li) : *lf;
    double b = ri ? static_cast<double>(*ri) : *rf;
    return ordered(a, b);
  }
  if (l.if_text() && r.if_text()) {
    // std::string compares as unsigned bytes.
    int c = l.as_text().compare(r.as_text());
    // Only the sign of c matters: "ab" against "b" gives a negative c, so Lt and Le hold while Gt
    // and Ge do not.
    return ordered(c, 0);
  }
  return Fail(fmt::format("cannot compare {} with {}", kind_name(l.kind()), kind_name(r.kind())));
}

}  // namespace

std::string expr_depth_message() {
  return fmt::format("expression nesting deeper than {}", kMaxExprDepth);
}

CheckExpression CheckExpression::prop(std::string name) {
  CheckExpression e;
  e.kind = Kind::Property;
  e.property = std::move(name);
  return e;
}

CheckExpression CheckExpression::lit(Value v) {
  CheckExpression e;
  e.kind = Kind::Literal;
  e.literal = std::move(v);
  return e;
}

// The operator is kept as a bare number in the same field that Arith uses, so only the node's kind
// tells which enum it belongs to.
CheckExpression CheckExpression::compare(CompareOp op, CheckExpression l, CheckExpression r) {
  return node(Kind::Compare, static_cast<uint8_t>(op), two(std::move(l), std::move(r)));
}

CheckExpression CheckExpression::and_(CheckExpression l, CheckExpression r) {
  return node(Kind::And, 0, two(std::move(l), std::move(r)));
}

CheckExpression CheckExpression::or_(CheckExpression l, CheckExpression r) {
  return node(Kind::Or, 0, two(std::move(l), std::move(r)));
}

CheckExpression CheckExpression::not_(CheckExpression e) {
  std::vector<CheckExpression> v;
  v.push_back(std::move(e));
  return node(Kind::Not, 0, std::move(v));
}

CheckExpression CheckExpression::arith(ArithOp op, CheckExpression l, CheckExpression r) {
  return node(Kind::Arith, static_cast<uint8_t>(op), two(std::move(l), std::move(r)));
}

// The child order is fixed: the walkers pick index 1 when the condition holds and index 2 when it
// does not.
CheckExpression CheckExpression::cond(CheckExpression c, CheckExpression then, CheckExpression otherwise) {
  std::vector<CheckExpression> v;
  v.reserve(3);
  v.push_back(std::move(c));
  v.push_back(std::move(then));
  v.push_back(std::move(otherwise));
  return node(Kind::Conditional, 0, std::move(v));
}

// Text, Bytes, List and Map are judged by emptiness alone, so the Text "false" and the Text "0"
// both count as true.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Bool: return v.as_bool();
    case ValueKind::Int: return v.as_int() != 0;
    case ValueKind::Float: return v.as_float() != 0.0;  // NaN != 0.0 holds
    case ValueKind::Text: return !v.as_text().empty();
    case ValueKind::Bytes: return !v.as_bytes().empty();
    case ValueKind::List: return !v.as_list().empty();
    case ValueKind::Map: return !v.as_map().empty();
  }
  return false;
}

std::expected<bool, std::string> CheckExpression::evaluate(const PropertyMap& props) const {
  return evaluate_at(props, 1);
}

std::expected<Value, std::string> CheckExpression::eval_value(const PropertyMap& props) const {
  return eval_value_at(props, 1);
}

std::expected<Value, std::string> CheckExpression::eval_value_at(const PropertyMap& props,
                                                                 size_t depth) const {
  // Checked on entry, before any child is visited. A node at depth 128 is evaluated and one at 129
  // fails, but only if evaluation reaches it: a branch that is skipped is never measured.
  if (depth > kMaxExprDepth) return Fail(expr_depth_message());
  switch (kind) {
    case Kind::Property: {
      auto it = props.find(property);
      if (it == props.end()) return Fail(fmt::format("property '{}' not found", property));
      return it->second;
    }
    case Kind::Literal:
      return literal;
    case Kind::Compare:
    case Kind::And:
    case Kind::Or:
    case Kind::Not:
      return Fail("expected value expression, got logical or comparison");
    case Kind::Conditional: {
      if (!has_children(*this, 3)) return Fail(shape_message());
      // The condition goes through the truth walker, so a comparison is allowed here although it
      // is refused as an arithmetic operand.
      auto c = children[0].evaluate_at(props, depth + 1);
      if (!c) return Fail(std::move(c).error());
      // Only the chosen branch is evaluated, so a missing property in the other one causes no
      // failure.
      return children[*c ? 1 : 2].eval_value_at(props, depth + 1);
    }
    case Kind::Arith: {
      // The range of op is checked before the cast to ArithOp, so arithmetic only sees its four
      // operators.
      if (!has_children(*this, 2) || op >= kArithOpCount) return Fail(shape_message());
      auto l = children[0].eval_value_at(props, depth + 1);
      // A failure on the left returns before the right is evaluated, so when both would fail the
      // left message is reported.
      if (!l) return l;
      auto r = children[1].eval_value_at(props, depth + 1);
      if (!r) return r;
      return arithmetic(static_cast<ArithOp>(op), *l, *r);
    }
  }
  return Fail(shape_message());
}

std::expected<bool, std::string> CheckExpression::evaluate_at(const PropertyMap& props,
                                                              size_t depth) const {
  if (depth > kMaxExprDepth) return Fail(expr_depth_message());
  switch (kind) {
    case Kind::Property: {
      auto it = props.find(property);
      if (it == props.end()) return Fail(fmt::format("property '{}' not found", property));
      return truthy(it->second);
    }
    case Kind::Literal:
      return truthy(literal);
    case Kind::Compare: {
      if (!has_children(*this, 2) || op >= kCompareOpCount) return Fail(shape_message());
      auto l = children[0].eval_value_at(props, depth + 1);
      // The operand result holds a Value and this method returns a bool, so the error text is
      // moved into a new result instead of returning l itself.
      if (!l) return Fail(std::move(l).error());
      auto r = children[1].eval_value_at(props, depth + 1);
      if (!r) return Fail(std::move(r).error());
      return model::compare(static_cast<CompareOp>(op), *l, *r);
    }
    case Kind::And:
    case Kind::Or: {
      if (!has_children(*this, 2)) return Fail(shape_message());
      auto l = children[0].evaluate_at(props, depth + 1);
      if (!l) return l;
      // Short circuit: the right side is not evaluated (nor can it fail).
      if (kind == Kind::And ? !*l : *l) return *l;
      return children[1].evaluate_at(props, depth + 1);
    }
    case Kind::Not: {
      if (!has_children(*this, 1)) return Fail(shape_message());
      auto v = children[0].evaluate_at(props, depth + 1);
      if (!v) return v;
      return !*v;
    }
    case Kind::Arith: {
      // Passes depth and not depth + 1, because this is the same node seen as a value; adding one
      // would count it twice against the bound.
      auto v = eval_value_at(props, depth);
      if (!v) return Fail(std::move(v).error());
      return truthy(*v);
    }
    case Kind::Conditional: {
      if (!has_children(*this, 3)) return Fail(shape_message());
      auto c = children[0].evaluate_at(props, depth + 1);
      if (!c) return c;
      return children[*c ? 1 : 2].evaluate_at(props, depth + 1);
    }
  }
  // Reached only when kind holds a number outside the enum, since every listed kind returns above.
  return Fail(shape_message());
}

void CheckExpression::collect_refs(std::vector<std::string>& out) const {
  // Iterative pre-order walk, so any depth is safe here.
  std::vector<const CheckExpression*> stack{this};
  while (!stack.empty()) {
    const CheckExpression* e = stack.back();
    stack.pop_back();
    if (e->kind == Kind::Property) out.push_back(e->property);
    // Children are pushed last to first so the leftmost is popped next: for a + b, b is pushed
    // before a, and a is reported first.
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) stack.push_back(&*it);
  }
}

}  // namespace zelkor::model
