// Writes a generated Kavor module of about the given size.
// usage: kavor_bench_generate <megabytes> <output.kv>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "source_generator.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kavor_bench_generate <megabytes> <output.kv>\n", stderr);
    return 2;
  }
  std::string_view size_text = argv[1];
  std::size_t megabytes = 0;
  // The whole text must be the digits of a non-zero number: "10MB", "" and "0" are all rejected.
  auto [end, error] =
      std::from_chars(size_text.data(), size_text.data() + size_text.size(), megabytes);
  if (error != std::errc{} || end != size_text.data() + size_text.size() || megabytes == 0) {
    std::fprintf(stderr, "kavor_bench_generate: bad size `%s`\n", argv[1]);
    return 2;
  }
  // Megabytes are decimal: 2 asks for 2,000,000 bytes.
  const std::string source = kavor::bench::generate_source(megabytes * 1000 * 1000);
  std::ofstream out(argv[2], std::ios::binary);
  out.write(source.data(), static_cast<std::streamsize>(source.size()));
  // Closing first makes a failure to flush the last bytes show in the state checked next.
  out.close();
  if (!out) {
    std::fprintf(stderr, "kavor_bench_generate: cannot write `%s`\n", argv[2]);
    return 1;
  }
  return 0;
}
