// Converts the first page of a TIFF file to an 8-bit RGB PNG: to_png IN.tif OUT.png
#include <quelva.hpp>

#include <png.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: to_png IN.tif OUT.png\n");
        return 2;
    }
    try {
        const quelva::RGBAImage image = quelva::File::open(argv[1]).readRGBA();
        const std::vector<std::byte> rgb = image.rgb();
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        png.width = image.width;
        png.height = image.height;
        png.format = PNG_FORMAT_RGB;
        if (!png_image_write_to_file(&png, argv[2], 0, rgb.data(), 0, nullptr))
            throw std::runtime_error(std::string(argv[2]) + ": " + png.message);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
