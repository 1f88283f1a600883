#pragma once
// The object and relationship managers: the kernel's handles on the
// repository for object reads and for relationship-row scans.

#include <memory>

#include "kernel/repository.h"

namespace zelkor::kernel {

class ObjectManager {
 public:
  explicit ObjectManager(std::shared_ptr<KnowledgeRepository> repo) : repo_(std::move(repo)) {}
  KnowledgeRepository& repository() const { return *repo_; }

 private:
  std::shared_ptr<KnowledgeRepository> repo_;
};

class RelationshipManager {
 public:
  explicit RelationshipManager(std::shared_ptr<KnowledgeRepository> repo) : repo_(std::move(repo)) {}
  KnowledgeRepository& repository() const { return *repo_; }

 private:
  std::shared_ptr<KnowledgeRepository> repo_;
};

}  // namespace zelkor::kernel
