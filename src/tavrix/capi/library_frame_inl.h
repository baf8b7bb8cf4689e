/*
 * Returns the body's result directly, while either catch block logs through the noexcept
 * logExportException and then falls out to the single failure return.
 */
#pragma once

#include <exception>

void logExportException(const char *exportName, const char *what) noexcept;

template <class R, class F> R runExport(const char *exportName, R failure, F &&body) noexcept {
    try {
        return body();
    } catch (const std::exception &e) {
        logExportException(exportName, e.what());
    } catch (...) {
        logExportException(exportName, "unknown exception");
    }
    return failure;
}
