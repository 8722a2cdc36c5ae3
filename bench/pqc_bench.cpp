// Key generation, signing and verification for every ML-DSA and SLH-DSA
// parameter set, one thread. Run with --benchmark_repetitions=N
// --benchmark_report_aggregates_only=true for medians.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/pqc/pqc.h"

namespace pqc = tolvane::crypto::pqc;

namespace {

// Every sign and verify benchmark uses these same 64 bytes, so message length does not differ
// between the parameter sets being compared.
const tolvane::base::Bytes kMessage(64, 0x5a);

void mldsaKeyGen(benchmark::State& state, pqc::MLDSAParams p) {
  for (auto _ : state) {
    auto kp = pqc::MLDSAGenerate(p);
    if (!kp) state.SkipWithError(kp.error().Message().c_str());
    // Nothing reads the key pair after this, so without DoNotOptimize the compiler could drop work
    // whose result is unused.
    benchmark::DoNotOptimize(kp);
  }
}

void mldsaSign(benchmark::State& state, pqc::MLDSAParams p) {
  // The key is made before the loop because timing starts only when the loop does; each iteration
  // then signs with this one key. An early return has to go through SkipWithError, since the
  // library does not accept a benchmark that neither runs its loop nor reports an error.
  auto kp = pqc::MLDSAGenerate(p);
  if (!kp) return state.SkipWithError(kp.error().Message().c_str());
  for (auto _ : state) {
    auto sig = pqc::MLDSASign(p, kp->PrivateKey, kMessage, {});
    if (!sig) state.SkipWithError(sig.error().Message().c_str());
    benchmark::DoNotOptimize(sig);
  }
}

void mldsaVerify(benchmark::State& state, pqc::MLDSAParams p) {
  auto kp = pqc::MLDSAGenerate(p);
  if (!kp) return state.SkipWithError(kp.error().Message().c_str());
  auto sig = pqc::MLDSASign(p, kp->PrivateKey, kMessage, {});
  if (!sig) return state.SkipWithError(sig.error().Message().c_str());
  for (auto _ : state) {
    // The check below reads the status, so the result is in use without DoNotOptimize.
    auto st = pqc::MLDSAVerify(p, kp->PublicKey, kMessage, {}, *sig);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}

void slhdsaKeyGen(benchmark::State& state, pqc::SLHDSAParams p) {
  for (auto _ : state) {
    auto kp = pqc::SLHDSAGenerate(p);
    if (!kp) state.SkipWithError(kp.error().Message().c_str());
    benchmark::DoNotOptimize(kp);
  }
}

void slhdsaSign(benchmark::State& state, pqc::SLHDSAParams p) {
  auto kp = pqc::SLHDSAGenerate(p);
  if (!kp) return state.SkipWithError(kp.error().Message().c_str());
  for (auto _ : state) {
    auto sig = pqc::SLHDSASign(p, kp->PrivateKey, kMessage, {});
    if (!sig) state.SkipWithError(sig.error().Message().c_str());
    benchmark::DoNotOptimize(sig);
  }
}

void slhdsaVerify(benchmark::State& state, pqc::SLHDSAParams p) {
  auto kp = pqc::SLHDSAGenerate(p);
  if (!kp) return state.SkipWithError(kp.error().Message().c_str());
  // One signature, made untimed, serves every iteration.
  auto sig = pqc::SLHDSASign(p, kp->PrivateKey, kMessage, {});
  if (!sig) return state.SkipWithError(sig.error().Message().c_str());
  for (auto _ : state) {
    auto st = pqc::SLHDSAVerify(p, kp->PublicKey, kMessage, {}, *sig);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}

// Registers (3 + 12) * 3 = 45 benchmarks. The return value carries nothing; it lets the
// initializer of a constant make the call.
int registerAll() {
  for (auto p : {pqc::MLDSAParams::MLDSA44, pqc::MLDSAParams::MLDSA65, pqc::MLDSAParams::MLDSA87}) {
    std::string name(pqc::Name(p));
    benchmark::RegisterBenchmark((name + "/keygen").c_str(), mldsaKeyGen, p)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((name + "/sign").c_str(), mldsaSign, p)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((name + "/verify").c_str(), mldsaVerify, p)->Unit(benchmark::kMicrosecond);
  }
  // The cast relies on the enumerators running from 0 to 11 without gaps; a set numbered 12 or
  // above is not registered unless this bound is raised.
  for (int i = 0; i < 12; i++) {
    auto p = static_cast<pqc::SLHDSAParams>(i);
    std::string name(pqc::Name(p));
    benchmark::RegisterBenchmark((name + "/keygen").c_str(), slhdsaKeyGen, p)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "/sign").c_str(), slhdsaSign, p)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "/verify").c_str(), slhdsaVerify, p)->Unit(benchmark::kMillisecond);
  }
  return 0;
}

// Initialized before main starts, so the benchmarks are already registered when the main from
// BENCHMARK_MAIN runs them.
const int registered = registerAll();

}  // namespace

BENCHMARK_MAIN();
