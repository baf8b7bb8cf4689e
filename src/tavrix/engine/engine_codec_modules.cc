/*
 * Brings the policy's external codec modules into the engine and takes them out again. Each entry
 * is loaded, initialized, asked for its descriptor and registered with the payload manager, and
 * only then joins codecModules_, the list that unloading walks.
 */
#include "tavrix/engine/engine.h"

#include <memory>
#include <string>

#include "config/configuration_object_base.h"
#include "tavrix/codecs/external_codec_module.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "tavrix/engine/engine_log.h"

// An empty policy list succeeds. The first failure ends loading, but modules accepted before it
// stay in codecModules_ for unloading to reach.
bool Engine::loadExternalCodecModules() {
    for (const ConfigurationObjects::ExternalModule &entry : policy_.externalCodecs) {
        const char *file = entry.file.c_str();
        auto module = std::make_unique<ExternalCodecModule>();
        module->setDescriptor(entry);
        if (!module->load()) {
            EngineLog::fatal("cannot load module '%s'", file);
            return false;
        }

        // A configuration that was never given is JSON null, written "null".
        const std::string configuration = ConfigurationObjects::dumpJsonText(entry.configuration.value(), -1);
        if (module->initializeModule(configuration.c_str()) != 0) {
            EngineLog::fatal("initializeModule() failed for module '%s'", file);
            return false;
        }

        ConfigurationObjects::ExternalCodecDescriptor descriptor;
        if (!descriptor.deserialize(module->getModuleDescriptor())) {
            EngineLog::fatal("getModuleDescriptor() failed for module '%s'", file);
            return false;
        }
        module->setCodecDescriptor(descriptor);

        // The manager gets a raw pointer, while ownership stays with the unique_ptr. Having no
        // manager fails the load too.
        if (payloadManager_ == nullptr || !payloadManager_->registerExternalCodec(module.get())) {
            EngineLog::fatal("failed to register external codec module '%s'", file);
            // The return destroys the module, so the manager must forget its pointer first.
            if (payloadManager_ != nullptr) payloadManager_->forgetExternalCodec(module.get());
            return false;
        }

        EngineLog::info("loaded module '%s'", file);
        codecModules_.push_back(std::move(module));
    }
    return true;
}

void Engine::unloadExternalCodecModules() {
    for (std::unique_ptr<LoadableModule> &loaded : codecModules_) {
        // Only the loader above fills the list.
        auto *module = static_cast<ExternalCodecModule *>(loaded.get());
        // Forgotten before its shutdown; the objects themselves go only at the clear, once the
        // loop has shut down every module.
        if (payloadManager_ != nullptr) payloadManager_->forgetExternalCodec(module);
        module->shutdownModule();
    }
    codecModules_.clear();
}
