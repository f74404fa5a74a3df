// Shared parts of the interoperability tests with the Java peer
// (tests/interop/TiffPeer.java): running the peer, the .samples files it
// writes and reads, and reading or writing the same pages with this library.
#pragma once

#include "quelva.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace interop {

// One page: its fields and its samples, pixel-interleaved, row by row.
struct Page {
    uint32_t width = 0, height = 0, spp = 0, bits = 0, photometric = 0;
    uint32_t tiled = 0, tileWidth = 0, tileLength = 0, compression = 0;
    std::vector<uint16_t> samples;
};

// Runs `java TiffPeer ARGS`; returns its exit status (0 on success).
int runPeer(const std::string& args);

// A fresh empty directory under the system's temporary directory.
std::filesystem::path freshDir(const std::string& name);

// The names listed in DIR/index.txt.
std::vector<std::string> indexOf(const std::filesystem::path& dir);

// The page sets of the peer's write-matrix command, and a set's name as a
// test name (which may not hold '-').
inline constexpr const char* kMatrixSets[] = {"none", "lzw", "lzw-predictor", "packbits", "ccitt"};
std::string testNameOf(std::string set);

// Has the peer write page set SET into DIR: the names of the files it wrote
// (DIR/NAME.tif and DIR/NAME.samples), none when it failed.
std::vector<std::string> peerWritesMatrix(const std::string& set, const std::filesystem::path& dir);

std::vector<Page> loadSamples(const std::filesystem::path& file);
void saveSamples(const std::filesystem::path& file, const std::vector<Page>& pages);

enum class ReadMode { Scanlines, Strips, Tiles, EncodedTiles };
const char* modeName(ReadMode mode);

// Reads every page of FILE through the library in the given mode; on failure
// returns false with a reason in *why (library messages included).
bool readWithLibrary(const std::filesystem::path& file, ReadMode mode, std::vector<Page>& pages, std::string* why);

// How the library writes a page set.
struct WriteOptions {
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = 0;          // 0 = not set
    uint32_t rowsPerStrip = 0;       // 0 = not set
    uint32_t tileWidth = 0, tileLength = 0; // 0 = strips
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t fillOrder = 0;          // 0 = not set
    uint32_t group3Options = 0;
    const char* mode = "w";
};

// Writes PAGES with the library; palette pages get a colour map derived from
// the page index. Returns false with a reason on failure.
bool writeWithLibrary(const std::filesystem::path& file, const std::vector<Page>& pages, const WriteOptions& options,
                      std::string* why);

// First position where two page sets differ, or "" when they are equal
// (fields: width, height, samples per pixel, bits; and every sample).
std::string compareSamples(const std::vector<Page>& want, const std::vector<Page>& got);

} // namespace interop
