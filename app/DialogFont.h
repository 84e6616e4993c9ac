// The application font. The dialog's geometry is fixed in pixels and was laid
// out for a dialog font narrower than Debian's default (DejaVu Sans), in which
// "disconnected" and "close stop" run past their widgets; the condensed face
// of the same family fits every text of the form.
#pragma once

#include <QFont>
#include <QString>

#include <optional>

inline constexpr const char* kDialogFontFamily = "DejaVu Sans Condensed";
inline constexpr const char* kDialogFontPackage = "fonts-dejavu-extra";
// Points, not pixels: at Qt's logical 96 dpi 9 points are 12 pixels, which the
// widths of the form were measured at. A desktop's larger default would cut
// the texts again.
inline constexpr int kDialogFontPoints = 9;

// The family at that size when the font database really has it. Asked for a
// family it lacks, fontconfig hands over another one without a word, so the
// family actually matched is what counts.
std::optional<QFont> installedFont(const QString& family, int points);

// Makes the dialog font the application font. Call after the application
// object exists and before any widget is built. Without the font the
// platform's default stays (the texts may then be cut) and a warning says
// which package brings it. True when the dialog font is in use.
bool useDialogFont();
