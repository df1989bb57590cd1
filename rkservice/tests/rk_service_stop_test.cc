// Removing a service, with the real handlers in the process: when the
// removal returns, nothing of the service is left or still running, it
// returns at once whatever the outside does, and work that had not started
// is not done. Also: one user cannot take the work pool from the others.
#include <cpprest/json.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvex/rk_halvex_interface.h"
#include "halvex/rk_halvex_test_controls.h"
#include "handlers/rk_qa_handler.h"
#include "platform/rk_work_pool.h"
#include "rk_http_client.h"
#include "rk_image_test_server.h"
#include "rk_in_process_service.h"
#include "rk_logger.h"
#include "rk_message_router.h"
#include "rk_notify_sender.h"
#include "rk_notify_test_server.h"
#include "rk_service_work.h"
#include "rk_test_http.h"
#include "rk_test_log.h"
#include "rk_test_wait.h"
#include "rkservice.h"

namespace rkservice {
namespace {

namespace fs = std::filesystem;
namespace tc = rkhalvex::test_controls;
using rktest::HttpReply;

constexpr char kService[] = "stopping";

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Descriptors of this process open on anything below the folder.
std::vector<std::string> OpenBelow(const fs::path& folder) {
  std::vector<std::string> open;
  const std::string prefix = fs::weakly_canonical(folder).string() + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0) open.push_back(target.string());
  }
  return open;
}

// A request on a thread of its own, its reply kept.
class Client {
 public:
  Client(int port, std::string raw) : thread_([this, port, raw] {
      reply_ = rktest::Exchange(port, raw, 120000);
      done_ = true;
    }) {}
  ~Client() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  const HttpReply& Reply() {
    if (thread_.joinable()) thread_.join();
    return reply_;
  }

 private:
  HttpReply reply_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The bound of the flat calls that end a service, "about a second", with
// slack for a busy machine and the sanitizers; a removal that waits for the
// outside (120 s here) or for a second's poll of it breaks it.
constexpr std::chrono::seconds kRemovalBound{3};
// How long a transfer is left waiting before its service stops: well past
// the transfer library's own timers of a new connection.
constexpr std::chrono::milliseconds kTransferSettle{600};

// Runs a call that ends the service (the removal by default) on a thread,
// and tells whether it has returned and how long it took.
class Removal {
 public:
  explicit Removal(std::function<void()> end = [] { RkServiceManager::GetInstance()->RemoveRkService(kService); })
      : started_(std::chrono::steady_clock::now()), thread_([this, end] {
          end();
          took_ = std::chrono::steady_clock::now() - started_;
          done_ = true;
        }) {}
  ~Removal() { thread_.join(); }
  // True once it has returned; false when only a hang could keep it.
  bool Returned() { return rktest::WaitUntil([this] { return done_.load(); }, std::chrono::seconds(60)); }
  // Once it has returned.
  std::chrono::milliseconds Took() const { return std::chrono::duration_cast<std::chrono::milliseconds>(took_); }

 private:
  const std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration took_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string CardAdd(const std::string& user, const std::string& key) {
  return rktest::BuildRequest("POST", "/tesselfill/card/add_or_update",
                              {{"UserName", user}, {"Content-Type", "text/plain"}},
                              R"({"type":"account","key":")" + key + R"(","value":"{}"})");
}

std::string QaTree(const std::string& user, const std::string& tree) {
  return rktest::BuildRequest("POST", "/quickaccess/qa", {{"UserName", user}, {"Content-Type", "text/plain"}}, tree);
}

class ServiceStop : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rktest::RaiseDescriptorLimit());
    base_ = fs::path(testing::TempDir()) / ("rk_stop_" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    log_ = base_ / "test.log";
    ASSERT_TRUE(RkServiceManager::GetInstance()->StartLogger(log_.string(), kRkLogInfo));
    // Only a stop of the service, or the test, ends a wait on the outside.
    RkQAHandler::SetNotifyTimeoutsForTesting(std::chrono::seconds(120), std::chrono::seconds(120));
    RkNotifySender::SetDefaultTimeoutsForTesting(std::chrono::seconds(120), std::chrono::seconds(120));
    // Nor does a wait's idle poll: only the stop's wake-up ends it in time.
    RkHttpMultiClient::SetIdleWaitForTesting(std::chrono::seconds(60));
    port_ = rktest::FreeLoopbackPort();
  }

  void TearDown() override {
    RkMessageRouter::SetBeforePoolSubmitForTesting(nullptr);
    notify_.SetReply({});
    notify_.Release();
    RkServiceManager::GetInstance()->RemoveAllService();
    RkHttpMultiClient::SetIdleWaitForTesting(kIdleWait);
    platform::RkWorkPool::Shared().SetLimitsForTesting(platform::RkWorkPool::kMaxThreads,
                                                       platform::RkWorkPool::kMaxQueued,
                                                       platform::RkWorkPool::kReserveThreads);
    fs::remove_all(base_);
  }

  void Start(const fs::path& root) {
    fs::create_directories(root);
    ASSERT_TRUE(rktest::StartInProcessService(kService, port_, root.string(), notify_.host()));
  }

  void HoldNotifications(const std::string& of_user = {}) {
    rktest::NotifyReply held;
    held.held = true;
    held.held_user = of_user;
    notify_.SetReply(held);
  }

  std::string Log() { return rktest::FlushedLog(log_); }

  fs::path base_;
  fs::path log_;
  int port_ = 0;
  rktest::NotifyTestServer notify_;
  const std::chrono::milliseconds kIdleWait = RkHttpMultiClient::IdleWait();
};

// The quick-access store writes a backup when it closes, after its change's
// notification; the browser may move the folder as soon as removal returns.
TEST_F(ServiceStop, RemovalHasEndedEverythingOfTheServiceWhenItReturns) {
  constexpr int kRounds = 120;
  int rounds_left_running = 0;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path root = base_ / ("round" + std::to_string(round));
    Start(root);
    ASSERT_EQ(rktest::Exchange(port_, QaTree("ann", R"([{"url":"a"}])")).status, 200);
    // A change: answered first, then notified.
    ASSERT_EQ(rktest::Exchange(port_, QaTree("ann", R"([{"url":"b"}])")).status, 200);
    RkServiceManager::GetInstance()->RemoveRkService(kService);

    const fs::path backups = root / "ann" / "Backups" / "QuickAccess";
    std::vector<fs::path> written;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(backups, ec)) written.push_back(entry.path());
    const std::vector<std::string> open = OpenBelow(root);
    const bool ended = written.size() == 1 && open.empty() &&
                       ReadFile(written[0]) == ReadFile(root / "ann" / "QuickAccess" / "QaConfig.dat");
    if (!ended) {
      ++rounds_left_running;
      ADD_FAILURE() << "round " << round << ": " << written.size() << " backups, " << open.size()
                    << " descriptors still open below the root" << (open.empty() ? "" : ", such as " + open[0]);
      // What was still running must end before the next round's checks.
      RkServiceManager::GetInstance()->RemoveAllService();
      notify_.Release();
    }
  }
  EXPECT_EQ(rounds_left_running, 0);
}

// A route waiting on the notify host, an image server or the main library
// holds none of the calls that end its service: each returns within its
// bound, and the route's answer is dropped: the client sees its connection
// closed. The outside never answers meanwhile.
TEST_F(ServiceStop, RemovalEndsWaitsOnTheOutsideAtOnce) {
  rktest::ImageTestServer images;
  rktest::ImageReply held_image;
  held_image.mode = rktest::ImageReply::Mode::kHold;
  images.Set("/held.png", held_image);
  void* halvex = dlopen(RK_OUTPUT_DIR "/libhalvex.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(halvex, nullptr);
  const auto held_calls = reinterpret_cast<tc::RkHalvexHeldFn>(dlsym(halvex, tc::kHeldName));
  const auto let_go = reinterpret_cast<tc::RkHalvexLetGoFn>(dlsym(halvex, tc::kLetGoName));
  const auto counters = reinterpret_cast<tc::RkHalvexCountersFn>(dlsym(halvex, tc::kCountersName));
  ASSERT_TRUE(held_calls != nullptr && let_go != nullptr && counters != nullptr);

  const struct {
    const char* what;
    std::string request;
    // Requests the outside has and has not answered. The image server sees
    // its connection close once the stop ends the download, so it counts
    // what it got, less what it answered.
    std::function<size_t()> unanswered;
    // A transfer: it is left waiting a while first, past the transfer
    // library's own short timers of a new connection (some 200 ms), which
    // would otherwise end a wait the stop failed to wake.
    bool transfer;
  } waits[] = {
      {"a form-fill change on its notification", CardAdd("ann", "k"), [&] { return notify_.Held(); }, true},
      {"a note save on its image",
       rktest::BuildRequest("POST", "/kivvet/content", {{"UserName", "bob"}, {"Content-Type", "text/plain"}},
                            R"({"id":"00000001-0000-0000-0000-000000000000","content":"<img src=\")" +
                                images.Url("/held.png") + R"(\">"})"),
       [&] { return images.Requests().size() - static_cast<size_t>(images.Answered()); }, true},
      {"an account call in the main library",
       rktest::BuildRequest("POST", "/account/check", {{"UserName", "cat"}, {"Content-Type", "text/plain"}},
                            std::string("account=") + tc::kHold),
       [&] { return static_cast<size_t>(held_calls()); }, false},
  };
  const struct {
    const char* what;
    std::function<void()> end;
  } endings[] = {
      {"StopRkService", [] { StopRkService(kService); }},
      {"RemoveRkService", [] { RemoveRkService(kService); }},
      {"ReleaseRkService", [] { ReleaseRkService(); }},
  };
  HoldNotifications();
  int account_calls_left = 0;
  for (const auto& ending : endings) {
    for (const auto& wait : waits) {
      const std::string what = std::string(wait.what) + ", " + ending.what;
      Start(base_ / "root");
      const size_t before = wait.unanswered();
      Client client(port_, wait.request);
      ASSERT_TRUE(rktest::WaitUntil([&] { return wait.unanswered() == before + 1; })) << what;
      if (wait.transfer) std::this_thread::sleep_for(kTransferSettle);
      {
        Removal removal(ending.end);
        ASSERT_TRUE(removal.Returned()) << what;
        EXPECT_LT(removal.Took().count(), std::chrono::milliseconds(kRemovalBound).count()) << what << " (ms)";
        EXPECT_EQ(wait.unanswered(), before + 1) << what << ": the outside answered";
      }
      EXPECT_EQ(client.Reply().status, 0) << what << ": " << client.Reply().body;
      RemoveRkService(kService);
      if (wait.request.find("/account/") != std::string::npos) ++account_calls_left;
    }
  }
  // The calls left in the main library end there; each one's object is
  // released after it, not under it.
  int32_t acquired = 0, released = 0;
  ASSERT_TRUE(counters(rkhalvex::kRkAccountServiceName, &acquired, &released));
  EXPECT_EQ(released, acquired - account_calls_left);
  let_go();
  EXPECT_TRUE(rktest::WaitUntil([&] {
    counters(rkhalvex::kRkAccountServiceName, &acquired, &released);
    return held_calls() == 0 && released == acquired;
  }));
  const std::string log = Log();
  EXPECT_NE(log.find("Send sync notify " + notify_.host() + " : 42 the service is stopping"), std::string::npos)
      << log;
  EXPECT_NE(log.find("get resource error:the service is stopping"), std::string::npos) << log;
}

// A note whose images were still coming in when its service stopped is not
// saved: its client has gone, and the images it was sent with are missing.
TEST_F(ServiceStop, ANoteCutShortByTheStopIsNotSaved) {
  rktest::ImageTestServer images;
  rktest::ImageReply held_image;
  held_image.mode = rktest::ImageReply::Mode::kHold;
  images.Set("/held.png", held_image);
  const fs::path root = base_ / "root";
  Start(root);
  const auto notes = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    return rktest::Exchange(port_, rktest::BuildRequest(method, target, {{"UserName", "dan"}, {"Content-Type", "text/plain"}}, body));
  };
  ASSERT_EQ(notes("POST", "/kivvet/note/importbookmarks", R"([{"title":"kept","url":"http://127.0.0.1/kept"}])").status, 200);
  const HttpReply listed = notes("GET", "/kivvet/allurlnotes");
  ASSERT_EQ(listed.status, 200);
  std::string id;
  const web::json::value listing = web::json::value::parse(listed.body);
  for (const web::json::value& node : listing.at("nodes").as_array()) {
    if (node.at("fn").as_string() == "kept") id = node.at("id").as_string();
  }
  ASSERT_EQ(id.size(), 36u) << listed.body;
  const auto save = [&](const std::string& html) {
    return rktest::BuildRequest("POST", "/kivvet/content", {{"UserName", "dan"}, {"Content-Type", "text/plain"}},
                                R"({"id":")" + id + R"(","content":")" + html + R"("})");
  };
  ASSERT_EQ(rktest::Exchange(port_, save("<p>first</p>")).status, 200);
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) Start(root);
    Client client(port_, save(R"(<p>cut short</p><img src=\")" + images.Url("/held.png") + R"(\">)"));
    ASSERT_TRUE(rktest::WaitUntil([&] { return images.Requests().size() == static_cast<size_t>(round + 1); }));
    {
      Removal removal;
      ASSERT_TRUE(removal.Returned());
    }
    EXPECT_EQ(client.Reply().status, 0) << client.Reply().body;
  }
  Start(root);
  const HttpReply data = notes("GET", "/kivvet/get_notedata?id=" + id);
  ASSERT_EQ(data.status, 200);
  EXPECT_NE(data.body.find("<p>first</p>"), std::string::npos) << data.body;
  EXPECT_EQ(data.body.find("cut short"), std::string::npos) << data.body;
}

// A route that took its share of the pool while the service ran but gets a
// thread only after the stop began (after the queued work was dropped) is
// not done either: the service may be started again only once it is gone.
TEST_F(ServiceStop, WorkThatGetsAThreadAfterTheStopIsNotDone) {
  std::atomic<bool> held{false};
  std::unique_ptr<Client> client;
  // The change waits, its body in, until the stop has begun and closed its
  // connection: the stop waits for it, and it goes to the pool only then.
  RkMessageRouter::SetBeforePoolSubmitForTesting([&](const std::string& user) {
    if (user != "late") return;
    held = true;
    rktest::WaitUntil([&] { return RkServiceWork::CurrentStopping() && client->done(); }, std::chrono::seconds(60));
  });
  const fs::path root = base_ / "root";
  Start(root);
  client = std::make_unique<Client>(port_, CardAdd("late", "k"));
  ASSERT_TRUE(rktest::WaitUntil([&] { return held.load(); }));
  {
    Removal stop([] { StopRkService(kService); });
    ASSERT_TRUE(stop.Returned());
  }
  EXPECT_EQ(client->Reply().status, 0) << client->Reply().body;
  RkMessageRouter::SetBeforePoolSubmitForTesting(nullptr);
  // Whatever the pool got has run (or been refused) before the service opens again.
  ASSERT_TRUE(rktest::WaitUntil([] {
    const platform::RkWorkPool::Load load = platform::RkWorkPool::Shared().CurrentLoad();
    return load.busy == 0 && load.queued == 0;
  }));
  ASSERT_TRUE(RkServiceManager::GetInstance()->StartRkService(kService));
  const HttpReply listed = rktest::Request(port_, "GET", "/tesselfill/card/all?type=account", {{"UserName", "late"}});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[]");
}

// A route that the stop cuts short answers nothing, even when it ends before
// the listener has closed its connection: here the close waits for a request
// held on one of the listener's threads until the cut route has ended.
TEST_F(ServiceStop, TheAnswerOfARouteCutShortIsDropped) {
  rktest::ImageTestServer images;
  rktest::ImageReply held_image;
  held_image.mode = rktest::ImageReply::Mode::kHold;
  images.Set("/held.png", held_image);
  std::atomic<bool> held{false};
  RkMessageRouter::SetBeforePoolSubmitForTesting([&](const std::string& user) {
    if (user != "holder") return;
    held = true;
    // Only the cut route counts as running: the held request is a listener call.
    rktest::WaitUntil(
        [] { return RkServiceWork::CurrentStopping() && RkServiceWork::Current()->RunningCount() == 0; },
        std::chrono::seconds(60));
  });
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    held = false;
    Start(base_ / "root");
    Client cut(port_, rktest::BuildRequest("POST", "/kivvet/content", {{"UserName", "eve"}, {"Content-Type", "text/plain"}},
                                           R"({"id":"00000001-0000-0000-0000-000000000000","content":"<img src=\")" +
                                               images.Url("/held.png") + R"(\">"})"));
    ASSERT_TRUE(rktest::WaitUntil([&] { return images.Requests().size() == static_cast<size_t>(round + 1); }));
    // No body: routed on the listener's thread, which the close waits for.
    Client holder(port_, rktest::BuildRequest("DELETE", "/tesselfill/card/del", {{"UserName", "holder"}}, ""));
    ASSERT_TRUE(rktest::WaitUntil([&] { return held.load(); }));
    {
      Removal removal;
      ASSERT_TRUE(removal.Returned());
    }
    EXPECT_EQ(cut.Reply().status, 0) << "round " << round << ": " << cut.Reply().body;
    EXPECT_EQ(holder.Reply().status, 0) << "round " << round << ": " << holder.Reply().body;
  }
}

// Work queued behind a full pool when its service stops is never done: its
// client already sees the connection closed. (Only a user that already has
// work in the pool queues; the others are refused at once.)
TEST_F(ServiceStop, WorkThatHadNotStartedIsDroppedUndone) {
  platform::RkWorkPool::Shared().SetLimitsForTesting(2, 8, 0);
  HoldNotifications();
  const fs::path root = base_ / "root";
  Start(root);
  ASSERT_EQ(rktest::Exchange(port_, QaTree("qa", R"([{"url":"a"}])")).status, 200);
  ASSERT_EQ(rktest::Exchange(port_, QaTree("qa", R"([{"url":"b"}])")).status, 200);
  ASSERT_TRUE(rktest::WaitUntil([&] { return notify_.Held() == 1; }));  // one of the pool's two threads
  // The other thread: a change that notifies before it answers.
  std::vector<std::unique_ptr<Client>> cards;
  cards.push_back(std::make_unique<Client>(port_, CardAdd("fill", "k0")));
  ASSERT_TRUE(rktest::WaitUntil([&] { return notify_.Held() == 2; }));
  constexpr int kQueued = 4;
  for (int i = 1; i <= kQueued; ++i) {
    cards.push_back(std::make_unique<Client>(port_, CardAdd("fill", "k" + std::to_string(i))));
  }
  ASSERT_TRUE(rktest::WaitUntil([] { return platform::RkWorkPool::Shared().CurrentLoad().queued == kQueued; }));
  {
    Removal removal;
    EXPECT_TRUE(removal.Returned());
    EXPECT_EQ(notify_.Held(), 2u);
  }
  for (auto& card : cards) EXPECT_EQ(card->Reply().status, 0) << card->Reply().body;
  EXPECT_NE(Log().find(std::string(kService) + " stopping: 4 requests dropped before they started"),
            std::string::npos);
  notify_.SetReply({});
  notify_.Release();
  platform::RkWorkPool::Shared().SetLimitsForTesting(platform::RkWorkPool::kMaxThreads,
                                                     platform::RkWorkPool::kMaxQueued,
                                                     platform::RkWorkPool::kReserveThreads);
  Start(root);
  const HttpReply listed =
      rktest::Request(port_, "GET", "/tesselfill/card/all?type=account", {{"UserName", "fill"}});
  EXPECT_EQ(listed.status, 200);
  for (int i = 1; i <= kQueued; ++i) {
    EXPECT_EQ(listed.body.find("\"k" + std::to_string(i) + "\""), std::string::npos) << listed.body;
  }
  size_t form_fill_notifications = 0;
  for (const rktest::NotifyRequest& request : notify_.Requests()) {
    if (request.request_line.find("tessel") != std::string::npos) ++form_fill_notifications;
  }
  EXPECT_EQ(form_fill_notifications, 1u);  // k0's, cut short by the stop
}

// A user's form-fill changes wait for each other's notifications; past the
// user's share of the pool they are refused, and other users' changes still
// get a thread and their answer.
TEST_F(ServiceStop, OneUserCannotTakeTheWorkPool) {
  constexpr size_t kPool = RkServiceWork::kMaxPoolWorkPerUser + 4;
  platform::RkWorkPool::Shared().SetLimitsForTesting(kPool, kPool);
  HoldNotifications("heavy");
  Start(base_ / "root");
  constexpr int kChanges = 2 * static_cast<int>(kPool);
  std::vector<std::unique_ptr<Client>> heavy;
  for (int i = 0; i < kChanges; ++i) {
    heavy.push_back(std::make_unique<Client>(port_, CardAdd("heavy", "k" + std::to_string(i))));
  }
  const auto refused = [&] {
    int count = 0;
    for (auto& change : heavy) count += change->done() ? 1 : 0;
    return count;
  };
  const int expect_refused = kChanges - static_cast<int>(RkServiceWork::kMaxPoolWorkPerUser);
  EXPECT_TRUE(rktest::WaitUntil([&] { return refused() == expect_refused && notify_.Held() == 1; }));
  const HttpReply light = rktest::Exchange(port_, CardAdd("light", "k"));
  EXPECT_EQ(light.status, 200) << light.body;
  EXPECT_EQ(notify_.Held(), 1u);
  notify_.Release();
  int ok = 0, unavailable = 0;
  for (auto& change : heavy) {
    const HttpReply& reply = change->Reply();
    if (reply.status == 200) ++ok;
    if (reply.status == 503 && reply.body == "{}") ++unavailable;
  }
  EXPECT_EQ(ok, static_cast<int>(RkServiceWork::kMaxPoolWorkPerUser));
  EXPECT_EQ(unavailable, expect_refused);
  EXPECT_NE(Log().find("[warning] no worker for POST /tesselfill/card/add_or_update: user heavy has 16 requests on "
                       "the pool, the most one user may"),
            std::string::npos);
}

}  // namespace
}  // namespace rkservice
