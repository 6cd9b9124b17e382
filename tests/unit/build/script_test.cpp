// scripts/make-image, the command users run: it leaves nothing in $TMPDIR
// whether it packs, refuses or is ended by a signal, runs started side by
// side on a build directory that is out of date all succeed, and a build
// waits for the packs still reading the directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "image/build/elf_file.h"
#include "image/build/image_file.h"
#include "tests/unit/build/fixture.h"

namespace boot::test {
namespace {

namespace fs = std::filesystem;

struct script_run {
  int status = -1;  // exit status, or -1 when ended by a signal or timed out
  int signal = 0;   // the signal that ended it
  std::string output;
};

// Starts scripts/make-image with the settings added to the environment, its
// standard output and error going to the file log.
pid_t start_script(const std::vector<std::string>& args, const std::vector<std::string>& settings,
                   const std::string& log) {
  std::vector<std::string> argv = {MAKE_IMAGE_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> environment = settings;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    for (auto& e : environment) putenv(e.data());
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the script, calling meanwhile about every 20 ms; a script that
// has not finished after the time is killed.
script_run finish_script(pid_t pid, const std::string& log, int seconds,
                         const std::function<void(pid_t)>& meanwhile = {}) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  bool killed = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    if (meanwhile) meanwhile(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  script_run r;
  auto text = read_file(log);
  r.output.assign(text.begin(), text.end());
  if (killed) r.output += "(killed after " + std::to_string(seconds) + " s)";
  r.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = !killed && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

// The environment of a run: an empty $TMPDIR of its own, the build directory
// and a fixed release text.
std::vector<std::string> script_environment(const std::string& tmp, const std::string& build_dir) {
  return {"TMPDIR=" + tmp, "BOOT_BUILD_DIR=" + build_dir, "SOURCE_DATE_EPOCH=86400",
          "BOOTIMAGE_BUILD_ACCOUNT=tester", "BOOTIMAGE_BUILD_HOST=fixture"};
}

std::string listing(const std::string& dir) {
  std::string names;
  for (const auto& e : fs::directory_iterator(dir)) names += " " + e.path().filename().string();
  return names;
}

enum class outcome { packs, refuses, signalled };

struct tmpdir_case {
  const char* name;
  outcome how;
  int signal_number = 0;
};

void PrintTo(const tmpdir_case& c, std::ostream* os) { *os << c.name; }

class MakeImageScript : public ::testing::TestWithParam<tmpdir_case> {};

// The build directory is the one these tests were built in, up to date: the
// script's configure-and-build step finds nothing to do.
TEST_P(MakeImageScript, LeavesNothingInTmpdir) {
  const auto& c = GetParam();
  auto dir = fixture_dir(std::string("script_") + c.name);
  std::string tmp = dir + "/tmp", out = dir + "/image.bin", log = dir + "/log";
  fs::create_directories(tmp);
  std::string kernel = build_kernel(dir, {});
  if (c.how == outcome::refuses) {
    kernel = dir + "/junk.bin";
    write_file(kernel, std::vector<uint8_t>(3000, 0x5a));
  }
  auto environment = script_environment(tmp, BOOT_BINARY_DIR);
  // The signal comes while the tool links, through an ld first on the path
  // that says where it runs and waits.
  std::string started = dir + "/linker-started";
  if (c.how == outcome::signalled) {
    fs::create_directories(dir + "/bin");
    std::string script = "#!/bin/sh\necho $$ > " + started + ".new\nmv " + started + ".new " + started +
                         "\nexec sleep 60\n";
    write_file(dir + "/bin/ld", std::span(reinterpret_cast<const uint8_t*>(script.data()), script.size()));
    fs::permissions(dir + "/bin/ld", fs::perms::owner_all);
    environment.push_back("PATH=" + dir + "/bin:" + std::getenv("PATH"));
  }
  bool sent = false;
  pid_t pid = start_script({"--kernel", kernel, "--out", out}, environment, log);
  script_run r = finish_script(pid, log, 300, [&](pid_t script) {
    if (c.how == outcome::signalled && !sent && fs::exists(started)) {
      kill(script, c.signal_number);
      sent = true;
    }
  });

  switch (c.how) {
    case outcome::packs:
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(crc32_register(read_file(out)), 0u);
      break;
    case outcome::refuses:
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_EQ(r.output, "make-image: not an ELF file (bad magic)\n");
      EXPECT_FALSE(fs::exists(out));
      break;
    case outcome::signalled: {
      ASSERT_TRUE(sent) << r.output;
      EXPECT_EQ(r.signal, c.signal_number) << r.output;
      auto pid_text = read_file(started);
      pid_t linker_pid = std::stoi(std::string(pid_text.begin(), pid_text.end()));
      EXPECT_NE(kill(linker_pid, 0), 0) << "the linker still runs";
      EXPECT_FALSE(fs::exists(out));
      break;
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp)) << "left in $TMPDIR:" << listing(tmp);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, MakeImageScript,
                         ::testing::Values(tmpdir_case{"packs", outcome::packs},
                                           tmpdir_case{"refuses", outcome::refuses},
                                           tmpdir_case{"sigint", outcome::signalled, SIGINT},
                                           tmpdir_case{"sigterm", outcome::signalled, SIGTERM},
                                           tmpdir_case{"sighup", outcome::signalled, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A test's directory with the fixture kernel and the environment of runs on
// a build directory of its own there, yet to be configured and built.
struct own_build {
  std::string dir, tmp, build_dir, kernel;
  std::vector<std::string> environment;
};

own_build make_own_build(const std::string& name) {
  own_build b;
  b.dir = fixture_dir(name);
  b.tmp = b.dir + "/tmp";
  b.build_dir = b.dir + "/build";
  fs::create_directories(b.tmp);
  b.kernel = build_kernel(b.dir, {});
  b.environment = script_environment(b.tmp, b.build_dir);
  // Each build takes a few of the machine's processors, not all of them.
  b.environment.push_back("CMAKE_BUILD_PARALLEL_LEVEL=3");
  return b;
}

// Four runs started at once, as a build system starts them, on a build
// directory that has yet to be configured and built: one configures and
// builds while the others wait for it, and all pack the same image.
TEST(MakeImageScriptSideBySide, AllSucceedOnAFreshBuildDirectory) {
  auto [dir, tmp, build_dir, kernel, environment] = make_own_build("script_side_by_side");
  const int runs = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < runs; ++i)
    pids.push_back(start_script({"--kernel", kernel, "--out", dir + "/image." + std::to_string(i)}, environment,
                                dir + "/log." + std::to_string(i)));
  std::vector<std::vector<uint8_t>> images;
  for (int i = 0; i < runs; ++i) {
    script_run r = finish_script(pids[i], dir + "/log." + std::to_string(i), 900);
    EXPECT_EQ(r.status, 0) << "run " << i << ": " << r.output;
    if (r.status == 0) images.push_back(read_file(dir + "/image." + std::to_string(i)));
  }
  ASSERT_EQ(images.size(), size_t(runs));
  for (const auto& image : images) {
    EXPECT_EQ(crc32_register(image), 0u);
    EXPECT_TRUE(image == images[0]) << "the runs packed different images";
  }
  EXPECT_TRUE(fs::is_empty(tmp)) << "left in $TMPDIR:" << listing(tmp);
}

// Whether a process waits for a lock on the file with that inode number.
bool lock_awaited(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  std::string file = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line))
    if (line.find(" -> ") != std::string::npos && line.find(file) != std::string::npos) return true;
  return false;
}

// Whether the process has ended, leaving it to be waited for.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits up to the time for the condition, checking it every 20 ms.
bool wait_for(const std::function<bool()>& condition, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Two packs of an up-to-date build link the protected-mode part at the same
// moment; an object they link then goes out of date, as its source's edit
// would make it, and a run started meanwhile rebuilds it only once both
// packs have finished.  The packs wait in their link, through an ld first on
// their path, until the file go appears.
TEST(MakeImageScriptSideBySide, ABuildWaitsForThePacksReadingIt) {
  auto [dir, tmp, build_dir, kernel, environment] = make_own_build("script_build_waits");
  script_run first = finish_script(start_script({"--kernel", kernel, "--out", dir + "/image.first"}, environment,
                                                dir + "/log.first"),
                                   dir + "/log.first", 600);
  ASSERT_EQ(first.status, 0) << first.output;
  auto image = read_file(dir + "/image.first");

  std::string real_ld;
  ASSERT_EQ(run_shell("command -v ld", &real_ld), 0);
  real_ld.erase(real_ld.find_last_not_of("\n") + 1);
  fs::create_directories(dir + "/bin");
  std::string held_ld = "#!/bin/sh\n: > " + dir + "/linking.$$\nwhile [ ! -e " + dir +
                        "/go ]; do sleep 0.02; done\nexec " + real_ld + " \"$@\"\n";
  write_file(dir + "/bin/ld", std::span(reinterpret_cast<const uint8_t*>(held_ld.data()), held_ld.size()));
  fs::permissions(dir + "/bin/ld", fs::perms::owner_all);
  auto held = environment;
  held.push_back("PATH=" + dir + "/bin:" + std::getenv("PATH"));
  const int packs = 2;
  std::vector<pid_t> pids;
  for (int i = 0; i < packs; ++i)
    pids.push_back(start_script({"--kernel", kernel, "--out", dir + "/image." + std::to_string(i)}, held,
                                dir + "/log." + std::to_string(i)));
  auto linking = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind("linking.", 0) == 0;
    return n;
  };
  bool together = wait_for([&] { return linking() == packs; }, 60);
  EXPECT_TRUE(together) << "packs linking at once: " << linking() << " of " << packs;

  std::ifstream list(build_dir + "/image/pm-link.txt");
  std::string object;
  while (std::getline(list, object) && (object.empty() || object[0] == '#')) {
  }
  ASSERT_TRUE(fs::is_regular_file(object)) << object;
  const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
  fs::last_write_time(object, stale);
  struct stat build_st;
  ASSERT_EQ(stat(build_dir.c_str(), &build_st), 0);
  pid_t rebuild = start_script({"--kernel", kernel, "--out", dir + "/image.rebuilt"}, environment, dir + "/log.rebuilt");
  // The rebuilding run comes to wait for the lock, or (were the packs' hold
  // missing) rebuilds the object and finishes.
  bool settled = wait_for([&] {
    return lock_awaited(build_st.st_ino) || has_ended(rebuild) || fs::last_write_time(object) != stale;
  }, 120);
  EXPECT_TRUE(settled);
  EXPECT_TRUE(fs::last_write_time(object) == stale) << "the object was rebuilt while the packs linked it";
  EXPECT_FALSE(has_ended(rebuild)) << "the rebuilding run finished while the packs linked";

  write_file(dir + "/go", {});
  for (int i = 0; i < packs; ++i) {
    script_run r = finish_script(pids[i], dir + "/log." + std::to_string(i), 120);
    EXPECT_EQ(r.status, 0) << "pack " << i << ": " << r.output;
    if (r.status == 0) {
      EXPECT_TRUE(read_file(dir + "/image." + std::to_string(i)) == image) << "pack " << i;
    }
  }
  script_run r = finish_script(rebuild, dir + "/log.rebuilt", 300);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::last_write_time(object) != stale) << "the rebuilding run left the object out of date";
  if (r.status == 0) {
    EXPECT_TRUE(read_file(dir + "/image.rebuilt") == image);
  }
  EXPECT_TRUE(fs::is_empty(tmp)) << "left in $TMPDIR:" << listing(tmp);
}

}  // namespace
}  // namespace boot::test
