#pragma once
// The object and relationship managers: the kernel's handles on the
// repository for object reads and for relationship-row scans.

#include <memory>

#include "kernel/repository.h"

namespace zelkor::kernel {

// A shared handle on the kernel's one repository.
class RepositoryHandle {
 public:
  explicit RepositoryHandle(std::shared_ptr<KnowledgeRepository> repo) : repo_(std::move(repo)) {}
  KnowledgeRepository& repository() const { return *repo_; }

 private:
  std::shared_ptr<KnowledgeRepository> repo_;
};

class ObjectManager : public RepositoryHandle {
 public:
  using RepositoryHandle::RepositoryHandle;
};

class RelationshipManager : public RepositoryHandle {
 public:
  using RepositoryHandle::RepositoryHandle;
};

}  // namespace zelkor::kernel
