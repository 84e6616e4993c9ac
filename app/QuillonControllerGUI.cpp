// The dialog's life: form, title bar, settings, first discovery, close button
// and the end of every worker thread.
#include "QuillonControllerGUI.h"

#include "ControlWorker.h"
#include "IniFile.h"
#include "UploadStop.h"
#include "ui_QuillonControllerGUI.h"

#include <QDebug>
#include <QDir>
#include <QThread>

#include <mutex>

namespace {

const char* enableText(bool on) { return on ? "enable" : "disable"; }

}  // namespace

QuillonControllerGUI::QuillonControllerGUI(const std::string& settingsPath, QWidget* parent)
    : QDialog(parent), settingsPath(settingsPath), ui(std::make_unique<Ui_QuillonControllerGUI>()) {
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~(Qt::WindowContextHelpButtonHint | Qt::WindowCloseButtonHint));
    loadSettings();
    discoverTargets();
}

QuillonControllerGUI::~QuillonControllerGUI() { stopWorkerThreads(); }

void QuillonControllerGUI::setUploadStop(std::shared_ptr<UploadStop> stop) { uploadStop = std::move(stop); }

void QuillonControllerGUI::loadSettings() {
    if (settingsPath.empty())
        return;
    KALDO::IniFile ini;
    if (!ini.load(settingsPath, 0))
        return;
    qDebug() << "Load setting :" << settingsPath.c_str();
    const std::string workDir = ini.get("WorkDir");
    if (!workDir.empty()) {
        qDebug() << "last dir :" << workDir.c_str();
        QDir::setCurrent(QString::fromStdString(workDir));   // a folder gone since is left alone
    }
    if (ini.get("Folder") == "disable")
        ui->filderBox->setChecked(false);   // reaches on_filderBox_stateChanged
    if (ini.get("Pcm2ch32b") == "disable")
        ui->pcm2ch32bitBox->setChecked(false);
    if (ini.get("Loop") == "enable")
        ui->loopBox->setChecked(true);
    if (ini.get("CloseStop") == "enable")
        ui->closeBox->setChecked(true);
}

void QuillonControllerGUI::writeSettings(std::initializer_list<Setting> settings) const {
    if (settingsPath.empty())
        return;
    // A file that does not load is replaced by one holding only these keys;
    // a failed save leaves the old file and goes unreported.
    KALDO::IniFile ini;
    ini.load(settingsPath, 0);
    for (const auto& [key, value] : settings)
        ini.set(key, value);
    ini.save(settingsPath);
}

void QuillonControllerGUI::discoverTargets() {
    ui->targetList->clear();   // its index becomes -1, which the index slot ignores
    targets.clear();
    // The host discovery runs here. Until it is part of the program no host is
    // found: the list stays empty, and the selection, the current control
    // worker and the playback-target list stay as they were.
}

void QuillonControllerGUI::stopWorkerThreads() {
    if (controlWorker) {
        controlWorker->stop = true;
        std::lock_guard<std::mutex> guard(controlWorker->lock);
        controlWorker->socket.close();
    }
    // An upload may be stalled in a send or an acknowledgement wait that the
    // host keeps alive; cut short, its thread ends within moments below.
    if (uploadStop)
        uploadStop->request();
    // The event loop that would deliver the workers' queued quit has ended, so
    // every thread still running is told directly. A thread object must not be
    // destroyed while its thread runs; QDialog deletes them after this.
    const auto threads = findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread* thread : threads) {
        if (thread->isFinished())
            continue;
        thread->quit();
        thread->wait();
    }
}

void QuillonControllerGUI::on_closeButton_clicked() {
    const bool closeStop = ui->closeBox->isChecked();
    writeSettings({{"CloseStop", enableText(closeStop)}});
    if (closeStop && controlWorker) {
        if (quitPosition != 0) {
            qDebug() << "Quit" << quitPosition;
            controlWorker->seekTo(quitPosition);
        } else {
            controlWorker->seekQuit();
        }
    }
    close();
}

void QuillonControllerGUI::on_findButton_clicked() { discoverTargets(); }

void QuillonControllerGUI::on_targetList_currentIndexChanged(int index) {
    if (index < 0 || static_cast<size_t>(index) >= targets.size())
        return;
    selection = targets[static_cast<size_t>(index)];
    // Starting the control thread for the selection follows here.
}

void QuillonControllerGUI::on_selectButton_clicked() {
    // The source choice and the upload start follow here.
}

void QuillonControllerGUI::message(WORKER_ID, WORKER_MSG, const QString&, uint64_t) {
    // The workers' messages are shown here.
}

// The playback requests go to the current control worker; there is none yet.
void QuillonControllerGUI::on_connectButton_clicked() {}
void QuillonControllerGUI::on_playButton_clicked() {}
void QuillonControllerGUI::on_pauseButton_clicked() {}
void QuillonControllerGUI::on_frontButton_clicked() {}
void QuillonControllerGUI::on_quitButton_clicked() {}
void QuillonControllerGUI::on_seekPlusButton_clicked() {}
void QuillonControllerGUI::on_seekMinusButton_clicked() {}
void QuillonControllerGUI::on_seekButton_clicked() {}

void QuillonControllerGUI::on_filderBox_stateChanged(int state) {
    ui->selectButton->setText(state != 0 ? "Folder" : "File");
    ui->selectPathEdit->clear();
}
