// End-to-end tests of the quelva tool: each subcommand's output, exit codes and
// messages for bad files and bad usage, and pixel round trips through PNM,
// every compression and PNG. The tool under test is the one built here, or the
// one named by the QUELVA_TOOL environment variable (CI points it at an
// installed copy).
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An empty QUELVA_TOOL counts as unset and falls back to the path compiled in as QUELVA_TOOL_PATH.
// run() changes directory before it starts the tool, so a relative path is resolved from the
// test's directory, not from where the tests were started.
std::string tool() {
    const char* env = std::getenv("QUELVA_TOOL");
    return env && *env ? env : QUELVA_TOOL_PATH;
}

// What one run of the tool left behind. status is the exit code, or -1 when the command did not
// exit normally, so it cannot be mistaken for one of the tool's own codes.
struct Result {
    int status;
    std::string out, err;
};

// Reads the whole file in binary, so NUL bytes and line ends survive. A file that cannot be opened
// gives an empty string rather than an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test an empty directory of its own and runs the tool inside it, so tests can use
// short relative file names. The name joins the process id and the test's name, which keeps test
// processes running side by side apart.
class ToolTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quelva-cli-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left a directory under the same process id and
        // test name. Its files would upset the checks that an output does not exist.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    // No output was left under its temporary name.
    void expectNoTemporaryFiles() const {
        // Looks at the directory's own entries only, not into subdirectories, and finds the marker
        // anywhere in a name.
        for (const auto& entry : fs::directory_iterator(dir_))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }

    // `limits` goes before the tool in the shell command (e.g. a ulimit).
    Result run(const std::string& args, const std::string& limits = "") const {
        // The captured streams live in the test's directory and are deleted before run() returns,
        // so a later listing of the directory does not meet them.
        const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
        // The shell sees args unquoted, so it splits them at spaces; a file name containing a
        // space would need its own quotes. The limits come after the cd and before the tool, in
        // the same shell, so a ulimit given there applies to the tool as well.
        const std::string command = "cd \"" + dir_.string() + "\" && " + limits + "\"" + tool() + "\" " + args + " >\"" +
                                    out.string() + "\" 2>\"" + err.string() + "\"";
        // std::system returns a wait status, not an exit code, so it has to be taken apart with
        // the wait macros before it can be compared with 0, 1 or 2.
        const int raw = std::system(command.c_str());
        Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    fs::path dir_;
};

// ---- Images ---------------------------------------------------------------------

struct Pixels {
    // rgb holds width * height * 3 bytes without row padding, the layout that both writePnm and
    // readPng produce, so two images can be compared as plain vectors.
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // 8-bit RGB, rows top first
};

// Writes a PNM of the given kind and returns the RGB pixels a viewer shows.
Pixels writePnm(const fs::path& file, int kind, uint32_t w, uint32_t h, uint32_t seed) {
    // The standard fixes the sequence of mt19937, so a seed gives the same image on every platform
    // and a failure can be repeated.
    std::mt19937 rng(seed);
    Pixels px{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    std::ofstream out(file, std::ios::binary);
    // Kinds 1 to 3 are the text forms and 4 to 6 the binary forms of bitmap, grey and colour, in
    // that order.
    const bool bitmap = kind == 1 || kind == 4, colour = kind == 3 || kind == 6;
    out << 'P' << kind << "\n# made by the tool's tests\n" << w << ' ' << h << '\n';
    // A bitmap header ends with the size. A maxval line there would be read as pixel data.
    if (!bitmap)
        out << "255\n";
    // One row of a binary bitmap, which PNM pads to a whole byte: 67 pixels take (67 + 7) / 8 = 9
    // bytes.
    std::vector<uint8_t> packed((w + 7) / 8);
    for (uint32_t y = 0; y < h; y++) {
        // Bits are only ever set below, so the black pixels of the previous row would stay without
        // this.
        std::fill(packed.begin(), packed.end(), 0);
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = &px.rgb[(size_t(y) * w + x) * 3];
            if (bitmap) {
                // Slanted stripes with scattered black pixels between them. The generator is drawn
                // from only where the stripe test fails, so reordering the two conditions would
                // change the image a seed gives.
                const bool black = (x * 3 + y * 5) % 17 < 4 || rng() % 23 == 0;
                p[0] = p[1] = p[2] = black ? 0 : 255;
                // In a bitmap 1 means black, the reverse of the RGB value kept in px. The binary
                // form puts the leftmost pixel in the top bit: x = 10 sets 0x80 >> 2 = 0x20 in
                // byte 1.
                if (kind == 1)
                    out << (black ? "1 " : "0 ");
                else if (black)
                    packed[x / 8] |= uint8_t(0x80 >> (x % 8));
            } else {
                const int channels = colour ? 3 : 1;
                for (int c = 0; c < channels; c++) {
                    // A slope that differs by channel, plus noise of 0 to 8, wrapped to a byte.
                    // For x = 100, y = 20, c = 2 the slope is 400 + 60 = 460, which wraps to 204
                    // before noise. Differing slopes make swapped channels show up.
                    const uint8_t v = uint8_t((x * (c + 2) + y * 3 + (rng() % 9)) & 0xFF);
                    if (kind <= 3)
                        out << int(v) << ' ';
                    else
                        out.put(char(v));
                    if (colour)
                        p[c] = v;
                    else
                        p[0] = p[1] = p[2] = v;
                }
            }
        }
        // A binary bitmap row can only be written once its bits are gathered; the other kinds
        // wrote their samples as they went.
        if (kind == 4)
            out.write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packed.size()));
        if (kind <= 3)
            out << '\n';
    }
    return px;
}

// Decodes with libpng's simplified interface to 8-bit RGB whatever the file stores, so grey and
// bilevel pages can be compared with the pixels from writePnm. Returns false if the header or the
// image data cannot be read.
bool readPng(const fs::path& file, Pixels& px) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        return false;
    // Has to be set between the two read calls: PNG_IMAGE_SIZE works out the buffer size from it,
    // and the final read converts to it.
    image.format = PNG_FORMAT_RGB;
    px.width = image.width;
    px.height = image.height;
    px.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    // A row stride of 0 asks for rows packed without gaps, as Pixels holds them.
    const bool ok = png_image_finish_read(&image, nullptr, px.rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// The sizes are compared too, because a 2 x 3 and a 3 x 2 image can have identical bytes.
bool samePixels(const Pixels& a, const Pixels& b) {
    return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// A contiguous 8-bit YCbCr image subsampled hs x vs, held as its samples are
// stored: rows of blocks, each of hs * vs luma samples followed by Cb and Cr.
struct YCbCr {
    // hs and vs are the pixels, across and down, that share one Cb and Cr pair. rowBytes is the
    // length of one row of blocks, not of one row of pixels.
    uint32_t width, height, hs, vs;
    uint32_t rowBytes = 0;
    std::vector<uint8_t> blocks;
    // With 2 x 2 subsampling a block is 4 luma samples and 2 chroma samples, 6 bytes for 4 pixels.
    uint32_t blockBytes() const { return hs * vs + 2; }
    // Rounds up, since a last row of blocks may lie partly below the image: height 21 with vs 2
    // gives 11.
    uint32_t rows() const { return (height + vs - 1) / vs; }
};

YCbCr makeYCbCr(uint32_t w, uint32_t h, uint32_t hs, uint32_t vs, uint32_t seed) {
    YCbCr im{w, h, hs, vs, 0, {}};
    // Rounds up to whole blocks before multiplying: width 29 with hs 2 is 15 blocks, or 90 bytes
    // when vs is also 2.
    im.rowBytes = (w + hs - 1) / hs * im.blockBytes();
    std::mt19937 rng(seed);
    im.blocks.resize(size_t(im.rowBytes) * im.rows());
    // The samples of edge blocks that fall outside the image are random as well, so a byte
    // comparison also notices a copy that drops or clears them.
    for (uint8_t& b : im.blocks)
        b = uint8_t(16 + rng() % 224);
    return im;
}

// Writes `im` as an uncompressed little-endian TIFF in strips of `rps` rows,
// or in tiles of tileW x tileL (multiples of hs and vs) when tileW is not 0.
void writeYCbCr(const fs::path& file, const YCbCr& im, uint32_t rps, uint32_t tileW = 0, uint32_t tileL = 0) {
    // Each chunk is the finished data of one strip or tile, in file order. In strip mode rps must
    // not be 0, or the loop over the strips would never advance; in tile mode rps is ignored.
    std::vector<std::string> chunks;
    if (tileW) {
        // The bytes of one row of blocks within a tile: a width of 16 with 2 x 2 blocks is 8 * 6 =
        // 48.
        const uint32_t tileRow = tileW / im.hs * im.blockBytes();
        for (uint32_t y0 = 0; y0 < im.height; y0 += tileL)
            for (uint32_t x0 = 0; x0 < im.width; x0 += tileW) {
                // Tiles are stored at full size even where they overhang the image. The loops
                // below stop at the image's last block, and the rest stays zero.
                std::string tile(size_t(tileRow) * (tileL / im.vs), '\0');
                const uint32_t offset = x0 / im.hs * im.blockBytes();
                for (uint32_t r = 0; r < tileL / im.vs && y0 / im.vs + r < im.rows(); r++)
                    for (uint32_t i = 0; i < tileRow && offset + i < im.rowBytes; i++)
                        tile[size_t(r) * tileRow + i] = char(im.blocks[size_t(y0 / im.vs + r) * im.rowBytes + offset + i]);
                chunks.push_back(tile);
            }
    } else {
        size_t at = 0; // each strip padded to whole rows of blocks on its own
        for (uint32_t y = 0; y < im.height; y += rps) {
            // With rps 5 and vs 2 a strip takes (5 + 1) / 2 = 3 rows of blocks, so such strips use
            // up the blocks sooner than the image's height does, and the bound on at + i leaves
            // the remainder zero. When rps is a multiple of vs, the strips joined together are
            // exactly im.blocks.
            std::string strip(size_t((std::min(rps, im.height - y) + im.vs - 1) / im.vs) * im.rowBytes, '\0');
            for (size_t i = 0; i < strip.size() && at + i < im.blocks.size(); i++)
                strip[i] = char(im.blocks[at + i]);
            at += strip.size();
            chunks.push_back(strip);
        }
    }
    std::string data, extra;
    // Gives the low n bytes of v, lowest first: le(42, 2) is '*' followed by a zero byte.
    auto le = [](uint32_t v, int n) { std::string s; for (int i = 0; i < n; i++) s += char(v >> (8 * i)); return s; };
    std::vector<uint32_t> offsets, counts;
    for (const std::string& c : chunks) {
        // Chunk data starts right after the 8-byte file header, so offsets count from there.
        offsets.push_back(uint32_t(8 + data.size()));
        counts.push_back(uint32_t(c.size()));
        data += c;
    }
    // One directory entry before it is laid out. Values of type 3 are written in 2 bytes and those
    // of type 4 in 4 bytes.
    struct Entry { uint16_t tag, type; std::vector<uint32_t> values; };
    std::vector<Entry> entries = {{256, 4, {im.width}}, {257, 4, {im.height}}, {258, 3, {8, 8, 8}}, {259, 3, {1}},
                                  {262, 3, {6}}, {277, 3, {3}}, {284, 3, {1}}, {530, 3, {im.hs, im.vs}}};
    if (tileW)
        entries.insert(entries.end(), {{322, 4, {tileW}}, {323, 4, {tileL}}, {324, 4, offsets}, {325, 4, counts}});
    else
        entries.insert(entries.end(), {{273, 4, offsets}, {278, 4, {rps}}, {279, 4, counts}});
    // TIFF wants the entries in ascending tag order, and the layout tags just appended are lower
    // than the 530 already in the list.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const uint32_t ifd = uint32_t(8 + data.size());
    // The directory is a 2-byte count, 12 bytes an entry and a 4-byte link to the next one. The 11
    // entries of a stripped file make 2 + 132 + 4 = 138 bytes, and values too long for their entry
    // start after that.
    const uint32_t after = ifd + 2 + 12 * uint32_t(entries.size()) + 4;
    std::string dir = le(uint32_t(entries.size()), 2);
    for (const Entry& e : entries) {
        std::string v;
        for (uint32_t x : e.values)
            v += le(x, e.type == 3 ? 2 : 4);
        dir += le(e.tag, 2) + le(e.type, 2) + le(uint32_t(e.values.size()), 4);
        // Values of up to 4 bytes sit in the entry itself, padded at the end. The two numbers of
        // tag 530 fit, while the three of tag 258 need 6 bytes, so they go to extra and the entry
        // holds their offset.
        if (v.size() <= 4) {
            dir += v + std::string(4 - v.size(), '\0');
        } else {
            dir += le(after + uint32_t(extra.size()), 4);
            extra += v;
        }
    }
    // The order must match the offsets worked out above: header, data, directory, a zero link
    // because there is no further page, then the long values.
    std::ofstream(file, std::ios::binary) << "II" << le(42, 2) << le(ifd, 4) << data << dir << le(0, 4) << extra;
}

// ---- Usage and exit codes ---------------------------------------------------------

TEST_F(ToolTest, HelpVersionAndWrongUsage) {
    Result r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("QUELVA, Version 3.2 BETA"), std::string::npos) << r.out;
    EXPECT_EQ(run("--help").status, 0);
    // Running with no arguments is wrong usage, unlike asking for help, which succeeds.
    EXPECT_EQ(run("").status, 2);
    r = run("frobnicate");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown command"), std::string::npos);
    for (const char* sub : {"info", "dump", "copy", "split", "to-png", "from-pnm", "demo"}) {
        SCOPED_TRACE(sub);
        r = run(std::string(sub) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("usage: quelva ") + sub), std::string::npos);
    }
    // None of the files named here exist. A missing file gives exit code 1, so a 2 shows that the
    // arguments were refused before any file was opened.
    const char* wrong[] = {"info", "copy only-one.tif", "copy --compression zip a.tif b.tif",
                           "copy --tile 17x16 a.tif b.tif", "copy --pages 0 a.tif b.tif", "to-png --page x a b",
                           "split a.tif", "from-pnm --bogus a b", "dump", "demo --bogus", "demo a b"};
    for (const char* args : wrong) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args).status, 2);
    }
}

// Messages about an output name the file asked for, not the temporary file
// it is written under.
TEST_F(ToolTest, MessagesNameTheOutputFile) {
    writePnm(path("grey.pgm"), 5, 8, 8, 1);
    const Result r = run("from-pnm --compression g4 grey.pgm out.tif");
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared, so a temporary name or an extra line fails the test too.
    EXPECT_EQ(r.err, "quelva: out.tif: CCITT compression needs a bilevel image (1 bit, 1 sample).\n");
    EXPECT_FALSE(fs::exists(path("out.tif")));
}

// A little-endian file of one 2 x 1 grey page with an associated alpha sample
// and a transfer function (one table of 256 entries).
std::string greyAlphaWithTransferFunction() {
    // The explicit length keeps the zero byte, which would otherwise end the literal.
    std::string f("II*\0", 4);
    auto u16 = [&](uint32_t v) { f += char(v & 0xFF); f += char(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    // The parts follow one another: the header in bytes 0 to 7, 4 bytes of samples at 8, the table
    // of 256 two-byte values at 12 and the directory at 524.
    const uint32_t pixels = 8, table = 12, ifd = table + 512;
    u32(ifd);
    f += std::string("\x10\xFF\x20\xFF", 4); // grey, alpha, grey, alpha
    // An even ramp over the 16-bit range, as 255 * 257 = 65535.
    for (uint32_t i = 0; i < 256; ++i)
        u16(i * 257);
    // Each row is tag, type, count, and the value or its offset. Two 16-bit values share the last
    // field for tag 258: 8 | (8 << 16) is written as the bytes 8, 0, 8, 0.
    const uint32_t entries[][4] = {{256, 3, 1, 2},      {257, 3, 1, 1},   {258, 3, 2, 8 | (8 << 16)},
                                   {259, 3, 1, 1},      {262, 3, 1, 1},   {273, 4, 1, pixels},
                                   {277, 3, 1, 2},      {278, 3, 1, 1},   {279, 4, 1, 4},
                                   {284, 3, 1, 1},      {301, 3, 256, table}, {338, 3, 1, 1}};
    u16(std::size(entries));
    for (const auto& e : entries) {
        u16(e[0]);
        u16(e[1]);
        u32(e[2]);
        u32(e[3]);
    }
    u32(0);
    return f;
}

TEST_F(ToolTest, CopyKeepsTheTransferFunctionOfAPageWithAlpha) {
    std::ofstream(path("in.tif"), std::ios::binary) << greyAlphaWithTransferFunction();
    Result r = run("copy in.tif out.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    // The copy has to be silent as well as successful; even a warning would fail here.
    EXPECT_EQ(r.err, "");
    r = run("info out.tif");
    EXPECT_NE(r.out.find("Transfer Function: (present)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Matteing: pre-multiplied with alpha channel"), std::string::npos) << r.out;
}

TEST_F(ToolTest, BadFilesExitOneWithTheLibrarysMessageAndLeaveNoOutput) {
    std::ofstream(path("junk.tif")) << "this is not a TIFF file at all";
    Result r = run("info junk.tif");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("junk.tif: Not a TIFF file, bad magic number"), std::string::npos) << r.err;
    r = run("copy junk.tif out.tif");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(path("out.tif")));
    r = run("to-png missing.tif out.png");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.tif: Cannot open"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.png")));
    // The header promises 10 * 10 = 100 bytes of samples and only 5 follow.
    std::ofstream(path("bad.pnm")) << "P5\n10 10\n255\nshort";
    r = run("from-pnm bad.pnm out.tif");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.tif")));
    // A header alone, declaring 1.5 GiB of samples, is refused before the
    // image is allocated (the address space limit shows it; sanitizer builds
    // reserve too much address space to run under one).
    std::ofstream(path("huge.pnm")) << "P6\n16384 16384\n65535\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    r = run("from-pnm huge.pnm out.tif");
#else
    // ulimit -v counts in KiB, so the tool gets 256 MiB of address space, far less than the 16384
    // * 16384 * 3 * 2 bytes the header declares. Allocating first would fail with something other
    // than "truncated".
    r = run("from-pnm huge.pnm out.tif", "ulimit -v 262144 && ");
#endif
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.tif")));
    expectNoTemporaryFiles();
}

// ---- Round trips ------------------------------------------------------------------

TEST_F(ToolTest, FromPnmThenToPngKeepsEveryPixel) {
    for (int kind = 1; kind <= 6; kind++) {
        SCOPED_TRACE(kind);
        // A width of 67 is not a multiple of 8, so bitmap rows end in a partly used byte.
        const Pixels want = writePnm(path("in.pnm"), kind, 67, 29, uint32_t(kind));
        ASSERT_EQ(run("from-pnm in.pnm page.tif").status, 0);
        Result r = run("to-png page.tif page.png");
        ASSERT_EQ(r.status, 0) << r.err;
        Pixels got;
        ASSERT_TRUE(readPng(path("page.png"), got));
        EXPECT_TRUE(samePixels(want, got));
    }
}

// Samples below a maxval other than 255 or 65535 are stored over the full
// range, so that maxval shows as white; a binary sample above maxval is refused.
TEST_F(ToolTest, FromPnmScalesSamplesToTheFullRange) {
    struct Case {
        std::string pnm;   // a one-row image
        std::vector<uint8_t> grey; // what the page shows, one value per pixel
    };
    // A sample becomes sample * 255 / maxval, rounded: 8 of 15 gives 136, and 50 of 100 gives
    // 127.5 and so 128. A maxval above 255 takes two bytes a sample, high byte first, so 0x03 0xE8
    // is 1000, the full value. Zero bytes are added as char or by count, since a literal would
    // stop at them.
    const Case cases[] = {
        {"P2 4 1 15\n0 1 8 15\n", {0, 17, 136, 255}},
        {std::string("P5 3 1 100\n") + char(0) + char(50) + char(100), {0, 128, 255}},
        {"P3 2 1 7\n7 7 7 0 0 0\n", {255, 0}},
        {std::string("P6 1 1 1000\n") + char(0x03) + char(0xE8) + std::string(4, '\0'), {}}, // red at 16 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pnm.substr(0, 2));
        std::ofstream(path("in.pnm"), std::ios::binary) << c.pnm;
        ASSERT_EQ(run("from-pnm in.pnm page.tif").status, 0);
        Result r = run("to-png page.tif page.png");
        ASSERT_EQ(r.status, 0) << r.err;
        Pixels got;
        ASSERT_TRUE(readPng(path("page.png"), got));
        std::vector<uint8_t> want;
        for (uint8_t g : c.grey)
            want.insert(want.end(), {g, g, g});
        // An empty grey list marks the one colour case, whose single pixel is pure red.
        if (c.grey.empty())
            want = {255, 0, 0};
        EXPECT_EQ(got.rgb, want);
    }
    std::ofstream(path("bad.pnm"), std::ios::binary) << std::string("P5 2 1 100\n") + char(7) + char(101);
    Result r = run("from-pnm bad.pnm page.tif");
    EXPECT_EQ(r.status, 1);
    // Samples are counted from 0: the 7 is within the maxval of 100, and the 101 after it is
    // sample 1.
    EXPECT_EQ(r.err, "quelva: bad.pnm: Bad or truncated sample 1.\n");
}

TEST_F(ToolTest, CopyThroughEveryCompressionAndLayoutKeepsThePixels) {
    struct Case {
        int pnm;
        const char* options;
    };
    // The g3 and g4 cases use the bitmap, because CCITT compression takes only bilevel images.
    const Case cases[] = {
        {6, "--compression none"},
        {6, "--compression lzw"},
        {6, "--compression lzw --predictor 2"},
        {6, "--compression packbits --rows-per-strip 3"},
        {5, "--compression lzw --tile 16x32"},
        {5, "--compression packbits --fill-order 2"},
        {4, "--compression g3"},
        {4, "--compression g3-2d --rows-per-strip 7"},
        {4, "--compression g4 --fill-order 2"},
        {4, "--compression g4 --tile 32x16"},
        {4, "--compression none --fill-order 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // 83 x 41 is not a multiple of any tile size or strip height used above, so the last tiles
        // and strips are partly filled.
        const Pixels want = writePnm(path("in.pnm"), c.pnm, 83, 41, 99);
        ASSERT_EQ(run("from-pnm in.pnm src.tif").status, 0);
        Result r = run(std::string("copy ") + c.options + " src.tif mid.tif");
        ASSERT_EQ(r.status, 0) << r.err;
        // This copy has to decode what the first one encoded, so the pixels compared in the end
        // have been through the chosen compression both ways.
        ASSERT_EQ(run("copy --compression none mid.tif back.tif").status, 0);
        ASSERT_EQ(run("to-png back.tif back.png").status, 0);
        Pixels got;
        ASSERT_TRUE(readPng(path("back.png"), got));
        EXPECT_TRUE(samePixels(want, got));
    }
}

TEST_F(ToolTest, CopyMergesAndPicksPagesAndSplitUndoesIt) {
    // The three pages differ in kind and size, so a page taken in the wrong order cannot compare
    // equal.
    const Pixels a = writePnm(path("a.pnm"), 6, 20, 10, 1);
    const Pixels b = writePnm(path("b.pnm"), 5, 30, 12, 2);
    const Pixels c = writePnm(path("c.pnm"), 4, 40, 14, 3);
    ASSERT_EQ(run("from-pnm a.pnm a.tif").status, 0);
    ASSERT_EQ(run("from-pnm b.pnm b.tif").status, 0);
    ASSERT_EQ(run("from-pnm c.pnm c.tif").status, 0);
    ASSERT_EQ(run("copy a.tif b.tif c.tif all.tif").status, 0);
    // Pages are counted from 1 and come out in the order listed, so part 1 must be c and part 2
    // must be a.
    ASSERT_EQ(run("copy --pages 3,1 all.tif picked.tif").status, 0);
    Result r = run("split picked.tif part-");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(path("part-003.tif")));
    const std::pair<const char*, const Pixels*> parts[] = {{"part-001.tif", &c}, {"part-002.tif", &a}};
    for (const auto& [name, want] : parts) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run(std::string("to-png ") + name + " part.png").status, 0);
        Pixels got;
        ASSERT_TRUE(readPng(path("part.png"), got));
        EXPECT_TRUE(samePixels(*want, got));
    }
    ASSERT_EQ(run("to-png --page 2 all.tif second.png").status, 0);
    Pixels got;
    ASSERT_TRUE(readPng(path("second.png"), got));
    EXPECT_TRUE(samePixels(b, got));
    // A page past the end is exit code 1 for to-png but wrong usage, 2, for copy --pages.
    EXPECT_EQ(run("to-png --page 4 all.tif none.png").status, 1);
    EXPECT_EQ(run("copy --pages 4 all.tif none.tif").status, 2);
}

// Subsampled YCbCr is stored in blocks that cover several rows: a copy keeps every
// stored sample through any layout made of whole blocks, and refuses the others.
TEST_F(ToolTest, CopyKeepsTheSamplesOfSubsampledYCbCrAndRefusesToCutBlocks) {
    struct Case {
        uint32_t hs, vs, width, height;
        uint32_t rps, tileW, tileL; // the source's layout
        const char* options;
        bool refused;
    };
    // Sources with strips give rps and leave the tile size 0; tiled ones do the reverse. A layout
    // is made of whole blocks when its strip height is a multiple of vs: 12 rows hold three 4-row
    // blocks, but 3 rows would cut a 2-row block in half.
    const Case cases[] = {
        {2, 2, 30, 22, 6, 0, 0, "", false},
        {2, 2, 30, 22, 0, 16, 16, "", false},
        {2, 2, 29, 22, 6, 0, 0, "--tile 16x16", false}, // rows end in a block half outside
        {2, 2, 29, 21, 0, 16, 16, "--compression lzw", false},
        {4, 2, 40, 22, 0, 16, 32, "--compression lzw --rows-per-strip 4", false},
        {2, 1, 30, 21, 5, 0, 0, "--compression packbits --tile 32x16", false},
        {4, 4, 36, 19, 8, 0, 0, "--compression lzw --predictor 2 --rows-per-strip 12", false},
        {2, 2, 30, 22, 6, 0, 0, "--rows-per-strip 3", true},
        {2, 2, 30, 22, 5, 0, 0, "", true}, // the source's strips cut its blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hs << "x" << c.vs << " rps " << c.rps << " tile " << c.tileW << " "
                                        << c.options);
        const YCbCr want = makeYCbCr(c.width, c.height, c.hs, c.vs, c.width + c.rps);
        writeYCbCr(path("src.tif"), want, c.rps, c.tileW, c.tileL);
        // The previous case's output would otherwise still be there and break the check that a
        // refused copy leaves none.
        fs::remove(path("mid.tif"));
        Result r = run(std::string("copy ") + c.options + " src.tif mid.tif");
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("not whole blocks"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(path("mid.tif")));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        // The library's own rendering of the copy matches the source's.
        ASSERT_EQ(run("to-png src.tif src.png").status, 0);
        ASSERT_EQ(run("to-png mid.tif mid.png").status, 0);
        Pixels a, b;
        ASSERT_TRUE(readPng(path("src.png"), a));
        ASSERT_TRUE(readPng(path("mid.png"), b));
        EXPECT_TRUE(samePixels(a, b));
        // And every stored sample: one uncompressed strip holds the blocks as they are.
        r = run("copy --compression none --rows-per-strip " + std::to_string(c.height) + " mid.tif back.tif");
        ASSERT_EQ(r.status, 0) << r.err;
        r = run("dump back.tif");
        // The dump prints an entry's values in brackets after its name. The number after the first
        // '[' is read, which is the whole list here, as the file has a single strip.
        const size_t at = r.out.find("StripOffsets"), count = r.out.find("StripByteCounts");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_NE(count, std::string::npos) << r.out;
        const unsigned long offset = std::stoul(r.out.substr(r.out.find('[', at) + 1));
        EXPECT_EQ(std::stoul(r.out.substr(r.out.find('[', count) + 1)), want.blocks.size());
        const std::string bytes = slurp(path("back.tif"));
        // Stops the test before the comparison below when the strip would run past the end of the
        // file, because compare() throws if its start lies beyond the string.
        ASSERT_LE(offset + want.blocks.size(), bytes.size());
        EXPECT_EQ(bytes.compare(offset, want.blocks.size(), std::string(want.blocks.begin(), want.blocks.end())), 0)
            << "the stored samples differ";
    }
    // split reads a tiled source the same way.
    writeYCbCr(path("tiled.tif"), makeYCbCr(30, 22, 2, 2, 7), 0, 16, 16);
    ASSERT_EQ(run("split tiled.tif part-").status, 0);
    ASSERT_EQ(run("to-png tiled.tif a.png").status, 0);
    ASSERT_EQ(run("to-png part-001.tif b.png").status, 0);
    Pixels a, b;
    ASSERT_TRUE(readPng(path("a.png"), a));
    ASSERT_TRUE(readPng(path("b.png"), b));
    EXPECT_TRUE(samePixels(a, b));
    expectNoTemporaryFiles();
}

// A directory after the first that cannot be read fails copy and split as it
// fails info, rather than leaving its pages out.
TEST_F(ToolTest, CopyAndSplitFailWhenALaterDirectoryCannotBeRead) {
    writePnm(path("a.pnm"), 5, 20, 10, 1);
    ASSERT_EQ(run("from-pnm a.pnm a.tif").status, 0);
    ASSERT_EQ(run("copy a.tif a.tif a.tif three.tif").status, 0);
    Result r = run("dump three.tif");
    // dump counts directories from 0, so this is the third page.
    const size_t at = r.out.find("Directory 2 at offset ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // 22 is the length of the text searched for, so the number starts right after it.
    const unsigned long third = std::stoul(r.out.substr(at + 22));
    // Keeps the count, the first 12-byte entry and 6 bytes of the second. The directory begins
    // inside the file but does not end there, while the two before it can still be read.
    std::ofstream(path("cut.tif"), std::ios::binary) << slurp(path("three.tif")).substr(0, third + 20);
    EXPECT_EQ(run("info cut.tif").status, 1);
    // The middle command asks for page 1 only, and the damaged directory must still fail it.
    for (const char* args : {"copy cut.tif out.tif", "copy --pages 1 a.tif cut.tif out.tif", "split cut.tif out-"}) {
        SCOPED_TRACE(args);
        r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cut.tif: Cannot read the directory after page 2"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(path("out.tif")));
    EXPECT_FALSE(fs::exists(path("out-001.tif")));
    expectNoTemporaryFiles();
}

// ---- info and dump -------------------------------------------------------------------

TEST_F(ToolTest, InfoPrintsEveryDirectoryAndDumpShowsTheRawStructure) {
    writePnm(path("a.pnm"), 5, 20, 10, 1);
    ASSERT_EQ(run("from-pnm --compression lzw a.pnm a.tif").status, 0);
    ASSERT_EQ(run("copy a.tif a.tif two.tif").status, 0);
    Result r = run("info --strips two.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t directories = 0;
    for (size_t at = r.out.find("TIFF Directory at offset"); at != std::string::npos;
         at = r.out.find("TIFF Directory at offset", at + 1))
        directories++;
    EXPECT_EQ(directories, 2u);
    // The copy named no compression, so this also shows that copy keeps that of its source.
    EXPECT_NE(r.out.find("  Compression Scheme: Lempel-Ziv & Welch encoding\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" Strips:\n"), std::string::npos) << r.out;

    r = run("dump two.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Directory 0 at offset"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Directory 1 at offset"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("256 ImageWidth"), std::string::npos) << r.out;
    // A zero link marks the last directory.
    EXPECT_NE(r.out.find("next directory at offset 0 (0x0)"), std::string::npos) << r.out;

    // Cut inside the second directory: the library refuses the rest, dump shows how far it goes.
    std::string bytes = slurp(path("two.tif"));
    const size_t at = r.out.find("Directory 1 at offset ");
    const unsigned long second = std::stoul(r.out.substr(at + 22));
    std::ofstream(path("cut.tif"), std::ios::binary) << bytes.substr(0, second + 20);
    r = run("dump cut.tif");
    // dump reports the damage in its exit code but still prints what it could read, so the first
    // directory is expected in the output below.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Directory 0 at offset"), std::string::npos);
    EXPECT_NE(r.out.find("beyond the end of the file"), std::string::npos) << r.out;
    std::ofstream(path("junk.tif")) << "XX*";
    r = run("dump junk.tif");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Header: shorter than 8 bytes"), std::string::npos) << r.out;
}

TEST_F(ToolTest, DemoMakesASampleAndShowsTheCommands) {
    // The dot is the test's own directory, where run() starts the tool, so the samples are removed
    // with it.
    Result r = run("demo .");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("$ quelva info"), std::string::npos);
    EXPECT_TRUE(fs::exists(path("quelva-sample.tif")));
    Pixels png;
    ASSERT_TRUE(readPng(path("quelva-sample.png"), png));
    EXPECT_EQ(png.width, 256u);
    // The first three bytes are the red, green and blue of the top left pixel.
    EXPECT_EQ(png.rgb[0], 0);   // red rises from the left
    EXPECT_EQ(png.rgb[2], 255); // blue falls from the left
}

} // namespace
