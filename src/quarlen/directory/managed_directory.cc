/*
 * Keeps a saved list of the files created through it and puts a footer on the streamed ones.
 * Wrapping a directory loads the list from .managed.json; open_write and atomic_write add a new
 * name and save the list before the wrapped directory creates the file. Files from open_write are
 * read back through open_read, which splits off the footer and checks the format version, while
 * atomic_write and atomic_read pass the bytes on unchanged. Clones share the list and its lock.
 */
#include "quarlen/directory/managed_directory.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarlen/common/debug_text.h"
#include "quarlen/common/footer.h"
#include "quarlen/common/utf8.h"

namespace zelkor::quarlen {
namespace fs = std::filesystem;
namespace {

// `bytes` as UTF-8 text, each ill-formed byte replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips just one byte, so what follows is decoded afresh: the bytes 61 FF 62 become a,
      // U+FFFD, b.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string_view json_type_name(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    default: return "value";
  }
}

// The set a .managed.json holds, or the reader's error text.
std::expected<std::set<fs::path>, std::string> parse_managed_paths(std::span<const uint8_t> bytes) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(utf8_lossy(bytes));
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, and also a number too large for any type.
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json_type_name(doc)));
  std::set<fs::path> paths;
  for (const auto& name : doc) {
    if (!name.is_string()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a string", json_type_name(name)));
    }
    paths.insert(fs::path(name.get<std::string>()));
  }
  return paths;
}

// A name that is not UTF-8 does not count as a dot name even if it begins with a dot. It then
// enters the set and the save reports it, instead of it being skipped in silence.
bool is_dot_name(const fs::path& path) {
  const std::string& text = path.native();
  return is_valid_utf8(text) && text.starts_with('.');
}

// Garbage collection deletes every listed name that no segment uses, so a
// name must be one that registration could have added: a plain file name
// of the index folder. An absolute path, a separator or ".." would reach
// outside the folder; a dot name (the lock files, this record itself) is
// never registered.
bool is_managed_name(const fs::path& path) {
  // The leading-dot test also covers "..", and a NUL is refused because a C path ends there: a
  // name made of a, NUL, b would reach the file a.
  const std::string& text = path.native();
  return !text.empty() && text.find('/') == std::string::npos && text.find('\0') == std::string::npos &&
         !text.starts_with('.');
}

}  // namespace

// Builds the whole text before writing, so a bad name leaves the stored file as it was. The set's
// order makes the names sorted, and an empty set gives a pair of brackets and a line feed.
IoResult<void> save_managed_paths(const Directory& directory, const std::set<fs::path>& managed_paths) {
  std::string buffer;
  buffer.reserve(128);
  buffer += '[';
  bool first = true;
  for (const auto& path : managed_paths) {
    if (!is_valid_utf8(path.native())) {
      return io_fail(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters");
    }
    if (!first) buffer += ',';
    first = false;
    const std::string& name = path.native();
    // The engine's own names need no escape and are copied as they are,
    // which for a large index is most of the cost of a save; any other
    // goes through the JSON writer.
    const bool plain = std::ranges::none_of(
        name, [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
    if (plain) {
      buffer += '"';
      buffer += name;
      buffer += '"';
    } else {
      buffer += nlohmann::json(name).dump();
    }
  }
  buffer += "]\n";
  return directory.atomic_write(fs::path(MANAGED_FILEPATH), byte_span(buffer));
}

Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  // Leftovers of a crash inside atomic_write; nothing else removes them.
  if (auto removed = directory->remove_temporary_files(); !removed) return std::unexpected(removed.error());
  auto meta = std::make_shared<SharedMetaInformation>();
  auto content = directory->atomic_read(fs::path(MANAGED_FILEPATH));
  if (content) {
    auto paths = parse_managed_paths(*content);
    if (!paths) {
      return std::unexpected(QuarlenError::data_corruption(
          fs::path(MANAGED_FILEPATH), fmt::format("Managed file cannot be deserialized: {}. ", paths.error())));
    }
    // One bad name refuses the whole record, before any of it reaches the shared set.
    for (const fs::path& path : *paths) {
      if (!is_managed_name(path)) {
        return std::unexpected(QuarlenError::data_corruption(
            fs::path(MANAGED_FILEPATH),
            fmt::format("Managed file lists {}, which is not a file of the index folder.", debug_path(path))));
      }
    }
    meta->info.managed_paths = std::move(*paths);
  } else {
    const OpenReadError& err = content.error();
    if (err.is<OpenReadError::IoError>()) return std::unexpected(err);
    if (const auto* inc = err.get_if<OpenReadError::IncompatibleIndex>()) {
      return std::unexpected(QuarlenError::IncompatibleIndex{inc->incompatibility});
    }
    // FileDoesNotExist: nothing is managed yet.
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

IoResult<void> ManagedDirectory::register_file_as_managed(const fs::path& path) const {
  return register_files_as_managed(std::span(&path, 1));
}

IoResult<void> ManagedDirectory::register_files_as_managed(std::span<const fs::path> names) const {
  std::unique_lock lock(meta_informations_->mu);
  auto& paths = meta_informations_->info.managed_paths;
  // Taken before the inserts, after which the set can no longer tell.
  const bool was_empty = paths.empty();
  bool added = false;
  for (const fs::path& path : names) {
    // The insert must run for each name that is not a dot name; a short-circuiting "or" would stop
    // inserting after the first new one.
    if (!is_dot_name(path)) added |= paths.insert(path).second;
  }
  if (!added) return {};
  // Saves through the wrapped directory: this class's own atomic_write would try to take mu again
  // while it is held here.
  ZK_CHECK(save_managed_paths(*directory_, paths));
  // The first names: make the new .managed.json's directory entry last.
  if (was_empty) ZK_CHECK(directory_->sync_directory());
  return {};
}

// The copy gets its own clone of the wrapped directory but the same set and mutex, so a name
// registered through either is seen by both.
std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new ManagedDirectory(directory_->box_clone(), meta_informations_));
}

std::string ManagedDirectory::fmt() const {
  std::string names;
  {
    std::shared_lock lock(meta_informations_->mu);
    for (const auto& path : meta_informations_->info.managed_paths) {
      if (!names.empty()) names += ", ";
      names += debug_path(path);
    }
  }
  return fmt::format("ManagedDirectory {{ directory: {}, meta_informations: MetaInformation {{ managed_paths: {{{}}} }} }}",
                     directory_->fmt(), names);
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const fs::path& path) const {
  // Goes through open_read, so a handle too covers the body alone and has passed the version
  // check.
  FileSlice body = ZK_TRY(open_read(path));
  return std::make_shared<FileSlice>(std::move(body));
}

std::expected<FileSlice, OpenReadError> ManagedDirectory::open_read(const fs::path& path) const {
  FileSlice file = ZK_TRY(directory_->open_read(path));
  auto split = extract_footer(file);
  if (!split) return std::unexpected(OpenReadError::IoError{split.error(), path});
  auto& [footer, body] = *split;
  const uint32_t format = footer.version.index_format_version;
  // Both bounds are included: formats 4 and 7 open, 3 and 8 are reported as incompatible.
  if (format < kMinReadableIndexFormat || format > kMaxReadableIndexFormat) {
    return std::unexpected(OpenReadError::IncompatibleIndex{Incompatibility{VERSION, footer.version}});
  }
  return std::move(body);
}

std::expected<WritePtr, OpenWriteError> ManagedDirectory::open_write(const fs::path& path) const {
  // Listed before it is created: a crash in between leaves a name without a file, while the other
  // order could leave a file that garbage collection never learns of.
  if (auto registered = register_file_as_managed(path); !registered) {
    return std::unexpected(OpenWriteError::IoError{registered.error(), path});
  }
  WritePtr plain = ZK_TRY(directory_->open_write(path));
  // Takes the inner file out of the wrapped directory's writer, so that the footer proxy sits
  // under a single buffer and gets batched writes; wrapping the writer itself would buffer twice.
  auto file = std::move(*plain).into_inner();
  if (!file) return std::unexpected(OpenWriteError::IoError{file.error(), path});
  return std::make_unique<BufferedWriter>(std::make_unique<FooterProxy>(std::move(*file)));
}

// The file gets no footer here, so it is read back with atomic_read; open_read would look for one.
IoResult<void> ManagedDirectory::atomic_write(const fs::path& path, std::span<const uint8_t> data) const {
  ZK_CHECK(register_file_as_managed(path));
  return directory_->atomic_write(path, data);
}

}  // namespace zelkor::quarlen
