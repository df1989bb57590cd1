// The listener that serves is the project's patched one, whatever copy of
// the HTTP library the host process has loaded before, and wherever the
// service library lies. Each case runs in a process of its own (ctest starts
// one per case), so the library loaded first stays that process's affair.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rk_test_http.h"
#include "rkservice.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDebianListener[] = "/usr/lib/x86_64-linux-gnu/libcpprest.so.2.10";

class ListenerLinkage : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("rk_linkage_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
  }
  void TearDown() override {
    if (release_ != nullptr) release_();
    fs::remove_all(root_);
  }

  // Loads the service library from `path`, starts a service on a free port
  // and returns the port (0 on failure).
  int StartService(const fs::path& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    if (library == nullptr) return 0;
    const auto add = reinterpret_cast<decltype(&::AddRkService)>(dlsym(library, "AddRkService"));
    const auto start = reinterpret_cast<decltype(&::StartRkService)>(dlsym(library, "StartRkService"));
    const auto free_memory = reinterpret_cast<decltype(&::FreeMemory)>(dlsym(library, "FreeMemory"));
    release_ = reinterpret_cast<decltype(&::ReleaseRkService)>(dlsym(library, "ReleaseRkService"));
    if (add == nullptr || start == nullptr || free_memory == nullptr || release_ == nullptr) {
      ADD_FAILURE() << "missing export";
      return 0;
    }
    const int port = rktest::FreeLoopbackPort();
    const std::string port_text = std::to_string(port);
    const std::string data = (root_ / "data").string();
    const RkServiceDesc desc = {"linkage", port_text.c_str(), data.c_str(), 1, "http://127.0.0.1:9/notify"};
    char* address = nullptr;
    int length = 0;
    if (!add(&desc) || !start("linkage", &address, &length)) {
      ADD_FAILURE() << "service did not start";
      return 0;
    }
    free_memory(reinterpret_cast<void**>(&address));
    return port;
  }

  // A head of more than 64 KiB: the patched listener answers 431 before it
  // ends; Debian's reads it whole and answers the request ("GET /": 200).
  static int StatusOfAnOverlongHead(int port) {
    rktest::SlowClient client(port);
    if (!client.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Long: ")) return -1;
    const std::string piece(16 * 1024, 'a');
    for (int i = 0; i < 8 && !client.Readable(); ++i) client.Send(piece);
    if (!client.Readable()) client.Send("\r\n\r\n");
    return client.ReceiveReply(30000).status;
  }

  static bool HttpLibraryMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("libcpprest") != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_;
  decltype(&::ReleaseRkService) release_ = nullptr;
};

// A browser may have loaded Debian's copy of the library, unpatched, into its
// global scope before it loads the service.
TEST_F(ListenerLinkage, DebiansCopyLoadedFirstDoesNotServe) {
  ASSERT_NE(dlopen(kDebianListener, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  const int port = StartService(RK_OUTPUT_DIR "/librkservice.so");
  ASSERT_NE(port, 0);
  EXPECT_EQ(StatusOfAnOverlongHead(port), 431);
}

// The service library copied alone to another folder (as a moved build or an
// installed browser has it) needs nothing from the build tree to listen.
TEST_F(ListenerLinkage, ServesFromAnotherFolderWithNoHttpLibraryBeside) {
  const fs::path moved = root_ / "moved" / "librkservice.so";
  fs::create_directories(moved.parent_path());
  fs::copy_file(RK_OUTPUT_DIR "/librkservice.so", moved);
  const int port = StartService(moved);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(HttpLibraryMapped()) << "the service loaded a shared copy of the HTTP library";
  EXPECT_EQ(StatusOfAnOverlongHead(port), 431);
}

}  // namespace
