// Writes the library's part of the seed corpora (tools/make_fuzz_seeds.sh
// runs it):
//   quelva_fuzz_seeds OUTDIR
// makes OUTDIR/write_roundtrip, the image descriptions of seeds.h, and
// OUTDIR/files, the TIFF file the library writes for each of them and the
// files of field_seeds.h.
#include "field_seeds.h"
#include "seeds.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    for (const char* sub : {"", "/write_roundtrip", "/files"})
        ::mkdir((out + sub).c_str(), 0777);
    const std::vector<quelva_fuzz::Seed> seeds = quelva_fuzz::seedDescriptions();
    for (const quelva_fuzz::Seed& seed : seeds) {
        quelva_fuzz::MemoryFile file;
        const auto& d = seed.description;
        // A write that fails is reported as a finding, which aborts.
        if (!quelva_fuzz::writeImages(quelva_fuzz::describedImages(d.data(), d.size()), file) ||
            !save(out + "/write_roundtrip/" + seed.name, d) || !save(out + "/files/" + seed.name + ".tif", file.bytes())) {
            std::fprintf(stderr, "%s: cannot write seed %s\n", argv[0], seed.name.c_str());
            return 1;
        }
    }
    const std::vector<quelva_fuzz::FieldSeedFile> files = quelva_fuzz::fieldSeedFiles();
    for (const quelva_fuzz::FieldSeedFile& f : files) {
        if (f.bytes.empty() || !save(out + "/files/" + f.name + ".tif", f.bytes)) {
            std::fprintf(stderr, "%s: cannot write seed %s\n", argv[0], f.name.c_str());
            return 1;
        }
    }
    std::printf("%zu seeds in %s/write_roundtrip, %zu more files in %s/files\n", seeds.size(), out.c_str(),
                files.size(), out.c_str());
    return 0;
}
