// A socket whose next receive puts the bytes its owner kept back (an
// incomplete frame) in front of the newly received ones.
#pragma once

#include "Buffer.h"
#include "Network/Socket/Socket.h"

namespace KALDO {

class BufferedSocket : public Socket {
public:
    BufferedSocket() = default;

    // Socket::receive, then the pending bytes in front of what came; false
    // leaves them pending.
    bool receive(Buffer& out);

    Buffer pending;
};

}  // namespace KALDO
