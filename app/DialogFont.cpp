// The application font the dialog's texts fit in.
#include "DialogFont.h"

#include <QApplication>
#include <QDebug>
#include <QFontInfo>

std::optional<QFont> installedFont(const QString& family, int points) {
    const QFont font(family, points);
    // Compares the family that the font database actually matched, ignoring case, so a substituted
    // face gives nullopt rather than a font of some other family.
    if (QFontInfo(font).family().compare(family, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return font;
}

bool useDialogFont() {
    const QString family = QString::fromLatin1(kDialogFontFamily);
    if (const std::optional<QFont> font = installedFont(family, kDialogFontPoints)) {
        QApplication::setFont(*font);
        return true;
    }
    // Without the font the application font stays as it was, and the warning names both the
    // missing package and the family now in use.
    qWarning().noquote() << QStringLiteral("font : %1 is not installed (package %2); with %3 some texts may not fit")
                                .arg(family, QString::fromLatin1(kDialogFontPackage),
                                     QFontInfo(QApplication::font()).family());
    return false;
}
