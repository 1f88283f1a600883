/*
 * Writes and checks the list that ties a checkpoint directory to the exact bytes of its files.
 * Writing walks the directory, digests what it finds and stores one line per file. Checking parses
 * those lines, walks the directory again, merges the two sorted sequences by path and size, and
 * only then digests contents, so cheap faults show before large files are read. Both directions
 * share one walk, so they agree on which files count. The list covers what is on disk when it is
 * written, so every file it should name has to be finished first.
 */
#include "index/checkpoint_digests.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "index/checkpoint_files.h"
#include "index/checkpoint_water.h"

namespace zelkor::index {

namespace {

namespace fs = std::filesystem;

// The fixed width lets the parser find fields by offset: two spaces at 64, the size from 66 on.
constexpr size_t kDigestLength = 64;

// Takes one part per turn. "/a", "a//b" and "a/" all fail through an empty part; for "a/" it is
// the empty rest after the slash. With ".." refused as well, joining such a path to a directory
// cannot climb out of it by name.
bool valid_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// The SHA-256 of the file `rel` under `dir`, read no further than
// `max_bytes`, and the number of bytes read; or the errno (ECANCELED once
// `abandoned` is set).
struct Digested {
  common::Digest digest;
  // Counted from the pieces read, not taken from the file's metadata.
  uint64_t size = 0;
};
common::Result<Digested, int> digest_file(const fs::path& dir, std::string_view rel, uint64_t max_bytes,
                                          const std::atomic<bool>* abandoned = nullptr) {
  common::Sha256 sha;
  uint64_t size = 0;
  // Returning false ends the read with ECANCELED, so a set flag is noticed at the next piece.
  // Relaxed order is enough because the flag guards no other data.
  const auto take = [&](std::string_view piece) {
    sha.update(piece);
    size += piece.size();
    return !abandoned || !abandoned->load(std::memory_order_relaxed);
  };
  if (auto err = read_pieces(dir / rel, take, max_bytes)) return common::fail(*err);
  return Digested{sha.finish(), size};
}

// A file under the checkpoint that cannot be listed: its path and why.
struct Unlistable {
  // Relative to the checkpoint directory; "." when the walk itself failed and no single file can
  // be named.
  std::string path;
  std::string what;
};

// A file the list covers: its relative path and its size on disk.
struct Present {
  std::string path;
  uint64_t size = 0;
};

// Every file under `dir` that the list covers, sorted by path.
common::Result<std::vector<Present>, Unlistable> list_files(const fs::path& dir) {
  std::vector<Present> files;
  std::error_code ec;
  // By default the iterator does not descend into linked directories, so the walk cannot loop
  // through a link.
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return common::fail(Unlistable{".", os_text(ec.value())});
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // Looks at the entry itself, so a link to a regular file is refused below instead of being
    // listed as its target.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return common::fail(Unlistable{std::move(rel), os_text(ec.value())});
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return common::fail(Unlistable{std::move(rel), "not a regular file"});
    // Compares the whole relative path, so just the two top-level files are skipped; a
    // "text/COMPLETE" would be listed.
    if (rel == "COMPLETE" || rel == kDigestsFile) continue;
    // A line feed passes valid_path but would split the file's line in two, so it is tested
    // separately.
    if (!valid_path(rel) || rel.find('\n') != std::string::npos)
      return common::fail(Unlistable{std::move(rel), "a name the list cannot hold"});
    // A regular file found without following a link: its own size.
    const uint64_t size = it->file_size(ec);
    if (ec) return common::fail(Unlistable{std::move(rel), os_text(ec.value())});
    files.push_back(Present{std::move(rel), size});
  }
  // A failed increment also turns the iterator into the end one, which stops the loop as if the
  // walk were done. Without this test a partial list would pass for a whole one.
  if (ec) return common::fail(Unlistable{".", os_text(ec.value())});
  // Uses the same byte order as the string_view comparison in parse_digests; the merge in
  // compare_listing relies on both sides agreeing.
  std::ranges::sort(files, {}, &Present::path);
  return files;
}

}  // namespace

// Neither sorts nor checks its input. No files give an empty text, which parse_digests reads back
// as an empty list.
std::string format_digests(std::span<const FileDigest> files) {
  std::string out;
  for (const FileDigest& f : files) {
    out += format_chain(f.digest);
    out += "  ";
    out += std::to_string(f.size);
    out += "  ";
    out += f.path;
    out += '\n';
  }
  return out;
}

common::Result<std::vector<FileDigest>, std::string> parse_digests(std::string_view text) {
  std::vector<FileDigest> out;
  for (size_t line = 1; !text.empty(); ++line) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return common::fail(fmt::format("line {}: no line feed at its end", line));
    const std::string_view l = text.substr(0, end);
    text.remove_prefix(end + 1);
    // For a digest followed by "  12  water.txt", the size starts at 66, size_end is 68 and the
    // path starts at 70. The first pair of spaces ends the size, so a path may itself hold two
    // spaces. On a short line find just returns npos.
    const size_t size_end = l.find("  ", kDigestLength + 2);
    // The length test has to come first: substr throws when its start lies past the end of the
    // line.
    if (l.size() <= kDigestLength + 2 || l.substr(kDigestLength, 2) != "  " || size_end == std::string_view::npos ||
        size_end + 2 == l.size())
      return common::fail(fmt::format("line {}: not a digest, a size and a path, two spaces apart", line));
    const std::string_view hex = l.substr(0, kDigestLength);
    const auto digest = parse_chain(hex);
    // Formatting back and comparing admits the one spelling format_chain writes, whatever else
    // parse_chain may accept.
    if (!digest || format_chain(*digest) != hex)
      return common::fail(fmt::format("line {}: the digest is not 64 lower-case hex digits", line));
    const std::string_view size_text = l.substr(kDigestLength + 2, size_end - kDigestLength - 2);
    uint64_t size = 0;
    // An overflow or an empty field sets ec, while "12x" stops early and is caught by the end
    // pointer. "0" passes and "012" does not.
    const auto [end_of_size, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    // One spelling per size, so that what parses formats back the same.
    if (ec != std::errc() || end_of_size != size_text.data() + size_text.size() ||
        (size_text.size() > 1 && size_text[0] == '0'))
      return common::fail(fmt::format("line {}: the size is not decimal digits of a 64-bit count", line));
    const std::string_view path = l.substr(size_end + 2);
    if (!valid_path(path)) return common::fail(fmt::format("line {}: bad path", line));
    // Strictly ascending, so a repeated path is refused along with a misplaced one.
    if (!out.empty() && !(out.back().path < path))
      return common::fail(fmt::format("line {}: path not after the line before's", line));
    out.push_back(FileDigest{std::string(path), *digest, size});
  }
  return out;
}

model::Result<void> write_checkpoint_digests(const fs::path& dir) {
  auto files = list_files(dir);
  if (!files)
    return common::fail(
        model::KError::store(fmt::format("digest checkpoint file {}: {}", files.error().path, files.error().what)));
  std::vector<FileDigest> list;
  list.reserve(files->size());
  for (Present& file : *files) {
    // The size recorded is the count of the bytes digested, whatever the
    // listing saw.
    auto digested = digest_file(dir, file.path, kNoReadLimit);
    if (!digested)
      return common::fail(
          model::KError::store(fmt::format("digest checkpoint file {}: {}", file.path, os_text(digested.error()))));
    list.push_back(FileDigest{std::move(file.path), digested->digest, digested->size});
  }
  // Reached once every file has been digested; an earlier failure leaves any list already in the
  // directory as it was.
  if (auto err = write_file(dir / kDigestsFile, format_digests(list)))
    return common::fail(model::KError::store(fmt::format("write checkpoint digests: {}", os_text(*err))));
  return {};
}

namespace {

// The parsed list of `dir` and how its names compare with the files there.
struct Listing {
  // Stays empty when the list cannot be read or parsed, or the files cannot be listed.
  std::vector<FileDigest> listed;
  std::optional<UnlistedFile> unlisted;
};

// Reports one fault at most. A bad list is reported before the directory is walked, since there is
// nothing to compare with.
Listing compare_listing(const fs::path& dir) {
  Listing out;
  auto text = read_file(dir / kDigestsFile, checkpoint_read_limit(kDigestsFile));
  if (!text) return {{}, UnlistedFile{std::string(kDigestsFile), os_text(text.error())}};
  auto listed = parse_digests(*text);
  if (!listed) return {{}, UnlistedFile{std::string(kDigestsFile), listed.error()}};
  out.listed = std::move(*listed);
  auto present = list_files(dir);
  if (!present) return {{}, UnlistedFile{present.error().path, present.error().what}};

  // Both sorted: the first path in one and not the other, or of another
  // size, is the fault.
  auto l = out.listed.begin();
  auto p = present->begin();
  while (l != out.listed.end() || p != present->end()) {
    // Listed a, c against present a, b, c: after a matches, b sorts before c and is "not listed".
    // Listed a, b against present a: the files run out first and b is "missing".
    if (p == present->end() || (l != out.listed.end() && l->path < p->path)) {
      out.unlisted = UnlistedFile{l->path, "missing"};
      break;
    }
    if (l == out.listed.end() || p->path < l->path) {
      out.unlisted = UnlistedFile{p->path, "not listed"};
      break;
    }
    // Neither path sorts before the other here, so both name the same file.
    if (p->size != l->size) {
      out.unlisted = UnlistedFile{p->path, fmt::format("{} bytes, listed {}", p->size, l->size)};
      break;
    }
    ++l;
    ++p;
  }
  return out;
}

}  // namespace

std::optional<UnlistedFile> checkpoint_files_unlisted(const fs::path& dir) { return compare_listing(dir).unlisted; }

common::Result<std::vector<FileDigest>, std::string> checkpoint_listing(const fs::path& dir) {
  Listing listing = compare_listing(dir);
  if (listing.unlisted) return common::fail(fmt::format("{}: {}", listing.unlisted->path, listing.unlisted->what));
  for (const FileDigest& f : listing.listed) {
    // The listed sizes already equal those on disk, so this also bounds how much
    // checkpoint_digests_mismatch will read of each file.
    const uint64_t limit = checkpoint_read_limit(f.path);
    if (f.size > limit)
      return common::fail(fmt::format("{}: listed {} bytes, past the {} its kind holds", f.path, f.size, limit));
  }
  return std::move(listing.listed);
}

std::optional<std::string> checkpoint_digests_mismatch(const fs::path& dir, std::span<const FileDigest> files,
                                                       const std::atomic<bool>* abandoned) {
  for (const FileDigest& f : files) {
    // The listed size is the read limit, so a file that grew after the listing fails with EFBIG
    // instead of being read on.
    auto digested = digest_file(dir, f.path, f.size, abandoned);
    if (!digested) return fmt::format("{}: {}", f.path, os_text(digested.error()));
    if (digested->digest != f.digest || digested->size != f.size) return fmt::format("{}: digest differs", f.path);
  }
  return std::nullopt;
}

std::optional<std::string> checkpoint_files_mismatch(const fs::path& dir, const std::atomic<bool>* abandoned) {
  auto listed = checkpoint_listing(dir);
  if (!listed) return std::move(listed.error());
  return checkpoint_digests_mismatch(dir, *listed, abandoned);
}

}  // namespace zelkor::index
