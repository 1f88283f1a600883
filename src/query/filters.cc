// Temporal, EpistemicFilter and ProvenanceFilter: narrow or replace the
// object set by time, epistemic status and evidence source.

#include <algorithm>
#include <limits>

#include "query/interpreter.h"

namespace zelkor::query {
namespace {

using model::KError;

// The version stamp of the first commit that could happen in millisecond
// `t`: hybrid-clock stamps carry milliseconds above a 16-bit counter. A
// time past the stamps' range means "now and later", not a wrapped past.
std::uint64_t stamp_of(std::uint64_t t_ms) {
  return t_ms >= (std::uint64_t{1} << 48) ? std::numeric_limits<std::uint64_t>::max() : t_ms << 16;
}

// Whether `version` belongs in a temporal answer over `type_name`: of that
// type, not a forget, and readable by the subject. Store failures of the
// decision pass through; a refusal only leaves the version out.
model::Result<bool> keeps_version(const kernel::Kernel& kernel, const kernel::Subject& subject,
                                  const std::string& type_name, const model::KnowledgeObject& version) {
  if (version.metadata.type_name != type_name || version.lifecycle == model::LifecycleState::Deleted) return false;
  auto allowed = kernel.check_access(subject, version);
  if (allowed) return true;
  if (ends_statement(allowed.error())) return std::unexpected(std::move(allowed).error());
  return false;
}

bool overlaps(const model::KnowledgeObject& ko, std::uint64_t from, std::uint64_t to) {
  auto bound = [&ko](const char* key) -> std::optional<std::int64_t> {
    auto it = ko.provenance.find(key);
    if (it == ko.provenance.end() || it->second.kind() != model::ValueKind::Int || it->second.as_int() < 0) {
      return std::nullopt;
    }
    return it->second.as_int();
  };
  const auto valid_from = bound("valid_from");
  const auto valid_to = bound("valid_to");
  if (valid_from && static_cast<std::uint64_t>(*valid_from) >= to) return false;
  if (valid_to && static_cast<std::uint64_t>(*valid_to) <= from) return false;
  return true;
}

}  // namespace

model::Result<RowSet> Interpreter::temporal(const kernel::Kernel& kernel, const ir::Temporal& op, RowSet input) {
  auto* objects = std::get_if<Objects>(&input);
  if (objects == nullptr) return std::unexpected(KError::invalid_query("Temporal requires Object input"));
  if (!scan_subject) return std::unexpected(KError::invalid_query("Temporal requires a Scan subject"));
  const kernel::Subject subject = *scan_subject;
  Objects result;

  if (const auto* between = std::get_if<ir::Between>(&op.op)) {
    std::erase_if(*objects, [between](const auto& ko) { return !overlaps(ko, between->from, between->to); });
    result = std::move(*objects);
  } else if (scan_type) {
    // The Scan saw only the present: an object forgotten or retyped since
    // is missing from it. The type-index rows are written at every commit
    // and never deleted, so they name every object that ever had the type.
    auto& repo = kernel.repository();
    for (const model::KOID& koid : ZK_TRY(repo.scan_type(*scan_type))) {
      if (const auto* as_of = std::get_if<ir::AsOf>(&op.op)) {
        auto at = ZK_TRY(repo.get_version_at(koid, stamp_of(as_of->at)));
        if (at && ZK_TRY(keeps_version(kernel, subject, *scan_type, at->object))) {
          result.push_back(std::move(at->object));
        }
      } else {
        for (auto& v : ZK_TRY(repo.scan_object_versions(koid))) {
          if (ZK_TRY(keeps_version(kernel, subject, *scan_type, v.object))) result.push_back(std::move(v.object));
        }
      }
    }
  } else {
    // No type to list: re-read the objects handed in.
    auto& repo = kernel.repository();
    for (const model::KnowledgeObject& ko : *objects) {
      if (const auto* as_of = std::get_if<ir::AsOf>(&op.op)) {
        auto at = ZK_TRY(repo.get_version_at(ko.koid, stamp_of(as_of->at)));
        if (!at) continue;
        ZK_CHECK(kernel.check_access(subject, at->object));
        if (at->object.lifecycle != model::LifecycleState::Deleted) result.push_back(std::move(at->object));
      } else {
        for (auto& v : ZK_TRY(repo.scan_object_versions(ko.koid))) {
          if (v.object.lifecycle == model::LifecycleState::Deleted) continue;
          auto allowed = kernel.check_access(subject, v.object);
          if (!allowed && ends_statement(allowed.error())) return std::unexpected(std::move(allowed).error());
          if (allowed) result.push_back(std::move(v.object));
        }
      }
    }
  }
  if (keeps_scan_objects) scan_objects = result;
  return RowSet(std::move(result));
}

bool epistemic_keeps(const ir::EpistemicFilter& op, const model::KnowledgeObject& ko) {
  return std::ranges::find(op.allowed, model::name(ko.epistemic_status())) != op.allowed.end();
}

bool provenance_keeps(const ir::ProvenanceFilter& op, const model::KnowledgeObject& ko) {
  return std::ranges::any_of(ko.evidence(), [&op](const auto& e) { return e.source_artifact == op.source; });
}

model::Result<RowSet> Interpreter::epistemic_filter(const ir::EpistemicFilter& op, RowSet input) {
  auto* objects = std::get_if<Objects>(&input);
  if (objects == nullptr) return std::unexpected(KError::invalid_query("EpistemicFilter requires Object input"));
  std::erase_if(*objects, [&op](const model::KnowledgeObject& ko) { return !epistemic_keeps(op, ko); });
  if (keeps_scan_objects) scan_objects = *objects;
  return input;
}

model::Result<RowSet> Interpreter::provenance_filter(const ir::ProvenanceFilter& op, RowSet input) {
  auto* objects = std::get_if<Objects>(&input);
  if (objects == nullptr) return std::unexpected(KError::invalid_query("ProvenanceFilter requires Object input"));
  std::erase_if(*objects, [&op](const model::KnowledgeObject& ko) { return !provenance_keeps(op, ko); });
  if (keeps_scan_objects) scan_objects = *objects;
  return input;
}

}  // namespace zelkor::query
