#pragma once

#include <cstdint>
#include <vector>

// The bridge loop check: vertices are the bridged groups, each bridge adds a
// star of edges, and a cycle means audio could come back to where it came
// from. Parallel edges count as a cycle, so two bridges may share at most one
// group. Built, used and discarded within one engine task.
class UndirectedGraph {
public:
    // Vertices 0 to vertexCount - 1, no edges; a negative count gives none.
    explicit UndirectedGraph(int32_t vertexCount);
    virtual ~UndirectedGraph();

    // Adds the edge u-v (a second call adds a parallel edge). False, and the
    // graph unchanged, when u or v is not a vertex.
    bool addEdge(int32_t u, int32_t v);

    // Depth-first search from every unvisited vertex in ascending order; a
    // visited neighbour other than the vertex the search came from closes a
    // cycle. Iterative, so long chains cannot exhaust the stack.
    bool hasCycle() const;

    int32_t vertexCount() const noexcept { return vertexCount_; }

private:
    int32_t vertexCount_;
    std::vector<std::vector<int32_t>> adjacency_;
};
