/*
 * Hands out zeroed TelemetryFrame slots from a linked list of pages, each with an atomic bitmask
 * of free slots. pull claims a set bit by compare-and-swap, walking on to later pages and
 * appending one when all are full. A PooledFrame holds its slot and a shared_ptr to the pool,
 * which keeps the pages alive; release sets the bit again. Pages are freed only when the pool is
 * destroyed.
 */
#include "recorder/frame_pool.h"

#include <bit>

namespace korvat::recorder {

PooledFrame::PooledFrame(PooledFrame&& o) noexcept
    : pool_(std::move(o.pool_)), page_(o.page_), slot_(o.slot_) {
  o.page_ = nullptr;
}

PooledFrame& PooledFrame::operator=(PooledFrame&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    page_ = o.page_;
    slot_ = o.slot_;
    o.page_ = nullptr;
  }
  return *this;
}

void PooledFrame::release() {
  if (page_ == nullptr) return;
  // Zero before freeing, so a frame handed out by pull is always all zeros.
  page_->frames[slot_] = TelemetryFrame{};
  page_->free_mask.fetch_or(1u << slot_, std::memory_order_release);
  page_ = nullptr;
  // The pool handle goes last, because dropping it may destroy the pool and its pages.
  pool_.reset();
}

FramePool::FramePool() : first_(new FramePage) {}

FramePool::~FramePool() {
  FramePage* p = first_;
  while (p != nullptr) {
    FramePage* next = p->next.load(std::memory_order_acquire);
    delete p;
    p = next;
  }
}

std::shared_ptr<FramePool> FramePool::create() {
  return std::shared_ptr<FramePool>(new FramePool());
}

PooledFrame FramePool::pull() {
  FramePage* page = first_;
  for (;;) {
    // Example: mask 0b1100 gives taken 0b1000 and slot 2; a failed exchange reloads mask, so the
    // loop retries with what is free now.
    std::uint32_t mask = page->free_mask.load(std::memory_order_acquire);
    while (mask != 0) {
      std::uint32_t taken = mask & (mask - 1);  // lowest set bit cleared
      if (page->free_mask.compare_exchange_weak(mask, taken, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        return PooledFrame(shared_from_this(), page, static_cast<unsigned>(std::countr_zero(mask)));
      }
    }
    FramePage* next = page->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      auto* fresh = new FramePage;
      if (page->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        next = fresh;
      } else {
        delete fresh;  // another thread appended first; use its page
      }
    }
    page = next;
  }
}

std::size_t FramePool::page_count() const {
  std::size_t n = 0;
  for (const FramePage* p = first_; p != nullptr; p = p->next.load(std::memory_order_acquire)) ++n;
  return n;
}

}  // namespace korvat::recorder
