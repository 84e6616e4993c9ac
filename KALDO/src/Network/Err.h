// The library's one exception: thrown when the socket layer cannot be
// started, after its assertion line has gone to standard output.
#pragma once

#include <cstdint>

namespace KALDO {

struct Err {
    // Every Err of this system comes from the socket start-up.
    static constexpr const char* SOCKET_FILE = "KALDO\\src\\Network\\Socket";
    // The lines that name the two start-up failures.
    static constexpr int32_t LINE_CLEANUP_REGISTRATION = 87;
    static constexpr int32_t LINE_STARTUP = 90;

    // Prints the assertion line.
    Err(int32_t line, int32_t data);

    const char* file;
    int32_t line;
    int32_t code;
    int32_t data;
};

}  // namespace KALDO
