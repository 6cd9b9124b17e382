#include "image/build/interrupt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "image/build/pm_link.h"

namespace boot {

namespace {

constexpr size_t work_file_count = std::size(pm_work_files);

// Written only while the signals are held back, read only by the handler.
struct interrupt_state {
  char work_dir[PATH_MAX];
  char work_files[work_file_count][PATH_MAX];
  char partial[PATH_MAX];
  volatile pid_t child;
};
interrupt_state state;

// Copies a path into its buffer, or leaves the buffer empty when it does not
// fit: removing a cut-off name could hit another file.
void store_path(char (&buffer)[PATH_MAX], const std::string& path) {
  buffer[0] = '\0';
  if (path.size() < PATH_MAX) std::memcpy(buffer, path.c_str(), path.size() + 1);
}

extern "C" void remove_and_end(int signal_number) {
  pid_t child = state.child;
  // The child first, with whatever it started: once they are gone they can
  // create nothing more.
  if (child > 0) {
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  for (auto& file : state.work_files)
    if (file[0]) unlink(file);
  if (state.work_dir[0]) rmdir(state.work_dir);
  if (state.partial[0]) unlink(state.partial);
  // Ends the run the way the signal would have, once the handler returns.
  std::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

void clean_up_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  action.sa_mask = interrupt_signals();
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    // What the caller ignores stays ignored: a run started under nohup, or
    // in the background by a shell, must outlive the hang-up or interrupt
    // it was shielded from.
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

interrupts_held::interrupts_held() {
  sigset_t set = interrupt_signals();
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

interrupts_held::~interrupts_held() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void on_interrupt_remove_work_dir(const std::string& dir) {
  interrupts_held hold;
  store_path(state.work_dir, dir);
  for (size_t i = 0; i < work_file_count; ++i)
    store_path(state.work_files[i], dir.empty() || !state.work_dir[0] ? "" : dir + "/" + pm_work_files[i]);
}

void on_interrupt_remove_partial(const std::string& path) {
  interrupts_held hold;
  store_path(state.partial, path);
}

void on_interrupt_end_child(pid_t pid) {
  interrupts_held hold;
  state.child = pid;
}

}  // namespace boot
