// Runs N exchanges of one kind for callgrind, which counts instructions the
// same way on every run where wall time does not:
//
//   valgrind --tool=callgrind --collect-atstart=no
//       --toggle-collect=ostrevan_bench_exchange bench_exchange_count read64 10000
//
// Only what runs inside ostrevan_bench_exchange is counted, so the set-up and
// the refills of the write queue stay out; total Ir / N is one exchange.
#include "Exchanges.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

bench::ExchangeRig* g_rig = nullptr;

}  // namespace

extern "C" __attribute__((noinline)) int ostrevan_bench_exchange()
{
    return g_rig->run();
}

int main(int argc, char** argv)
{
    const struct {
        const char* name;
        bench::Exchange kind;
    } kinds[] = {
        {"read64", bench::Exchange::WordRead64},
        {"bits64", bench::Exchange::BitRead64Groups},
        {"write32", bench::Exchange::WordWrite32},
        {"read64of174", bench::Exchange::WordRead64Of174},
        {"read64doubled", bench::Exchange::WordRead64Doubled},
        {"read64of100", bench::Exchange::WordRead64Of100},
        {"read64of1000", bench::Exchange::WordRead64Of1000},
    };
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s read64|bits64|write32|read64of174|read64doubled|read64of100|read64of1000 N\n", argv[0]);
        return 2;
    }
    const auto* kind = std::end(kinds);
    for (const auto& k : kinds)
        if (std::strcmp(argv[1], k.name) == 0)
            kind = &k;
    const long n = std::strtol(argv[2], nullptr, 10);
    if (kind == std::end(kinds) || n < 0) {
        std::fprintf(stderr, "usage: %s read64|bits64|write32|read64of174|read64doubled|read64of100|read64of1000 N\n", argv[0]);
        return 2;
    }

    bench::ExchangeRig rig(kind->kind);
    if (!rig.ok()) {
        std::fprintf(stderr, "%s: the exchange does not succeed\n", kind->name);
        return 1;
    }
    g_rig = &rig;
    long failures = 0;
    for (long i = 0; i < n; ++i) {
        if (rig.needsRefill())
            rig.refillWrites();
        if (ostrevan_bench_exchange() != 1)
            ++failures;
    }
    std::printf("%s: exchanges=%ld failures=%ld request_bytes=%d reply_bytes=%d\n", kind->name, n,
                failures, rig.requestBytes(), rig.replyBytes());
    return failures == 0 ? 0 : 1;
}
