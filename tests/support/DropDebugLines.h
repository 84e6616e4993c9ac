// A Qt message handler for programs that run the workers in bulk: their
// debug lines (every frame and reply line) go nowhere, warnings and worse
// to standard error.
#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdio>

inline void dropQtDebugLines(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}
