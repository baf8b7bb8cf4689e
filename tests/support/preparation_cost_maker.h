/*
 * Writes SQL text that is small to send but heavy to plan. Two shapes rest on join, which builds a
 * wide self-join whose random conditions andTree nests; the third is a chain of common table
 * expressions that each use the one before twice. All random choices draw on one seeded generator,
 * so a statement depends on the seed and on the calls made before it.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Statements whose preparation, not their run, costs: SQLite plans and
// codes them without looking at its interrupt or its progress handler.
// Each is filled up to a length limit.
class PreparationCostMaker {
public:
    // kShapes comes last and so equals the number of shapes, 3; it is not a shape itself.
    enum Shape { kSelfJoin, kJoinPlannedOften, kChainUsedTwice, kShapes };

    PreparationCostMaker(size_t room, uint32_t seed) : room_(room), random_(seed) {}

    std::string make(Shape shape) {
        switch (shape) {
            case kSelfJoin:
                // The text before the join takes 79 bytes of the 120 held back. The subtraction is
                // unsigned, so room_ must be at least 120.
                return "WITH t AS NOT MATERIALIZED (SELECT * FROM timeline_events) SELECT count(*) AS n" +
                       join(room_ - 120);
            case kJoinPlannedOften: {
                // From 20 to 40 references. As j is NOT MATERIALIZED, each reference is a subquery
                // of its own, and the one written join is planned again for it.
                const int references = 20 + pick(21);
                std::string select = " SELECT ";
                for (int i = 0; i < references; ++i) {
                    select += (i == 0 ? "" : "+") + std::string("(SELECT count(*) FROM j)");
                }
                const size_t fixed = 120 + select.size();
                // With 20 references select is 507 bytes and fixed 627, so a room below 1027 falls
                // back to the plain self-join; with 40 the bound is 1527.
                if (fixed + 400 > room_) return make(kSelfJoin);
                return "WITH t AS NOT MATERIALIZED (SELECT * FROM timeline_events), j AS NOT MATERIALIZED (SELECT "
                       "t0.event_id AS x" +
                       join(room_ - fixed) + ")" + select + " AS n";
            }
            default: {
                // From a constant: copies of a table would reach SQLite's
                // 65,535 references to it first.
                std::string sql = "WITH c0(x) AS (SELECT 'a')";
                int level = 0;
                for (;;) {
                    // Each level names the previous one twice, so written out in full level 3
                    // would hold c0 8 times and level 24 16,777,216 times.
                    const std::string previous = "c" + std::to_string(level);
                    const std::string next = ", c" + std::to_string(level + 1) + "(x) AS (SELECT (SELECT max(x) FROM " +
                                             previous + ") || (SELECT min(x) FROM " + previous + "))";
                    if (sql.size() + next.size() + 40 > room_ || level >= 24) break;
                    sql += next;
                    ++level;
                }
                return sql + " SELECT x FROM c" + std::to_string(level);
            }
        }
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // " FROM t t0, …" of up to 64 copies of t, and a balanced tree of
    // equality terms on indexed columns, within room bytes.
    std::string join(size_t room) {
        static const char *const indexed[] = {"group_id", "type", "direction", "ts_started", "node_id",
                                              "alias",    "archived", "tx_id", "in_progress", "event_id"};
        // A room of 1000 gives 27 tables; from 2480 on it is 64, the most SQLite joins at once.
        const int tables = std::min<int>(64, static_cast<int>(room / 40) + 2);
        std::string from = " FROM ";
        for (int i = 0; i < tables; ++i) from += (i == 0 ? "t t" : ", t t") + std::to_string(i);
        std::vector<std::string> terms;
        size_t used = from.size() + 8;
        for (;;) {
            const char *column = indexed[pick(10)];
            const int a = pick(tables);
            const std::string left = "t" + std::to_string(a) + "." + column;
            const std::string term = pick(4) == 0 ? left + " = '" + std::to_string(pick(9)) + "'"
                                                  : left + " = t" + std::to_string(pick(tables)) + "." + column;
            // Seven bytes pay for " AND " and a pair of parentheses. n terms need only n - 1 of
            // these, so the estimate never falls short.
            if (used + term.size() + 7 > room) break;
            used += term.size() + 7;
            terms.push_back(term);
        }
        return from + (terms.empty() ? std::string() : " WHERE " + andTree(terms, 0, terms.size()));
    }

    // Halving keeps the nesting logarithmic, where a plain chain of ANDs could pass SQLite's
    // expression depth limit. Five terms become ((a AND b) AND (c AND (d AND e))). The range must
    // not be empty, since it would recurse without end; join checks that first.
    static std::string andTree(const std::vector<std::string> &terms, size_t begin, size_t end) {
        if (end - begin == 1) return terms[begin];
        const size_t middle = begin + (end - begin) / 2;
        return "(" + andTree(terms, begin, middle) + " AND " + andTree(terms, middle, end) + ")";
    }

    size_t room_;
    std::mt19937 random_;
};
