#pragma once
// A started child process, kept by a handle that can tell whether it still runs.
#include <memory>

#include "base/result.h"
#include "platform/code_signature.h"

namespace korvat::platform {

class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // Closes the handle only; the process goes on running.
  ~Process();

  // Asks without waiting: true while the process runs, false once it has ended; an error when
  // the system cannot tell.
  Result<bool> is_running();

  struct Handle;

 private:
  friend Result<Process> start_process(const SignedExecutable& program);
  explicit Process(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Starts the verified file itself (not whatever its path names by now) without arguments, with
// the agent's environment, working directory and standard handles; never through a shell. The
// error is the system's text.
Result<Process> start_process(const SignedExecutable& program);

}  // namespace korvat::platform
