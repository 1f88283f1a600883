#pragma once
// The footer that ends every file written through the managed directory:
//
//   body           n bytes   the file's content as its writer produced it
//   footer JSON    L bytes   {"version":{"major":0,"minor":26,"patch":1,
//                            "index_format_version":7},"crc":N}  (compact)
//   footer length  u32 LE    L
//   magic          u32 LE    1337 (39 05 00 00)
//
// `crc` is the CRC-32 (zlib's) of the body alone. FooterProxy computes it
// while the body passes through and appends the footer on termination;
// extract_footer splits a file into footer and body without checking the CRC
// (readers on the search path never pay for it). verify_footer_crc is the
// one-off whole-file check for loads that can afford it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarlen/common/error.h"
#include "quarlen/common/file_slice.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/version.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen {

inline constexpr uint32_t kFooterMagic = 1337;
inline constexpr uint32_t kMaxFooterLen = 50000;

struct Footer {
  Version version;
  uint32_t crc = 0;

  bool operator==(const Footer&) const = default;
};

// The compact JSON of a footer, keys in the order above.
std::string footer_json(const Footer& footer);
// Reads a footer record: unknown keys are ignored, a missing or repeated key
// is refused ("missing field `crc`", "duplicate field `crc`"), integers must
// fit in u32 and only whitespace may follow. Text that ends too early is
// UnexpectedEof, every other fault InvalidData.
IoResult<Footer> parse_footer_json(std::string_view json);

// Passes the body to the inner writer, feeding the CRC exactly the bytes the
// inner writer accepted; terminating appends the footer (written directly,
// outside the CRC) and terminates the inner writer.
class FooterProxy final : public TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<TerminatingWrite> inner);

  IoResult<size_t> write(std::span<const uint8_t> buf) override;
  IoResult<void> flush() override;
  IoResult<void> terminate_ref() override;

 private:
  struct CrcState {
    uint32_t crc = 0;
    uint64_t bytes = 0;
  };
  std::optional<CrcState> crc_;  // absent once the footer is written
  std::unique_ptr<TerminatingWrite> inner_;  // absent once terminated
};

// The footer of a whole file and the slice of its body. Files of fewer than
// 8 bytes, a wrong magic, a footer length beyond 50000 or the file, and a
// footer that is not a valid record are refused with the I/O error of the
// failed check; read errors of the handle pass through unchanged.
IoResult<std::pair<Footer, FileSlice>> extract_footer(const FileSlice& file);

// Recomputes the CRC of the body of `file` (a whole file, footer included)
// and compares it with the footer's. A mismatch or an unreadable footer is
// DataCorruption naming `path`; a read error of the handle is an IoError.
Result<void> verify_footer_crc(const std::filesystem::path& path, const FileSlice& file);

}  // namespace zelkor::quarlen
