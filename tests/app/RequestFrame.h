// The control request frame the test host must read for one line.
#pragma once

#include <QByteArray>
#include <QString>

// The request frame the host must read for one line, built field by field.
inline QString requestHex(const QByteArray& line)
{
    const QByteArray body = line + "\r\n";
    const int length = 6 + static_cast<int>(body.size());
    QByteArray frame;
    frame.append(static_cast<char>(length >> 16));
    frame.append(static_cast<char>(length >> 8));
    frame.append(static_cast<char>(length));
    frame.append('\x01');
    frame.append(QByteArray(11, '\0'));
    frame.append(body);
    return QString::fromLatin1(frame.toHex());
}
