#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "frontend/qt/choosers.h"
#include "batch/conversion_batch.h"
#include "ui_converter_dialog.h"

namespace sorvane {

// The converter window: chooses files and an output folder, runs the batch on
// a worker thread and shows each file's outcome in the list.
class ConverterDialog : public QDialog {
    Q_OBJECT
public:
    explicit ConverterDialog(std::unique_ptr<Choosers> choosers = std::make_unique<Choosers>(),
                             QWidget* parent = nullptr);
    ~ConverterDialog() override;

    // Whether a run is converting; 转换, 打开.. and 保存.. are disabled meanwhile.
    bool isRunning() const noexcept { return running_; }
    // Replaces the selection as the Open chooser would have for these files;
    // a folder stands for the MIDI files in it.
    void selectPaths(const QStringList& paths);
    // Lets a run start no further file; it then ends when the files under way
    // have, without its closing message. Closing the window does this too.
    void stopRun();
    // Waits up to `limit` for a run's worker to end (at once when none runs);
    // whether it has.
    bool waitForWorker(std::chrono::milliseconds limit) const;

Q_SIGNALS:
    void runFinished();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class View;

    void chooseFiles();
    void chooseOutputFolder();
    void startRun();
    void finishRun();
    void showAbout();

    // The view's operations, always on the window's thread.
    void clearRows();
    void addRowAtTop(const QString& name, const QString& status);
    void showMessage(const QString& text);
    void setSourceText(const QString& text);
    void showProgress(std::size_t finished, std::size_t total, const QString& next);
    void describeTopRow(const QString& toolTip);
    void setBusy(bool busy);

    Ui::ConverterDialog ui;
    std::unique_ptr<Choosers> choosers_;
    std::unique_ptr<View> view_;
    std::unique_ptr<ConversionBatch> batch_;
    std::thread worker_;
    std::atomic<bool> workerDone_ = true;
    bool running_ = false;
    // Rows replaced since the user last scrolled: the list keeps showing its top.
    bool keepTopInView_ = true;
    // The focus left 转换 for the list when a run disabled it, and goes back after.
    bool focusParked_ = false;
    // Set when the window closes during a run: what the run still reports is dropped.
    bool closed_ = false;
};

}  // namespace sorvane
