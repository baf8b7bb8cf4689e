#pragma once

#include <cstddef>
#include <cstdint>

#include "config/external_module.h"
#include "foundation/smart_buffer.h"
#include "tavrix/codecs/loadable_module_abi.h"

// One dynamically loaded library that extends the engine (an external codec).
// load binds the entry point TavrixLM_XVT, hands the module the host services
// and lets it write its function table into functionTable(); the table's
// layout belongs to the kind of module, not to this class.
//
// Runs on its owner's thread (the engine's queue); not synchronised.
class LoadableModule {
public:
    static constexpr const char *kEntryPointName = TAVRIX_LM_ENTRY_POINT_NAME;
    // Bytes reserved for the function table; the module receives the
    // buffer's whole capacity (one more).
    static constexpr size_t kFunctionTableReserve = 512;
    // The host log function's shared formatting buffer, terminator included.
    static constexpr size_t kLogBufferSize = 32768;

    LoadableModule();
    LoadableModule(const LoadableModule &) = delete;
    LoadableModule &operator=(const LoadableModule &) = delete;
    // Unloads the library if it is loaded.
    virtual ~LoadableModule();

    // Loads descriptor's file, calls its entry point, true when all of it
    // worked. On failure logs one fatal line (tag "Lm"), unloads, false.
    virtual bool load();
    // Unloads the library (the module is not told) and clears the owner data.
    virtual void unload();

    bool isLoaded() const { return moduleHandle_ != nullptr; }

    // The owner copies the module's record in before load.
    void setDescriptor(const ConfigurationObjects::ExternalModule &descriptor) { descriptor_ = descriptor; }
    const ConfigurationObjects::ExternalModule &getDescriptor() const { return descriptor_; }

    // Free for the owner; cleared by unload.
    void setOwnerData(void *data) { ownerData_ = data; }
    void *getOwnerData() const { return ownerData_; }

    // What the module wrote; valid while loaded.
    const unsigned char *functionTable() const { return functionTable_.data(); }
    uint64_t functionTableCapacity() const { return functionTable_.capacity(); }

    // The host log function handed to every module (see TavrixLmLogFunction).
    static int32_t hostLog(int32_t level, const char *tag, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    void *moduleHandle_ = nullptr;
    SmartBuffer<unsigned char> functionTable_;
    TavrixLmHostServices hostServices_{};
    void *ownerData_ = nullptr;
    ConfigurationObjects::ExternalModule descriptor_;
};
