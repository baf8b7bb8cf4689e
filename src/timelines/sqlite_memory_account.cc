#include "timelines/sqlite_memory_account.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "foundation/utils_time.h"

namespace {

thread_local SqliteMemoryAccount *current = nullptr;

sqlite3_mem_methods base{};
bool wrapped = false;

void *accountedMalloc(int bytes) {
    SqliteMemoryAccount *account = current;
    if (account == nullptr) return base.xMalloc(bytes);
    if (!account->allow(bytes)) return nullptr;
    void *block = base.xMalloc(bytes);
    if (block != nullptr) account->add(base.xSize(block));
    return block;
}

void accountedFree(void *block) {
    if (SqliteMemoryAccount *account = current; account != nullptr && block != nullptr) {
        account->add(-static_cast<int64_t>(base.xSize(block)));
    }
    base.xFree(block);
}

void *accountedRealloc(void *block, int bytes) {
    SqliteMemoryAccount *account = current;
    if (account == nullptr) return base.xRealloc(block, bytes);
    const int64_t before = block != nullptr ? base.xSize(block) : 0;
    if (bytes > before && !account->allow(bytes - before)) return nullptr;
    void *grown = base.xRealloc(block, bytes);
    if (grown != nullptr) account->add(base.xSize(grown) - before);
    return grown;
}

// SQLite takes an allocator only before it initialises: done at load, before
// any code of the library or its host can use SQLite through it.
bool wrapAllocator() {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base) != SQLITE_OK || base.xMalloc == nullptr) return false;
    sqlite3_mem_methods methods = base;
    methods.xMalloc = accountedMalloc;
    methods.xFree = accountedFree;
    methods.xRealloc = accountedRealloc;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

[[maybe_unused]] const bool wrappedAtLoad = (wrapped = wrapAllocator());

}  // namespace

bool SqliteMemoryAccount::installed() {
    if (!wrapped) return false;
    // A host may have put in an allocator of its own since (SQLite takes one
    // after sqlite3_shutdown), and SQLite tells which it uses only while it
    // is not initialised: an allocation on an account says whether ours
    // still sees them, directly or through the host's.
    const SqliteMemoryAccount probe(UINT64_MAX, INT64_MAX);
    void *block = sqlite3_malloc(1);
    // Refused (a heap limit, the host's or a statement's lowered one) it
    // tells nothing, and the heap limit bounds a statement whatever the
    // allocator is.
    const bool counted = block != nullptr && probe.usedBytes() != 0;
    sqlite3_free(block);
    return counted;
}

SqliteMemoryAccount::SqliteMemoryAccount(uint64_t ceilingBytes, int64_t deadlineMs)
    : ceiling_(static_cast<int64_t>(std::min<uint64_t>(ceilingBytes, uint64_t{1} << 62))),
      deadlineMs_(deadlineMs),
      previous_(current) {
    current = this;
}

SqliteMemoryAccount::~SqliteMemoryAccount() { current = previous_; }

bool SqliteMemoryAccount::allow(int64_t bytes) {
    if (refusal_ != Refusal::kNone) return false;
    if (used_ + bytes > ceiling_) {
        refusal_ = Refusal::kMemory;
        return false;
    }
    // A look at the clock costs far less than the allocation it guards.
    if (Utils::steadyNowMs() >= deadlineMs_.load(std::memory_order_relaxed)) {
        refusal_ = Refusal::kTime;
        return false;
    }
    return true;
}

void SqliteMemoryAccount::endNow() {
    deadlineMs_.store(std::numeric_limits<int64_t>::min(), std::memory_order_relaxed);
}
