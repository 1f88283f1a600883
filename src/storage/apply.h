#pragma once
// Applying a logged batch to the memtable and the identity directory.

#include <cstdint>
#include <span>
#include <type_traits>

#include "storage/identity_directory.h"
#include "storage/memtable.h"
#include "storage/wal_format.h"

namespace zelkor::storage {

// The one way a batch reaches the memtable and the directory: the write
// path, the commit writer and log replay all apply through it. With const
// ops the keys and values are copied; otherwise they are moved out. Replay
// differs only in how a write with a replica id places the replica (a
// replica already Unlocated is left as it is).
enum class ApplyMode : uint8_t { Write, Replay };

template <class OpT>
Status apply_ops(Memtable& active, Directory& directory, uint64_t seq, std::span<OpT> ops, ApplyMode mode) {
  auto take = [](auto& bytes) -> Bytes {
    if constexpr (std::is_const_v<OpT>) {
      return bytes;
    } else {
      return std::move(bytes);
    }
  };
  auto place = [&](ReplicaId replica) {
    return mode == ApplyMode::Write ? apply_write_with_id(directory, replica)
                                    : replay_write_with_id(directory, replica);
  };
  for (OpT& op : ops) {
    switch (op.tag) {
      case Op::Tag::Put:
        active.insert(take(op.key), seq, MemEntry::plain(take(op.value)));
        break;
      case Op::Tag::Delete:
        active.insert(take(op.key), seq, MemEntry::plain(std::nullopt));
        break;
      case Op::Tag::AssignIdentity:
        ZK_CHECK(apply_assign_identity(directory, op.object, op.logical, op.replica, op.generation));
        break;
      case Op::Tag::PutWithId:
        active.insert(take(op.key), seq, MemEntry::with_id(take(op.value), op.replica));
        ZK_CHECK(place(op.replica));
        break;
      case Op::Tag::DeleteWithId:
        active.insert(take(op.key), seq, MemEntry::removed_with_id(op.replica));
        ZK_CHECK(place(op.replica));
        break;
    }
  }
  return {};
}

}  // namespace zelkor::storage
