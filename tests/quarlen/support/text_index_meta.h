#pragma once
// The schema of the system's full-text index and the meta.json a new index
// of it holds, byte for byte.

#include <gtest/gtest.h>

#include <string_view>

#include "quarlen/schema/schema.h"

namespace zelkor::quarlen::qtest {

// "koid": one raw token, stored; "tokens": positions, stored.
inline Schema text_index_schema() {
  SchemaBuilder b;
  TextOptions koid;
  koid.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "raw"};
  koid.stored = true;
  TextOptions tokens;
  tokens.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  tokens.stored = true;
  EXPECT_TRUE(b.add_field({"koid", FieldType::str(koid)}));
  EXPECT_TRUE(b.add_field({"tokens", FieldType::str(tokens)}));
  return b.build();
}

// The meta of a new index of text_index_schema() with default settings, as
// to_json writes it (the file adds a newline).
inline constexpr std::string_view kNewIndexMeta = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "koid",
      "type": "text",
      "options": {
        "indexing": {
          "record": "basic",
          "fieldnorms": true,
          "tokenizer": "raw"
        },
        "stored": true,
        "fast": false
      }
    },
    {
      "name": "tokens",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": true,
        "fast": false
      }
    }
  ],
  "opstamp": 0
})";

}  // namespace zelkor::quarlen::qtest
