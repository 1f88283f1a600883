#pragma once
// The interpreter's operators that read nothing from the kernel: Limit,
// Sort, the trimming half of Project, Aggregate and the matching half of
// Join. Each consumes its input and refuses a row-set kind it does not take
// with INVALID_QUERY naming the kinds it accepts.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/error.h"
#include "query/plan.h"
#include "query/row_set.h"

namespace zelkor::query {

// Drops the first `offset` elements and keeps at most `limit` of the rest;
// every kind, kept.
RowSet limit_rows(const ir::Limit& op, RowSet input);

// How far into its input a Limit keeps elements: its offset plus its limit,
// saturating.
std::uint64_t limit_reach(const ir::Limit& op);

// How many of the objects handed to `tail` can reach its answer: the
// limit_reach of its first Limit when only Projects come before that Limit
// (they keep every object, in order); none otherwise.
std::optional<std::uint64_t> first_kept(std::span<const ir::PhysicalOp> tail);

// Objects and their objects' properties, Rows, and Joined (both sides)
// keep only `fields`; "*" among them keeps everything. Rows take the
// listed order. Other kinds: "Project requires Object input".
model::Result<RowSet> trim_fields(std::span<const std::string> fields, RowSet input);

// Stable sort of Objects or Rows by compare_present on each key, the first
// key most significant, descending keys reversed. With `keep_first` (a Limit
// follows that keeps nothing past it), only that many leading elements of
// the sorted order are returned, selected without sorting the rest.
model::Result<RowSet> sort_rows(const ir::Sort& op, RowSet input,
                                std::optional<std::uint64_t> keep_first = std::nullopt);

// Groups Objects by their key values, two objects together when the values
// have the same debug texts, and computes the
// calls per group: one Row per group, in order of first member.
model::Result<RowSet> aggregate_rows(const ir::Aggregate& op, RowSet input);

// aggregate_rows over objects handed one at a time as the values of the
// properties it reads, without keeping them: the same rows, and the same
// first error, as aggregate_rows over objects holding those values.
class GroupFold {
 public:
  explicit GroupFold(const ir::Aggregate& op);
  ~GroupFold();
  GroupFold(GroupFold&&) noexcept;
  GroupFold& operator=(GroupFold&&) noexcept;

  // The properties add() takes, in its order: the keys, then the field of
  // each call that has one.
  std::span<const std::string> reads() const;
  // One object, by the values of reads() (nullptr for one it lacks).
  void add(std::span<const model::Value* const> values);
  // One Row per group, in order of first member.
  model::Result<std::vector<Row>> rows() &&;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Pairs every left object with each right object whose `on_right` value
// equals its `on_left` value (Value equality), left order first, right read
// order second; a Left join keeps an unmatched left object with no right.
std::vector<JoinedPair> join_objects(Objects left, const Objects& right, const ir::Join& op);

}  // namespace zelkor::query
