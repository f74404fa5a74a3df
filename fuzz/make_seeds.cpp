// Writes the library's part of the seed corpora (tools/make_fuzz_seeds.sh
// runs it):
//   quelva_fuzz_seeds OUTDIR
// makes OUTDIR/write_roundtrip, the image descriptions of seeds.h, and
// OUTDIR/files, the TIFF file the library writes for each of them and the
// files of field_seeds.h, and OUTDIR/tiff.dict, a libFuzzer dictionary for
// the whole-file targets.
#include "field_seeds.h"
#include "seeds.h"
#include "tiffiop.h"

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

// A dictionary entry of two bytes in the given byte order.
std::string token16(uint16_t v, bool bigEndian) {
    const unsigned first = bigEndian ? v >> 8 : v & 0xFF, second = bigEndian ? v & 0xFF : v >> 8;
    char text[16];
    std::snprintf(text, sizeof text, "\"\\x%02x\\x%02x\"", first, second);
    return text;
}

// The headers, every tag of the field table and every entry type, in both
// byte orders: the units a mutation of a directory is made of.
bool saveDictionary(const std::string& path) {
    std::string dict = "header_ii=\"II*\\x00\"\nheader_mm=\"MM\\x00*\"\n";
    for (const TIFFFieldInfo* row = tiffFieldInfo; row->field_tag != 0; ++row)
        for (bool big : {false, true})
            if (row == tiffFieldInfo || row[-1].field_tag != row->field_tag) // a tag of several types once
                dict += "tag_" + std::to_string(row->field_tag) + (big ? "_mm=" : "_ii=") +
                        token16(static_cast<uint16_t>(row->field_tag), big) + "\n";
    for (uint16_t type = TIFF_BYTE; type <= TIFF_DOUBLE; ++type)
        for (bool big : {false, true})
            dict += "type_" + std::to_string(type) + (big ? "_mm=" : "_ii=") + token16(type, big) + "\n";
    return save(path, std::vector<uint8_t>(dict.begin(), dict.end()));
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
    if (!saveDictionary(out + "/tiff.dict")) {
        std::fprintf(stderr, "%s: cannot write %s/tiff.dict\n", argv[0], out.c_str());
        return 1;
    }
    std::printf("%zu seeds in %s/write_roundtrip, %zu more files in %s/files\n", seeds.size(), out.c_str(),
                files.size(), out.c_str());
    return 0;
}
