#pragma once
// What INGEST records of a file, and the kernel write that records it.

#include <cstdint>
#include <string>

#include "kernel/kernel.h"
#include "model/error.h"

namespace zelkor::query {

struct FileDigest {
  std::string sha256;  // 64 lowercase hex digits
  std::uint64_t size = 0;
};

// Streams a regular file through SHA-256. STORE "INGEST read {path}: {os
// error}", or "...: not a regular file" for a FIFO, device or directory.
model::Result<FileDigest> digest_file(const std::string& path);

// The reference's last component when it is a plain UTF-8 name, else the
// reference itself.
std::string document_name(const std::string& artifact_ref);

struct DocumentRecord {
  std::string filename;
  std::string mime_type;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::uint64_t page_count = 0;
  std::uint64_t char_count = 0;
  std::string status;
};

// Commits a "zelkor:document" owned by `subject` (in its tenant), keyed by
// the content hash and the subject, "deploy-document-{sha256}-{n}:{principal}"
// (n the principal's length in bytes) followed by "-{tenant}" when the
// subject has a tenant: the same content again from the same subject returns
// the first receipt and writes nothing, and one subject's documents never
// answer another's ingest.
model::Result<kernel::Receipt> deploy_document(const kernel::Kernel& kernel, const DocumentRecord& doc,
                                               const kernel::Subject& subject);

}  // namespace zelkor::query
