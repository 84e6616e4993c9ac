// Identity and message kinds that both workers report through their
// message signal. Global names with int underlying types: the dialog's
// string-based connections spell them bare.
#pragma once

enum WORKER_ID : int {
    WORKER_UPLOAD = 0,
    WORKER_CONTROL = 1,
};

enum WORKER_MSG : int {
    MSG_INFO = 0,
    MSG_READY = 1,
    MSG_ERROR = 2,
    MSG_FINISH = 3,
    MSG_TAG_RESET = 4,
    MSG_TAG = 5,
    MSG_TARGET = 6,
    MSG_DISCONNECT = 7,
    MSG_PLAY = 8,
    MSG_PAUSE = 9,
    MSG_LAST_TIME = 10,
};
