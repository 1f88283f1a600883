// Job rows: their layout, the decoder's failure at each field, and recovery
// of jobs left running by a dead process.

#include "kernel/jobs.h"

#include <gtest/gtest.h>

#include "kernel/repository.h"
#include "store_doubles.h"
#include "support/temp_dir.h"

namespace zelkor::kernel {
namespace {

using testing::FaultyStore;
using testing::be64;
using testing::put_rows;
using zelkor::testing::TempDir;

// Checks the byte layout of job rows and what a restart does with them. Small helpers assemble
// rows by hand, independently of encode_job, so that encoder and decoder are each held to fixed
// bytes. The recovery tests seed rows directly into a real engine, then run JobScheduler::recover
// through a wrapper that counts batches and can inject failures. They look at the returned
// scheduler and also at the raw rows, because recovery has to leave finished jobs untouched.
Bytes be32(uint32_t v) {
  Bytes out;
  common::put_u32_be(out, v);
  return out;
}
// Texts carry an eight-byte length before their bytes, whereas the role count uses four.
Bytes text_field(std::string_view s) { return be64(s.size()) + Bytes(s); }

model::Hash256 digest_of(uint8_t b) {
  model::Hash256 h;
  h.fill(b);
  return h;
}

// Fields 1 to 4 of a row: id, status, kind, digest.
Bytes fixed_part(uint64_t id, uint8_t status, uint8_t kind = 1, uint8_t digest = 0xdd) {
  // Adds up to 8 + 1 + 1 + 32 = 42 bytes, the offset at which the error tag follows.
  return be64(id) + static_cast<char>(status) + static_cast<char>(kind) + Bytes(32, static_cast<char>(digest));
}
// A short-form row: no error, nothing after it.
Bytes short_row(uint64_t id, JobStatus status, uint8_t digest = 0xdd) {
  return fixed_part(id, static_cast<uint8_t>(status), 1, digest) + Bytes(1, '\0');
}

// Sets the subject fields to values other than the short form's defaults, so a row read through
// the wrong path would show. The second role holds a two-byte UTF-8 character, which makes its
// length in bytes differ from its length in characters.
JobRecord full_job(uint64_t id, JobStatus status, uint8_t digest = 0xdd) {
  JobRecord j;
  j.id = id;
  j.status = status;
  j.kind = 2;
  j.digest = digest_of(digest);
  j.principal = "bob";
  j.roles = {"analyst", "r\xc3\xa4"};
  j.tenant = "acme";
  return j;
}

TEST(JobRecordTest, EncodesAllEightFields) {
  JobRecord j = full_job(5, JobStatus::Failed);
  j.error = "boom";
  // The order is the fixed part, the optional error, the principal, the role count and roles, and
  // last the optional tenant. An optional field is a tag byte, 01 followed by the text or 00
  // alone. Failed is stored as status 2.
  EXPECT_EQ(encode_job(j), fixed_part(5, 2, 2) + "\x01" + text_field("boom") + text_field("bob") + be32(2) +
                               text_field("analyst") + text_field("r\xc3\xa4") + "\x01" + text_field("acme"));
  EXPECT_EQ(*decode_job(encode_job(j)), j);
  // Absent error and tenant, no roles: still every field.
  JobRecord bare;
  EXPECT_EQ(encode_job(bare), fixed_part(0, 0, 0, 0) + Bytes(1, '\0') + text_field("") + be32(0) + Bytes(1, '\0'));
  EXPECT_EQ(*decode_job(encode_job(bare)), bare);
}

// A row that ends right after the error field is still valid. The subject is then filled in as
// principal "kernel-reason" with the role "admin" and no tenant.
TEST(JobRecordTest, ShortFormReadsAsTheDefaultSubject) {
  auto j = decode_job(fixed_part(3, 1) + "\x01" + text_field("why"));
  ASSERT_TRUE(j) << j.error().to_string();
  EXPECT_EQ(j->id, 3u);
  EXPECT_EQ(j->status, JobStatus::Completed);
  EXPECT_EQ(j->error, "why");
  EXPECT_EQ(j->principal, "kernel-reason");
  EXPECT_EQ(j->roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(j->tenant, std::nullopt);
}

// Walks the decoder field by field, cutting or spoiling the row at each point and comparing the
// full error text. The number in a step name is the position at which decoding should stop.
TEST(JobRecordTest, EachDecoderStepFailsWithItsText) {
  // These prefixes are valid up to the named field, so an error can only stem from what a case
  // appends. On its own, upto_error is a complete short-form row; a single byte after it commits
  // the decoder to the full form, which is why one stray 01 gives a truncated length.
  const Bytes upto_error = fixed_part(1, 0) + Bytes(1, '\0');
  const Bytes upto_principal = upto_error + text_field("p");
  struct Case {
    const char* step;
    Bytes value;
    std::string error;
  };
  // Some errors name the next read and not the wrong count. With two roles announced and one
  // present, the second role's length is missing, hence "truncated u64". A count of 0xffffffff
  // ends the same way, after one role. The 41-byte case leaves 31 bytes for a 32-byte digest.
  const std::vector<Case> cases = {
      {"1: under 8 bytes", Bytes(7, '\0'), "CODEC: truncated u64"},
      {"2: exactly 8 bytes", be64(1), "CODEC: truncated u8"},
      {"2: status 3", be64(1) + "\x03", "CODEC: invalid job status tag"},
      {"3: no kind", be64(1) + Bytes(1, '\0'), "CODEC: truncated u8"},
      {"3: kind 3", be64(1) + Bytes(1, '\0') + "\x03", "CODEC: invalid job kind tag"},
      {"4: 41 bytes", fixed_part(1, 0).substr(0, 41), "CODEC: truncated hash256"},
      {"5: no error tag", fixed_part(1, 0), "CODEC: truncated u8"},
      {"5: error tag 2", fixed_part(1, 0) + "\x02", "CODEC: invalid option tag 2"},
      {"5: error length cut", fixed_part(1, 0) + "\x01" + Bytes(7, '\0'), "CODEC: truncated u64"},
      {"5: error longer than the bytes", fixed_part(1, 0) + "\x01" + be64(5) + "abcd", "CODEC: truncated byte string"},
      {"5: error not UTF-8", fixed_part(1, 0) + "\x01" + text_field("\xff"), "CODEC: invalid utf-8"},
      {"7: principal length cut", upto_error + "\x01", "CODEC: truncated u64"},
      {"7: principal not UTF-8", upto_error + text_field("\xc3"), "CODEC: invalid utf-8"},
      {"7: no role count", upto_principal + "\x00\x00\x01", "CODEC: truncated u32"},
      {"7: fewer roles than counted", upto_principal + be32(2) + text_field("a"), "CODEC: truncated u64"},
      {"7: a count far beyond the bytes", upto_principal + be32(0xffffffff) + text_field("a") + Bytes(1, '\0'),
       "CODEC: truncated u64"},
      {"7: role not UTF-8", upto_principal + be32(1) + text_field("\xff"), "CODEC: invalid utf-8"},
      {"7: no tenant tag", upto_principal + be32(0), "CODEC: truncated u8"},
      {"7: tenant tag 5", upto_principal + be32(0) + "\x05", "CODEC: invalid option tag 5"},
      {"8: trailing byte", upto_principal + be32(0) + Bytes(1, '\0') + "x", "CODEC: trailing 1 bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode_job(c.value);
    ASSERT_FALSE(r) << c.step;
    EXPECT_EQ(r.error().to_string(), c.error) << c.step;
  }
}

class JobRecoveryTest : public ::testing::Test {
 protected:
  // Seeding and checking go through inner_ while recovery uses the wrapper, so batches_written
  // counts recovery's writes alone and injected failures do not disturb the checks.
  void SetUp() override {
    inner_ = testing::open_test_store(dir_.path());
    ASSERT_TRUE(inner_);
    store_ = std::make_shared<FaultyStore>(inner_);
  }
  // Unwraps the result and then the optional, so the row must exist; the key is given without the
  // job prefix.
  Bytes row(std::string_view key) { return **inner_->get(Bytes(kJobPrefix) + Bytes(key)); }

  // Declared first and so destroyed last, after both store pointers have been released.
  TempDir dir_;
  std::shared_ptr<storage::ZelkorStorageEngineV2> inner_;
  std::shared_ptr<FaultyStore> store_;
};

TEST_F(JobRecoveryTest, NoRowsWritesNothing) {
  auto s = JobScheduler::recover(store_);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ((*s)->highest_id(), 0u);
  EXPECT_EQ((*s)->completed_count(), 0u);
  EXPECT_EQ(store_->batches_written, 0);
}

TEST_F(JobRecoveryTest, RunningJobsFailAndOthersStayByteIdentical) {
  // Starts with an error text already set, to show that recovery replaces it instead of keeping
  // it.
  JobRecord running_with_error = full_job(4, JobStatus::Running, 0x04);
  running_with_error.error = "half way";
  const Bytes completed_short = short_row(9, JobStatus::Completed, 0x09);
  const Bytes failed_short = short_row(2, JobStatus::Failed, 0x02);
  put_rows(*inner_, {{"job/a-running-short", short_row(1, JobStatus::Running)},
                     {"job/b-running-full", encode_job(running_with_error)},
                     {"job/c-completed", completed_short},
                     {"job/d-failed", failed_short},
                     {"job/\xff\x00opaque", encode_job(full_job(3, JobStatus::Completed, 0x03))}});
  auto s = JobScheduler::recover(store_);
  ASSERT_TRUE(s) << s.error().to_string();
  // Two running jobs but one batch: both changes are written together, so they take effect as a
  // unit.
  EXPECT_EQ(store_->batches_written, 1);

  JobRecord short_failed;
  short_failed.id = 1;
  short_failed.status = JobStatus::Failed;
  short_failed.kind = 1;
  short_failed.digest = digest_of(0xdd);
  short_failed.error = "interrupted by process exit";
  short_failed.principal = "kernel-reason";
  short_failed.roles = {"admin"};
  EXPECT_EQ(row("a-running-short"), encode_job(short_failed)) << "rewritten in the full form";
  JobRecord full_failed = running_with_error;
  full_failed.status = JobStatus::Failed;
  full_failed.error = "interrupted by process exit";
  EXPECT_EQ(row("b-running-full"), encode_job(full_failed));
  // The finished rows keep their short form. Recovery rewrites the rows it changes and does not
  // convert the others.
  EXPECT_EQ(row("c-completed"), completed_short);
  EXPECT_EQ(row("d-failed"), failed_short);

  // The highest id counts rows of every status.
  EXPECT_EQ((*s)->highest_id(), 9u);
  // Digests 09 and 03 belong to completed jobs. Digest 04 belonged to a running job that is now
  // failed, so looking it up finds nothing and the work can be done again.
  EXPECT_EQ((*s)->completed_count(), 2u);
  EXPECT_EQ((*s)->completed_job(digest_of(0x09)), 9u);
  EXPECT_EQ((*s)->completed_job(digest_of(0x03)), 3u);
  EXPECT_EQ((*s)->completed_job(digest_of(0x04)), std::nullopt);

  // A second recovery finds nothing running and writes nothing.
  ASSERT_TRUE(JobScheduler::recover(store_));
  EXPECT_EQ(store_->batches_written, 1);
}

// "Later" means later in key order, not a higher id: job/2 replaces job/1 although its id is 7
// against 50. The failed row job/3 shares the digest but does not take part, while the highest id
// still comes from job/1.
TEST_F(JobRecoveryTest, TheLaterCompletedRowOfOneDigestWins) {
  put_rows(*inner_, {{"job/1", short_row(50, JobStatus::Completed, 0x11)},
                     {"job/2", short_row(7, JobStatus::Completed, 0x11)},
                     {"job/3", short_row(8, JobStatus::Failed, 0x11)}});
  auto s = JobScheduler::recover(store_);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ((*s)->completed_job(digest_of(0x11)), 7u);
  EXPECT_EQ((*s)->highest_id(), 50u);
}

// The damaged row sits between two running ones, so a recovery that wrote as it went would already
// have changed job/a. All rows have to decode before the batch is written.
TEST_F(JobRecoveryTest, AnUndecodableRowFailsBeforeAnythingIsWritten) {
  const Bytes running = short_row(1, JobStatus::Running);
  put_rows(*inner_, {{"job/a", running}, {"job/b", be64(2) + "\x03"}, {"job/c", running}});
  auto s = JobScheduler::recover(store_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "CODEC: invalid job status tag");
  EXPECT_EQ(store_->batches_written, 0);
  EXPECT_EQ(row("a"), running);
  EXPECT_EQ(row("c"), running);
}

// The store's error comes back unchanged and no scheduler is returned. Since the rows still say
// running, a later recovery can pick the same jobs up again.
TEST_F(JobRecoveryTest, AFailedWriteFailsRecoveryAndLeavesJobsRunning) {
  const Bytes running = short_row(1, JobStatus::Running);
  put_rows(*inner_, {{"job/a", running}, {"job/b", encode_job(full_job(2, JobStatus::Running))}});
  store_->fail_writes = true;
  store_->error = model::KError::store("zelkor-v2: io: injected write failure");
  auto s = JobScheduler::recover(store_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), store_->error);
  EXPECT_EQ(row("a"), running);
  EXPECT_EQ(*decode_job(row("b")), full_job(2, JobStatus::Running));
}

// A failed scan has to surface as an error; treating it as an empty list would start a scheduler
// with highest id 0 and no completed jobs.
TEST_F(JobRecoveryTest, AFailedListingIsReturned) {
  store_->fail_reads = true;
  auto s = JobScheduler::recover(store_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), store_->error);
}

}  // namespace
}  // namespace zelkor::kernel
