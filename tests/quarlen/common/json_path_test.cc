// Building JSON paths segment by segment, and splitting dotted path texts.

#include "quarlen/common/json_path.h"

#include <gtest/gtest.h>

namespace zelkor::quarlen {
namespace {

TEST(JsonPathWriter, PushesAndPopsSegments) {
  struct Case {
    std::string name;
    bool expand_dots;
    std::vector<std::string> segments;
    std::string path;
    std::string after_pop;
  };
  const std::vector<Case> cases = {
      {"one segment", false, {"a"}, "a", ""},
      {"two segments", false, {"a", "b"}, "a\x01" "b", "a"},
      {"dots kept", false, {"a.b"}, "a.b", ""},
      {"dots expanded", true, {"a.b"}, "a\x01" "b", ""},
      // A pop removes the whole pushed segment, expanded dots and all.
      {"expanded then popped", true, {"x", "a.b.c"}, "x\x01" "a\x01" "b\x01" "c", "x"},
      {"empty segments still separated", false, {"", "", "a"}, "\x01\x01" "a", "\x01"},
      {"only the pushed bytes expand", true, {"a", ".b"}, "a\x01\x01" "b", "a"},
  };
  for (const Case& c : cases) {
    JsonPathWriter w;
    w.set_expand_dots(c.expand_dots);
    for (const auto& s : c.segments) w.push(s);
    EXPECT_EQ(w.as_str(), c.path) << c.name;
    w.pop();
    EXPECT_EQ(w.as_str(), c.after_pop) << c.name;
  }
}

TEST(JsonPathWriter, ExpansionIsReadAtEachPush) {
  JsonPathWriter w;
  w.push("f.g");
  w.set_expand_dots(true);
  w.push("a.b");
  EXPECT_EQ(w.as_str(), "f.g\x01" "a\x01" "b");
  w.pop();
  w.pop();
  w.pop();  // nothing left: a no-op
  EXPECT_EQ(w.as_str(), "");
  w.push("c");
  EXPECT_EQ(w.as_str(), "c");  // no separator before the first segment
  w.push("d");
  w.clear();
  w.push("e");
  EXPECT_EQ(w.as_str(), "e");
}

TEST(SplitJsonPath, Segments) {
  struct Case {
    std::string path;
    std::vector<std::string> segments;
  };
  const std::vector<Case> cases = {
      {"a.b", {"a", "b"}},
      {"a\\.b", {"a.b"}},
      {"", {""}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
      {"a\\\\b", {"a\\b"}},
      {"a\\\\.b", {"a\\", "b"}},  // an escaped backslash does not escape the dot
      {"a\\", {"a"}},             // a backslash at the very end is dropped
      {"\\x", {"x"}},             // any escaped character stays as it is
      {"a..b", {"a", "", "b"}},
      {"\xc3\xa9.\xe2\x82\xac", {"\xc3\xa9", "\xe2\x82\xac"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_json_path(c.path), c.segments) << c.path;
}

}  // namespace
}  // namespace zelkor::quarlen
