// BufferedSocket: receives completed by the pending bytes.
#include "Network/Socket/BufferedSocket.h"

namespace KALDO {

bool BufferedSocket::receive(Buffer& out)
{
    if (pending.size() == 0)
        return Socket::receive(out);
    // The new bytes go behind the pending ones, which stay where they are:
    // a frame that spans many receives is copied about once in all, not
    // once per receive.
    if (!receiveBehind(pending)) {
        out.clear();
        return false;
    }
    out.swap(pending);
    pending.clear();
    return true;
}

}  // namespace KALDO
