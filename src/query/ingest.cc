// Ingest: records a local file as a "zelkor:document" object holding its
// name, size and SHA-256, and returns the stored object.

#include "query/ingest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "common/sha256.h"
#include "model/utf8.h"
#include "query/interpreter.h"

namespace zelkor::query {
namespace {

using model::KError;
using model::Value;

KError read_error(std::string_view path, int err) {
  return KError::store(fmt::format("INGEST read {}: {}", path, std::strerror(err)));
}

std::string document_key(std::string_view sha256, const kernel::Subject& subject) {
  // The principal's length delimits it, so no two (principal, tenant) pairs
  // give one key however their names hold "-".
  std::string key = fmt::format("deploy-document-{}-{}:{}", sha256, subject.principal.size(), subject.principal);
  if (subject.tenant) key += fmt::format("-{}", *subject.tenant);
  return key;
}

}  // namespace

model::Result<FileDigest> digest_file(const std::string& path) {
  // open() would stop at the NUL and read another file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(KError::store(fmt::format("INGEST read {}: embedded null character", path)));
  }
  // Non-blocking, so a FIFO with no writer fails the type test below
  // instead of waiting for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_error(path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(read_error(path, errno));
  // A device such as /dev/zero never ends; only the hash and the size are
  // kept, so a regular file of any size streams through.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(KError::store(fmt::format("INGEST read {}: not a regular file", path)));
  }
  common::Sha256 hash;
  std::uint64_t size = 0;
  std::string chunk(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(path, errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  const common::Digest digest = hash.finish();
  return FileDigest{common::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
                    size};
}

std::string document_name(const std::string& artifact_ref) {
  // The last component, "." components skipped as path parsing does; a
  // root, ".." or a name that is not UTF-8 keeps the whole reference.
  std::string_view rest = artifact_ref;
  std::string_view last;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".." || !model::valid_utf8(last)) return artifact_ref;
  return std::string(last);
}


model::Result<kernel::Receipt> deploy_document(const kernel::Kernel& kernel, const DocumentRecord& doc,
                                               const kernel::Subject& subject) {
  kernel::RememberRequest req;
  req.context = kernel::KnowledgeContext::from(subject);
  req.metadata.type_name = "zelkor:document";
  req.metadata.tags = {"document", "ingestion"};
  req.metadata.schema_version = 1;
  req.metadata.tenant = subject.tenant;
  req.properties = {
      {"filename", Value::text(doc.filename)},
      {"mime_type", Value::text(doc.mime_type)},
      {"sha256", Value::text(doc.sha256)},
      {"size_bytes", Value::integer(static_cast<std::int64_t>(doc.size_bytes))},
      {"page_count", Value::integer(static_cast<std::int64_t>(doc.page_count))},
      {"char_count", Value::integer(static_cast<std::int64_t>(doc.char_count))},
      {"status", Value::text(doc.status)},
  };
  req.extensions = {{"content_trust", Value::text("untrusted")}};
  req.security = model::SecurityDescriptor{subject.principal, {}, {}};
  req.relationships = std::vector<model::RelationshipRef>{};
  req.expected_version = 0;
  req.idempotency_key = document_key(doc.sha256, subject);
  req.event_note = fmt::format("Ingested document: {}", doc.filename);
  req.origin = model::Origin::human();
  return kernel.remember_trusted(std::move(req));
}

model::Result<RowSet> Interpreter::ingest(const kernel::Kernel& kernel, const ir::Ingest& op) const {
  const FileDigest file = ZK_TRY(digest_file(op.artifact_ref));
  // The caller who ingests owns the document and can read it back; only a
  // plan run without any identity falls back to "system".
  const kernel::Subject subject = scan_subject.value_or(caller.value_or(kernel::Subject::create("system")));
  const DocumentRecord doc{.filename = document_name(op.artifact_ref),
                           .mime_type = "application/octet-stream",
                           .sha256 = file.sha256,
                           .size_bytes = file.size,
                           .page_count = 0,
                           .char_count = 0,
                           .status = "ingested"};
  const kernel::Receipt receipt = ZK_TRY(deploy_document(kernel, doc, subject));
  Objects out;
  out.push_back(ZK_TRY(kernel.get(kernel::KnowledgeContext::from(subject), receipt.koid)));
  return RowSet(std::move(out));
}

}  // namespace zelkor::query
