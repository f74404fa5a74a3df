// The three ways image data go through the library in the tests: a scanline
// at a time, a whole strip at a time, a whole tile at a time.
#pragma once

namespace quelva_test {

enum class Access { Scanlines, Strips, Tiles };

inline const char* accessName(Access access) {
    switch (access) {
    case Access::Scanlines: return "scanlines";
    case Access::Strips: return "strips";
    case Access::Tiles: return "tiles";
    }
    return "?";
}

} // namespace quelva_test
