// Sign-in costs: a SPAKE2 exchange (both sides' start and finish), and the controller's Argon2
// derivation at the permanent password's parameters and at the largest a host may demand.
// Prints median and p99 in microseconds or milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tervalon/base/encoding.h"
#include "tervalon/transport/auth.h"

using namespace tervalon::transport;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
std::vector<double> time_runs(int runs, F f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

double pct(const std::vector<double>& v, double p) {
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  auto pw = tervalon::encoding::as_bytes("ab12cd34");
  auto spake = time_runs(400, [&] {
    auto a = auth::start(pw);
    auto b = auth::start(pw);
    auto am = a.message();
    auto bm = b.message();
    auto ka = std::move(a).finish(bm);
    auto kb = std::move(b).finish(am);
    if (!ka || !kb || *ka != *kb) std::abort();
  });
  std::printf("SPAKE2 exchange (both sides): median %.0f us, p99 %.0f us\n", pct(spake, 0.5), pct(spake, 0.99));

  const std::string salt = "c29tZXNhbHRzb21lc2FsdA";
  struct Params {
    const char* name;
    std::string phc;
    int runs;
  };
  for (const auto& p : {Params{"stored password (m=19456 KiB, t=2, p=1)", "$argon2id$v=19$m=19456,t=2,p=1$" + salt, 10},
                        Params{"largest demand (m=262144 KiB, t=10, p=8)", "$argon2id$v=19$m=262144,t=10,p=8$" + salt, 3}}) {
    auto t = time_runs(p.runs, [&] {
      if (!auth::derive(pw, p.phc)) std::abort();
    });
    std::printf("derive, %s: median %.1f ms, max %.1f ms\n", p.name, pct(t, 0.5) / 1000, t.back() / 1000);
  }
  return 0;
}
