// The workers' message kinds by name, as the tests write message records
// and tables.
#pragma once

#include "WorkerTypes.h"

#include <QLatin1String>
#include <QString>

inline const char* kindName(WORKER_MSG kind)
{
    static const char* const names[] = {"INFO", "READY", "ERROR", "FINISH", "TAG_RESET", "TAG",
                                        "TARGET", "DISCONNECT", "PLAY", "PAUSE", "LAST_TIME"};
    return kind >= 0 && kind <= MSG_LAST_TIME ? names[kind] : "UNKNOWN";
}

// The kind of a name; for any other name a kind no worker has (99).
inline WORKER_MSG kindOf(const QString& name)
{
    for (int kind = 0; kind <= MSG_LAST_TIME; ++kind) {
        if (name == QLatin1String(kindName(static_cast<WORKER_MSG>(kind))))
            return static_cast<WORKER_MSG>(kind);
    }
    return static_cast<WORKER_MSG>(99);
}
