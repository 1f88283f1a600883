#pragma once
// What a type scan tests of each stored current version, and what it keeps
// of one that passes (Kernel::scan_by_type_where and the scans built on it).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"
#include "model/record_fields.h"

namespace zelkor::kernel {

// One scan's test, put to version after version: its buffers keep their
// room from one to the next. `type_name` and `read` must outlive it.
class TypeScanCheck {
 public:
  TypeScanCheck(std::string_view type_name, const Kernel::TypeScanRead& read);

  // Whether the stored current version `value` is of the type, not deleted,
  // valid at `read.valid_at`, readable by `may_read(tenant, owner, acl)`
  // (a Result<bool>) and kept by `read.keep`, tested in that order on a
  // partial read of the properties `read.tested` names (a record without
  // the header is decoded whole). tested() and keep_into() then speak of
  // this version until the next call.
  template <class MayRead>
  Result<bool> passes(BytesView value, MayRead&& may_read) {
    const Access* access = ZK_TRY(read_version(value));
    if (access == nullptr) return false;
    if (!ZK_TRY(may_read(*access->tenant, access->owner, access->acl))) return false;
    return kept();
  }

  // The values `read.keep` was handed, in `read.tested` order (nullptr for
  // a property the version lacks); filled only when `read.keep` or
  // `read.take` is set.
  std::span<const model::Value* const> tested() const { return tested_; }

  // The version that passed last, built into `out` (default-constructed)
  // as the scan keeps it: with `read.whole` false only its KOID, version,
  // commit stamp, type name, lifecycle and tested properties; else whole,
  // or with `read.shown` in the parts model::decode_ko_shown keeps. `value`
  // is the one passes() was given.
  Result<void> keep_into(BytesView value, model::KnowledgeObject& out);

 private:
  // Who may read the version: views into the part read.
  struct Access {
    const std::optional<std::string>* tenant;
    std::string_view owner;
    std::span<const model::AclEntry> acl;
  };

  // Reads the parts the test needs; none when the type, lifecycle or
  // validity already fail the version.
  Result<const Access*> read_version(BytesView value);
  // read_version's part for a record without the header, decoded whole.
  Result<const Access*> read_decoded(BytesView value);
  // Fills `tested_` and asks `read.keep`.
  bool kept();

  std::string_view type_name_;
  const Kernel::TypeScanRead& read_;
  // Where each tested name's value is read: its first position.
  std::vector<size_t> first_;
  std::vector<const model::Value*> tested_;
  Access access_{};
  model::RecordFields fields_;
  // A version without the record header, decoded whole; none for one read
  // into `fields_`.
  std::optional<model::KnowledgeObject> decoded_;
};

// Inline, with passes(), so that a scan tests each version without a call.
[[gnu::always_inline]] inline Result<const TypeScanCheck::Access*> TypeScanCheck::read_version(BytesView value) {
  decoded_.reset();
  if (!model::has_record_header(value)) return read_decoded(value);
  ZK_CHECK(model::read_record_values(value, read_.tested, fields_));
  if (fields_.type_name != type_name_ || fields_.lifecycle == model::LifecycleState::Deleted) return nullptr;
  if (read_.valid_at && !fields_.valid_at(*read_.valid_at)) return nullptr;
  access_ = Access{&fields_.tenant, fields_.owner, fields_.acl};
  return &access_;
}

inline bool TypeScanCheck::kept() {
  if (!read_.keep && !read_.take) return true;
  if (decoded_) {
    for (size_t i = 0; i < tested_.size(); ++i) {
      auto it = decoded_->properties.find(read_.tested[i]);
      tested_[i] = it == decoded_->properties.end() ? nullptr : &it->second;
    }
  } else {
    for (size_t i = 0; i < tested_.size(); ++i) {
      // A name listed twice is read at its first position only.
      const auto& v = fields_.values[first_[i]];
      tested_[i] = v ? &*v : nullptr;
    }
  }
  return !read_.keep || read_.keep(tested_);
}

}  // namespace zelkor::kernel
