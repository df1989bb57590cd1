// A host that ends the way a careless browser may: it loads the shipped
// library, starts a service, puts it to work and then leaves the process
// without releasing the service.
//
//   rk_exit_host SCENARIO HOW ROOT [--worker] [--callers] [--exit-work] [--probe]
//
// SCENARIO, the work in flight when it leaves:
//   saves  three users save notes with 8 images each that the host's image
//          server holds; once all 24 downloads wait, it lets the images go
//          and leaves while they come in.
//   flood  24 threads send requests, each for a user not seen before; it
//          leaves once 500 were answered.
//   json   24 threads send changes with bodies (form-fill cards, quick-access
//          trees with a new folder, account forms), each for a user not seen
//          before; it leaves once 500 were answered.
//   held   a call into the browser's main library is held there (the
//          stand-in's hold word); it leaves while it is.
//   idle   nothing: it leaves at once.
// HOW it leaves: exit (the main thread calls exit), return (main returns),
// thread (another thread calls exit while main waits); or unload: it
// releases the services, unloads the library and returns from main.
// --worker   every call of the flat interface, the load and the start
//            included, is made on a thread other than main.
// --callers  two threads call GetServiceAddress and RemoveRkService (of a
//            name never added) in a loop until the process ends.
// --exit-work  exit work of the host's own is registered after the start:
//            half a second, as a browser has.
// --probe    just before it leaves, it registers exit work that reports
//            whether the service still answered then ("probe: closed" or
//            "probe: serving").
// It prints "leaving" just before it leaves, and exits 0 (leaving by exit
// from another thread too).
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halvex/rk_halvex_test_controls.h"
#include "rk_image_test_server.h"
#include "rk_test_http.h"
#include "rkservice.h"

namespace {

constexpr int kSavers = 3;
constexpr int kImagesPerSave = 8;
constexpr int kFlooders = 24;
constexpr int kFloodAnswers = 500;

// Static: the clients outlive main when it returns.
std::atomic<int> g_answered{0};
std::atomic<int> g_next_user{0};
rktest::ImageTestServer* g_images = nullptr;
int g_port = 0;

struct Library {
  void* handle = nullptr;
  decltype(&::AddRkService) add = nullptr;
  decltype(&::StartRkService) start = nullptr;
  decltype(&::RemoveRkService) remove = nullptr;
  decltype(&::ReleaseRkService) release = nullptr;
  decltype(&::GetServiceAddress) address = nullptr;
  decltype(&::FreeMemory) free_memory = nullptr;
};
Library g_library;

int Fail(const char* what) {
  std::fprintf(stderr, "rk_exit_host: %s\n", what);
  return 3;
}

template <typename F>
void Bind(const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(g_library.handle, name));
}

// Loads the library and starts the service; null, or what failed.
const char* LoadAndStart(const std::string& root) {
  g_library.handle = dlopen(RK_OUTPUT_DIR "/librkservice.so", RTLD_NOW | RTLD_LOCAL);
  if (g_library.handle == nullptr) return dlerror();
  Bind("AddRkService", &g_library.add);
  Bind("StartRkService", &g_library.start);
  Bind("RemoveRkService", &g_library.remove);
  Bind("ReleaseRkService", &g_library.release);
  Bind("GetServiceAddress", &g_library.address);
  Bind("FreeMemory", &g_library.free_memory);
  if (g_library.add == nullptr || g_library.start == nullptr || g_library.remove == nullptr ||
      g_library.release == nullptr || g_library.address == nullptr || g_library.free_memory == nullptr) {
    return "missing export";
  }
  g_port = rktest::FreeLoopbackPort();
  const std::string port_text = std::to_string(g_port);
  // Notifications go nowhere: nothing listens on the discard port.
  const RkServiceDesc desc = {"exit", port_text.c_str(), root.c_str(), 1, "http://127.0.0.1:9/notify"};
  char* address = nullptr;
  int length = 0;
  if (!g_library.add(&desc) || !g_library.start("exit", &address, &length)) return "service did not start";
  g_library.free_memory(reinterpret_cast<void**>(&address));
  return nullptr;
}

// Calls in while the process ends; answers must stay those of a service
// that is there, or of none.
void CallInForever() {
  for (;;) {
    char* address = nullptr;
    int length = -1;
    if (g_library.address("exit", &address, &length)) {
      if (address == nullptr || length <= 0) std::abort();
      g_library.free_memory(reinterpret_cast<void**>(&address));
    } else if (address != nullptr || length != -1) {
      std::abort();
    }
    g_library.remove("nobody");
  }
}

std::string NoteWithImages(const rktest::ImageTestServer& images, int saver) {
  std::string html;
  for (int i = 0; i < kImagesPerSave; ++i) {
    html += "<img src=\\\"" + images.Url("/held" + std::to_string(saver) + "-" + std::to_string(i) + ".png") + "\\\">";
  }
  return R"({"id":"00000001-0000-0000-0000-000000000000","content":")" + html + R"("})";
}

// A change with a body, of one kind or another by the user's number.
std::string ChangeWithBody(int user) {
  const std::string name = "u" + std::to_string(user);
  switch (user % 3) {
    case 0:
      return rktest::BuildRequest("POST", "/tesselfill/card/add_or_update",
                                  {{"UserName", name}, {"Content-Type", "application/json"}},
                                  R"({"type":"account","key":"k","value":"{\"n\":1}"})");
    case 1:
      return rktest::BuildRequest("POST", "/quickaccess/qa", {{"UserName", name}, {"Content-Type", "application/json"}},
                                  R"([{"title":"F","children":[]}])");
    default:
      return rktest::BuildRequest("POST", "/account/check",
                                  {{"UserName", name}, {"Content-Type", "application/x-www-form-urlencoded"}},
                                  "account=a%40b.c");
  }
}

const char* PutToWork(const std::string& scenario) {
  const int port = g_port;
  if (scenario == "saves") {
    g_images = new rktest::ImageTestServer();
    rktest::ImageTestServer* const images = g_images;
    rktest::ImageReply held;
    held.mode = rktest::ImageReply::Mode::kHold;
    for (int saver = 0; saver < kSavers; ++saver) {
      for (int i = 0; i < kImagesPerSave; ++i) {
        held.body = "image " + std::to_string(saver) + "-" + std::to_string(i);
        images->Set("/held" + std::to_string(saver) + "-" + std::to_string(i) + ".png", held);
      }
      const std::string raw = rktest::BuildRequest(
          "POST", "/kivvet/content", {{"UserName", "saver" + std::to_string(saver)}, {"Content-Type", "text/plain"}},
          NoteWithImages(*images, saver));
      std::thread([port, raw] { rktest::Exchange(port, raw, 600000); }).detach();
    }
    if (!images->WaitForInFlight(kSavers * kImagesPerSave)) return "the downloads did not all start";
    images->Release();
  } else if (scenario == "flood" || scenario == "json") {
    const bool bodies = scenario == "json";
    for (int i = 0; i < kFlooders; ++i) {
      std::thread([port, bodies] {
        for (;;) {
          const int user = g_next_user++;
          rktest::HttpReply reply;
          if (bodies) {
            reply = rktest::Exchange(port, ChangeWithBody(user));
          } else {
            const std::string target = user % 2 == 0 ? "/tesselfill/card/all?type=account" : "/account/list";
            reply = rktest::Request(port, "GET", target, {{"UserName", "u" + std::to_string(user)}});
          }
          if (reply.status != 0) ++g_answered;
        }
      }).detach();
    }
    while (g_answered < kFloodAnswers) std::this_thread::yield();
  } else if (scenario == "held") {
    const std::string raw =
        rktest::BuildRequest("POST", "/account/check", {{"UserName", "held"}, {"Content-Type", "text/plain"}},
                             std::string("account=") + rkhalvex::test_controls::kHold);
    std::thread([port, raw] { rktest::Exchange(port, raw, 600000); }).detach();
    // The service loaded the stand-in by this path: this is the same copy.
    void* halvex = dlopen(RK_OUTPUT_DIR "/libhalvex.so", RTLD_NOW | RTLD_LOCAL);
    if (halvex == nullptr) return dlerror();
    const auto held = reinterpret_cast<rkhalvex::test_controls::RkHalvexHeldFn>(
        dlsym(halvex, rkhalvex::test_controls::kHeldName));
    if (held == nullptr) return "the stand-in lacks its hold control";
    while (held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else if (scenario != "idle") {
    return "unknown scenario";
  }
  return nullptr;
}

void ExitWork() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

void Probe() {
  const bool serving = rktest::Request(g_port, "GET", "/").status != 0;
  std::printf("probe: %s\n", serving ? "serving" : "closed");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Fail("usage: rk_exit_host saves|flood|json|held exit|return|thread ROOT [options]");
  const std::string scenario = argv[1];
  const std::string how = argv[2];
  const std::string root = argv[3];
  bool worker = false;
  bool callers = false;
  bool exit_work = false;
  bool probe = false;
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--worker") {
      worker = true;
    } else if (option == "--callers") {
      callers = true;
    } else if (option == "--exit-work") {
      exit_work = true;
    } else if (option == "--probe") {
      probe = true;
    } else {
      return Fail("unknown option");
    }
  }
  if (how != "exit" && how != "return" && how != "thread" && how != "unload") return Fail("unknown way to leave");
  if (how == "unload" && callers) return Fail("nothing may call into a library that is unloaded");

  const char* failure = nullptr;
  if (worker) {
    std::thread([&] { failure = LoadAndStart(root); }).join();
  } else {
    failure = LoadAndStart(root);
  }
  if (failure != nullptr) return Fail(failure);
  if (exit_work) std::atexit(&ExitWork);
  if (callers) {
    for (int i = 0; i < 2; ++i) std::thread(&CallInForever).detach();
  }

  // Clients run on until the process ends; they are detached so that a
  // return from main leaves them be.
  if ((failure = PutToWork(scenario)) != nullptr) return Fail(failure);
  if (probe) std::atexit(&Probe);
  std::printf("leaving\n");
  std::fflush(stdout);
  if (how == "thread") {
    std::thread([] { std::exit(0); }).detach();
    for (;;) pause();
  }
  if (how == "exit") std::exit(0);
  if (how == "unload") {
    if (worker) {
      std::thread([] { g_library.release(); }).join();
    } else {
      g_library.release();
    }
    if (dlclose(g_library.handle) != 0) return Fail(dlerror());
  }
  return 0;
}
