// Reads a node list (graph JSON, as execute_nodes receives it) and writes it
// again as the compact request body writes the nodes; prints the time of
// each part, and for comparison the time to parse the text into one
// json::Value. For profiling: bench_graph_read_write.py --save FILE writes the
// graph of its pipeline.
//
// Usage: bench_graph_read_write FILE [repetitions (default 200)] [read-write]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "node_serialization/graph_reader.h"
#include "node_serialization/graph_writer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [repetitions]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const int reps = argc > 2 ? std::atoi(argv[2]) : 200;
  // "read-write" as a third argument leaves out the whole-text parse (for
  // profiles of the reader and writer alone).
  const bool skip_parse = argc > 3 && std::string(argv[3]) == "read-write";

  double best_read = 1e300, best_write = 1e300, best_parse = 1e300;
  std::size_t compact_size = 0;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto nodes = tavlo::read_node_list(text);
    const auto t1 = std::chrono::steady_clock::now();
    if (!nodes) {
      std::fprintf(stderr, "read: %s\n", nodes.error().message.c_str());
      return 1;
    }
    std::string out;
    if (auto error = tavlo::write_node_list_compact(nodes.value(), out)) {
      std::fprintf(stderr, "write: %s\n", error->message.c_str());
      return 1;
    }
    const auto t2 = std::chrono::steady_clock::now();
    compact_size = out.size();
    if (skip_parse) {
      best_read = std::min(best_read, std::chrono::duration<double>(t1 - t0).count());
      best_write = std::min(best_write, std::chrono::duration<double>(t2 - t1).count());
      continue;
    }
    const auto t3 = std::chrono::steady_clock::now();
    auto tree = tavlo::json::parse(text);
    const auto t4 = std::chrono::steady_clock::now();
    best_parse = std::min(best_parse, std::chrono::duration<double>(t4 - t3).count());
    best_read = std::min(best_read, std::chrono::duration<double>(t1 - t0).count());
    best_write = std::min(best_write, std::chrono::duration<double>(t2 - t1).count());
  }
  std::printf("graph: %.2f MB (%.2f MB compact), best of %d runs\n", static_cast<double>(text.size()) / 1e6,
              static_cast<double>(compact_size) / 1e6, reps);
  std::printf("read   %8.3f ms\nwrite  %8.3f ms\ntotal  %8.3f ms\n", best_read * 1e3, best_write * 1e3,
              (best_read + best_write) * 1e3);
  if (!skip_parse) std::printf("(the text parsed into one json::Value: %.3f ms)\n", best_parse * 1e3);
  return 0;
}
