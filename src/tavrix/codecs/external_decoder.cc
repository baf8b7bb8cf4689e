#include "tavrix/codecs/external_decoder.h"

#include "foundation/i_logger.h"
#include "tavrix/codecs/i_external_codec_module.h"

ExternalDecoder::ExternalDecoder(IExternalCodecModule *module) : module_(module) {}

ExternalDecoder::~ExternalDecoder() { release(); }

void ExternalDecoder::release() {
    if (handle_ == 0) return;
    if (ILogger *log = processLog()) {
        log->debug(tag(), "{%p} destroyed decoder '%s'", this, module_->moduleName().c_str());
    }
    module_->codecDestroy(handle_);
    handle_ = 0;
}

bool ExternalDecoder::start() {
    if (module_ == nullptr) return false;
    if (handle_ == 0) {
        handle_ = module_->codecCreate(R"({"type":"decoder"})");
        if (handle_ == 0) return false;
        if (ILogger *log = processLog()) {
            log->debug(tag(), "{%p} created decoder '%s'", this, module_->moduleName().c_str());
        }
        module_->codecStart(handle_);
        direct_ = module_->packetOperations(operations_);
    }
    return true;
}

void ExternalDecoder::stop() { release(); }

void ExternalDecoder::reset() {
    if (handle_ != 0) module_->codecReset(handle_);
}

int32_t ExternalDecoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (handle_ == 0) return 0;
    const int32_t samples =
        !direct_                        ? module_->codecDecode(handle_, payload, payloadBytes, out, outCapacity)
        : operations_.decode != nullptr ? operations_.decode(handle_, payload, payloadBytes, out, outCapacity)
                                        : 0;
    if (samples < 0 || static_cast<uint64_t>(samples) > outCapacity) return 0;
    return samples;
}

int32_t ExternalDecoder::getCodecSamplingRate() { return module_ != nullptr ? module_->descriptorSamplingRate() : 0; }
int32_t ExternalDecoder::getCodecChannels() { return module_ != nullptr ? module_->descriptorChannels() : 0; }
