#include "index/checkpoint_digests.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "index/checkpoint_files.h"
#include "index/checkpoint_water.h"

namespace zelkor::index {

namespace {

namespace fs = std::filesystem;

constexpr size_t kDigestLength = 64;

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

// The SHA-256 of the file `rel` under `dir`, read no further than its
// kind holds, or the errno (ECANCELED once `abandoned` is set).
common::Result<common::Digest, int> digest_file(const fs::path& dir, std::string_view rel,
                                                const std::atomic<bool>* abandoned = nullptr) {
  common::Sha256 sha;
  const auto take = [&](std::string_view piece) {
    sha.update(piece);
    return !abandoned || !abandoned->load(std::memory_order_relaxed);
  };
  if (auto err = read_pieces(dir / rel, take, checkpoint_read_limit(rel))) return common::fail(*err);
  return sha.finish();
}

// A file under the checkpoint that cannot be listed: its path and why.
struct Unlistable {
  std::string path;
  std::string what;
};

// The relative paths of every file under `dir` that the list covers,
// sorted.
common::Result<std::vector<std::string>, Unlistable> list_files(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return common::fail(Unlistable{".", os_text(ec.value())});
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string rel = it->path().lexically_relative(dir).generic_string();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return common::fail(Unlistable{std::move(rel), os_text(ec.value())});
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return common::fail(Unlistable{std::move(rel), "not a regular file"});
    if (rel == "COMPLETE" || rel == kDigestsFile) continue;
    if (!valid_path(rel) || rel.find('\n') != std::string::npos)
      return common::fail(Unlistable{std::move(rel), "a name the list cannot hold"});
    files.push_back(std::move(rel));
  }
  if (ec) return common::fail(Unlistable{".", os_text(ec.value())});
  std::ranges::sort(files);
  return files;
}

}  // namespace

std::string format_digests(std::span<const FileDigest> files) {
  std::string out;
  for (const FileDigest& f : files) {
    out += format_chain(f.digest);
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
    if (l.size() <= kDigestLength + 2 || l.substr(kDigestLength, 2) != "  ")
      return common::fail(fmt::format("line {}: not a digest, two spaces and a path", line));
    const std::string_view hex = l.substr(0, kDigestLength);
    const auto digest = parse_chain(hex);
    if (!digest || format_chain(*digest) != hex)
      return common::fail(fmt::format("line {}: the digest is not 64 lower-case hex digits", line));
    const std::string_view path = l.substr(kDigestLength + 2);
    if (!valid_path(path)) return common::fail(fmt::format("line {}: bad path", line));
    if (!out.empty() && !(out.back().path < path))
      return common::fail(fmt::format("line {}: path not after the line before's", line));
    out.push_back(FileDigest{std::string(path), *digest});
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
  for (std::string& path : *files) {
    auto digest = digest_file(dir, path);
    if (!digest)
      return common::fail(
          model::KError::store(fmt::format("digest checkpoint file {}: {}", path, os_text(digest.error()))));
    list.push_back(FileDigest{std::move(path), *digest});
  }
  if (auto err = write_file(dir / kDigestsFile, format_digests(list)))
    return common::fail(model::KError::store(fmt::format("write checkpoint digests: {}", os_text(*err))));
  return {};
}

namespace {

// The parsed list of `dir` and how its names compare with the files there.
struct Listing {
  std::vector<FileDigest> listed;
  std::optional<UnlistedFile> unlisted;
};

Listing compare_listing(const fs::path& dir) {
  Listing out;
  auto text = read_file(dir / kDigestsFile, checkpoint_read_limit(kDigestsFile));
  if (!text) return {{}, UnlistedFile{std::string(kDigestsFile), os_text(text.error())}};
  auto listed = parse_digests(*text);
  if (!listed) return {{}, UnlistedFile{std::string(kDigestsFile), listed.error()}};
  out.listed = std::move(*listed);
  auto present = list_files(dir);
  if (!present) return {{}, UnlistedFile{present.error().path, present.error().what}};

  // Both sorted: the first path in one and not the other is the fault.
  auto l = out.listed.begin();
  auto p = present->begin();
  while (l != out.listed.end() || p != present->end()) {
    if (p == present->end() || (l != out.listed.end() && l->path < *p)) {
      out.unlisted = UnlistedFile{l->path, "missing"};
      break;
    }
    if (l == out.listed.end() || *p < l->path) {
      out.unlisted = UnlistedFile{*p, "not listed"};
      break;
    }
    ++l;
    ++p;
  }
  return out;
}

}  // namespace

std::optional<UnlistedFile> checkpoint_files_unlisted(const fs::path& dir) { return compare_listing(dir).unlisted; }

std::optional<std::string> checkpoint_files_mismatch(const fs::path& dir, const std::atomic<bool>* abandoned) {
  const Listing listing = compare_listing(dir);
  if (listing.unlisted) return fmt::format("{}: {}", listing.unlisted->path, listing.unlisted->what);
  for (const FileDigest& f : listing.listed) {
    auto digest = digest_file(dir, f.path, abandoned);
    if (!digest) return fmt::format("{}: {}", f.path, os_text(digest.error()));
    if (*digest != f.digest) return fmt::format("{}: digest differs", f.path);
  }
  return std::nullopt;
}

}  // namespace zelkor::index
