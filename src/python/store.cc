#include "python/store.h"

#include "kernel/clock.h"
#include "query/storage_opener.h"

namespace zelkor::python {

Store::Store(std::string checkpoint_path, kernel::Kernel kernel)
    : checkpoint_path_(std::move(checkpoint_path)), kernel_(std::move(kernel)) {}

model::Result<std::unique_ptr<Store>> Store::open(const std::string& path, uint64_t salt) {
  auto engine = ZK_TRY(query::open_engine(path));
  auto kernel = ZK_TRY(kernel::Kernel::open(std::move(engine), std::make_shared<kernel::SystemClock>(), salt));
  return std::unique_ptr<Store>(new Store(path + ".ckpt", std::move(kernel)));
}

void Store::release() { kernel_.reset(); }

Store::~Store() {
  try {
    release();
  } catch (...) {
  }
}

void Store::settle(std::chrono::milliseconds) const {}

model::Result<void> Store::wait_caught_up(std::chrono::milliseconds) const { return {}; }

}  // namespace zelkor::python
