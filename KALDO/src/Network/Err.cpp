// Assertion line of Err.
#include "Network/Err.h"

#include <cstdio>

namespace KALDO {

Err::Err(int32_t line_, int32_t data_) : file(SOCKET_FILE), line(line_), code(0), data(data_) {
    // Flushed at both line breaks so that the line stands on its own even
    // when the program ends right after the throw.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    std::printf("KALDO ASSERT[%s]Line:%d[code:%d Data:%d]\n", file, static_cast<int>(line),
                static_cast<int>(code), static_cast<int>(data));
    std::fflush(stdout);
}

}  // namespace KALDO
