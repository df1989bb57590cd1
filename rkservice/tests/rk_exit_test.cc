// A browser may leave its process, by exit or by returning from main, without
// releasing the services it started, while they still work and while its
// other threads still call in, from whichever thread drives the library:
// the process must end with its own exit code, and nothing of the service may
// run on what the exit has torn down (under the sanitizers: no report, leaks
// included).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "rk_storage_test_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ExitCase {
  const char* name;
  const char* scenario;  // rk_exit_host's
  const char* how;
  std::vector<std::string> options;
  int runs;
  // The host's probe at its exit work must find the service closed.
  bool closed_first = false;
};

// From "leaving" to the end of the process. Exit gives a call held in the
// browser's main library a few seconds; a hang or an endless wait goes far
// past this, a busy machine under the sanitizers does not.
constexpr auto kExitBound = std::chrono::seconds(120);

const ExitCase kCases[] = {
    {"saves_exit", "saves", "exit", {}, 8},
    {"saves_return", "saves", "return", {}, 8},
    {"flood_exit", "flood", "exit", {}, 8},
    {"flood_return", "flood", "return", {}, 8},
    // Other threads keep calling in while the process leaves.
    {"idle_return_callers", "idle", "return", {"--callers"}, 12},
    {"idle_exit_worker_callers", "idle", "exit", {"--worker", "--callers"}, 12},
    {"idle_thread_callers", "idle", "thread", {"--callers"}, 12},
    {"flood_return_callers", "flood", "return", {"--callers"}, 6},
    // Every call on another thread, bodies read on the pool while the host's
    // own exit work runs: whichever thread leaves, the service is closed
    // before anything it uses goes.
    {"json_return_worker", "json", "return", {"--worker", "--exit-work"}, 6},
    {"json_thread_worker", "json", "thread", {"--worker", "--exit-work"}, 6},
    {"json_thread", "json", "thread", {"--exit-work", "--callers"}, 6},
    {"saves_thread_worker", "saves", "thread", {"--worker", "--exit-work"}, 6},
    // Leaving from the main thread closes the service before any exit work,
    // the host's own included.
    {"json_return_probe", "json", "return", {"--probe"}, 6, true},
    {"saves_exit_probe", "saves", "exit", {"--probe"}, 6, true},
    // Released and unloaded while the work goes on: what the library made is
    // freed.
    {"flood_unload", "flood", "unload", {}, 6},
    {"json_unload_worker", "json", "unload", {"--worker"}, 6},
    // A call that never comes back from the browser's main library.
    {"held_return", "held", "return", {}, 3},
    {"held_exit_worker", "held", "exit", {"--worker"}, 3},
    {"held_thread", "held", "thread", {"--callers"}, 3},
    {"held_unload", "held", "unload", {}, 3},
};

// Names the case in the test's listing, instead of its bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitWithoutRelease : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitWithoutRelease, EndsWithTheHostsOwnCodeAndNoReport) {
#if defined(__SANITIZE_ADDRESS__)
  // The tests turn leak checks off for themselves; the host is checked.
  // intercept_tls_get_addr=0: this toolchain's sanitizer cannot size the
  // dynamic thread-local blocks of this C library ("Can't guess glibc
  // version"), records a made-up range for a thread that touched a loaded
  // library's thread-locals, and its leak check then faults reading it
  // ("Tracer caught signal 11"). The blocks are heap blocks the thread's
  // own static thread-local area points to, so the check still sees what
  // they hold.
  setenv("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0", 1);
#endif
#if defined(__SANITIZE_THREAD__)
  // The host leaves on purpose while its own image server still holds the
  // saves in flight, so that server's threads are never joined: that is the
  // scenario, not a fault. Races are still reported.
  const char* tsan_options = getenv("TSAN_OPTIONS");
  setenv("TSAN_OPTIONS", (std::string(tsan_options != nullptr ? tsan_options : "") + ":report_thread_leaks=0").c_str(),
         1);
#endif
  const ExitCase& c = GetParam();
  const fs::path base = fs::path(testing::TempDir()) / ("rk_exit_" + std::to_string(getpid()));
  // Runs with a count, not a time: a slow machine only takes longer.
  for (int run = 0; run < c.runs; ++run) {
    const fs::path root = base / std::to_string(run);
    fs::create_directories(root);
    std::vector<std::string> args = {c.scenario, c.how, root.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    rktest::ChildProcess host(RK_OUTPUT_DIR "/rk_exit_host", args, root);
    ASSERT_TRUE(host.started());
    std::vector<std::string> lines = host.ReadLines(std::chrono::minutes(5), "leaving");
    const Clock::time_point left_at = Clock::now();
    // Until the output ends with the process.
    for (std::string& line : host.ReadLines(kExitBound)) lines.push_back(std::move(line));
    const auto took = Clock::now() - left_at;
    if (took >= kExitBound) host.Kill();
    const int code = host.Wait();
    std::string output;
    bool left = false;
    bool probed_closed = false;
    for (const std::string& line : lines) {
      output += line + "\n";
      left = left || line == "leaving";
      probed_closed = probed_closed || line == "probe: closed";
    }
    EXPECT_TRUE(left) << "run " << run << "\n" << output;
    EXPECT_EQ(code, 0) << "run " << run << "\n" << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << "run " << run << "\n" << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << "run " << run << "\n" << output;
    if (c.closed_first) {
      EXPECT_TRUE(probed_closed) << "run " << run << "\n" << output;
    }
    EXPECT_LT(took, kExitBound) << "run " << run << "\n" << output;
    if (HasFailure()) break;
  }
  fs::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitWithoutRelease, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
