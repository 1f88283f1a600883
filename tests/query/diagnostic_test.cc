/*
 * Checks the rendered text of query diagnostics: code, message, line and column, then a hint if
 * there is one. The factories take the position as their last two arguments, line first.
 */
#include "query/diagnostic.h"

#include <gtest/gtest.h>

namespace zelkor::query {
namespace {

TEST(Diagnostic, TextFormWithAndWithoutHint) {
  const Diagnostic plain = Diagnostic::expected("entity name", "end of input", 1, 6);
  EXPECT_EQ(plain.format(), "ZELKOR1011: expected entity name, got end of input at line 1, column 6.");

  Diagnostic hinted = Diagnostic::unexpected("end of input", 1, 1).with_hint("first");
  // A second hint replaces the first and is not appended. The move passes the named object on as
  // an rvalue, like the temporary above.
  hinted = std::move(hinted).with_hint("try MATCH, CREATE, UPDATE, DELETE, or INGEST");
  EXPECT_EQ(hinted.format(),
            "ZELKOR1010: unexpected end of input at line 1, column 1. Hint: try MATCH, CREATE, "
            "UPDATE, DELETE, or INGEST");

  // This factory supplies its own hint, as does or_unsupported below.
  EXPECT_EQ(Diagnostic::invalid_comparison("expected '=='", 3, 12).format(),
            "ZELKOR1013: expected '==' is not a valid comparison operator at line 3, column 12. "
            "Hint: use == != < > <= >=");
  EXPECT_EQ(Diagnostic::unexpected_end(2, 40).format(),
            "ZELKOR1012: query ended unexpectedly at line 2, column 40.");
  EXPECT_EQ(Diagnostic::invalid_temporal_range(1, 30).format(),
            "ZELKOR1015: BETWEEN requires a strictly increasing range (from < to) at line 1, "
            "column 30.");
  EXPECT_EQ(Diagnostic::or_unsupported(2, 3).format(),
            "ZELKOR1016: OR is not supported at line 2, column 3. Hint: write each alternative as "
            "a separate statement");
}

// Four digits is a minimum width: 7 is padded to 0007, while 65535 keeps all five.
TEST(Diagnostic, CodeHasAtLeastFourDigits) {
  EXPECT_EQ(code_display(7), "ZELKOR0007");
  EXPECT_EQ(code_display(1035), "ZELKOR1035");
  EXPECT_EQ(code_display(65535), "ZELKOR65535");
}

}  // namespace
}  // namespace zelkor::query
