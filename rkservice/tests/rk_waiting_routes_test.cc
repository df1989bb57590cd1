// Changes that notify the browser wait on its notify host; while it holds
// every notification, the rest of the service must still answer. The notify
// host here reads each notification and holds it until the test lets go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handlers/rk_qa_handler.h"
#include "platform/rk_work_pool.h"
#include "rk_image_test_server.h"
#include "rk_in_process_service.h"
#include "rk_notify_sender.h"
#include "rk_notify_test_server.h"
#include "rk_test_http.h"
#include "rk_test_log.h"
#include "rk_test_wait.h"
#include "rkservice.h"

namespace rkservice {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class WaitingRoutes : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rktest::RaiseDescriptorLimit());

    root_ = fs::path(testing::TempDir()) / ("rk_waiting_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(RkServiceManager::GetInstance()->StartLogger((root_ / "test.log").string(), LogLevel()));
    // Answers come when the test says, never by a time-out.
    RkQAHandler::SetNotifyTimeoutsForTesting(std::chrono::seconds(120), std::chrono::seconds(120));
    RkNotifySender::SetDefaultTimeoutsForTesting(std::chrono::seconds(120), std::chrono::seconds(120));
    notify_ = std::make_unique<rktest::NotifyTestServer>(NotifyAnswer());

    port_ = rktest::FreeLoopbackPort();
    ASSERT_TRUE(rktest::StartInProcessService("waiting", port_, root_.string(), notify_->host()));
  }

  void TearDown() override {
    notify_->Release();
    RkServiceManager::GetInstance()->RemoveAllService();
    platform::RkWorkPool::Shared().SetLimitsForTesting(platform::RkWorkPool::kMaxThreads,
                                                       platform::RkWorkPool::kMaxQueued,
                                                       platform::RkWorkPool::kReserveThreads);
    notify_.reset();
    fs::remove_all(root_);
  }

  virtual RkLogLevel LogLevel() { return kRkLogWarning; }

  // The notify host reads each notification and holds it.
  virtual rktest::NotifyReply NotifyAnswer() {
    rktest::NotifyReply held;
    held.held = true;
    return held;
  }

  std::string Log() { return rktest::FlushedLog(root_ / "test.log"); }

  fs::path root_;
  int port_ = 0;
  std::unique_ptr<rktest::NotifyTestServer> notify_;
};

// The same with a notify host that answers at once.
class AnsweredNotifications : public WaitingRoutes {
 protected:
  rktest::NotifyReply NotifyAnswer() override { return {}; }
};

// A request sent from a thread of its own, answered or not.
class Client {
 public:
  Client(int port, std::string raw, int timeout_ms = 120000)
      : thread_([this, port, raw, timeout_ms] {
          reply_ = rktest::Exchange(port, raw, timeout_ms);
          done_ = true;
        }) {}
  ~Client() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  const rktest::HttpReply& Reply() {
    if (thread_.joinable()) thread_.join();
    return reply_;
  }

 private:
  rktest::HttpReply reply_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string CardAdd(const std::string& user, const std::string& key) {
  return rktest::BuildRequest("POST", "/tesselfill/card/add_or_update",
                              {{"UserName", user}, {"Content-Type", "application/json"}},
                              R"({"type":"account","key":")" + key + R"(","value":"{}"})");
}

std::string QaSave(const std::string& user) {
  return rktest::BuildRequest("POST", "/quickaccess/syncvalue", {{"UserName", user}, {"Content-Type", "application/json"}},
                              R"({"key":"my_site","json":"[]"})");
}

// Whatever a user with no work in the pool asks is answered within this,
// though other users' work holds the pool for far longer.
constexpr int kNewcomerBound = 10000;

struct Change {
  std::string user;
  bool form_fill;
  rktest::HttpReply reply;
  Clock::time_point answered;
};

TEST_F(WaitingRoutes, HeldNotificationsHoldNothingElse) {
  constexpr int kEach = 64;
  constexpr int kOfOneUser = 16;
  std::vector<Change> changes;
  for (bool form_fill : {false, true}) {
    for (int i = 0; i < kEach; ++i) {
      const std::string prefix = form_fill ? "fill-" : "qa-";
      changes.push_back({i < kOfOneUser ? prefix + "same" : prefix + std::to_string(i), form_fill, {}, {}});
    }
  }
  std::vector<std::thread> clients;
  std::atomic<int> qa_answered{0}, fill_answered{0};
  // The two users with many changes come first: once all the threads but
  // the reserve are busy, more of a user's changes wait for a thread.
  std::vector<size_t> order;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].user.find("same") != std::string::npos) order.push_back(i);
  }
  const size_t kSameUsers = order.size();
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].user.find("same") == std::string::npos) order.push_back(i);
  }
  for (size_t i : order) {
    if (clients.size() == kSameUsers) {
      EXPECT_TRUE(rktest::WaitUntil(
          [&] { return platform::RkWorkPool::Shared().CurrentLoad().busy == kSameUsers; }));
    }
    clients.emplace_back([&, i] {
      Change& change = changes[i];
      const std::string raw =
          change.form_fill
              ? rktest::BuildRequest("POST", "/tesselfill/card/add_or_update",
                                     {{"UserName", change.user}, {"Content-Type", "application/json"}},
                                     R"({"type":"account","key":"k)" + std::to_string(i) + R"(","value":"{}"})")
              : rktest::BuildRequest("POST", "/quickaccess/syncvalue",
                                     {{"UserName", change.user}, {"Content-Type", "application/json"}},
                                     R"({"key":"my_site","json":"[]"})");
      change.reply = rktest::Exchange(port_, raw, 300000);
      change.answered = Clock::now();
      ++(change.form_fill ? fill_answered : qa_answered);
    });
  }

  // Quick access answers first and then notifies, every change on its own;
  // form fill notifies first, one notification at a time per user.
  const size_t kHeld = kEach + (kEach - kOfOneUser) + 1;
  const bool all_held =
      rktest::WaitUntil([&] { return qa_answered == kEach && notify_->Held() == kHeld; }, std::chrono::seconds(120));
  const rktest::HttpReply bystander =
      rktest::Request(port_, "GET", "/kivvet/hit", {{"UserName", "reader"}});
  const size_t held_when_answered = notify_->Held();
  const int fill_answered_then = fill_answered;
  const Clock::time_point released = Clock::now();
  notify_->Release();
  for (auto& client : clients) client.join();

  EXPECT_TRUE(all_held) << notify_->Held() << " held, " << qa_answered << " quick-access replies";
  EXPECT_EQ(bystander.status, 200);
  EXPECT_EQ(bystander.body, "{}");
  EXPECT_EQ(held_when_answered, kHeld);
  EXPECT_EQ(fill_answered_then, 0);
  std::map<std::string, int> notified;
  for (const rktest::NotifyRequest& request : notify_->Requests()) ++notified[request.Header("UserName")];
  for (const Change& change : changes) {
    EXPECT_EQ(change.reply.status, 200) << change.user;
    // A form-fill change is answered only after its notification was.
    if (change.form_fill) {
      EXPECT_GT(change.answered, released) << change.user;
    }
  }
  EXPECT_EQ(notified["qa-same"], kOfOneUser);
  EXPECT_EQ(notified["fill-same"], kOfOneUser);
  EXPECT_EQ(notified["qa-20"], 1);
  EXPECT_EQ(notified["fill-20"], 1);
  EXPECT_EQ(notify_->Requests().size(), 2u * kEach);
}

// Note saves whose images never come hold the pool's threads for their
// download limit, and more of them wait behind, for rounds of it; a user with
// no work in the pool takes a thread of the reserve at once, request after
// request.
TEST_F(AnsweredNotifications, ANewcomerIsNotQueuedBehindHeldNoteSaves) {
  platform::RkWorkPool& pool = platform::RkWorkPool::Shared();
  pool.SetLimitsForTesting(4, 16, 2);
  rktest::ImageTestServer images;
  rktest::ImageReply held;
  held.mode = rktest::ImageReply::Mode::kHold;
  images.Set("/held.png", held);
  const std::string save = R"({"id":"0BADF00D-0000-4000-8000-000000000000","content":"<p><img src=\")" +
                           images.Url("/held.png") + R"(\"></p>"})";
  constexpr int kSavers = 2;
  constexpr int kSavesEach = 8;
  std::vector<std::unique_ptr<Client>> saves;
  for (int i = 0; i < kSavers * kSavesEach; ++i) {
    saves.push_back(std::make_unique<Client>(
        port_, rktest::BuildRequest("POST", "/kivvet/content",
                                    {{"UserName", "saver" + std::to_string(i % kSavers)},
                                     {"Content-Type", "application/json"}},
                                    save)));
  }
  // Every save on the pool: on a thread, held, or waiting for one.
  const bool all_in = rktest::WaitUntil([&] {
    const platform::RkWorkPool::Load load = pool.CurrentLoad();
    return load.busy + load.queued == kSavers * kSavesEach && images.Requests().size() == load.busy;
  });
  const size_t savers_busy = pool.CurrentLoad().busy;
  const struct {
    const char* what;
    std::string raw;
  } asks[] = {
      {"card save", CardAdd("newcomer", "k")},
      {"quick-access save", QaSave("newcomer")},
      {"login", rktest::BuildRequest("POST", "/account/login",
                                     {{"UserName", "newcomer"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                                     "account=newcomer")},
  };
  std::vector<rktest::HttpReply> replies;
  for (const auto& ask : asks) {
    replies.push_back(rktest::Exchange(port_, ask.raw, kNewcomerBound));
    // A quick-access save notifies after its answer: the newcomer holds no
    // work again once that is done.
    EXPECT_TRUE(rktest::WaitUntil([&] { return pool.CurrentLoad().busy <= savers_busy; })) << ask.what;
  }
  images.Release();
  for (auto& each : saves) EXPECT_NE(each->Reply().status, 0);

  EXPECT_TRUE(all_in) << pool.CurrentLoad().busy << " busy, " << pool.CurrentLoad().queued << " waiting";
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].status, 200) << asks[i].what << ": " << replies[i].body;
  }
}

// Form-fill changes held at a notify host that does not answer fill the
// pool; a user with no change in it is answered at once: on a thread of the
// reserve, or refused with 503 when none is left, never queued behind them.
TEST_F(WaitingRoutes, ANewcomerIsAnsweredAtOnceWhileOtherUsersChangesAreHeld) {
  platform::RkWorkPool& pool = platform::RkWorkPool::Shared();
  pool.SetLimitsForTesting(4, 8, 1);
  constexpr int kUsers = 3;
  constexpr int kEach = 2;
  std::vector<std::unique_ptr<Client>> changes;
  for (int i = 0; i < kUsers * kEach; ++i) {
    changes.push_back(std::make_unique<Client>(port_, CardAdd("held" + std::to_string(i % kUsers), std::to_string(i))));
  }
  const bool all_in = rktest::WaitUntil([&] {
    const platform::RkWorkPool::Load load = pool.CurrentLoad();
    return load.busy + load.queued == kUsers * kEach;
  });
  const rktest::HttpReply newcomer = rktest::Exchange(port_, QaSave("newcomer"), kNewcomerBound);
  const rktest::HttpReply second = rktest::Exchange(port_, CardAdd("second", "k"), kNewcomerBound);
  const int answered_then = [&] {
    int done = 0;
    for (auto& change : changes) done += change->done() ? 1 : 0;
    return done;
  }();
  notify_->Release();
  for (auto& change : changes) EXPECT_EQ(change->Reply().status, 200) << change->Reply().body;

  EXPECT_TRUE(all_in);
  EXPECT_EQ(answered_then, 0);
  for (const rktest::HttpReply* reply : {&newcomer, &second}) {
    EXPECT_TRUE(reply->status == 200 || reply->status == 503) << reply->status << " " << reply->body;
    if (reply->status == 503) {
      EXPECT_EQ(reply->body, "{}");
    }
  }
  // The form-fill change notifies before it answers: only a refusal comes now.
  EXPECT_EQ(second.status, 503);
  EXPECT_NE(Log().find("[warning] no worker for POST /tesselfill/card/add_or_update: 4 threads busy and"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace rkservice
