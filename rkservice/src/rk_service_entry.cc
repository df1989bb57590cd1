// The flat exports the browser calls. No exception leaves them; buffers they
// hand out come from malloc here and go back through FreeMemory. Once the
// exit-time close has begun, each answers as if no service existed and does
// nothing (RkFlatCall).
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "rk_flat_call.h"
#include "rk_logger.h"
#include "rkservice.h"

using rkservice::RkFlatCall;
using rkservice::RkServiceInfo;
using rkservice::RkServiceManager;

namespace {

// Copies the text without a NUL into a new buffer; false when it cannot be had.
bool HandOut(const std::string& text, char** out, int* len) {
  // An empty text still gets one byte, so that a null return from malloc(0) is not taken for a
  // failure; *len is then 0. The buffer has no NUL, so callers must go by *len.
  char* buffer = static_cast<char*>(std::malloc(text.empty() ? 1 : text.size()));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, text.data(), text.size());
  *out = buffer;
  *len = static_cast<int>(text.size());
  return true;
}

// "Log Files" under the root, or the root itself when that folder cannot be had.
std::filesystem::path LogFolder(const std::filesystem::path& root) {
  const std::filesystem::path folder = root / "Log Files";
  std::error_code ec;
  // The error_code overloads never throw. A failed check leaves ec set and returns false, so the
  // code goes on to the next test.
  if (std::filesystem::is_directory(folder, ec)) return folder;
  if (std::filesystem::exists(folder, ec)) return root;  // a file of that name
  std::filesystem::create_directories(folder, ec);
  // The returned folder may not exist if it could not be made; the log then goes directly under
  // the root.
  return ec ? root : folder;
}

}  // namespace

extern "C" {

RK_EXPORT bool StartLogger(const char* file, int level) {
  if (file == nullptr) return false;
  // Held for the whole call, so that the exit-time close can wait for it to end. It tests false
  // once that close has begun.
  const RkFlatCall call;
  if (!call) return false;
  try {
    return RkServiceManager::GetInstance()->StartLogger(file, static_cast<rkservice::RkLogLevel>(level));
  } catch (...) {
    return false;
  }
}

RK_EXPORT bool AddRkService(const RkServiceDesc* desc) {
  if (desc == nullptr || desc->name == nullptr || desc->port == nullptr || desc->root_path == nullptr ||
      desc->notify_host == nullptr) {
    return false;
  }
  const RkFlatCall call;
  if (!call) return false;
  try {
    RkServiceManager* manager = RkServiceManager::GetInstance();
    RkServiceInfo info;
    info.name = desc->name;
    info.port = desc->port;
    info.root_path = desc->root_path;
    info.local_only = desc->local_only != 0;
    info.notify_host = desc->notify_host;

    const std::filesystem::path root = std::filesystem::u8path(info.root_path);
    const std::filesystem::path log_file = LogFolder(root) / "rkservice.log";
    std::error_code ec;
    // A file "rklog.a" in the root turns on full logging: the request and reply trace, and the
    // trace log level. Otherwise only warnings and above are logged.
    int level = rkservice::kRkLogWarning;
    if (std::filesystem::exists(root / "rklog.a", ec)) {
      manager->SetPrintAllLog(true);
      level = rkservice::kRkLogTrace;
    }
    // Goes through the exported StartLogger, which takes its own RkFlatCall. Its result is
    // ignored, so the service is added even when the log cannot be opened.
    StartLogger(log_file.u8string().c_str(), level);
    return manager->AddRkService(info);
  } catch (...) {
    return false;
  }
}

RK_EXPORT bool StartRkService(const char* name, char** out, int* len) {
  // Zeroed first, so that *len reads 0 after every failure once len itself is non-null.
  if (len != nullptr) *len = 0;
  if (name == nullptr || out == nullptr || len == nullptr) return false;
  const RkFlatCall call;
  if (!call) return false;
  try {
    RkServiceManager* manager = RkServiceManager::GetInstance();
    if (!manager->StartRkService(name)) return false;
    const std::string address = manager->GetServiceAddress(name);
    // An empty address means the service is not running, so nothing is handed out.
    if (address.empty()) return false;
    return HandOut(address, out, len);
  } catch (...) {
    *len = 0;
    return false;
  }
}

RK_EXPORT void StopRkService(const char* name) {
  if (name == nullptr) return;
  const RkFlatCall call;
  if (!call) return;
  try {
    RkServiceManager::GetInstance()->StopRkService(name);
  } catch (...) {
  }
}

RK_EXPORT void RemoveRkService(const char* name) {
  if (name == nullptr) return;
  const RkFlatCall call;
  if (!call) return;
  try {
    RkServiceManager::GetInstance()->RemoveRkService(name);
  } catch (...) {
  }
}

RK_EXPORT void ReleaseRkService(void) {
  const RkFlatCall call;
  if (!call) return;
  try {
    RkServiceManager::GetInstance()->RemoveAllService();
  } catch (...) {
  }
}

RK_EXPORT bool GetServiceAddress(const char* name, char** out, int* len) {
  if (name == nullptr) return false;
  const RkFlatCall call;
  if (!call) return false;
  try {
    RkServiceManager* manager = RkServiceManager::GetInstance();
    // Unlike StartRkService, *len is not zeroed on the failure paths here.
    if (out == nullptr || len == nullptr) return false;
    const std::string address = manager->GetServiceAddress(name);
    if (address.empty()) return false;
    return HandOut(address, out, len);
  } catch (...) {
    return false;
  }
}

RK_EXPORT void GetServiceVersion(char** out) {
  const RkFlatCall call;
  if (!call) {
    // Only this path sets *out to null. The other returns leave it as the caller had it.
    if (out != nullptr) *out = nullptr;
    return;
  }
  try {
    RkServiceManager* manager = RkServiceManager::GetInstance();
    if (out == nullptr) return;
    const std::string version = manager->GetVersion();
    // Unlike HandOut, the version keeps its NUL terminator, since no length goes back to the
    // caller.
    char* buffer = static_cast<char*>(std::malloc(version.size() + 1));
    if (buffer == nullptr) return;
    std::memcpy(buffer, version.c_str(), version.size() + 1);
    *out = buffer;
  } catch (...) {
  }
}

RK_EXPORT void FreeMemory(void** p) {
  // Frees what *p points to but leaves *p unchanged. A null *p is harmless to free.
  if (p != nullptr) std::free(*p);
}

}  // extern "C"
