#pragma once
// Jobs and their recovery. A job still running when its process ended can
// never finish, so every kernel open marks such jobs failed before anyone
// can reach the kernel. Nothing in the system submits or runs jobs; the
// rows under "job/" and the scheduler built from them are all there is.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "model/error.h"
#include "model/event.h"
#include "storage/engine.h"

namespace zelkor::kernel {

enum class JobStatus : uint8_t {
  Running = 0,
  Completed = 1,
  Failed = 2,
};

// The error a running job gets when recovery finds it.
inline constexpr std::string_view kInterruptedError = "interrupted by process exit";

// The subject of a row in the short form, which ends after the error.
inline constexpr std::string_view kShortFormPrincipal = "kernel-reason";
inline constexpr std::string_view kShortFormRole = "admin";

// The value of a job row (integers big-endian; text = u64 length + UTF-8;
// optional text = u8 0, or u8 1 + text):
//
//   1 id         u64
//   2 status     u8 0..2 (JobStatus)
//   3 kind       u8 0..2 (no further meaning)
//   4 digest     32 bytes, the key of a completed job
//   5 error      optional text
//   6 principal  text      } the job's subject; a row may end after
//   7 roles      u32 count, } field 5, and then reads as principal
//                then texts } "kernel-reason", roles ["admin"], no tenant
//   8 tenant     optional text
struct JobRecord {
  uint64_t id = 0;
  JobStatus status = JobStatus::Running;
  uint8_t kind = 0;
  model::Hash256 digest{};
  std::optional<std::string> error;
  std::string principal;
  std::vector<std::string> roles;
  std::optional<std::string> tenant;

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

// Always all eight fields.
common::Bytes encode_job(const JobRecord& job);

// CODEC errors, by the field where the value fails: "truncated u64" (id),
// "truncated u8" / "invalid job status tag", "truncated u8" / "invalid job
// kind tag", "truncated hash256", the optional-text texts ("truncated u8",
// "invalid option tag {}", "truncated u64", "truncated byte string",
// "invalid utf-8"), "truncated u32" (role count), "trailing {} bytes".
model::Result<JobRecord> decode_job(std::string_view value);

class JobScheduler {
 public:
  // Lists every "job/" row in key order and decodes it; rewrites each
  // Running job as Failed with kInterruptedError (in the full form, under
  // the key it was read from), all in one batch committed only when it holds
  // a row. A row that does not decode, or a store failure, fails recovery
  // and nothing is written.
  static model::Result<std::shared_ptr<JobScheduler>> recover(std::shared_ptr<storage::StorageEngine> store);

  // The highest id among rows of every status; 0 without rows.
  uint64_t highest_id() const { return highest_id_; }
  // The id of the completed job with this digest; of two rows with one
  // digest, the later in key order.
  std::optional<uint64_t> completed_job(const model::Hash256& digest) const;
  size_t completed_count() const;

 private:
  JobScheduler(std::shared_ptr<storage::StorageEngine> store, uint64_t highest_id,
               std::map<model::Hash256, uint64_t> completed);

  std::shared_ptr<storage::StorageEngine> store_;
  uint64_t highest_id_ = 0;
  mutable std::mutex completed_mu_;
  std::map<model::Hash256, uint64_t> completed_;  // guarded by completed_mu_
};

}  // namespace zelkor::kernel
