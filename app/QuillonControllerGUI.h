// The controller's one window: the form, the host list, the current control
// worker, the title times and the per-user settings file.
#pragma once

#include "TargetRecord.h"
#include "WorkerTypes.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ControlWorker;
class UploadStop;
class Ui_QuillonControllerGUI;

class QuillonControllerGUI : public QDialog {
    Q_OBJECT

public:
    // settingsPath: UTF-8 path of the per-user settings file; empty means no
    // settings are read or written.
    explicit QuillonControllerGUI(const std::string& settingsPath, QWidget* parent = nullptr);
    ~QuillonControllerGUI() override;

    // The upload that runs on a thread of this dialog: the destructor cuts it
    // short through this handle instead of waiting for its end. The upload
    // start hands over the handle of each worker it starts.
    void setUploadStop(std::shared_ptr<UploadStop> stop);

    // The slots are connected by name through the form, except message, which
    // the workers' signals reach. Their order is part of the meta-object.
private slots:
    void on_closeButton_clicked();
    void on_findButton_clicked();
    void on_targetList_currentIndexChanged(int index);
    void on_selectButton_clicked();
    void message(WORKER_ID id, WORKER_MSG msg, const QString& text, uint64_t value);
    void on_connectButton_clicked();
    void on_playButton_clicked();
    void on_pauseButton_clicked();
    void on_frontButton_clicked();
    void on_quitButton_clicked();
    void on_seekPlusButton_clicked();
    void on_seekMinusButton_clicked();
    void on_seekButton_clicked();
    void on_filderBox_stateChanged(int state);
    // The processEnd of a control worker: it is no longer the current one.
    void controlWorkerEnded();

private:
    using Setting = std::pair<const char*, std::string>;

    void loadSettings();
    // One write cycle: load what the file holds, set the given keys, save.
    void writeSettings(std::initializer_list<Setting> settings) const;
    void discoverTargets();
    void startControlThread(bool wantTargetList);
    // The title list with the starts and the quit position behind it.
    void clearTitles();
    void showTag(const QString& text, uint64_t value);
    void enablePlayback(bool on);
    // The controls as they stand without a control connection.
    void showNoConnection();
    void enableSourceChoice(bool on);
    void stopWorkerThreads();

    std::string settingsPath;
    std::vector<TargetRecord> targets;
    TargetRecord selection;
    ControlWorker* controlWorker = nullptr;   // not owned; deletes itself with its thread
    // Of the upload started last. The worker deletes itself when its run
    // ends, so no pointer to it is kept; the handle outlives it harmlessly.
    std::shared_ptr<UploadStop> uploadStop;
    std::vector<uint64_t> tagTimes;
    uint64_t quitPosition = 0;
    std::unique_ptr<Ui_QuillonControllerGUI> ui;   // last member: destroyed first
};
