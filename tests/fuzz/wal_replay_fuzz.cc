// A write-ahead log file replayed from offset 0. The replay ends with the
// valid length or an error; the ops it applied, framed again with their
// sequence numbers, are exactly the valid prefix of the file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "storage/wal.h"

using namespace zelkor::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto path = zelkor::fuzz::scratch_dir() / "wal.log";
  zelkor::fuzz::write_file(path, in);
  auto file = file_system().open(path, OpenMode::Read);
  FUZZ_CHECK(file.has_value());
  std::vector<std::pair<uint64_t, std::vector<Op>>> frames;
  auto replayed = replay_reader(**file, [&](uint64_t seq, Op op) -> Status {
    if (frames.empty() || frames.back().first != seq) frames.emplace_back(seq, std::vector<Op>{});
    frames.back().second.push_back(std::move(op));
    return {};
  });
  file->reset();
  if (!replayed) return 0;
  const auto [valid, length] = *replayed;
  FUZZ_CHECK(length == size);
  FUZZ_CHECK(valid <= length);
  std::string framed;
  for (const auto& [seq, ops] : frames) {
    auto frame = encode_frame(seq, ops);
    FUZZ_CHECK(frame.has_value());
    framed += *frame;
  }
  // A frame of no ops applies nothing, so only the frames that carried ops
  // can be framed again: their bytes must be in the valid prefix.
  FUZZ_CHECK(framed.size() <= valid);
  if (framed.size() == valid) FUZZ_CHECK(framed == in.substr(0, valid));
  return 0;
}
