#pragma once
// The dedicated compressor thread of a doc store writer. It owns the
// BlockCompressorImpl (and with it the file) and takes blocks and stores to
// stack from a bounded channel of 3 messages, handled in sending order. Its
// first error ends it without a skip index or footer; the error comes back
// at the next send or at `close`. Owned by the StoreWriter: `close` joins
// it; so does the destructor, after closing the channel, and the thread then
// still writes the skip index and footer for what it received.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/store/block_compressor.h"
#include "quarlen/store/store_reader.h"

namespace zelkor::quarlen::store {

inline constexpr std::string_view kCompressorThreadName = "docstore-compressor-thread";
inline constexpr size_t kCompressorChannelCapacity = 3;

inline constexpr std::string_view kThreadAlreadyJoined = "Thread already joined.";
inline constexpr std::string_view kThreadPanicked = "Compressing thread panicked.";
inline constexpr std::string_view kUnidentifiedError = "Unidentified error.";

struct WriteBlock {
  std::vector<uint8_t> block;
  uint32_t num_docs_in_block = 0;
};
struct AppendStore {
  StoreReader reader;
};
using BlockCompressorMessage = std::variant<WriteBlock, AppendStore>;

class DedicatedThreadBlockCompressorImpl {
 public:
  // Starts the thread; a thread the platform refuses is that I/O error.
  static IoResult<std::unique_ptr<DedicatedThreadBlockCompressorImpl>> start(BlockCompressorImpl impl);
  ~DedicatedThreadBlockCompressorImpl();
  DedicatedThreadBlockCompressorImpl(const DedicatedThreadBlockCompressorImpl&) = delete;
  DedicatedThreadBlockCompressorImpl& operator=(const DedicatedThreadBlockCompressorImpl&) = delete;

  // Blocks while 3 messages wait. When the thread has ended the message is
  // dropped and the thread's error returned ("Unidentified error." if it
  // ended without one, "Thread already joined." once harvested).
  [[nodiscard]] IoResult<void> send(BlockCompressorMessage msg);
  // Closes the channel and joins: the thread's result.
  [[nodiscard]] IoResult<void> close();

  struct Shared;  // the channel and the thread's outcome

 private:
  DedicatedThreadBlockCompressorImpl() = default;
  // Joins the thread once; afterwards "Thread already joined.".
  IoResult<void> harvest_thread_result();

  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> join_handle_;
};

}  // namespace zelkor::quarlen::store
