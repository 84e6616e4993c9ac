// The text control frame as the wire carries it, written out field by field
// apart from the program's own frame builder: a 9-byte header (a 3-byte
// big-endian length, type 1, 5 reserved bytes), a 6-byte sub-header of
// zeros, then the body; the length counts what follows the header.
#pragma once

#include <string>

namespace wire {

inline std::string textFrame(const std::string& body)
{
    const size_t length = 6 + body.size();
    const std::string head{static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                           static_cast<char>(length), '\x01'};
    return head + std::string(11, '\0') + body;
}

}  // namespace wire
