// One transfer through the storage's object-store client, for bench/objstore_bench.sh:
//   qx-objstore-transfer put|get <mount URI> <name> <file> [option=value ...]
// put stores the file as the object <name> below the mount, get writes the object to the file. Prints
// the seconds the transfer took, the process's peak resident memory in MiB, the bytes moved, and the
// seconds of the final commit (for put: the last part and the store's completion of the upload).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qx/storage/storage.hpp"

int main(int argc, char** argv) {
  if (argc < 5 || (std::string(argv[1]) != "put" && std::string(argv[1]) != "get")) {
    std::fprintf(stderr, "usage: %s put|get <mount URI> <name> <file> [option=value ...]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::map<std::string, std::string> options;
  for (int i = 5; i < argc; ++i) {
    std::string pair = argv[i];
    auto eq = pair.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "an option is name=value: %s\n", argv[i]);
      return 2;
    }
    options[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  auto storage = qx::storage::Storage::create(
      std::vector<qx::storage::MountDef>{{.id = "bench", .path = "/", .uri = argv[2], .options = options}});
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().message().c_str());
    return 1;
  }
  auto path = qx::storage::SPath::parse(std::string("/") + argv[3]);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message().c_str());
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 20);
  std::uint64_t moved = 0;
  double commit_seconds = 0;
  if (mode == "put") {
    std::ifstream in(argv[4], std::ios::binary);
    auto writer = storage->open_write(*path);
    if (!writer) {
      std::fprintf(stderr, "%s\n", writer.error().message().c_str());
      return 1;
    }
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      auto n = static_cast<std::size_t>(in.gcount());
      moved += n;
      if (auto written = writer->write(std::as_bytes(std::span(buffer.data(), n))); !written) {
        std::fprintf(stderr, "%s\n", written.error().message().c_str());
        return 1;
      }
    }
    const auto committing = std::chrono::steady_clock::now();
    auto committed = writer->commit();
    commit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - committing).count();
    if (!committed) {
      std::fprintf(stderr, "%s\n", committed.error().message().c_str());
      return 1;
    }
  } else {
    std::ofstream out(argv[4], std::ios::binary);
    auto reader = storage->read_stream(*path);
    if (!reader) {
      std::fprintf(stderr, "%s\n", reader.error().message().c_str());
      return 1;
    }
    while (true) {
      auto n = reader->read(std::as_writable_bytes(std::span(buffer)));
      if (!n) {
        std::fprintf(stderr, "%s\n", n.error().message().c_str());
        return 1;
      }
      if (*n == 0)
        break;
      out.write(buffer.data(), static_cast<std::streamsize>(*n));
      moved += *n;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The high-water mark of this program's own memory (getrusage's would include what the parent
  // process had before the program was started in it).
  double peak_mib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:"))
      peak_mib = std::stod(line.substr(6)) / 1024.0;
  std::printf("%.3f %.1f %llu %.3f\n", seconds, peak_mib, static_cast<unsigned long long>(moved), commit_seconds);
  return 0;
}
