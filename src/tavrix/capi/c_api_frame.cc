// The library frame's exports: set-up entries, logging control, notification
// switch, version and validation, and the callback registration. Each body
// runs through runExport, so no exception crosses the C interface.

#include <string>

#include "foundation/console_logger.h"
#include "foundation/i_logger.h"
#include "foundation/product_version.h"
#include "tavrix.h"
#include "tavrix/capi/event_callback_record.h"
#include "tavrix/capi/library_frame.h"

namespace {
LibraryFrame &frame() { return LibraryFrame::instance(); }
}  // namespace

extern "C" {

// Answers 1 for success and 0 for failure or an exception, the reverse of the exports that return
// 0 on success.
TAVRIX_API int32_t tavrixWin32LibraryInit(void) {
    return runExport("tavrixWin32LibraryInit", 0, [] {
        LibraryFrame &f = frame();
        // exchange keeps the earlier value for restoring below, so a call made while the flag is
        // already set does not clear it.
        bool wasInHook = f.inProcessHook.exchange(true);
        bool ok = f.ensureSetUp();
        f.inProcessHook = wasInHook;
        return ok ? 1 : 0;
    });
}

TAVRIX_API int32_t tavrixWin32LibraryDeinit(void) {
    // The fallback is 1 as well, so an exception gives the same answer as a normal run.
    return runExport("tavrixWin32LibraryDeinit", 1, [] {
        frame().libraryProcessHook(0);
        return 1;
    });
}

TAVRIX_API int32_t tavrixEnableNotifications(int32_t enable) {
    frame().notificationsEnabled = enable != 0;
    return 0;
}

TAVRIX_API int32_t tavrixEnableSyslog(int32_t enable) {
    return runExport("tavrixEnableSyslog", -1, [enable] {
        // The logging controls run the set-up themselves instead of checking for initialisation,
        // so a host can call them first.
        frame().ensureSetUp();
        // Only 1 turns syslog on: 2 turns it off, whereas tavrixEnableNotifications takes any
        // nonzero value as on.
        if (ILogger *logger = frame().logger()) logger->setUseSyslog(enable == 1);
        return 0;
    });
}

TAVRIX_API void *tavrixGetLoggerNative(void) {
    // The pointer is converted from ILogger *, so native code has to cast it back to exactly that
    // type.
    return runExport("tavrixGetLoggerNative", static_cast<void *>(nullptr), [] {
        frame().ensureSetUp();
        return static_cast<void *>(frame().logger());
    });
}

TAVRIX_API const char *tavrixGetVersion(void) { return productVersion(); }

TAVRIX_API int32_t tavrixLogMsg(int32_t level, const char *tag, const char *message) {
    return runExport("tavrixLogMsg", -1, [&] {
        if (!frame().guardInitialized("tavrixLogMsg")) return -2;
        ILogger *logger = frame().logger();
        // With no logger the message is dropped and the call still counts as a success.
        if (logger == nullptr) return 0;
        // Null texts become empty ones, because a null pointer for %s is undefined behaviour.
        const std::string tagText = tag != nullptr ? tag : "";
        const std::string text = message != nullptr ? message : "";
        switch (level) {
        case kLogFatal:
            // The host's text is passed as an argument, not as the format, so a message such as
            // "50% done" is printed as it stands.
            logger->fatal(tagText.c_str(), "%s", text.c_str());
            break;
        case kLogError:
            logger->error(tagText.c_str(), "%s", text.c_str());
            break;
        case kLogWarning:
            logger->warning(tagText.c_str(), "%s", text.c_str());
            break;
        case kLogInfo:
            logger->info(tagText.c_str(), "%s", text.c_str());
            break;
        case kLogDebug:
            logger->debug(tagText.c_str(), "%s", text.c_str());
            break;
        default:
            // An unknown level loses no message: it is logged as fatal together with the level
            // number, and the result is still 0.
            logger->fatal(tagText.c_str(), "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", level, text.c_str());
            break;
        }
        return 0;
    });
}

TAVRIX_API int32_t tavrixSetLogLevel(int32_t level) {
    return runExport("tavrixSetLogLevel", -1, [level] {
        // Relies on kLogFatal being the lowest level number and kLogDebug the highest. A level
        // outside them is refused before any set-up runs.
        if (level < kLogFatal || level > kLogDebug) return -1;
        frame().ensureSetUp();
        if (ILogger *logger = frame().logger()) logger->setLevel(level);
        return 0;
    });
}

TAVRIX_API int32_t tavrixSetLogTagExtension(const char *extension) {
    return runExport("tavrixSetLogTagExtension", -1, [extension] {
        const std::string text = extension != nullptr ? extension : "";
        frame().ensureSetUp();
        // The extension is set on the ConsoleLogger, not through ILogger; without one the call
        // does nothing and returns 0.
        if (ConsoleLogger *logger = frame().consoleLogger()) logger->setTagExtension(text.c_str());
        return 0;
    });
}

TAVRIX_API int32_t tavrixSetLoggingOutputOverride(TavrixLogOutputFunction fn) {
    return runExport("tavrixSetLoggingOutputOverride", -1, [fn] {
        frame().ensureSetUp();
        frame().setLoggingOutputOverride(fn);
        return 0;
    });
}

TAVRIX_API int32_t tavrixValidateConfiguration(const char *configuration, intptr_t reserved) {
    return runExport("tavrixValidateConfiguration", -1, [&] {
        // Validates nothing; it never reports a configuration as valid.
        frame().noteTooDeepJson("tavrixValidateConfiguration", "configuration", configuration);
        // -4 needs both a non-empty text and a nonzero reserved; everything else, null included,
        // gives -1.
        if (configuration != nullptr && configuration[0] != '\0' && reserved != 0) return -4;
        return -1;
    });
}

// No state check or set-up comes first, and the 0 says nothing about what the record did with the
// pointer.
TAVRIX_API int32_t tavrixRegisterEventCallbacks(const TavrixEventCallbacks *callbacks) {
    EventCallbackRecord::instance().registerCallbacks(callbacks);
    return 0;
}

}  // extern "C"
