/*
 * Registers a log observer for the object's lifetime and keeps each record it receives under a
 * mutex, so records may arrive from any thread while the test reads copies.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace korvat::testing {

LogCapture::LogCapture() {
  // The observer captures this, so copy and move are unavailable; the destructor removes the
  // observer before the members go.
  id_ = log::add_observer([this](log::Level level, std::string_view target, std::string_view msg) {
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(target), std::string(msg)});
  });
}

LogCapture::~LogCapture() { log::remove_observer(id_); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& r : records_) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(const std::string& message) const { return count(message) > 0; }

// Matches whole messages exactly, not substrings.
std::size_t LogCapture::count(const std::string& message) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                 [&](auto& r) { return r.message == message; }));
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace korvat::testing
