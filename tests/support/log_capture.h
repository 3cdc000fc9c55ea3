/*
 * LogCapture keeps the level, target and message of each log record from its construction until
 * its destruction; tests query the list or clear it.
 */
#pragma once
// Collects the log records of a test.
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace korvat::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  bool contains(const std::string& message) const;
  std::size_t count(const std::string& message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  // The id from log::add_observer, handed back to log::remove_observer by the destructor.
  int id_;
};

}  // namespace korvat::testing
