/*
 * Carries one module codec through creation, start, reset and destruction, with handle 0 meaning
 * that none exists. Start also settles whether packet calls use the module's function pointers or
 * its interface.
 */
#include "tavrix/codecs/external_codec_instance.h"

#include <string>

#include "foundation/i_logger.h"

bool ExternalCodecInstance::create(const char *tag, const void *owner) {
    const std::string type = std::string(R"({"type":")") + kind_ + R"("})";
    handle_ = module_->codecCreate(type.c_str());
    if (handle_ == 0) return false;
    if (ILogger *log = processLog()) {
        log->debug(tag, "{%p} created %s '%s'", owner, kind_, module_->moduleName().c_str());
    }
    return true;
}

void ExternalCodecInstance::start() {
    module_->codecStart(handle_);
    // Until this succeeds, direct_ stays false and packet calls go through the virtual methods.
    direct_ = module_->packetOperations(operations_);
}

void ExternalCodecInstance::release(const char *tag, const void *owner) {
    if (handle_ == 0) return;
    if (ILogger *log = processLog()) {
        log->debug(tag, "{%p} destroyed %s '%s'", owner, kind_, module_->moduleName().c_str());
    }
    module_->codecDestroy(handle_);
    // Clearing the handle makes a second release or a later reset do nothing.
    handle_ = 0;
}

void ExternalCodecInstance::reset() {
    if (handle_ != 0) module_->codecReset(handle_);
}
