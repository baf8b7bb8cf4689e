#include "tavrix/group/engine_process_values.h"

EngineProcessValues &engineProcessValues() {
    static EngineProcessValues values;
    return values;
}
