/*
 * Implements the notes-engine table: each entry turns its UTF-16 and GUID arguments into UTF-8
 * text and hands the work to store_ (local data), sync_ (queued sync runs and fetches) or worker_
 * (the thread that calls the observer). Every body runs inside Guarded, so an exception becomes
 * the entry's fallback value instead of crossing the table. Answers of variable size go out
 * through an RkByteSink, via AnswerTo when built in memory first. In the test build, the
 * constructor and destructor register the engine for RkKivvetTestFire, several entries record
 * their arguments, and chosen answers can replace the store's. CreateRkNoteSyncStorage hands out
 * the engine and DeleteRkNoteSyncStorage takes it back.
 */
#include "rk_kivvet_engine.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include "rk_kivvet_protocol.h"
#include "rk_kivvet_text.h"

#ifdef RK_KIVVET_TESTING
#include "rk_kivvet_test_registry.h"
// Records what an operation got (rk_kivvet_testing.h); nothing, arguments
// unevaluated, in the shipped engine.
#define RK_KIVVET_TEST_CALL(...) RecordTestCall({__VA_ARGS__})
#else
// Unevaluated: the arguments count as used.
#define RK_KIVVET_TEST_CALL(...) static_cast<void>(sizeof(std::initializer_list<std::string>{__VA_ARGS__}))
#endif

namespace rkkivvet {
namespace {

// Nothing thrown inside may leave through the table.
template <typename T, typename F>
T Guarded(T fallback, F&& body) {
  // Any exception from the body, including std::bad_alloc while building strings, yields the
  // fallback.
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// The form for entries that return nothing: an exception is swallowed and the call just returns.
template <typename F>
void Guarded(F&& body) {
  try {
    body();
  } catch (...) {
  }
}

// Grow reserves exactly text.size() bytes; a null result means the sink refused, and nothing is
// copied. An empty answer still calls Grow(0), so its result alone decides success.
bool WriteTo(RkByteSink* sink, const std::string& text) {
  uint8_t* bytes = sink->Grow(text.size());
  if (bytes == nullptr) return false;
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  return true;
}

// Answers through the sink only when the answer is complete.
template <typename F>
bool AnswerTo(RkByteSink* sink, F&& produce) {
  // The answer is built whole in a local string first, so a producer that fails halfway leaves the
  // sink untouched, and && keeps WriteTo from running after a failure. A null sink fails before
  // the producer runs.
  if (sink == nullptr) return false;
  std::string text;
  return produce(&text) && WriteTo(sink, text);
}

// The state that SetObserver reports to each new observer, together with the text "idle".
constexpr int32_t kIdleState = 0;

}  // namespace

// Registering lets RkKivvetTestFire reach this engine's observer.
RkKivvetEngine::RkKivvetEngine() {
#ifdef RK_KIVVET_TESTING
  RegisterTestEngine(this);
#endif
}

// Unregistering takes the engines lock, so a fire in progress finishes before the worker stops and
// the engine goes away.
RkKivvetEngine::~RkKivvetEngine() {
#ifdef RK_KIVVET_TESTING
  UnregisterTestEngine(this);
#endif
  worker_.Stop();
}

bool RkKivvetEngine::InitSync(const char16_t* uid, const char16_t* did, const char16_t* key, const char16_t* app,
                              const char16_t* host, const char16_t* res_host, const char16_t* cver,
                              int32_t vip_level) {
  // All eight settings are converted and handed over as one record; a throw during conversion
  // yields false.
  return Guarded(false, [&] {
    return sync_.Init({Utf16ToUtf8(uid), Utf16ToUtf8(did), Utf16ToUtf8(key), Utf16ToUtf8(app), Utf16ToUtf8(host),
                       Utf16ToUtf8(res_host), Utf16ToUtf8(cver), vip_level});
  });
}

bool RkKivvetEngine::DoSync() {
  // DownloadNodes queues the same run with false; that flag is the only difference between them.
  return Guarded(false, [&] { return sync_.QueueRun(true); });
}

void RkKivvetEngine::Shutdown() {
  Guarded([&] { worker_.Stop(); });
}

void RkKivvetEngine::CloseStore() {
  Guarded([&] { store_.Close(); });
}

bool RkKivvetEngine::OpenStore(const char16_t* path, const char16_t* name) {
  return Guarded(false, [&] {
    const std::string file = Utf16ToUtf8(path);
    // A null or empty path fails before the store is touched; u8path reads the text as UTF-8.
    return !file.empty() && store_.Open(std::filesystem::u8path(file), Utf16ToUtf8(name));
  });
}

void RkKivvetEngine::ReleaseStore() {
  Guarded([&] { store_.Release(); });
}

void RkKivvetEngine::SetObserver(RkKivvetObserver* observer) {
  Guarded([&] {
    // The observer is set first so that the greeting below reaches it; passing null skips the
    // greeting.
    worker_.SetObserver(observer);
    if (observer == nullptr) return;
    // The new observer hears the state at once, on the worker, before this
    // returns.
    worker_.RunAndWait(
        [this] { worker_.Notify([](RkKivvetObserver* o) { o->OnSyncNotify2(kIdleState, 0, "idle"); }); }, true);
  });
}

void RkKivvetEngine::EnterGuestMode() {
  Guarded([&] { sync_.EnterGuestMode(); });
}

void RkKivvetEngine::GetRootId(RkGuid* id) {
  // The zero GUID is written first, so a failing or throwing lookup leaves zero rather than the
  // caller's old value.
  if (id == nullptr) return;
  *id = RkGuid{};
  Guarded([&] { TextToGuid(store_.RootId(), id); });
}

int32_t RkKivvetEngine::SetFolderMinimalist(const RkGuid* id, int32_t from) {
  return Guarded(0, [&] {
    // `from` is only recorded; the store toggles by id alone, and a throw yields 0.
    RK_KIVVET_TEST_CALL("SetFolderMinimalist", IdText(id), std::to_string(from));
    return store_.ToggleMinimalist(IdText(id));
  });
}

bool RkKivvetEngine::AddFavorite(const RkGuid* id, RkGuid* new_id, int32_t flags) {
  return Guarded(false, [&] {
    RK_KIVVET_TEST_CALL("AddFavorite", IdText(id), std::to_string(flags));
    std::string favorite;
    // Unlike RemoveFavorite, the flags reach the store here. The new id is written only on success
    // and only when new_id is non-null.
    if (!store_.AddFavorite(IdText(id), flags, &favorite)) return false;
    if (new_id != nullptr) TextToGuid(favorite, new_id);
    return true;
  });
}

bool RkKivvetEngine::RemoveFavorite(const RkGuid* id, int32_t flags) {
  return Guarded(false, [&] {
    RK_KIVVET_TEST_CALL("RemoveFavorite", IdText(id), std::to_string(flags));
    // The flags are recorded but not passed to the store.
    return store_.RemoveFavorite(IdText(id));
  });
}

bool RkKivvetEngine::GetNodeInfo(const RkGuid* id, RkByteSink* sink) {
  return Guarded(false, [&] { return AnswerTo(sink, [&](std::string* t) { return store_.NodeInfo(IdText(id), t); }); });
}

bool RkKivvetEngine::GetAllUrlNotes(RkByteSink* sink) {
  // Type 0 is passed where GetBookmarkUrlNotes passes its own type.
  return Guarded(false, [&] { return AnswerTo(sink, [&](std::string* t) { return store_.UrlNotes(0, t); }); });
}

bool RkKivvetEngine::GetBookmarkUrlNotes(int32_t type, std::string* out) {
  return Guarded(false, [&] {
    RK_KIVVET_TEST_CALL("GetBookmarkUrlNotes", std::to_string(type));
    // The call is recorded before the null check, so a null out still appears in
    // RkKivvetTestCalls.
    return out != nullptr && store_.UrlNotes(type, out);
  });
}

bool RkKivvetEngine::SetNoteUrl(const RkGuid* id, const char16_t* url, int32_t from) {
  return Guarded(false, [&] {
    RK_KIVVET_TEST_CALL("SetNoteUrl", IdText(id), Utf16ToUtf8(url), std::to_string(from));
    // `from` is only recorded. A null url is recorded too, then fails before the store is touched.
    return url != nullptr && store_.SetNoteUrl(IdText(id), Utf16ToUtf8(url));
  });
}

bool RkKivvetEngine::GetNoteMeta(std::string* out, bool force) {
  return Guarded(false, [&] {
    RK_KIVVET_TEST_CALL("GetNoteMeta", force ? "1" : "0");
    // force is recorded only; NoteMeta never sees it.
    return out != nullptr && store_.NoteMeta(out);
  });
}

bool RkKivvetEngine::ImportBookmarks(const std::u16string* body, std::string* out) {
  return Guarded(false, [&] {
    RK_KIVVET_TEST_CALL("ImportBookmarks", body != nullptr ? Utf16ToUtf8(*body) : std::string("(null)"));
#ifdef RK_KIVVET_TESTING
    // The wait comes after recording, so a test sees the held import in RkKivvetTestCalls while it
    // waits.
    WaitWhileImportsHeld();
#endif
    int32_t count = 0;
    const bool ok = body != nullptr && out != nullptr && store_.ImportBookmarks(Utf16ToUtf8(*body), &count);
    // On success out holds an object with one count member, the number the store reports it
    // imported.
    if (ok) *out = protocol::Dump({{"count", count}});
    // Posted and not waited for, so OnImportData may arrive after this returns. It is sent on
    // failure too, including a null body or out, with a null pointer and ok as the flag.
    worker_.Post([this, ok] { worker_.Notify([ok](RkKivvetObserver* o) { o->OnImportData(nullptr, ok); }); });
    return ok;
  });
}

bool RkKivvetEngine::DownloadNodes() {
  return Guarded(false, [&] { return sync_.QueueRun(false); });
}

bool RkKivvetEngine::SaveResource(const char16_t* name, const uint8_t* data, int32_t length, int32_t,
                                  const char16_t* extension, RkByteSink* sink) {
  // The fourth number is ignored; the reference reaches the sink only when the store succeeded in
  // full.
  return Guarded(false, [&] {
    return AnswerTo(sink, [&](std::string* reference) {
      return store_.SaveResource(Utf16ToUtf8(name), data, length, Utf16ToUtf8(extension), reference);
    });
  });
}

bool RkKivvetEngine::GetNoteContentPath(const RkGuid* id, RkByteSink* sink, bool flag) {
  return Guarded(false, [&] {
    RK_KIVVET_TEST_CALL("GetNoteContentPath", IdText(id), flag ? "1" : "0");
#ifdef RK_KIVVET_TESTING
    std::string chosen;
    // A path chosen for this id wins over the store, even an empty one; ids are matched by their
    // GUID text.
    if (TestContentPath(IdText(id), &chosen)) {
      return AnswerTo(sink, [&](std::string* path) {
        *path = chosen;
        return true;
      });
    }
#endif
    return AnswerTo(sink, [&](std::string* path) { return store_.ContentPath(IdText(id), path); });
  });
}

int32_t RkKivvetEngine::SaveContent(const RkGuid* id, const char* html, int32_t length, int32_t version,
                                    bool has_resources, int32_t from) {
  // The store's own result is returned; a throw yields 3.
  return Guarded(3, [&] {
    RK_KIVVET_TEST_CALL("SaveContent", IdText(id), std::to_string(length), std::to_string(version),
                        has_resources ? "1" : "0", std::to_string(from));
    return store_.SaveContent(IdText(id), html, length, has_resources);
  });
}

bool RkKivvetEngine::ClearNoteResources(const RkGuid* id) {
  return Guarded(false, [&] {
    RK_KIVVET_TEST_CALL("ClearNoteResources", IdText(id));
    return store_.ClearNoteResources(IdText(id));
  });
}

bool RkKivvetEngine::CreateFolder(const RkGuid* parent, const char16_t* name, int32_t, int32_t, const RkGuid* id,
                                  bool) {
  // The two numbers and the flag are ignored; only parent, id and name reach the store.
  return Guarded(false, [&] { return store_.CreateFolder(IdText(parent), IdText(id), Utf16ToUtf8(name)); });
}

bool RkKivvetEngine::CreateNote(const RkGuid* parent, const char16_t* name, int32_t, int32_t et, const char16_t* url,
                                const char16_t* sum, const char16_t* tu, int32_t version, const RkGuid* id, bool) {
  return Guarded(false, [&] {
    // A negative et is how the store tells a folder; a note never has one.
    return et >= 0 && store_.CreateNote({IdText(parent), IdText(id), Utf16ToUtf8(name), et, Utf16ToUtf8(url),
                                         Utf16ToUtf8(sum), Utf16ToUtf8(tu), version});
  });
}

int32_t RkKivvetEngine::CountChildren(const RkGuid* id) {
  return Guarded(-1, [&] { return store_.CountChildren(IdText(id)); });
}

bool RkKivvetEngine::GetNodesUnder(const RkGuid* root, RkByteSink* sink) {
  return Guarded(false, [&] {
#ifdef RK_KIVVET_TESTING
    std::string chosen;
    // The chosen list is written with WriteTo directly, for every root; a null sink gives false.
    if (TestNodesUnder(&chosen)) return sink != nullptr && WriteTo(sink, chosen);
#endif
    return store_.NodesUnder(IdText(root), sink);
  });
}

int32_t RkKivvetEngine::GetUrlNoteCount(const char16_t* url) {
  return Guarded(0, [&] { return store_.UrlNoteCount(Utf16ToUtf8(url)); });
}

bool RkKivvetEngine::GetNodePath(const RkGuid* id, RkByteSink* sink) {
  return Guarded(false, [&] { return AnswerTo(sink, [&](std::string* t) { return store_.NodePath(IdText(id), t); }); });
}

// Not guarded: Busy() goes straight out.
int32_t RkKivvetEngine::GetSyncStatus() { return sync_.Busy(); }

int32_t RkKivvetEngine::GetNoteVersion(const RkGuid* id) {
  return Guarded(-1, [&] { return store_.NoteVersion(IdText(id)); });
}

void RkKivvetEngine::GetLastSyncStatus(int32_t* version, int64_t* sync_time, int32_t* err_code,
                                       int32_t* is_syncing) {
  Guarded([&] {
    RkKivvetSyncState state;
    store_.LastSync(&state);
    // The usn is narrowed to 32 bits, so a value past INT32_MAX does not come out unchanged. Each
    // output is written only when its pointer is non-null.
    if (version != nullptr) *version = static_cast<int32_t>(state.usn);
    if (sync_time != nullptr) *sync_time = state.time;
    if (err_code != nullptr) *err_code = state.error;
    // Taken from the sync side, not from the stored state.
    if (is_syncing != nullptr) *is_syncing = sync_.Busy();
  });
}

bool RkKivvetEngine::ResetSyncVersion(const std::vector<RkGuid>* ids) {
  return Guarded(false, [&] {
    if (ids == nullptr) return false;
#ifdef RK_KIVVET_TESTING
    // Recorded as given, before the filter below: {zero GUID, A} records both ids but reaches the
    // store as {A}. An empty list still reaches the store.
    RecordTestReset(*ids);
#endif
    std::vector<std::string> texts;
    for (const RkGuid& id : *ids) {
      std::string text = IdText(&id);
      if (!text.empty()) texts.push_back(std::move(text));
    }
    return store_.ResetSyncVersion(texts);
  });
}

int32_t RkKivvetEngine::DownloadNoteContent(const RkGuid* id) {
  return Guarded(0, [&] {
    RK_KIVVET_TEST_CALL("DownloadNoteContent", IdText(id));
    // false asks for the content explicitly and returns the queue's answer; RequestMissingContent
    // passes true and drops its result.
    return sync_.QueueContentFetch(IdText(id), false);
  });
}

void RkKivvetEngine::RequestMissingContent(const RkGuid* id) {
  Guarded([&] {
    RK_KIVVET_TEST_CALL("RequestMissingContent", IdText(id));
    sync_.QueueContentFetch(IdText(id), true);
  });
}

bool RkKivvetEngine::TestHttpRes(RkByteSink* sink) {
  return Guarded(false, [&] { return AnswerTo(sink, [&](std::string* t) { return sync_.Describe(t); }); });
}

bool RkKivvetEngine::FireOnWorker(const std::function<void(RkKivvetObserver*)>& call) {
  bool called = false;
  // called is written on the worker and read only after RunAndWait has returned. Notify's result
  // tells whether an observer was there. Not guarded: an exception reaches RkKivvetTestFire's
  // catch.
  worker_.RunAndWait([&] { called = worker_.Notify(call); }, false);
  return called;
}

}  // namespace rkkivvet

bool CreateRkNoteSyncStorage(rkkivvet::RkNoteSyncStorage** storage) {
  if (storage == nullptr) return false;
  // A failed allocation or a throwing constructor leaves *storage null and gives false.
  try {
    *storage = new rkkivvet::RkKivvetEngine();
  } catch (...) {
    *storage = nullptr;
  }
  return *storage != nullptr;
}

void DeleteRkNoteSyncStorage(rkkivvet::RkNoteSyncStorage** storage) {
  if (storage == nullptr || *storage == nullptr) return;
  // The cast back is valid because the pointers this pair deals with are made by
  // CreateRkNoteSyncStorage. Nulling the target makes a second delete a no-op.
  delete static_cast<rkkivvet::RkKivvetEngine*>(*storage);
  *storage = nullptr;
}
