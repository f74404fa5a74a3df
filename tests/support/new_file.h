// A fresh file on disk opened for writing, whose bytes a test reads back raw
// once the handle is closed.
#pragma once

#include "dir_parse.h"
#include "quelva.h"
#include "tiff_builder.h"

namespace quelva_test {

// The path outlives the handle; the file is removed at the end.
struct NewFile {
    TempFile file{Bytes{}};
    TIFF* tif = TIFFOpen(file.c_str(), "w");
    ~NewFile() {
        if (tif)
            TIFFClose(tif);
    }
    RawFile close() {
        TIFFClose(tif);
        tif = nullptr;
        return RawFile::fromPath(file.path());
    }
};

} // namespace quelva_test
