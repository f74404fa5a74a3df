// Error and warning reporting: the default handlers' exact output on the
// standard error stream, replacing and silencing the handlers.
#include "quelva.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Runs `fn` with the standard error stream redirected to a temporary file and
// returns what it wrote.
template <class Fn>
std::string stderrOf(Fn fn) {
    // Text still buffered goes out to the real stream first, so it cannot turn up in the captured
    // output.
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    EXPECT_NE(tmp, nullptr);
    // The duplicate keeps the original stream reachable, because the dup2 below closes the
    // descriptor that stderr uses and points it at the temporary file.
    const int saved = dup(fileno(stderr));
    dup2(fileno(tmp), fileno(stderr));
    fn();
    // Flushing has to come before the descriptor is restored, or buffered output from fn would
    // reach the real stream and be lost to the caller.
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    std::string out;
    // After dup2 both descriptors share one file offset, which the writes have left at the end, so
    // reading must start with a rewind.
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;)
        out += static_cast<char>(c);
    std::fclose(tmp);
    return out;
}

struct DefaultOutputCase {
    bool warning;
    const char* module;
    std::string expected;
};

TEST(DefaultHandlers, PrintModuleMessageAndFullStop) {
    const DefaultOutputCase cases[] = {
        {false, "a.tif", "a.tif: Cannot read TIFF header.\n"},
        {true, "a.tif", "a.tif: Warning, Cannot read TIFF header.\n"},
        {false, nullptr, "Cannot read TIFF header.\n"},
        {true, nullptr, "Warning, Cannot read TIFF header.\n"},
    };
    for (const auto& c : cases) {
        const std::string out = stderrOf([&] {
            if (c.warning)
                TIFFWarning(c.module, "%s", "Cannot read TIFF header");
            else
                TIFFError(c.module, "%s", "Cannot read TIFF header");
        });
        EXPECT_EQ(out, c.expected);
    }
    // The message text brings its own "b.tif: " prefix here; the handler adds just the module
    // before it and the full stop after it.
    EXPECT_EQ(stderrOf([] { TIFFError("TIFFSetField", "%s: Bad value %d for \"%s\"", "b.tif", -3, "Orientation"); }),
              "TIFFSetField: b.tif: Bad value -3 for \"Orientation\".\n");
}

int custom = 0;
void customHandler(const char*, const char*, va_list) { ++custom; }
// Differs from customHandler in address, so the pointer handed back shows which of the two was
// installed.
void otherHandler(const char*, const char*, va_list) {}

// Each replacement hands back the handler it replaced: first the default
// (which, reinstalled, still prints), then the one installed before.
TEST(SetHandler, ReturnsThePreviousHandler) {
    const TIFFErrorHandler defaultError = TIFFSetErrorHandler(customHandler);
    const TIFFErrorHandler defaultWarning = TIFFSetWarningHandler(customHandler);
    ASSERT_NE(defaultError, nullptr);
    ASSERT_NE(defaultWarning, nullptr);
    custom = 0;
    TIFFError("m", "x");
    TIFFWarning("m", "x");
    EXPECT_EQ(custom, 2);
    EXPECT_EQ(TIFFSetErrorHandler(otherHandler), customHandler);
    EXPECT_EQ(TIFFSetWarningHandler(otherHandler), customHandler);
    EXPECT_EQ(TIFFSetErrorHandler(defaultError), otherHandler);
    EXPECT_EQ(TIFFSetWarningHandler(defaultWarning), otherHandler);
    EXPECT_EQ(stderrOf([] { TIFFError("m", "e%d", 1); TIFFWarning("m", "w%d", 2); }), "m: e1.\nm: Warning, w2.\n");
}

TEST(SetHandler, NullSilencesMessages) {
    const TIFFErrorHandler error = TIFFSetErrorHandler(nullptr);
    const TIFFErrorHandler warning = TIFFSetWarningHandler(nullptr);
    // Starts as a non-null marker that is never dereferenced, so the null check at the end proves
    // that TIFFOpen's result was assigned.
    TIFF* opened = reinterpret_cast<TIFF*>(1);
    const std::string out = stderrOf([&] {
        TIFFError("m", "dropped");
        TIFFWarning("m", "dropped");
        opened = TIFFOpen("/nonexistent-dir/missing.tif", "r");
    });
    TIFFSetErrorHandler(error);
    TIFFSetWarningHandler(warning);
    EXPECT_EQ(out, "");
    EXPECT_EQ(opened, nullptr) << "silenced failures still fail";
}

} // namespace
