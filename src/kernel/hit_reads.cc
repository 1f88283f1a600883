#include "kernel/hit_reads.h"

#include <algorithm>

#include "kernel/remember.h"
#include "kernel/search_moment.h"
#include "kernel/type_scan_check.h"

namespace zelkor::kernel {

using model::KnowledgeObject;

Result<std::vector<std::optional<KnowledgeObject>>> listed_where(const Kernel& kernel, const Subject& subject,
                                                                std::string_view type_name,
                                                                std::span<const KOID> koids,
                                                                const Kernel::TypeScanRead& read, bool type_listed) {
  std::vector<std::optional<KnowledgeObject>> out(koids.size());
  // Type rows, heads and versions all sort by KOID: read in that order,
  // each ordered reader walks every segment forward once for the batch.
  std::vector<size_t> order(koids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](size_t a, size_t b) { return koids[a] < koids[b]; });
  std::vector<Bytes> keys;
  std::vector<size_t> at;  // positions in `koids`, in key order, still in the running
  if (type_listed) {
    at = std::move(order);
  } else {
    // The type index's rows first: a scan of the type visits only what it lists.
    keys.reserve(order.size());
    for (size_t i : order) keys.push_back(type_key(type_name, koids[i]));
    const auto types = kernel.store()->ordered_reads();
    const auto type_rows = ZK_TRY(types->get(keys));
    for (size_t j = 0; j < order.size(); ++j) {
      if (type_rows[j]) at.push_back(order[j]);
    }
  }
  // The version each head names: from the head cache where it holds the
  // head (never older than the store's), else from the head row.
  std::vector<std::optional<uint64_t>> stamps(at.size());
  std::vector<size_t> unknown;  // positions in `at` whose head is read
  const HeadCache& cache = kernel.coordinator_slot().heads;
  for (size_t j = 0; j < at.size(); ++j) {
    if (auto e = cache.find(koids[at[j]])) {
      // A forgotten object's head names its deleted version, which no scan keeps.
      if (!e->deleted) stamps[j] = e->commit_ts;
    } else {
      unknown.push_back(j);
    }
  }
  keys.resize(unknown.size());
  for (size_t u = 0; u < unknown.size(); ++u) set_head_key(keys[u], koids[at[unknown[u]]]);
  const auto heads = kernel.store()->ordered_reads();
  const auto head_rows = ZK_TRY(heads->get(keys));
  for (size_t u = 0; u < unknown.size(); ++u) {
    if (head_rows[u]) stamps[unknown[u]] = ZK_TRY(decode_head(*head_rows[u])).commit_ts;
  }
  std::vector<size_t> headed;
  keys.resize(at.size());
  for (size_t j = 0; j < at.size(); ++j) {
    if (!stamps[j]) continue;
    set_version_key(keys[headed.size()], koids[at[j]], *stamps[j]);
    headed.push_back(at[j]);
  }
  keys.resize(headed.size());
  const auto versions = kernel.store()->ordered_reads();
  const auto values = ZK_TRY(versions->get(keys));
  TypeScanCheck check(type_name, read);
  for (size_t j = 0; j < headed.size(); ++j) {
    if (!values[j]) continue;
    const size_t i = headed[j];
    auto may_read = [&](const std::optional<std::string>& tenant, std::string_view owner,
                        std::span<const model::AclEntry> acl) -> Result<bool> {
      auto allowed = kernel.authorize(subject, tenant, koids[i], owner, acl, type_name, model::Action::Read);
      if (allowed) return true;
      if (allowed.error().code() == model::ErrorCode::AccessDenied) return false;
      return std::unexpected(allowed.error());
    };
    if (!ZK_TRY(check.passes(*values[j], may_read))) continue;
    ZK_CHECK(check.keep_into(*values[j], out[i].emplace()));
  }
  return out;
}

}  // namespace zelkor::kernel
