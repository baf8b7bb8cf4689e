#include "timelines/raw_statement.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/timeline_store.h"

namespace {

constexpr uint32_t kBudgetMs = 300;
constexpr uint64_t kCeilingBytes = 4000000;
// What SQLite's heap may take beyond the ceiling while a statement runs:
// the room kept for other connections, and a margin.
constexpr int64_t kHeapMarginBytes = 8000000 + 4000000;
// What a statement may run past its budget: the share of one program run
// or one LIKE, and a margin a loaded two-core machine under the sanitizers
// keeps. It is judged in the thread's CPU time: the budget is a wall-clock
// one, so a thread the scheduler keeps waiting reaches it having done less,
// and what runs past it is then one uninterruptible step, however long the
// waits make that step in wall-clock time.
constexpr int64_t kTimeMarginMs = kBudgetMs + 700;
// The wall-clock time no statement may reach even on a machine whose other
// work stretches every step many times over (before the bounds, statements
// of this grammar ran for seconds to minutes).
constexpr int64_t kWallLimitMs = 15000;

int64_t threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Statements made from what a raw statement may use, each filled up to the
// text limit: long values from nested CTEs, rows of many LIKEs, GLOBs,
// functions, long CASE and IN lists, joins, sorts and groups.
class StatementMaker {
public:
    explicit StatementMaker(const RawQueryLimits &limits) : limits_(limits) {}

    std::string make() {
        std::string sql = longValues();
        const int joins = pick(3);
        std::string from = " FROM v";
        if (joins > 0) from += ", timeline_events b";
        if (joins > 1) from += ", timeline_events c";
        const std::string tails[] = {"", " ORDER BY 1", " ORDER BY length(s) DESC, 1",
                                     joins > 0 ? " GROUP BY b.alias" : " GROUP BY s"};
        const std::string tail = tails[pick(4)];
        const size_t room = limits_.statementLengthLimit() - 2;
        sql += "SELECT ";
        int column = 0;
        while (column < static_cast<int>(RawQueryLimits::kMaxColumns)) {
            std::string expression;
            for (int i = 0; i < 20; ++i) {
                const size_t used = sql.size() + expression.size() + from.size() + tail.size() + 40;
                const size_t left = used < room ? room - used : 0;
                const std::string next = term(left);
                if (next.empty() || next.size() + 1 > left) break;
                expression += (i == 0 ? "" : "+") + next;
            }
            if (expression.empty()) break;
            sql += (column == 0 ? "" : ", ") + expression + " AS c" + std::to_string(column);
            ++column;
            if (sql.size() + from.size() + tail.size() + 60 >= room) break;
        }
        if (column == 0) sql += "s AS c0";
        return sql + from + tail;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // v(s): the events' metadata doubled by one CTE on the other, from
    // short to past the value limit.
    std::string longValues() {
        const int levels = 1 + pick(14);
        std::string sql = "WITH v0(s) AS (SELECT metadata FROM timeline_events)";
        for (int i = 1; i <= levels; ++i) {
            sql += ", v" + std::to_string(i) + "(s) AS (SELECT s||s FROM v" + std::to_string(i - 1) + ")";
        }
        return sql + ", v(s) AS (SELECT s FROM v" + std::to_string(levels) + ") ";
    }

    std::string pattern(char wildcard, size_t bytes) {
        std::string text(1, wildcard);
        while (text.size() + 1 < bytes) text += pick(8) == 0 ? wildcard : 'a';
        return text + "b";
    }

    // One term of at most room bytes, or empty when none fits.
    std::string term(size_t room) {
        if (room < 120 || room > limits_.statementLengthLimit()) return std::string();
        switch (pick(9)) {
            case 0:
            case 1:
                return "(s LIKE '" + pattern('%', RawQueryLimits::kMaxPatternBytes - 2) + "')";
            case 2:
                return "(s GLOB '" + pattern('*', RawQueryLimits::kMaxPatternBytes - 2) + "')";
            case 3:
                return "length(upper(s)||lower(substr(s, 2)))";
            case 4:
                return "json_valid(s)+json_valid(s||'')";
            case 5: {
                std::string text = "CASE s";
                for (int i = 0; text.size() + 40 < room / 2; ++i) {
                    text += " WHEN 'w" + std::to_string(i) + "' THEN " + std::to_string(i);
                }
                return text + " ELSE 0 END";
            }
            case 6: {
                std::string text = "(s IN ('x'";
                for (int i = 0; text.size() + 20 < room / 2; ++i) text += ",'i" + std::to_string(i) + "'";
                return text + "))";
            }
            case 7:
                return "(s || s > s)";
            default:
                return "(SELECT count(*) FROM timeline_events e WHERE e.alias LIKE '%a%' AND e.metadata < s)";
        }
    }

    RawQueryLimits limits_;
    std::mt19937 random_{20261216};
};

class RawStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 30; ++i) {
            const std::string id = std::to_string(i);
            ASSERT_TRUE(db_.exec("INSERT INTO timeline_events VALUES('e" + id + "', 'G', 1, 1, 'n', " + id + ", " +
                                 id + ", 0, '', 'n', 'alias" + id + "', 0, '{\"tavrixEvent\":{\"alias\":\"aaaa" + id +
                                 std::string(200, 'a') + "\"}}', 0, 0);"));
        }
    }

    TimelineTestDatabase db_;
};

// Every statement made from the allowed grammar at the size limits ends
// within its budget and its ceiling, with either rows or an error.
TEST_F(RawStatementTest, GeneratedStatementsStayWithinTheBudgetAndTheCeiling) {
    RawQueryLimits limits;
    limits.timeBudgetMs = kBudgetMs;
    limits.memoryCeilingBytes = kCeilingBytes;
    StatementMaker maker(limits);
    std::map<std::string, int> outcomes;
    for (int i = 0; i < 40; ++i) {
        const std::string sql = maker.make() + ";";
        SCOPED_TRACE(sql.substr(0, 400));
        ASSERT_LE(sql.size(), limits.statementLengthLimit());
        const int64_t heapBefore = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        nlohmann::json records = nlohmann::json::array();
        uint64_t count = 0;
        const auto began = std::chrono::steady_clock::now();
        const int64_t cpuBefore = threadCpuMs();
        const RawStatement::Outcome outcome = RawStatement::run(db_.get(), sql, limits, records, count);
        const int64_t cpuMs = threadCpuMs() - cpuBefore;
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        EXPECT_LT(cpuMs, kBudgetMs + kTimeMarginMs) << outcome.errorMessage;
        EXPECT_LT(tookMs, kWallLimitMs) << outcome.errorMessage;
        EXPECT_LT(sqlite3_memory_highwater(0) - heapBefore, static_cast<int64_t>(kCeilingBytes) + kHeapMarginBytes)
            << outcome.errorMessage;
        const std::string kind = outcome.success ? "success" : outcome.errorMessage.substr(0, 30);
        ++outcomes[kind];
    }
    std::string summary;
    for (const auto &entry : outcomes) summary += entry.first + ": " + std::to_string(entry.second) + "; ";
    RecordProperty("outcomes", summary);
    // The statements reach the bounds, and not every one is refused.
    EXPECT_GT(outcomes.size(), 2u) << summary;
    EXPECT_TRUE(db_.exec("UPDATE timeline_events SET archived = 1;"));
}

}  // namespace
