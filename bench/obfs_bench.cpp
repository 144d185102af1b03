// Cost of obfuscating and restoring one datagram, by message type and size.
//
// The anchor is OpenSSL's SM4 on one block, measured in the same run: the
// last lines print our single block and each datagram operation as a ratio
// to it. Run a Release build for meaningful figures:
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target korvel_bench_obfs
//   build-release/bench/korvel_bench_obfs
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/internal/obfs/obfs.h"
#include "engine/internal/obfs/sm4.h"

namespace obfs = korvel::engine::internal::obfs;

namespace {

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

const std::vector<uint8_t>& Key() {
  static const std::vector<uint8_t> key = RandomBytes(16);
  return key;
}

const obfs::SM4Cipher& Cipher() {
  static const obfs::SM4Cipher cipher = obfs::NewSM4Cipher(Key()).value();
  return cipher;
}

std::vector<uint8_t> Message(uint8_t type, size_t size) {
  std::vector<uint8_t> message = RandomBytes(size);
  message[0] = type;
  message[1] = message[2] = message[3] = 0;
  return message;
}

void BM_OpenSSLSM4Block(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, Key().data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::vector<uint8_t> block = RandomBytes(16);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx.get(), block.data(), &n, block.data(), 16);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_OpenSSLSM4Block);

void BM_SM4Block(benchmark::State& state) {
  std::vector<uint8_t> block = RandomBytes(16);
  for (auto _ : state) {
    Cipher().Encrypt(block, block);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_SM4Block);

// Arguments: message type, message size.
void BM_Obfuscate(benchmark::State& state) {
  std::vector<uint8_t> message = Message(static_cast<uint8_t>(state.range(0)), state.range(1));
  std::vector<uint8_t> out;
  for (auto _ : state) benchmark::DoNotOptimize(obfs::Obfuscate(Cipher(), message, out).data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_Deobfuscate(benchmark::State& state) {
  std::vector<uint8_t> message = Message(static_cast<uint8_t>(state.range(0)), state.range(1));
  std::vector<uint8_t> wire;
  obfs::Obfuscate(Cipher(), message, wire);
  std::vector<uint8_t> buffer(wire.size());
  for (auto _ : state) {
    // Restoring works in place, so every round starts from a fresh copy.
    std::copy(wire.begin(), wire.end(), buffer.begin());
    benchmark::DoNotOptimize(obfs::Deobfuscate(Cipher(), buffer));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void DatagramSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "size"});
  b->Args({1, 148})->Args({2, 92})->Args({3, 64});
  for (int size : {32, 128, 512, 1420}) b->Args({4, size});
}
BENCHMARK(BM_Obfuscate)->Apply(DatagramSizes);
BENCHMARK(BM_Deobfuscate)->Apply(DatagramSizes);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto anchor = times_.find("BM_OpenSSLSM4Block");
    if (anchor == times_.end() || anchor->second <= 0) return;
    fmt::print("\nper operation, relative to one OpenSSL SM4 block:\n");
    for (const auto& [name, time] : times_) {
      if (name != anchor->first) fmt::print("  {:<40} ratio: {:.2f}\n", name, time / anchor->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
