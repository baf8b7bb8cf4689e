/*
 * Checks the loop detection of UndirectedGraph, with vertices standing for groups and edges for
 * the bridges between them. Hand-written bridge lists go through bridgeGraph and then hasCycle,
 * long chains and stars test size and depth, and random small graphs are compared with a plain
 * recursive search. The last tests pin down the limits: edges with an end outside the graph are
 * refused, and an edge from a vertex to itself is a loop.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "tavrix/group/undirected_graph.h"

namespace {

using GroupList = std::vector<int32_t>;

// Edges as the engine adds them for its bridges: a star from each bridge's
// first group to each of its other groups.
UndirectedGraph bridgeGraph(int32_t groupCount, const std::vector<GroupList> &bridges) {
    // A bridge of n groups gives n - 1 edges. With one group or none the inner loop does not run,
    // so groups[0] is not read from an empty list. A star of distinct groups has no loop of its
    // own, so a loop comes from the way bridges overlap.
    UndirectedGraph graph(groupCount);
    for (const GroupList &groups : bridges) {
        for (std::size_t i = 1; i < groups.size(); ++i) {
            EXPECT_TRUE(graph.addEdge(groups[0], groups[i]));
        }
    }
    return graph;
}

constexpr int32_t A = 0, B = 1, C = 2, D = 3;

TEST(UndirectedGraph, BridgesThatWouldCloseALoop) {
    struct Case {
        const char *what;
        std::vector<GroupList> bridges;
        bool loop;
    };
    // Two bridges that share two groups already close a loop. {A,B},{A,B,C} adds the edge A-B
    // twice, and the second one is a second way between the same two groups. Sharing a single
    // group, as {A,B,C},{C,D} does, only joins two trees.
    const Case cases[] = {
        {"no bridges", {}, false},
        {"{A,B},{B,C}", {{A, B}, {B, C}}, false},
        {"{A,B},{B,C},{A,C}", {{A, B}, {B, C}, {A, C}}, true},
        {"{A,B},{B,C},{C,A}", {{A, B}, {B, C}, {C, A}}, true},
        {"{A,B} twice", {{A, B}, {A, B}}, true},
        {"{A,B},{B,A}", {{A, B}, {B, A}}, true},
        {"{A,B},{A,B,C}", {{A, B}, {A, B, C}}, true},
        {"{A,B,C},{C,D}", {{A, B, C}, {C, D}}, false},
        {"{A,B,C},{C,A}", {{A, B, C}, {C, A}}, true},
        {"{A,B},{C,D}", {{A, B}, {C, D}}, false},
        {"{A,B},{C,D},{D,C}: loop away from vertex 0", {{A, B}, {C, D}, {D, C}}, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bridgeGraph(4, c.bridges).hasCycle(), c.loop) << c.what;
    }
}

TEST(UndirectedGraph, LongChainsAndWideStars) {
    // A bridge of 129 groups is refused before the loop check, but chains of
    // bridges reach any length.
    UndirectedGraph chain(129);
    for (int32_t v = 0; v + 1 < 129; ++v) {
        ASSERT_TRUE(chain.addEdge(v, v + 1));
    }
    EXPECT_FALSE(chain.hasCycle());
    ASSERT_TRUE(chain.addEdge(128, 0));
    EXPECT_TRUE(chain.hasCycle());

    GroupList star;
    for (int32_t v = 0; v < 128; ++v) {
        star.push_back(v);
    }
    // Vertex 128 hangs from 127 alone, so this is still a tree. The extra edge 128-5 closes the
    // loop 0-127-128-5-0.
    EXPECT_FALSE(bridgeGraph(129, {star, {127, 128}}).hasCycle());
    EXPECT_TRUE(bridgeGraph(129, {star, {127, 128}, {128, 5}}).hasCycle());
}

TEST(UndirectedGraph, DeepChainDoesNotExhaustTheStack) {
    // Far deeper than a call stack could follow one frame per vertex.
    constexpr int32_t kVertices = 300000;
    UndirectedGraph chain(kVertices);
    for (int32_t v = 0; v + 1 < kVertices; ++v) {
        chain.addEdge(v, v + 1);
    }
    EXPECT_FALSE(chain.hasCycle());
    // The edge joins 299999 back to 150000, so the loop lies in the far half of the chain and a
    // search starting at vertex 0 has to go deep to meet it.
    chain.addEdge(kVertices - 1, kVertices / 2);
    EXPECT_TRUE(chain.hasCycle());
}

// The search written recursively, for small graphs: what the iterative one
// must agree with.
bool recursiveSearchFindsLoop(const std::vector<std::vector<int32_t>> &adjacency, std::vector<bool> &visited,
                              int32_t vertex, int32_t parent) {
    // Marked before the neighbours are looked at, so an edge from a vertex to itself finds it
    // visited and counts as a loop. A doubled edge is skipped by the child, where both copies lead
    // to the parent, but the parent meets the child again on its second copy and reports the loop
    // there.
    visited[vertex] = true;
    for (int32_t neighbour : adjacency[vertex]) {
        if (!visited[neighbour]) {
            if (recursiveSearchFindsLoop(adjacency, visited, neighbour, vertex)) {
                return true;
            }
        } else if (neighbour != parent) {
            return true;
        }
    }
    return false;
}

TEST(UndirectedGraph, AgreesWithARecursiveSearch) {
    // The fixed seed gives the same graphs on every run, so the round number in a failure is
    // enough to find its graph again. With 1 to 8 vertices and 0 to 8 edges, self edges, doubled
    // edges and separate parts come up often.
    std::mt19937 random(20261214);
    for (int round = 0; round < 2000; ++round) {
        const int32_t vertices = 1 + static_cast<int32_t>(random() % 8);
        const int edges = static_cast<int>(random() % 9);
        UndirectedGraph graph(vertices);
        std::vector<std::vector<int32_t>> adjacency(vertices);
        for (int e = 0; e < edges; ++e) {
            const int32_t u = static_cast<int32_t>(random() % vertices);
            const int32_t v = static_cast<int32_t>(random() % vertices);
            graph.addEdge(u, v);
            adjacency[u].push_back(v);
            adjacency[v].push_back(u);
        }
        std::vector<bool> visited(vertices, false);
        bool expected = false;
        // Each unvisited vertex starts a new search, because a loop may lie in a part that vertex
        // 0 does not reach. The parent -1 matches no vertex.
        for (int32_t root = 0; root < vertices && !expected; ++root) {
            expected = !visited[root] && recursiveSearchFindsLoop(adjacency, visited, root, -1);
        }
        ASSERT_EQ(graph.hasCycle(), expected) << "round " << round;
    }
}

TEST(UndirectedGraph, EdgesOutsideTheGraphAreRefused) {
    UndirectedGraph graph(2);
    EXPECT_FALSE(graph.addEdge(0, 2));
    EXPECT_FALSE(graph.addEdge(-1, 0));
    EXPECT_TRUE(graph.addEdge(0, 1));
    EXPECT_FALSE(graph.hasCycle()); // the refused edges left nothing behind

    // A negative count gives an empty graph, in which even vertex 0 is out of range.
    UndirectedGraph none(-3);
    EXPECT_EQ(none.vertexCount(), 0);
    EXPECT_FALSE(none.addEdge(0, 0));
    EXPECT_FALSE(none.hasCycle());
}

TEST(UndirectedGraph, AnEdgeToItselfIsALoop) {
    UndirectedGraph graph(1);
    ASSERT_TRUE(graph.addEdge(0, 0));
    EXPECT_TRUE(graph.hasCycle());
}

} // namespace
