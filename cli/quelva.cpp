// quelva: the command-line tool over the library's public interface.
//
//   quelva info [--strips] [--colormap] [--transfer] [--jpeg] FILE...
//   quelva dump FILE
//   quelva copy [options] IN... OUT
//   quelva split IN PREFIX
//   quelva to-png [--page N] IN OUT.png
//   quelva from-pnm [--compression C] IN.pnm OUT.tif
//   quelva demo [DIR]
//
// Exit status: 0 on success, 1 when a file is bad or cannot be written, 2 for
// wrong usage. Output files are written under a temporary name and renamed
// into place only when complete, so a failure never leaves a partial file
// under the requested name.
#include "quelva.h"

#include "cli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace cli {

int usage(const char* text) {
    std::fputs(text, stderr);
    return kUsage;
}

const char* const kMainHelp =
    "usage: quelva COMMAND [OPTIONS] ARGS\n"
    "\n"
    "Commands:\n"
    "  info      print every directory of TIFF files\n"
    "  dump      list the raw structure of a TIFF file (header, directories, entries)\n"
    "  copy      re-encode TIFF files: change compression and layout, merge or pick pages\n"
    "  split     write each page of a TIFF file to a file of its own\n"
    "  to-png    render a page as a PNG image\n"
    "  from-pnm  make a TIFF file from a PBM, PGM or PPM image\n"
    "  demo      write a sample image and show the other commands at work on it\n"
    "\n"
    "  quelva --version    print the library's version banner\n"
    "  quelva COMMAND --help    describe a command\n";

} // namespace cli

int main(int argc, char** argv) {
    using namespace cli;
    if (argc < 2)
        return usage(kMainHelp);
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kMainHelp, stdout);
        return kOk;
    }
    if (command == "--version") {
        std::printf("quelva %s", TIFFGetVersion());
        if (std::strchr(TIFFGetVersion(), '\n') == nullptr)
            std::printf("\n");
        return kOk;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    struct Command {
        const char* name;
        int (*run)(const std::vector<std::string>&);
    };
    static const Command commands[] = {{"info", runInfo},   {"dump", runDump},         {"copy", runCopy},
                                       {"split", runSplit}, {"to-png", runToPng},      {"from-pnm", runFromPnm},
                                       {"demo", runDemo}};
    for (const Command& c : commands)
        if (command == c.name)
            return c.run(args);
    std::fprintf(stderr, "quelva: unknown command \"%s\".\n", command.c_str());
    return usage(kMainHelp);
}
