#pragma once

#include <cstdint>
#include <string>

// A loaded application codec module as the payload manager sees it: its
// configured name and the payload type its descriptor announces. The engine's
// module loader implements it; the module stays loaded for the engine's life.
class IExternalCodecModule {
public:
    virtual ~IExternalCodecModule() = default;
    virtual const std::string &moduleName() const = 0;
    virtual int32_t descriptorRtpPayloadType() const = 0;
};
