/*
 * Reads the parts of a stored version that a type scan tests, and builds the object the scan
 * keeps. A version with the record header is read into fields_, one without it is decoded whole
 * into decoded_, and keep_into picks its source by which of the two was used. It must therefore
 * follow passes() on the same value, before the next version is read.
 */
#include "kernel/type_scan_check.h"

#include <algorithm>

#include "model/codec.h"

namespace zelkor::kernel {

using model::KnowledgeObject;

TypeScanCheck::TypeScanCheck(std::string_view type_name, const Kernel::TypeScanRead& read)
    : type_name_(type_name), read_(read), first_(read.tested.size()), tested_(read.tested.size()) {
  for (size_t i = 0; i < first_.size(); ++i) {
    // For the tested names a, b, a this gives 0, 1, 0.
    first_[i] = static_cast<size_t>(std::ranges::find(read.tested, read.tested[i]) - read.tested.begin());
  }
}

Result<const TypeScanCheck::Access*> TypeScanCheck::read_decoded(BytesView value) {
  // Decoded whole, as readable_object decodes it.
  const KnowledgeObject& ko = decoded_.emplace(ZK_TRY(model::decode_ko_stored(value)));
  if (ko.metadata.type_name != type_name_ || ko.lifecycle == model::LifecycleState::Deleted) return nullptr;
  if (read_.valid_at && !ko.valid_at(*read_.valid_at)) return nullptr;
  // Holds views into decoded_, so they last until the next version resets it.
  access_ = Access{&ko.metadata.tenant, ko.security.owner, ko.security.acl};
  return &access_;
}

Result<void> TypeScanCheck::keep_into(BytesView value, KnowledgeObject& out) {
  if (decoded_) {
    // Kept whole even with `read.shown`: a record without the header has no
    // partial decode.
    if (read_.whole) {
      // Moves the object out, so a version can be kept once.
      out = std::move(*decoded_);
      return {};
    }
    KnowledgeObject& ko = *decoded_;
    std::erase_if(ko.properties,
                  [&](const auto& p) { return std::ranges::find(read_.tested, p.first) == read_.tested.end(); });
    model::RecordFields kept;
    kept.koid = ko.koid;
    kept.version = ko.version;
    kept.commit_ts = ko.commit_ts;
    kept.type_name = ko.metadata.type_name;
    kept.lifecycle = ko.lifecycle;
    kept.properties = std::move(ko.properties);
    kept.partial_object_into(out);
    return {};
  }
  if (!read_.whole) {
    fields_.partial_object_into(out, read_.tested);
  } else if (read_.shown) {
    // Decoded where it is kept, not moved there.
    ZK_CHECK(model::decode_ko_shown_into(value, out, read_.shown_properties));
  } else {
    out = ZK_TRY(model::decode_ko_stored(value));
  }
  return {};
}

}  // namespace zelkor::kernel
