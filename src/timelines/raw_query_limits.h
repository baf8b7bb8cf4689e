#pragma once

#include <algorithm>
#include <cstdint>

// Bounds on a caller's raw timeline statement. While the statement steps,
// its reading lock keeps every event write of every group waiting, so it
// must end soon, whatever it asks for; and its result is built in memory, so
// that must stay small too. A statement that passes a bound is stopped and
// the query fails with an error saying which bound it passed.
//
// SQLite checks the time only where a loop jumps back; between two checks a
// statement runs each instruction of its program about once, and one
// instruction costs about the length of the values it reads. So the bounds
// are set before the statement runs such that the longest stretch between
// two checks stays a small part of the budget: the text is short enough to
// prepare quickly, and a value is short enough for the whole program, or one
// call of LIKE or GLOB (which check the time themselves), to run over it.
// Preparing is not checked at all; RawStatement answers at the deadline
// whatever SQLite is doing, and the statement's own allocations stop it.
struct RawQueryLimits {
    // Most columns a statement's result (or a GROUP BY, ORDER BY) may have.
    static constexpr uint32_t kMaxColumns = 64;
    // Longest value whatever the ceiling and the budget.
    static constexpr uint64_t kMaxValueBytes = 1000000;
    // Longest LIKE or GLOB pattern: matching costs the text's length times
    // the pattern's.
    static constexpr uint64_t kMaxPatternBytes = 100;
    // Longest statement text whatever the budget, and the text allowed per
    // millisecond of budget: preparing is not interrupted, and its time
    // grows with the text, for some constructs (a CASE of many distinct
    // values) with its square, for others (joins planned many times, CTEs
    // copied into each use) far faster; the text bound keeps the common
    // ones short, the deadline and the allocation refusals the rest.
    static constexpr uint64_t kMaxStatementBytes = 20000;
    static constexpr uint64_t kMinStatementBytes = 1000;
    static constexpr uint64_t kStatementBytesPerBudgetMs = 20;
    // Value bytes one instruction may read per millisecond of budget, over
    // the whole program: the slowest allowed instruction takes about 10 ns a
    // byte, and the program's run between two checks may take a quarter of
    // the budget.
    static constexpr uint64_t kProgramValueBytesPerBudgetMs = 25000;
    // Text bytes times pattern bytes one LIKE or GLOB call may match per
    // millisecond of budget: a step takes about 5 ns, and one call may take a
    // quarter of the budget.
    static constexpr uint64_t kPatternStepsPerBudgetMs = 50000;
    // Most instructions a statement's program may have.
    static constexpr uint32_t kMaxProgramSteps = 250000;
    // Longest time budget a policy may give. An event write may wait for one
    // raw statement's budget, and the engine's writes wait at most 45 s for a
    // reader before failing, under the slowIo watchdog's 60 s: a longer
    // budget would fail writes, or take the engine down, for one query.
    static constexpr uint32_t kMaxTimeBudgetMs = 30000;

    // Longest a statement may run, and so the longest an event write waits
    // behind it.
    uint32_t timeBudgetMs = 1000;
    // Most rows a result may hold.
    uint64_t maxRows = 10000;
    // Most bytes a result may take as the report writes it (escaped): column
    // names and values, and a share for every row and cell, so that a wide
    // row of empty values counts what it costs.
    uint64_t maxResultBytes = 8000000;
    // Most the statement's SQLite allocations may hold while it is prepared
    // and runs. One value may take a kMaxColumns-th of it, so that a whole
    // row of them fits.
    uint64_t memoryCeilingBytes = 32000000;

    // Longest statement text.
    uint64_t statementLengthLimit() const {
        return std::clamp<uint64_t>(uint64_t{timeBudgetMs} * kStatementBytesPerBudgetMs, kMinStatementBytes,
                                    kMaxStatementBytes);
    }

    // Largest text or blob the statement may make or read, before its
    // program is known.
    uint64_t valueLengthLimit() const {
        const uint64_t byMemory = memoryCeilingBytes / kMaxColumns;
        const uint64_t byPattern = uint64_t{timeBudgetMs} * kPatternStepsPerBudgetMs / kMaxPatternBytes;
        return std::clamp<uint64_t>(std::min(byMemory, byPattern), 1, kMaxValueBytes);
    }

    // Largest value for a program of programSteps instructions.
    uint64_t valueLengthLimit(uint64_t programSteps) const {
        const uint64_t byProgram =
            uint64_t{timeBudgetMs} * kProgramValueBytesPerBudgetMs / std::max<uint64_t>(programSteps, 1);
        return std::clamp<uint64_t>(std::min(valueLengthLimit(), byProgram), 1, kMaxValueBytes);
    }
};
