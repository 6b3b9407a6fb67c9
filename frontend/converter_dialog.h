#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <memory>
#include <thread>

#include "frontend/choosers.h"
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

    // Whether a run is converting; 转换 and 打开.. are disabled meanwhile.
    bool isRunning() const noexcept { return running_; }
    // Replaces the selection as the Open chooser would have for these files.
    void selectPaths(const QStringList& paths);

Q_SIGNALS:
    void runFinished();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void done(int result) override;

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

    Ui::ConverterDialog ui;
    std::unique_ptr<Choosers> choosers_;
    std::unique_ptr<View> view_;
    std::unique_ptr<ConversionBatch> batch_;
    std::thread worker_;
    bool running_ = false;
    // The focus left 转换 for the list when a run disabled it, and goes back after.
    bool focusParked_ = false;
    // Set when the window closes during a run: what the run still reports is dropped.
    bool closed_ = false;
};

}  // namespace sorvane
