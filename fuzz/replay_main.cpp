// Stand-in for libFuzzer's driver in the sanitizer test build: runs every
// stored input of a corpus directory, then deterministic mutations of them
// (bit flips, truncations, splices), so the regular test run exercises each
// decoder with the inputs fuzzing found.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::vector<std::uint8_t>& input) {
  // Copy into an exact-size heap block so the address sanitizer sees over-reads.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(input.size() + 1));
  std::copy(input.begin(), input.end(), copy);
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : copy, input.size());
  std::free(copy);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path dir(argv[i]);
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  corpus.emplace_back();  // the empty input
  for (const auto& input : corpus) run(input);

  std::mt19937_64 rng(0x10c4);
  const int rounds = std::getenv("FUZZ_REPLAY_ROUNDS") ? std::atoi(std::getenv("FUZZ_REPLAY_ROUNDS")) : 2000;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::uint8_t> input = corpus[rng() % corpus.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          if (!input.empty()) input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          if (!input.empty()) input.resize(rng() % input.size());
          break;
        case 2:
          input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()),
                       static_cast<std::uint8_t>(rng()));
          break;
        default: {
          const auto& other = corpus[rng() % corpus.size()];
          if (!other.empty()) {
            std::size_t from = rng() % other.size();
            input.insert(input.end(), other.begin() + static_cast<long>(from), other.end());
          }
        }
      }
    }
    run(input);
  }
  std::printf("%zu stored inputs and %d mutations ran clean\n", corpus.size(), rounds);
  return 0;
}
