// The benchmark program's entry: Google Benchmark's own flags, plus
// --export-inputs=DIR, which writes every named input as a TIFF file (and a
// list of them) for the comparison with another implementation, and exits.
#include "bench_support.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    constexpr const char* kExport = "--export-inputs=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], kExport, std::strlen(kExport)) == 0) {
            const std::string dir = argv[i] + std::strlen(kExport);
            if (!bench::exportInputs(dir)) {
                std::fprintf(stderr, "quelva_bench: cannot write the inputs into %s\n", dir.c_str());
                return 1;
            }
            return 0;
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
