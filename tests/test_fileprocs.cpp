// The default file procedures on real files and descriptors, the two
// exported openers built on them, and the memory routines.
#include "capture.h"
#include "client_stream.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using quelva_test::MessageCapture;
using quelva_test::machineHeader;
using Bytes = std::vector<uint8_t>;

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/quelva-XXXXXX");
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

Bytes contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Open, MissingFileFailsForReadingAndIsCreatedForWriting) {
    TempDir dir;
    {
        MessageCapture capture;
        const std::string path = dir.file("missing.tif");
        for (const char* mode : {"r", "r+"}) {
            EXPECT_EQ(TIFFOpen(path.c_str(), mode), nullptr);
            EXPECT_EQ(capture.firstError(), "TIFFOpen: " + path + ": Cannot open");
            EXPECT_FALSE(exists(path));
            capture.clear();
        }
    }
    for (const char* mode : {"w", "a"}) {
        MessageCapture capture;
        const std::string path = dir.file(mode);
        TIFF* tif = TIFFOpen(path.c_str(), mode);
        ASSERT_NE(tif, nullptr) << capture.firstError();
        EXPECT_GT(TIFFFileno(tif), 2);
        EXPECT_STREQ(TIFFFileName(tif), path.c_str());
        TIFFClose(tif);
        EXPECT_EQ(contents(path), machineHeader()) << mode;
        EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
    }
}

TEST(Open, BadModeOpensNothing) {
    TempDir dir;
    MessageCapture capture;
    const std::string path = dir.file("never.tif");
    EXPECT_EQ(TIFFOpen(path.c_str(), "x+"), nullptr);
    EXPECT_EQ(capture.firstError(), "TIFFOpen: \"x+\": Bad mode");
    EXPECT_FALSE(exists(path));
}

// "w" truncates whatever was there and starts a new file; "a" keeps it.
TEST(Open, WriteModeTruncatesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.file("old.tif");
    Bytes old = machineHeader(8);
    old.resize(64, 0xEE);
    writeFile(path, old);
    TIFF* tif = TIFFOpen(path.c_str(), "a");
    ASSERT_NE(tif, nullptr);
    TIFFClose(tif);
    EXPECT_EQ(contents(path), old);

    tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFClose(tif);
    EXPECT_EQ(contents(path), machineHeader());
}

TEST(FdOpen, RecordsTheDescriptorAndClosesItAtClose) {
    TempDir dir;
    const std::string path = dir.file("fd.tif");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    TIFF* tif = TIFFFdOpen(fd, "named-by-caller", "w");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFFileno(tif), fd);
    EXPECT_EQ(reinterpret_cast<intptr_t>(tif->tif_clientdata), fd);
    EXPECT_STREQ(TIFFFileName(tif), "named-by-caller");
    TIFFClose(tif);
    EXPECT_FALSE(descriptorOpen(fd));
    EXPECT_EQ(contents(path), machineHeader());
}

// When opening fails the descriptor is closed all the same, so the caller
// never has to.
TEST(FdOpen, ClosesTheDescriptorWhenOpeningFails) {
    TempDir dir;
    struct Case {
        Bytes file;
        const char* mode;
        std::string error;
    };
    const Case cases[] = {
        {{}, "r", "fail.tif: Cannot read TIFF header"},
        {{'N', 'O', 42, 0, 0, 0, 0, 0}, "r", "fail.tif: Not a TIFF file, bad magic number 20302 (0x4f4e)"},
        {{}, "?", "TIFFClientOpen: \"?\": Bad mode"},
    };
    for (const Case& c : cases) {
        MessageCapture capture;
        const std::string path = dir.file("fail.tif");
        writeFile(path, c.file);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(TIFFFdOpen(fd, "fail.tif", c.mode), nullptr);
        EXPECT_EQ(capture.firstError(), c.error);
        EXPECT_FALSE(descriptorOpen(fd)) << c.mode;
    }
}

// The procedures installed by TIFFFdOpen, used through the handle the way the
// rest of the library uses them.
TEST(FdProcedures, ReadWriteSeekAndSizeOnARealFile) {
    TempDir dir;
    const std::string path = dir.file("procs.tif");
    Bytes file = machineHeader();
    for (int i = 8; i < 200; ++i)
        file.push_back(static_cast<uint8_t>(i));
    writeFile(path, file);
    TIFF* tif = TIFFOpen(path.c_str(), "a");
    ASSERT_NE(tif, nullptr);
    thandle_t h = tif->tif_clientdata;
    EXPECT_EQ(tif->tif_sizeproc(h), 200u);
    EXPECT_EQ(tif->tif_flags & TIFF_MAPPED, 0u);

    // A read that meets the end of the file returns what it got, and leaves
    // the rest of the buffer alone.
    Bytes buf(100, 0xAA);
    EXPECT_EQ(tif->tif_seekproc(h, 160, TIFF_SEEK_SET), 160u);
    EXPECT_EQ(tif->tif_readproc(h, buf.data(), 100), 40);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 40), Bytes(file.begin() + 160, file.end()));
    EXPECT_EQ(buf[40], 0xAA);
    EXPECT_EQ(tif->tif_readproc(h, buf.data(), 100), 0);
    EXPECT_FALSE(ReadOK(tif, buf.data(), 1));

    // Offsets from the current position and the end may go backwards.
    EXPECT_EQ(tif->tif_seekproc(h, 0, TIFF_SEEK_END), 200u);
    EXPECT_EQ(tif->tif_seekproc(h, static_cast<uint32_t>(-10), TIFF_SEEK_CUR), 190u);
    EXPECT_EQ(tif->tif_seekproc(h, static_cast<uint32_t>(-50), TIFF_SEEK_END), 150u);
    EXPECT_EQ(tif->tif_seekproc(h, static_cast<uint32_t>(-500), TIFF_SEEK_END), UINT32_MAX);

    const uint8_t more[3] = {1, 2, 3};
    EXPECT_EQ(tif->tif_seekproc(h, 0, TIFF_SEEK_END), 200u);
    EXPECT_EQ(tif->tif_writeproc(h, const_cast<uint8_t*>(more), 3), 3);
    EXPECT_EQ(tif->tif_sizeproc(h), 203u);
    void* base = nullptr;
    int32_t size = 0;
    EXPECT_EQ(tif->tif_mapproc(h, &base, &size), 0);
    TIFFClose(tif);
    file.insert(file.end(), more, more + 3);
    EXPECT_EQ(contents(path), file);
}

TEST(FdProcedures, FailuresOfTheHostAreNotCountedAsTransfers) {
    TempDir dir;
    const std::string path = dir.file("ro.tif");
    writeFile(path, machineHeader());
    // A read-only descriptor opened "a": the header is there, so nothing is
    // written at open, but every write through the handle fails.
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    TIFF* tif = TIFFFdOpen(fd, "ro.tif", "a");
    ASSERT_NE(tif, nullptr);
    const uint8_t byte = 0;
    EXPECT_EQ(tif->tif_writeproc(tif->tif_clientdata, const_cast<uint8_t*>(&byte), 1), -1);
    EXPECT_FALSE(WriteOK(tif, &byte, 1));
    TIFFClose(tif);
    EXPECT_EQ(contents(path), machineHeader());
}

TEST(Memory, AllocateResizeAndRelease) {
    auto* p = static_cast<uint8_t*>(_TIFFmalloc(16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i)
        p[i] = static_cast<uint8_t>(i);
    p = static_cast<uint8_t*>(_TIFFrealloc(p, 4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(p[i], i);
    // Shrinking to nothing still hands back a block the caller owns (and
    // must free), never a released one that looks like a failure.
    p = static_cast<uint8_t*>(_TIFFrealloc(p, 0));
    ASSERT_NE(p, nullptr);
    _TIFFfree(p);
    _TIFFfree(nullptr);
    void* fresh = _TIFFrealloc(nullptr, 8);
    EXPECT_NE(fresh, nullptr);
    _TIFFfree(fresh);
}

} // namespace
