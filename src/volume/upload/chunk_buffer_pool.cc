#include "volume/upload/chunk_buffer_pool.h"

#include <sys/mman.h>

#include <new>

namespace orvik::volume {
namespace {

// Below this, plain heap memory: mappings are for buffers large enough that
// keeping them in malloc's arenas would matter.
constexpr std::size_t kMappedBufferBytes = 1024 * 1024;

// A read writes every byte of its buffer at once, and mapping all the pages
// up front (MAP_POPULATE) costs far less than a fault per page.
char* allocate(std::size_t len) {
  if (len < kMappedBufferBytes) return new (std::nothrow) char[len == 0 ? 1 : len];
  void* mapped = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
}

void release(char* buffer, std::size_t len) {
  if (len < kMappedBufferBytes) {
    delete[] buffer;
  } else {
    ::munmap(buffer, len);
  }
}

}  // namespace

std::shared_ptr<char> fresh_read_buffer(std::size_t len) {
  char* buffer = allocate(len);
  if (buffer == nullptr) return nullptr;
  return std::shared_ptr<char>(buffer, [len](char* p) { release(p, len); });
}

std::shared_ptr<ChunkBufferPool> ChunkBufferPool::create(std::size_t buffer_bytes, std::size_t max_idle) {
  return std::shared_ptr<ChunkBufferPool>(new ChunkBufferPool(buffer_bytes, max_idle));
}

ChunkBufferPool::ChunkBufferPool(std::size_t buffer_bytes, std::size_t max_idle)
    : buffer_bytes_(buffer_bytes), max_idle_(max_idle) {}

ChunkBufferPool::~ChunkBufferPool() {
  for (char* buffer : idle_) release(buffer, buffer_bytes_);
}

std::shared_ptr<char> ChunkBufferPool::acquire() {
  char* buffer = nullptr;
  {
    const std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      buffer = idle_.back();
      idle_.pop_back();
    }
  }
  if (buffer == nullptr) {
    buffer = allocate(buffer_bytes_);
    if (buffer == nullptr) return nullptr;
    const std::lock_guard lock(mu_);
    ++allocated_;
  }
  // Holders may outlive the pool (a transfer still finishing): then the
  // buffer is simply freed.
  std::weak_ptr<ChunkBufferPool> owner = weak_from_this();
  const std::size_t len = buffer_bytes_;
  return std::shared_ptr<char>(buffer, [owner = std::move(owner), len](char* p) {
    if (const std::shared_ptr<ChunkBufferPool> pool = owner.lock()) {
      pool->give_back(p);
    } else {
      release(p, len);
    }
  });
}

void ChunkBufferPool::give_back(char* buffer) {
  {
    const std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(buffer);
      return;
    }
  }
  release(buffer, buffer_bytes_);
}

std::size_t ChunkBufferPool::idle() const {
  const std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t ChunkBufferPool::allocated() const {
  const std::lock_guard lock(mu_);
  return allocated_;
}

}  // namespace orvik::volume
