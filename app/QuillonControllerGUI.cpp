// The dialog: its life (form, title bar, settings, close, the end of every
// worker thread), the host list and control thread, the workers' messages,
// the playback buttons and the upload start.
#include "QuillonControllerGUI.h"

#include "ControlWorker.h"
#include "Find.h"
#include "HostList.h"
#include "IniFile.h"
#include "UploadStop.h"
#include "UploadWorker.h"
#include "ui_QuillonControllerGUI.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QThread>

#include <cstdio>
#include <filesystem>

namespace {

const char* enableText(bool on) { return on ? "enable" : "disable"; }

// Every upload begins with three seconds of silence, so after a reset the
// first title starts there.
constexpr uint64_t kLeadInSeconds = 3;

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

    SORVANE::FindConfig config;
    config.targetProduct = 0;   // any product
    config.clientName = "QuillonController";
    config.includeLoopback = 1;
    config.useRaw = 1;
    // A failed step leaves the list empty and the selection, the current
    // control worker and the playback targets as they were.
    SORVANE::Find find(config);
    if (!find.open()) {
        qDebug() << "Socket Open Error";
        return;
    }
    SORVANE::TargetMap hosts;
    if (!find.findTargets(hosts)) {
        qDebug() << "findTarget1 Error";
        return;
    }
    SORVANE::SinkMap sinks;
    if (!find.findSinks(hosts, sinks, SORVANE::FIND_MODE4 | SORVANE::FIND_SINK_PARAM0)) {
        qDebug() << "findTarget2 Error";
        return;
    }

    const HostList list = HostList::fromSinks(sinks, selection);
    for (size_t row = 0; row < list.records.size(); ++row) {
        // The first item fires the index slot while targets is still empty,
        // so it starts nothing.
        ui->targetList->addItem(QString::fromStdString(list.itemTexts[row]));
        targets.push_back(list.records[row]);
    }
    if (list.chosen < 0)
        return;   // nothing found: the current worker keeps running
    // A row above 0 fires the index slot, which starts a thread that the
    // start below replaces at once.
    ui->targetList->setCurrentIndex(list.chosen);
    selection = targets[static_cast<size_t>(list.chosen)];
    startControlThread(true);
    // The playback targets belong to the control worker and are emptied only
    // when a new one starts, never by a discovery on its own.
}

void QuillonControllerGUI::startControlThread(bool wantTargetList) {
    if (controlWorker) {
        // Quietly: the user did not end this connection, so no "finish".
        controlWorker->requestStop(true);
        controlWorker = nullptr;
    }
    ui->targetSinkList->clear();
    clearTitles();
    // Nothing is known of the new connection yet, and its connect may hang
    // for seconds: until the new worker reports that it stands, what the
    // window showed belongs to the old host and the controls would send
    // nothing. The new worker's own messages bring them back.
    showNoConnection();
    ui->statusLabel->setText(tr("Status"));
    qDebug() << "Run Connectin Thred";

    auto* thread = new QThread(this);
    auto* worker = new ControlWorker(selection.endpoint, wantTargetList);
    worker->moveToThread(thread);
    connect(thread, SIGNAL(finished()), thread, SLOT(deleteLater()));
    connect(thread, SIGNAL(finished()), worker, SLOT(deleteLater()));
    connect(thread, SIGNAL(started()), worker, SLOT(process()));
    // Both reach the GUI thread in this order: the reference is dropped
    // before the thread can quit and delete the worker. So a worker stays
    // alive until every message it sent has been handled here.
    connect(worker, SIGNAL(processEnd()), this, SLOT(controlWorkerEnded()));
    connect(worker, SIGNAL(processEnd()), thread, SLOT(quit()));
    connect(worker, SIGNAL(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t)), this,
            SLOT(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t)));
    thread->start();
    controlWorker = worker;
}

void QuillonControllerGUI::controlWorkerEnded() {
    if (sender() == controlWorker)
        controlWorker = nullptr;
}

void QuillonControllerGUI::stopWorkerThreads() {
    if (controlWorker)
        controlWorker->requestStop();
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
    startControlThread(true);
}

void QuillonControllerGUI::on_selectButton_clicked() {
    QFileDialog fileDialog(this, QString(), QString(), QString());
    if (ui->filderBox->isChecked()) {
        fileDialog.setFileMode(QFileDialog::Directory);
        fileDialog.setOption(QFileDialog::ShowDirsOnly, true);
    }
    if (fileDialog.exec() != QDialog::Accepted)
        return;
    const QStringList chosen = fileDialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return;
    const QString path = chosen.first();
    const QByteArray pathBytes = QFile::encodeName(path);
    ui->selectPathEdit->setText(path);

    auto* thread = new QThread(this);
    auto* worker = new UploadWorker(selection.endpoint, std::filesystem::path(pathBytes.toStdString()),
                                    ui->pcm2ch32bitBox->isChecked(), ui->loopBox->isChecked());
    worker->moveToThread(thread);
    connect(thread, SIGNAL(finished()), thread, SLOT(deleteLater()));
    connect(thread, SIGNAL(finished()), worker, SLOT(deleteLater()));
    connect(thread, SIGNAL(started()), worker, SLOT(process()));
    connect(worker, SIGNAL(processEnd()), thread, SLOT(quit()));
    connect(worker, SIGNAL(processEnd()), worker, SLOT(deleteLater()));
    connect(worker, SIGNAL(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t)), this,
            SLOT(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t)));
    setUploadStop(worker->stopHandle());

    // Back only with the worker's error or finish: one upload at a time.
    enableSourceChoice(false);
    clearTitles();
    thread->start();

    // The chosen folder's parent, or the chosen file's folder, with its "/".
    const std::string workDir = KALDO::directoryOf(pathBytes.constData(), pathBytes.constData() + pathBytes.size());
    qDebug() << "Workdir save :" << workDir.c_str();
    writeSettings({{"WorkDir", workDir},
                   {"Folder", enableText(ui->filderBox->isChecked())},
                   {"Pcm2ch32b", enableText(ui->pcm2ch32bitBox->isChecked())},
                   {"Loop", enableText(ui->loopBox->isChecked())}});
}

void QuillonControllerGUI::message(WORKER_ID id, WORKER_MSG msg, const QString& text, uint64_t value) {
    if (id == WORKER_UPLOAD) {
        ui->statusLabel->setText(QStringLiteral("upload : ") + text);
        qDebug() << "message upload : " << text;
        if (msg == MSG_ERROR || msg == MSG_FINISH)
            enableSourceChoice(true);
        if (msg != MSG_FINISH)
            return;
        qDebug() << "AAAAAAAAAAAAAAAA";
        if (ui->targetSinkList->count() > 0) {
            qDebug() << "CCCCCCCCCC";
            if (controlWorker) {
                controlWorker->connectTarget(ui->targetSinkList->currentIndex());
                qDebug() << "BBBBBBBBBBBB";
                return;
            }
        }
        startControlThread(true);
        return;
    }
    if (id != WORKER_CONTROL)
        return;

    // Everything a control worker reports is about its own connection. One
    // replaced a moment ago may still have messages on their way, its
    // "start" and its ready among them: its targets and titles would land in
    // lists that now belong to the current worker, so rows and indexes would
    // no longer match, and its state would be painted over that of the
    // connection the controls now talk to.
    if (sender() != controlWorker)
        return;
    switch (msg) {
    case MSG_TARGET:
        ui->targetSinkList->addItem(text);
        return;
    case MSG_DISCONNECT:
        ui->pauseButton->setText(QStringLiteral("disconnected"));
        ui->pauseButton->setEnabled(false);
        return;
    case MSG_PLAY:
        ui->pauseButton->setText(QStringLiteral("playing"));
        ui->pauseButton->setEnabled(true);
        return;
    case MSG_PAUSE:
        ui->pauseButton->setText(QStringLiteral("pause"));
        ui->pauseButton->setEnabled(true);
        return;
    case MSG_LAST_TIME:
        ui->timeLabel->setText(text);
        return;
    case MSG_TAG_RESET:
        clearTitles();
        tagTimes.push_back(kLeadInSeconds);
        return;
    case MSG_TAG:
        showTag(text, value);
        return;
    case MSG_FINISH:
        break;
    default:
        if (!text.isEmpty())
            ui->statusLabel->setText(QStringLiteral("control : ") + text);
        qDebug() << "message control : " << text;
        break;
    }
    if (msg == MSG_READY) {
        qDebug() << "enable : " << "" << 1;
        enablePlayback(true);
    } else if (msg == MSG_FINISH || msg == MSG_ERROR) {
        qDebug() << "disable : " << text << "" << int{msg};
        showNoConnection();
    }
}

void QuillonControllerGUI::clearTitles() {
    ui->titlelistWidget->clear();
    tagTimes.clear();
    quitPosition = 0;
}

void QuillonControllerGUI::showTag(const QString& text, uint64_t value) {
    if (text.toUtf8().startsWith("@@Sorvane-")) {
        if (text == QLatin1String("@@Sorvane-TAG-QUIT@@"))
            quitPosition = value;
        return;
    }
    // Without a reset there is no start to measure from; the stream's
    // lead-in serves, so every row keeps its start beside it.
    if (tagTimes.empty())
        tagTimes.push_back(kLeadInSeconds);
    const uint64_t length = value - tagTimes.back();   // wraps for a value below it
    char duration[48];
    std::snprintf(duration, sizeof duration, "%02llu:%02llu", static_cast<unsigned long long>(length / 60),
                  static_cast<unsigned long long>(length % 60));
    ui->titlelistWidget->addItem(text + QLatin1Char(' ') + QLatin1String(duration));
    tagTimes.push_back(value);
}

void QuillonControllerGUI::enablePlayback(bool on) {
    for (QWidget* w : {static_cast<QWidget*>(ui->connectButton), static_cast<QWidget*>(ui->targetSinkList),
                       static_cast<QWidget*>(ui->playButton), static_cast<QWidget*>(ui->frontButton),
                       static_cast<QWidget*>(ui->quitButton), static_cast<QWidget*>(ui->seekPlusButton),
                       static_cast<QWidget*>(ui->seekMinusButton), static_cast<QWidget*>(ui->seekButton)})
        w->setEnabled(on);
    // The pause button follows the host's play state; it only goes off here.
    if (!on)
        ui->pauseButton->setEnabled(false);
}

void QuillonControllerGUI::showNoConnection() {
    enablePlayback(false);
    // The play state was the host's over a connection that is gone.
    ui->pauseButton->setText(QStringLiteral("disconnected"));
}

void QuillonControllerGUI::enableSourceChoice(bool on) {
    ui->selectButton->setEnabled(on);
    ui->targetList->setEnabled(on);
    ui->findButton->setEnabled(on);
}

void QuillonControllerGUI::on_connectButton_clicked() {
    ui->targetSinkList->clear();   // refilled by the host's answer
    if (controlWorker)
        controlWorker->requestTargetList();
}

void QuillonControllerGUI::on_playButton_clicked() {
    if (controlWorker && ui->targetSinkList->count() > 0)
        controlWorker->connectTarget(ui->targetSinkList->currentIndex());
}

void QuillonControllerGUI::on_pauseButton_clicked() {
    if (controlWorker)
        controlWorker->playPause();
}

void QuillonControllerGUI::on_frontButton_clicked() {
    if (controlWorker)
        controlWorker->seekFront();
}

void QuillonControllerGUI::on_quitButton_clicked() {
    if (!controlWorker)
        return;
    if (quitPosition == 0) {
        controlWorker->seekQuit();
        return;
    }
    qDebug() << "Quit" << quitPosition;
    controlWorker->seekTo(quitPosition);
}

void QuillonControllerGUI::on_seekPlusButton_clicked() {
    if (controlWorker)
        controlWorker->seekRelative(60);
}

void QuillonControllerGUI::on_seekMinusButton_clicked() {
    if (controlWorker)
        controlWorker->seekRelative(-60);
}

void QuillonControllerGUI::on_seekButton_clicked() {
    if (!controlWorker)
        return;
    // The current row alone is not the user's choice: a row clicked off
    // again, or a list that merely took the focus, keeps one.
    const QListWidgetItem* item = ui->titlelistWidget->currentItem();
    if (!item || !item->isSelected())
        return;
    const int row = ui->titlelistWidget->row(item);
    // The last entry is where the last title ends, so every row has a start.
    if (row >= 0 && static_cast<size_t>(row) + 1 < tagTimes.size())
        controlWorker->seekTo(tagTimes[static_cast<size_t>(row)]);
}

void QuillonControllerGUI::on_filderBox_stateChanged(int state) {
    ui->selectButton->setText(state != 0 ? "Folder" : "File");
    ui->selectPathEdit->clear();
}
