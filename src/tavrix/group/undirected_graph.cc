#include "tavrix/group/undirected_graph.h"

#include <cstddef>

UndirectedGraph::UndirectedGraph(int32_t vertexCount)
    : vertexCount_(vertexCount > 0 ? vertexCount : 0), adjacency_(static_cast<std::size_t>(vertexCount_)) {}

UndirectedGraph::~UndirectedGraph() = default;

bool UndirectedGraph::addEdge(int32_t u, int32_t v) {
    if (u < 0 || v < 0 || u >= vertexCount_ || v >= vertexCount_) {
        return false;
    }
    adjacency_[static_cast<std::size_t>(u)].push_back(v);
    adjacency_[static_cast<std::size_t>(v)].push_back(u);
    return true;
}

bool UndirectedGraph::hasCycle() const {
    // One frame per vertex on the search path, as a recursive search would
    // keep on its call stack: the vertex, the one it was reached from (-1 at
    // a root) and the next position in its adjacency list.
    struct Frame {
        int32_t vertex;
        int32_t parent;
        std::size_t next;
    };
    std::vector<bool> visited(adjacency_.size(), false);
    std::vector<Frame> path;
    for (int32_t root = 0; root < vertexCount_; ++root) {
        if (visited[static_cast<std::size_t>(root)]) {
            continue;
        }
        visited[static_cast<std::size_t>(root)] = true;
        path.push_back({root, -1, 0});
        while (!path.empty()) {
            Frame &top = path.back();
            const std::vector<int32_t> &neighbours = adjacency_[static_cast<std::size_t>(top.vertex)];
            if (top.next == neighbours.size()) {
                path.pop_back();
                continue;
            }
            const int32_t neighbour = neighbours[top.next++];
            if (!visited[static_cast<std::size_t>(neighbour)]) {
                visited[static_cast<std::size_t>(neighbour)] = true;
                const int32_t from = top.vertex;
                path.push_back({neighbour, from, 0}); // invalidates `top`
            } else if (neighbour != top.parent) {
                return true;
            }
        }
    }
    return false;
}
