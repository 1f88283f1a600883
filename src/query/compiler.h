#pragma once
// Compilation of one statement of the query language into an operator plan
// for a principal. Pure: the plan depends only on the text and the
// principal. Refusals are plain texts that start with their code: the
// rendered syntax diagnostic, or one of the compiler's own (1014, 1034, 1035),
// which the caller raises unchanged.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast.h"
#include "query/plan.h"

namespace zelkor::query {

using CompileResult = std::expected<ir::LogicalPlan, std::string>;

// Lexes, parses and lowers `text`; every Scan runs as `principal` with no
// roles and no tenant. MATCH and INGEST plans are validated; CREATE, UPDATE
// and DELETE compile to a Scan of their type, unchecked, and carry their
// statement kind so that nothing runs them as if they wrote.
CompileResult compile_with_subject(std::string_view text, std::string_view principal);

// Lowers a parsed statement.
CompileResult compile_statement(const ast::Statement& statement, const ir::ScanSubject& subject);

// Validates the operators of a MATCH or INGEST plan; a failure becomes
// "ZELKOR1014: conflicting clauses — INVALID_QUERY: ...". Plans of the other
// kinds pass unchecked.
CompileResult validate_plan(ir::LogicalPlan plan);

// A Scan of `type_name` as the subject.
ir::IrOp scan_op(std::string_view type_name, const ir::ScanSubject& subject);

// The WHERE comparisons as plan predicates, in written order. A number that
// is integral and within the signed 64-bit range becomes Int, any other
// number Float.
std::vector<ir::Predicate> flatten_predicates(const std::vector<ast::Predicate>& predicates);

}  // namespace zelkor::query
