// The control request frames the test host must read.
#pragma once

#include "text_frame.h"

#include <QByteArray>
#include <QString>

// The request frame the host must read for one line, as hex.
inline QString requestHex(const QByteArray& line)
{
    return QString::fromLatin1(QByteArray::fromStdString(wire::textFrame((line + "\r\n").toStdString())).toHex());
}

// What every control worker asks first; the second only when it wants the
// target list.
inline const QString statusRequest = requestHex("Request=Status");
inline const QString targetListRequest = requestHex("Request=TargetList");
