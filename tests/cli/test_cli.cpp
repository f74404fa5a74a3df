// End-to-end tests of the quelva tool: each subcommand's output, exit codes and
// messages for bad files and bad usage, and pixel round trips through PNM,
// every compression and PNG. The tool under test is the one built here, or the
// one named by the QUELVA_TOOL environment variable (CI points it at an
// installed copy).
#include <gtest/gtest.h>
#include <png.h>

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

std::string tool() {
    const char* env = std::getenv("QUELVA_TOOL");
    return env && *env ? env : QUELVA_TOOL_PATH;
}

struct Result {
    int status;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ToolTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quelva-cli-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    Result run(const std::string& args) const {
        const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
        const std::string command = "cd \"" + dir_.string() + "\" && \"" + tool() + "\" " + args + " >\"" +
                                    out.string() + "\" 2>\"" + err.string() + "\"";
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
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // 8-bit RGB, rows top first
};

// Writes a PNM of the given kind and returns the RGB pixels a viewer shows.
Pixels writePnm(const fs::path& file, int kind, uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    Pixels px{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    std::ofstream out(file, std::ios::binary);
    const bool bitmap = kind == 1 || kind == 4, colour = kind == 3 || kind == 6;
    out << 'P' << kind << "\n# made by the tool's tests\n" << w << ' ' << h << '\n';
    if (!bitmap)
        out << "255\n";
    std::vector<uint8_t> packed((w + 7) / 8);
    for (uint32_t y = 0; y < h; y++) {
        std::fill(packed.begin(), packed.end(), 0);
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = &px.rgb[(size_t(y) * w + x) * 3];
            if (bitmap) {
                const bool black = (x * 3 + y * 5) % 17 < 4 || rng() % 23 == 0;
                p[0] = p[1] = p[2] = black ? 0 : 255;
                if (kind == 1)
                    out << (black ? "1 " : "0 ");
                else if (black)
                    packed[x / 8] |= uint8_t(0x80 >> (x % 8));
            } else {
                const int channels = colour ? 3 : 1;
                for (int c = 0; c < channels; c++) {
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
        if (kind == 4)
            out.write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packed.size()));
        if (kind <= 3)
            out << '\n';
    }
    return px;
}

bool readPng(const fs::path& file, Pixels& px) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    px.width = image.width;
    px.height = image.height;
    px.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    const bool ok = png_image_finish_read(&image, nullptr, px.rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

bool samePixels(const Pixels& a, const Pixels& b) {
    return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// ---- Usage and exit codes ---------------------------------------------------------

TEST_F(ToolTest, HelpVersionAndWrongUsage) {
    Result r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("QUELVA, Version 3.2 BETA"), std::string::npos) << r.out;
    EXPECT_EQ(run("--help").status, 0);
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
    const char* wrong[] = {"info", "copy only-one.tif", "copy --compression zip a.tif b.tif",
                           "copy --tile 17x16 a.tif b.tif", "copy --pages 0 a.tif b.tif", "to-png --page x a b",
                           "split a.tif", "from-pnm --bogus a b", "dump"};
    for (const char* args : wrong) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args).status, 2);
    }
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
    std::ofstream(path("bad.pnm")) << "P5\n10 10\n255\nshort";
    r = run("from-pnm bad.pnm out.tif");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.tif")));
    for (const auto& entry : fs::directory_iterator(dir_)) // no temporary left behind either
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// ---- Round trips ------------------------------------------------------------------

TEST_F(ToolTest, FromPnmThenToPngKeepsEveryPixel) {
    for (int kind = 1; kind <= 6; kind++) {
        SCOPED_TRACE(kind);
        const Pixels want = writePnm(path("in.pnm"), kind, 67, 29, uint32_t(kind));
        ASSERT_EQ(run("from-pnm in.pnm page.tif").status, 0);
        Result r = run("to-png page.tif page.png");
        ASSERT_EQ(r.status, 0) << r.err;
        Pixels got;
        ASSERT_TRUE(readPng(path("page.png"), got));
        EXPECT_TRUE(samePixels(want, got));
    }
}

TEST_F(ToolTest, CopyThroughEveryCompressionAndLayoutKeepsThePixels) {
    struct Case {
        int pnm;
        const char* options;
    };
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
        const Pixels want = writePnm(path("in.pnm"), c.pnm, 83, 41, 99);
        ASSERT_EQ(run("from-pnm in.pnm src.tif").status, 0);
        Result r = run(std::string("copy ") + c.options + " src.tif mid.tif");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run("copy --compression none mid.tif back.tif").status, 0);
        ASSERT_EQ(run("to-png back.tif back.png").status, 0);
        Pixels got;
        ASSERT_TRUE(readPng(path("back.png"), got));
        EXPECT_TRUE(samePixels(want, got));
    }
}

TEST_F(ToolTest, CopyMergesAndPicksPagesAndSplitUndoesIt) {
    const Pixels a = writePnm(path("a.pnm"), 6, 20, 10, 1);
    const Pixels b = writePnm(path("b.pnm"), 5, 30, 12, 2);
    const Pixels c = writePnm(path("c.pnm"), 4, 40, 14, 3);
    ASSERT_EQ(run("from-pnm a.pnm a.tif").status, 0);
    ASSERT_EQ(run("from-pnm b.pnm b.tif").status, 0);
    ASSERT_EQ(run("from-pnm c.pnm c.tif").status, 0);
    ASSERT_EQ(run("copy a.tif b.tif c.tif all.tif").status, 0);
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
    EXPECT_EQ(run("to-png --page 4 all.tif none.png").status, 1);
    EXPECT_EQ(run("copy --pages 4 all.tif none.tif").status, 2);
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
    EXPECT_NE(r.out.find("  Compression Scheme: Lempel-Ziv & Welch encoding\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" Strips:\n"), std::string::npos) << r.out;

    r = run("dump two.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Directory 0 at offset"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Directory 1 at offset"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("256 ImageWidth"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("next directory at offset 0 (0x0)"), std::string::npos) << r.out;

    // Cut inside the second directory: the library refuses the rest, dump shows how far it goes.
    std::string bytes = slurp(path("two.tif"));
    const size_t at = r.out.find("Directory 1 at offset ");
    const unsigned long second = std::stoul(r.out.substr(at + 22));
    std::ofstream(path("cut.tif"), std::ios::binary) << bytes.substr(0, second + 20);
    r = run("dump cut.tif");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Directory 0 at offset"), std::string::npos);
    EXPECT_NE(r.out.find("beyond the end of the file"), std::string::npos) << r.out;
    std::ofstream(path("junk.tif")) << "XX*";
    r = run("dump junk.tif");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Header: shorter than 8 bytes"), std::string::npos) << r.out;
}

TEST_F(ToolTest, DemoMakesASampleAndShowsTheCommands) {
    Result r = run("demo .");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("$ quelva info"), std::string::npos);
    EXPECT_TRUE(fs::exists(path("quelva-sample.tif")));
    Pixels png;
    ASSERT_TRUE(readPng(path("quelva-sample.png"), png));
    EXPECT_EQ(png.width, 256u);
    EXPECT_EQ(png.rgb[0], 0);   // red rises from the left
    EXPECT_EQ(png.rgb[2], 255); // blue falls from the left
}

} // namespace
