// Program start: the open-file limit, the font, the settings path from
// "setting.inf", the dialog and the event loop.
#include "DialogFont.h"
#include "Platform/ProcessLimits.h"
#include "QuillonControllerGUI.h"
#include "SettingsLocation.h"

#include <QApplication>

int main(int argc, char** argv) {
    // An upload keeps every file of its folder open until it ends. Where the
    // limit cannot be raised, a folder within the old one still uploads.
    KALDO::Platform::raiseOpenFileLimit();
    QApplication app(argc, argv);
    // Before the dialog: widgets take the application font when they are made.
    useDialogFont();
    // The dialog runs the first discovery while it is built, so the window
    // appears only once that is done. It is destroyed before the application
    // object, after it has stopped every worker thread.
    QuillonControllerGUI dialog(programSettingsPath(), nullptr);
    dialog.show();
    return app.exec();
}
