/*
 * Connects a dynamic library to the host. load() opens the descriptor's file, resolves the entry
 * point and passes it the host services and a zeroed table to fill. Each failed step goes through
 * unload(), so a false result leaves no library held. The module logs back through hostLog(),
 * where its threads share one buffer under one mutex. setDescriptor() has to come before load(),
 * which takes the path from it.
 */
#include "tavrix/codecs/loadable_module.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/i_logger.h"
#include "platform/dynamic_library.h"

namespace {

const char *const kTag = "Lm";

// Shared by every module's log calls, from any thread. Never destroyed: a
// module thread may still log while the process exits.
std::mutex &moduleLogMutex() {
    static auto *mutex = new std::mutex;
    return *mutex;
}
// Written and read only while moduleLogMutex() is held.
char moduleLogBuffer[LoadableModule::kLogBufferSize];

ILogger *fatalLogger() {
    ILogger *logger = processLog();
    return logger != nullptr && logger->isLoggable(kLogFatal) ? logger : nullptr;
}

}  // namespace

LoadableModule::LoadableModule() = default;

// Frees the handle directly, since a virtual unload() called from here would no longer reach a
// derived override.
LoadableModule::~LoadableModule() {
    if (moduleHandle_ != nullptr) {
        platformFreeLibrary(moduleHandle_);
    }
    moduleHandle_ = nullptr;
    ownerData_ = nullptr;
}

bool LoadableModule::load() {
    const std::string &file = descriptor_.file;
    uint32_t errorNumber = 0;
    std::string reason;
    moduleHandle_ = platformLoadLibrary(file.c_str(), &errorNumber, &reason);
    if (moduleHandle_ == nullptr) {
        if (ILogger *logger = fatalLogger()) {
            logger->fatal(kTag, "LoadLibrary('%s') failed, errno=%u (%s)", file.c_str(), errorNumber, reason.c_str());
        }
        // No handle to free at this point, but the owner data is cleared, so an owner that retries
        // has to set it again.
        unload();
        return false;
    }

    auto entryPoint = reinterpret_cast<TavrixLmEntryPoint>(
        platformGetProcAddress(moduleHandle_, kEntryPointName, &errorNumber));
    if (entryPoint == nullptr) {
        if (ILogger *logger = fatalLogger()) {
            logger->fatal(kTag, "cannot load symbol '%s', errno=%u", kEntryPointName, errorNumber);
        }
        unload();
        return false;
    }

    // The block is a member, so the address the module receives stays valid as long as this object
    // does.
    hostServices_.size = sizeof(TavrixLmHostServices);
    hostServices_.log = &LoadableModule::hostLog;
    functionTable_.reserve(kFunctionTableReserve);
    // Entries the module leaves out must read as null, not as whatever the
    // buffer held.
    std::memset(functionTable_.data(), 0, functionTable_.capacity());
    int64_t result = entryPoint(&hostServices_, functionTable_.data(),
                                static_cast<uint32_t>(functionTable_.capacity()));
    if (result != 0) {
        if (ILogger *logger = fatalLogger()) {
            logger->fatal(kTag, "%s() failed in '%s'", kEntryPointName, file.c_str());
        }
        unload();
        return false;
    }
    return true;
}

// Safe to repeat, as a null handle is skipped. The table bytes stay in place, but the function
// addresses in them must not be called after this.
void LoadableModule::unload() {
    if (moduleHandle_ != nullptr) {
        platformFreeLibrary(moduleHandle_);
        moduleHandle_ = nullptr;
    }
    ownerData_ = nullptr;
}

int32_t LoadableModule::hostLog(int32_t level, const char *tag, const char *format, ...) {
    ILogger *logger = processLog();
    if (logger == nullptr || format == nullptr) {
        return 0;
    }
    if (tag == nullptr) {
        tag = "";
    }
    // Held until the logger returns, because the logger reads the shared buffer.
    std::lock_guard<std::mutex> lock(moduleLogMutex());
    va_list args;
    va_start(args, format);
    vsnprintf(moduleLogBuffer, sizeof(moduleLogBuffer), format, args);
    va_end(args);
    switch (level) {
        case 2:
        case 4:
            // The finished text goes in as an argument, so a percent sign in it is not taken as a
            // format again.
            logger->debug(tag, "%s", moduleLogBuffer);
            break;
        case 3:
            logger->info(tag, "%s", moduleLogBuffer);
            break;
        default:
            logger->error(tag, "%s", moduleLogBuffer);
            break;
    }
    return 0;
}
