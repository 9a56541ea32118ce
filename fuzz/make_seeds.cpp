// Writes the recorded seed inputs of the camera-answers corpus:
// make_seeds DIR.
#include <cstdio>
#include <fstream>
#include <string>

#include "harnesses.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    // A wrong argument count exits with 64.
    return 64;
  }
  struct Seed {
    const char* name;
    std::uint8_t chip;
    std::uint8_t part;
    std::uint8_t binding;
  };
  // Low two bits of the binding byte pick the binding, value 4 sets GPIO 1; 2 | 4 gives Tunnel
  // with GPIO 1.
  const Seed seeds[] = {
      {"ax-xu", 0xA3, 0x79, 0},       {"ax-tunnel-gpio", 0xA3, 0x7A, 2 | 4},
      {"8x-host-xu-b", 0x85, 0x80, 1}, {"8x-both", 0x85, 0x7B, 3},
      {"6x-xu", 0x63, 0x7D, 0},
  };
  for (const Seed& seed : seeds) {
    const auto bytes = torvane::fuzz::RecordCleanUpdate(seed.chip, seed.part, seed.binding);
    std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Stops at the first failed write, leaving files already written in place.
    if (!out) return 1;
  }
  return 0;
}
