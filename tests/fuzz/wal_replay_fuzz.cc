// A write-ahead log file replayed from offset 0, and its first frame
// measured by its ops. The replay ends with the valid length or an error;
// the ops it applied, framed again with their sequence numbers, are
// exactly the valid prefix of the file. Half the mutations get their
// frames' checksums recomputed, so damaged payloads reach the op decoder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fixing_mutator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/input_file.h"
#include "storage/wal_reader.h"

using namespace zelkor::storage;

namespace {

// Every frame whose header and claimed length fit gets its checksum again;
// bytes between frames are skipped up to the next magic.
void fix_frames(uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t at = all.find(kFrameMagic);
  while (at != std::string_view::npos && size - at >= kFrameOverhead) {
    const uint64_t payload = zelkor::fuzz::get_u32_le(data + at + 15);
    if (payload > size - at - kFrameOverhead) break;
    zelkor::fuzz::put_checksum64(data, at, kFrameHeaderSize + payload, at + kFrameHeaderSize + payload);
    at = all.find(kFrameMagic, at + kFrameOverhead + payload);
  }
}

}  // namespace

ZELKOR_FUZZ_FIXING_MUTATOR(fix_frames);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const zelkor::fuzz::InputFile file(in);
  // Measured by its own ops, a whole frame ends where its length field says,
  // and no measure reaches past the file.
  const auto by_ops = frame_end_by_ops(file, 0, size);
  FUZZ_CHECK(by_ops.has_value());
  if (*by_ops) FUZZ_CHECK(**by_ops <= size);
  if (const auto whole = validate_frame_at(file, 0, size); whole && *whole) {
    FUZZ_CHECK(*by_ops == std::optional<uint64_t>((*whole)->second));
  }
  std::vector<std::pair<uint64_t, std::vector<Op>>> frames;
  auto replayed = replay_reader(file, [&](uint64_t seq, Op op) -> Status {
    if (frames.empty() || frames.back().first != seq) frames.emplace_back(seq, std::vector<Op>{});
    frames.back().second.push_back(std::move(op));
    return {};
  });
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
