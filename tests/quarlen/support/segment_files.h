#pragma once
// A written segment's component files read whole, replaced, and rebuilt
// stream by stream: how the tests that open segments damage them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarlen/common/composite_file.h"
#include "quarlen/common/test_writer.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/index/index.h"
#include "quarlen/index/segment.h"

namespace zelkor::quarlen::qtest {

inline std::string as_string(const SharedBytes& b) { return std::string(b.as_string_view()); }

// The bytes of one of the segment's component files, as the segment reads
// them.
inline std::string component_body(const Segment& segment, SegmentComponent c) {
  auto slice = segment.open_read(c);
  EXPECT_TRUE(slice);
  return as_string(*slice->read_all_bytes());
}

// Replaces the file `path` of `index`, whose files `ram` holds, by
// `content`: the old file goes from under the index's directory, the new
// one is written through it.
inline void replace_file(const RamDirectory& ram, const Index& index, const std::string& path,
                         std::string_view content) {
  (void)ram.delete_file(path);
  auto w = index.directory().open_write(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write_all(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
  ASSERT_TRUE((*w)->terminate_ref());
}

// The composite file `body` written again with `edit` applied to the
// stream of each field below `num_fields` (none when absent; resetting it
// drops the stream).
inline std::string recompose(const std::string& body, uint32_t num_fields,
                             const std::function<void(uint32_t, std::optional<std::string>&)>& edit) {
  auto file = CompositeFile::open(FileSlice(body));
  EXPECT_TRUE(file);
  auto log = std::make_shared<WriterLog>();
  CompositeWrite out(std::make_unique<TestWriter>(log));
  for (uint32_t id = 0; id < num_fields; ++id) {
    std::optional<std::string> stream;
    if (auto s = file->open_read_with_idx(id, 0)) stream = as_string(*s->read_all_bytes());
    edit(id, stream);
    if (!stream) continue;
    auto& w = out.open_write_with_idx(id, 0);
    EXPECT_TRUE(w.write_all(std::span(reinterpret_cast<const uint8_t*>(stream->data()), stream->size())));
  }
  EXPECT_TRUE(out.close());
  return log->bytes;
}

}  // namespace zelkor::quarlen::qtest
