#include "tavrix/codecs/external_encoder.h"

#include "foundation/i_logger.h"
#include "tavrix/codecs/i_external_codec_module.h"

ExternalEncoder::ExternalEncoder(IExternalCodecModule *module) : module_(module) {}

ExternalEncoder::~ExternalEncoder() { release(); }

void ExternalEncoder::release() {
    if (handle_ == 0) return;
    if (ILogger *log = processLog()) {
        log->debug(tag(), "{%p} destroyed encoder '%s'", this, module_->moduleName().c_str());
    }
    module_->codecDestroy(handle_);
    handle_ = 0;
}

bool ExternalEncoder::start() {
    if (module_ == nullptr) return false;
    if (handle_ == 0) {
        handle_ = module_->codecCreate(R"({"type":"encoder"})");
        if (handle_ == 0) return false;
        if (ILogger *log = processLog()) {
            log->debug(tag(), "{%p} created encoder '%s'", this, module_->moduleName().c_str());
        }
        // A descriptor without a usable multiplier (absent: -1) keeps the
        // 8 kHz clock rather than a nonsense step.
        const int32_t multiplier = module_->descriptorRtpTsMultiplier();
        if (multiplier > 0 && multiplier <= 0xFFFF) setRtpTsMultiplier(static_cast<uint16_t>(multiplier));
        module_->codecSetFramingMs(handle_, framingMs_);
        module_->codecStart(handle_);
        direct_ = module_->packetOperations(operations_);
    }
    return true;
}

void ExternalEncoder::stop() { release(); }

void ExternalEncoder::reset() {
    if (handle_ != 0) module_->codecReset(handle_);
    IEncoder::reset();
}

void ExternalEncoder::addPcm(const int16_t *samples, size_t count, int32_t voice) {
    // A null pointer only sizes the pending buffer, which the module keeps.
    if (handle_ == 0 || samples == nullptr) return;
    if (!direct_) {
        module_->codecAddPcm(handle_, samples, count, voice);
    } else if (operations_.addPcm != nullptr) {
        operations_.addPcm(handle_, samples, count, voice);
    }
}

int64_t ExternalEncoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    if (handle_ == 0 || out == nullptr) return 0;
    const int64_t bytes = !direct_                        ? module_->codecEncode(handle_, out, &samplesOut)
                          : operations_.encode != nullptr ? operations_.encode(handle_, out, &samplesOut)
                                                          : 0;
    if (bytes > 0 && static_cast<uint64_t>(bytes) > outCapacity) {
        warnPacketTooLarge(static_cast<size_t>(bytes), outCapacity);
        samplesOut = 0;
        return 0;
    }
    return bytes;
}

int32_t ExternalEncoder::getCodecSamplingRate() { return module_ != nullptr ? module_->descriptorSamplingRate() : 0; }
int32_t ExternalEncoder::getCodecChannels() { return module_ != nullptr ? module_->descriptorChannels() : 0; }
