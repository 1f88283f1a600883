/*
 * Converts job rows to and from bytes and rebuilds the job view from the store at startup.
 * Recovery passes each scanned row through the decoder, sends interrupted jobs back through the
 * encoder, and gives the constructor the highest id and the digest map. Encoder and decoder must
 * keep the same field order, since the bytes carry no field names.
 */
#include "kernel/jobs.h"

#include <algorithm>

#include "kernel/repository.h"
#include "model/codec.h"

namespace zelkor::kernel {

using model::KError;

common::Bytes encode_job(const JobRecord& job) {
  model::Enc e;
  e.u64(job.id);
  e.tag(job.status);
  e.u8(job.kind);
  e.hash(job.digest);
  e.opt_str(job.error);
  e.str(job.principal);
  e.u32(static_cast<uint32_t>(job.roles.size()));
  for (const auto& role : job.roles) e.str(role);
  e.opt_str(job.tenant);
  return std::move(e).finish();
}

model::Result<JobRecord> decode_job(std::string_view value) {
  model::Dec d(value);
  JobRecord job;
  job.id = ZK_TRY(d.u64());
  const uint8_t status = ZK_TRY(d.u8());
  // Checked before the cast, so the switch in recover sees only named states: 2 passes, 3 is
  // refused.
  if (status > static_cast<uint8_t>(JobStatus::Failed)) {
    return std::unexpected(KError::codec("invalid job status tag"));
  }
  job.status = static_cast<JobStatus>(status);
  job.kind = ZK_TRY(d.u8());
  if (job.kind > 2) return std::unexpected(KError::codec("invalid job kind tag"));
  job.digest = ZK_TRY(d.hash256());
  job.error = ZK_TRY(d.opt_str());
  // One byte past the error field already makes this a full row, which must then decode
  // completely.
  if (d.at_end()) {
    job.principal = kShortFormPrincipal;
    job.roles = {std::string(kShortFormRole)};
    return job;
  }
  job.principal = ZK_TRY(d.str());
  const uint32_t role_count = ZK_TRY(d.u32());
  // A role takes at least its 8-byte length: a count beyond the bytes
  // present reserves nothing for the missing roles.
  job.roles.reserve(std::min<size_t>(role_count, d.remaining() / 8));
  // Runs to the stored count, not the reserved one: a count of 1000 with 40 bytes left reserves 5
  // slots, then fails on a missing role.
  for (uint32_t i = 0; i < role_count; ++i) job.roles.push_back(ZK_TRY(d.str()));
  job.tenant = ZK_TRY(d.opt_str());
  ZK_CHECK(d.finish());
  return job;
}

JobScheduler::JobScheduler(std::shared_ptr<storage::StorageEngine> store, uint64_t highest_id,
                           std::map<model::Hash256, uint64_t> completed)
    : store_(std::move(store)), highest_id_(highest_id), completed_(std::move(completed)) {}

model::Result<std::shared_ptr<JobScheduler>> JobScheduler::recover(std::shared_ptr<storage::StorageEngine> store) {
  auto rows = ZK_TRY(store->scan(kJobPrefix));
  std::map<model::Hash256, uint64_t> completed;
  uint64_t highest_id = 0;
  storage::WriteBatch rewrites;
  // Every row is decoded before anything is written.
  for (auto& [key, value] : rows) {
    JobRecord job = ZK_TRY(decode_job(value));
    highest_id = std::max(highest_id, job.id);
    switch (job.status) {
      case JobStatus::Running:
        job.status = JobStatus::Failed;
        job.error = std::string(kInterruptedError);
        // Encoded after both changes above; a short row is written back with its filled-in
        // subject.
        rewrites.put(std::move(key), encode_job(job));
        break;
      case JobStatus::Completed:
        completed.insert_or_assign(job.digest, job.id);
        break;
      case JobStatus::Failed:
        break;
    }
  }
  if (!rewrites.empty()) ZK_CHECK(store->write_batch(rewrites));
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<JobScheduler>(new JobScheduler(std::move(store), highest_id, std::move(completed)));
}

std::optional<uint64_t> JobScheduler::completed_job(const model::Hash256& digest) const {
  std::lock_guard lock(completed_mu_);
  auto it = completed_.find(digest);
  if (it == completed_.end()) return std::nullopt;
  return it->second;
}

// Counts distinct digests, so two completed rows sharing one count once.
size_t JobScheduler::completed_count() const {
  std::lock_guard lock(completed_mu_);
  return completed_.size();
}

}  // namespace zelkor::kernel
