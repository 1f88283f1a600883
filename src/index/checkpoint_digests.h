#pragma once
// The digest list of an index checkpoint directory: "digests.txt" holds the
// size and the SHA-256 of every file the checkpoint wrote, one line per
// file, so that a start serves only the files this very checkpoint wrote.
// A file damaged, cut, grown, missing, added, or taken from another
// checkpoint (a fork of the store, another store, an older checkpoint of
// this one) fails the check, and with it the whole checkpoint. The list
// names `water.txt` and `chain.txt` too, which bind it to its water mark
// and to the store's journal; it is written last before `COMPLETE`, and
// names neither itself nor `COMPLETE`.
//
// Each line, in ascending byte order of the paths, no two alike:
//
//   | 64 lower-case hex digits | two spaces | size | two spaces | path | line feed |
//
// The size is the file's length in bytes, in decimal digits without a
// leading zero. The path is relative to the checkpoint directory, its
// parts joined by "/"; no part is empty, "." or "..", and no byte is NUL.
// The sizes let a start refuse a file grown or cut before reading a byte
// of it; a list written before they were recorded does not parse, and its
// checkpoint is replayed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sha256.h"
#include "model/error.h"

namespace zelkor::index {

inline constexpr std::string_view kDigestsFile = "digests.txt";

struct FileDigest {
  std::string path;  // relative, "/"-separated
  common::Digest digest;
  uint64_t size = 0;

  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// The list's text. REQUIRES: `files` sorted by path, each path valid as
// above.
std::string format_digests(std::span<const FileDigest> files);

// The lines of `text`, or what is wrong with it (naming the line). Only the
// exact layout above is taken, so what parses formats back to `text`.
common::Result<std::vector<FileDigest>, std::string> parse_digests(std::string_view text);

// Lists every file under `dir` (but `COMPLETE` and the list itself) with its
// digest and writes the list into `dir`. STORE "digest checkpoint file {}:
// {}" (path, os text) when a file cannot be read or is neither a file nor
// a directory, "write checkpoint digests: {}" when the list cannot be
// written.
[[nodiscard]] model::Result<void> write_checkpoint_digests(const std::filesystem::path& dir);

// A file under `dir` that its digest list does not name, that the list
// names and is not there (`missing`), or whose size is not the listed one
// ("{n} bytes, listed {m}"): the first in path order. Only names and sizes
// are compared; no file but the list is read. A list that cannot be read
// or parsed, or a file that cannot be listed, is named with what is wrong
// in `what`.
struct UnlistedFile {
  std::string path;
  std::string what;  // "not listed", "missing", the sizes, or the failure
};
std::optional<UnlistedFile> checkpoint_files_unlisted(const std::filesystem::path& dir);

// The list of `dir` when checkpoint_files_unlisted finds nothing and no
// listed size is past what its kind holds (checkpoint_read_limit: "listed
// {m} bytes, past the {limit} its kind holds"); else what is wrong first,
// as "{path}: {what}". Reads no file but the list.
common::Result<std::vector<FileDigest>, std::string> checkpoint_listing(const std::filesystem::path& dir);

// Nothing when each of `files` (from checkpoint_listing) under `dir`
// matches its digest; otherwise the first that does not, as "{path}:
// {what}": of another digest, unreadable, or not a regular file. Each file
// is read no further than its listed size. Once `abandoned` is set (the
// caller no longer needs the answer), it stops reading and reports so.
std::optional<std::string> checkpoint_digests_mismatch(const std::filesystem::path& dir,
                                                       std::span<const FileDigest> files,
                                                       const std::atomic<bool>* abandoned = nullptr);

// Both checks over the whole of `dir`: nothing when every file under it
// (but `COMPLETE` and the list) is listed, of its listed size and digest,
// and every listed file is there.
std::optional<std::string> checkpoint_files_mismatch(const std::filesystem::path& dir,
                                                     const std::atomic<bool>* abandoned = nullptr);

}  // namespace zelkor::index
