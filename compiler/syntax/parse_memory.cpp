#include "syntax/parse_memory.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace kavor::syntax {

namespace {

// Every block has a header before it that holds its size class; 16 bytes keep blocks aligned
// as malloc aligns them.
constexpr std::size_t kHeaderBytes = 16;
// Classes in steps of 16 bytes up to 1 KiB, then powers of two up to 1 MiB; larger blocks come
// from the main heap.
constexpr std::size_t kStep = 16;
constexpr std::size_t kStepLimit = 1024;
constexpr std::size_t kStepClasses = kStepLimit / kStep;
constexpr std::size_t kFirstPowerShift = 11;
constexpr std::size_t kLastPowerShift = 20;
constexpr std::size_t kClasses = kStepClasses + kLastPowerShift - kFirstPowerShift + 1;
constexpr std::size_t kLargestClassBytes = std::size_t{1} << kLastPowerShift;
constexpr std::size_t kFirstChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kLargestChunkBytes = std::size_t{32} << 20;

std::size_t class_of(std::size_t bytes) {
  if (bytes <= kStepLimit) return bytes == 0 ? 0 : (bytes - 1) / kStep;
  std::size_t shift = kFirstPowerShift;
  while ((std::size_t{1} << shift) < bytes) ++shift;
  return kStepClasses + shift - kFirstPowerShift;
}

std::size_t capacity_of(std::size_t size_class) {
  return size_class < kStepClasses
             ? (size_class + 1) * kStep
             : std::size_t{1} << (size_class - kStepClasses + kFirstPowerShift);
}

struct FreeBlock {
  FreeBlock* next;
};

struct Chunk {
  std::byte* start;
  std::size_t bytes;
};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { release(); }

  void* allocate(std::size_t bytes) {
    const std::size_t size_class = class_of(bytes);
    ++live_;
    if (FreeBlock* block = free_[size_class]) {
      free_[size_class] = block->next;
      return block;
    }
    const std::size_t needed = kHeaderBytes + capacity_of(size_class);
    while (static_cast<std::size_t>(limit_ - next_) < needed) {
      if (!next_chunk(needed)) {
        --live_;
        return nullptr;
      }
    }
    std::byte* const header = next_;
    next_ += needed;
    std::memcpy(header, &size_class, sizeof size_class);
    return header + kHeaderBytes;
  }

  bool owns(const void* block) const {
    const auto* byte = static_cast<const std::byte*>(block);
    for (const Chunk& chunk : chunks_) {
      if (byte >= chunk.start && byte < chunk.start + chunk.bytes) return true;
    }
    return false;
  }

  static std::size_t capacity(const void* block) {
    std::size_t size_class = 0;
    std::memcpy(&size_class, static_cast<const std::byte*>(block) - kHeaderBytes,
                sizeof size_class);
    return capacity_of(size_class);
  }

  void free(void* block) {
    std::size_t size_class = 0;
    std::memcpy(&size_class, static_cast<const std::byte*>(block) - kHeaderBytes,
                sizeof size_class);
    free_[size_class] = new (block) FreeBlock{free_[size_class]};
    --live_;
  }

  void reuse() noexcept {
    if (live_ != 0 || chunks_.empty()) return;
    free_.fill(nullptr);
    current_ = 0;
    next_ = chunks_.front().start;
    limit_ = next_ + chunks_.front().bytes;
  }

  void release() noexcept {
    if (live_ != 0) return;
    for (const Chunk& chunk : chunks_) std::free(chunk.start);
    chunks_.clear();
    free_.fill(nullptr);
    current_ = 0;
    next_ = limit_ = nullptr;
  }

 private:
  // Moves on to the next chunk, made when there is none; false when the heap has no room.
  bool next_chunk(std::size_t needed) {
    if (!chunks_.empty() && current_ + 1 < chunks_.size()) {
      ++current_;
    } else {
      std::size_t bytes = chunks_.empty() ? kFirstChunkBytes : chunks_.back().bytes * 2;
      if (bytes > kLargestChunkBytes) bytes = kLargestChunkBytes;
      if (bytes < needed) bytes = needed;
      auto* start = static_cast<std::byte*>(std::malloc(bytes));
      if (start == nullptr) return false;
      chunks_.push_back(Chunk{start, bytes});
      current_ = chunks_.size() - 1;
    }
    next_ = chunks_[current_].start;
    limit_ = next_ + chunks_[current_].bytes;
    return true;
  }

  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;
  std::byte* next_ = nullptr;
  std::byte* limit_ = nullptr;
  std::array<FreeBlock*, kClasses> free_{};
  std::size_t live_ = 0;
};

thread_local Pool pool;

}  // namespace

void* parse_allocate(std::size_t bytes) {
  if (bytes > kLargestClassBytes) return std::malloc(bytes);
  return pool.allocate(bytes);
}

void* parse_allocate_zeroed(std::size_t count, std::size_t bytes) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, bytes, &total)) return nullptr;
  void* block = parse_allocate(total);
  if (block != nullptr) std::memset(block, 0, total);
  return block;
}

void* parse_reallocate(void* block, std::size_t bytes) {
  if (block == nullptr) return parse_allocate(bytes);
  if (!pool.owns(block)) return std::realloc(block, bytes);
  if (bytes == 0) {
    pool.free(block);
    return nullptr;
  }
  const std::size_t capacity = Pool::capacity(block);
  if (bytes <= capacity) return block;
  void* moved = parse_allocate(bytes);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, capacity);
  pool.free(block);
  return moved;
}

void parse_release(void* block) {
  if (block == nullptr) return;
  if (pool.owns(block)) {
    pool.free(block);
  } else {
    std::free(block);
  }
}

void reuse_parse_memory() noexcept {
  pool.reuse();
}

void release_parse_memory() noexcept {
  pool.release();
}

}  // namespace kavor::syntax
