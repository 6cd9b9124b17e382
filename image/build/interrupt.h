// Cleaning up when a signal ends a run (SIGINT, SIGTERM, SIGHUP from a dropped
// session, SIGPIPE from a reader that went away): the assembler or linker
// that is running, the temporary work directory with the files the builder
// puts into it, and the partial image go with the builder, so that an
// interrupted run leaves nothing behind.
//
// The handler may only make calls that are safe in a signal handler (kill,
// waitpid, unlink, rmdir), so what it removes is registered beforehand in
// fixed buffers; the steps that create such a thing hold those signals back
// until it is registered.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>

namespace boot {

// Installs the handlers.  The make-image command does; tests that call the
// packer directly keep their own signal dispositions.
void clean_up_on_interrupt();

// Holds the signals that end a run back while it lives.
class interrupts_held {
 public:
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  sigset_t previous_;
};

// What an interrupted run removes or ends; an empty path or pid 0 clears the
// entry.  The work directory goes with the files of pm_work_files inside it.
void on_interrupt_remove_work_dir(const std::string& dir);
void on_interrupt_remove_partial(const std::string& path);
void on_interrupt_end_child(pid_t pid);

}  // namespace boot
