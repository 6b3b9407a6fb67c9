/*
 * Drives the converter window: user actions are handled on the window's thread, while a run
 * executes the batch on a worker thread. Chosen and dropped files both pass through selectPaths to
 * the batch, and startRun hands it the texts of the two boxes. The batch reports through View,
 * which brings the calls back to the window's thread, where the widgets are changed. The flags
 * running_, focusParked_ and closed_ are used on that thread too, so they need no lock. finishRun
 * must join the worker before another run can start.
 */
#include "frontend/converter_dialog.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QMimeData>
#include <QTreeWidgetItem>
#include <QUrl>
#include <utility>

#include "frontend/about_dialog.h"

namespace sorvane {
namespace {

constexpr int kNameColumnWidth = 160;
constexpr int kStatusColumnWidth = 207;

// The batch speaks UTF-8; so does Qt's conversion of file names on every
// platform it offers that conversion for.
std::string toBatch(const QString& text) { return text.toUtf8().toStdString(); }
QString fromBatch(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Local files among dropped URLs; folders are not files the batch could convert.
QStringList droppedFiles(const QMimeData* mime) {
    QStringList files;
    if (!mime || !mime->hasUrls()) return files;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        // isDir() is also false for a path that does not exist, so such a path is kept.
        if (!QFileInfo(path).isDir()) files.push_back(path);
    }
    return files;
}

}  // namespace

// Hands what the batch reports to the window's thread. Calls from a run come in
// on the worker and are queued in order, so the rows always precede the
// closing message; calls made on the window's thread take effect at once.
class ConverterDialog::View final : public ConversionView {
public:
    explicit View(ConverterDialog& dialog) : dialog_(dialog) {}

    void clearRows() override {
        post([this] { dialog_.clearRows(); });
    }
    void addRowAtTop(const std::string& name, const std::string& status) override {
        // The texts are converted and captured by value here, because a queued call runs after the
        // batch's references may have gone.
        post([this, name = fromBatch(name), status = fromBatch(status)] { dialog_.addRowAtTop(name, status); });
    }
    void showMessage(const std::string& text) override {
        post([this, text = fromBatch(text)] { dialog_.showMessage(text); });
    }
    void setSourceText(const std::string& text) override {
        post([this, text = fromBatch(text)] { dialog_.setSourceText(text); });
    }
    void showProgress(std::size_t finished, std::size_t total, const std::string& next) override {
        post([this, finished, total, next = fromBatch(next)] { dialog_.showProgress(finished, total, next); });
    }

private:
    template <typename F>
    void post(F&& call) {
        // AutoConnection compares the calling thread with the dialog's: the same thread calls
        // directly, another one queues. closed_ is tested when the call runs, not when it is
        // posted, so reports already queued at closing are dropped too.
        QMetaObject::invokeMethod(
            &dialog_,
            [this, call = std::forward<F>(call)] {
                if (!dialog_.closed_) call();
            },
            Qt::AutoConnection);
    }

    ConverterDialog& dialog_;
};

// The batch keeps working with *view_, so view_ has to be declared before batch_ in the class:
// members are built in that order and destroyed in reverse.
ConverterDialog::ConverterDialog(std::unique_ptr<Choosers> choosers, QWidget* parent)
    : QDialog(parent), choosers_(std::move(choosers)), view_(std::make_unique<View>(*this)),
      batch_(std::make_unique<ConversionBatch>(*view_)) {
    ui.setupUi(this);
    // A main window of its own: a taskbar entry and a minimise button, but no
    // maximise button and no resizing.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(size());
    setSizeGripEnabled(false);
    setWindowIcon(QIcon(QStringLiteral(":/icons/sorvane.svg")));

    QTreeWidget* list = ui.resultList;
    list->setColumnWidth(0, kNameColumnWidth);
    list->setColumnWidth(1, kStatusColumnWidth);
    list->header()->setSectionsClickable(false);
    list->header()->setSectionsMovable(false);
    list->header()->setSectionResizeMode(QHeaderView::Fixed);
    list->headerItem()->setTextAlignment(1, Qt::AlignCenter);

    // ActionsContextMenu builds the menu from the widget's own actions, so the action must be
    // added to the dialog itself.
    addAction(ui.aboutAction);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    setAcceptDrops(true);

    connect(ui.convertButton, &QPushButton::clicked, this, &ConverterDialog::startRun);
    connect(ui.exitButton, &QPushButton::clicked, this, &ConverterDialog::reject);
    connect(ui.openButton, &QPushButton::clicked, this, &ConverterDialog::chooseFiles);
    connect(ui.saveButton, &QPushButton::clicked, this, &ConverterDialog::chooseOutputFolder);
    connect(ui.aboutAction, &QAction::triggered, this, &ConverterDialog::showAbout);

    ui.convertButton->setFocus();
}

// Destroying a thread that is still joinable would terminate the program. After finishRun the
// worker is already joined and nothing is left to wait for.
ConverterDialog::~ConverterDialog() {
    // The run reports to this window; let it finish before the window goes.
    if (worker_.joinable()) worker_.join();
}

// An empty selection returns before anything changes, so the earlier selection and the progress
// display stay.
void ConverterDialog::selectPaths(const QStringList& paths) {
    if (running_) return;
    const FileSelection selection = selectionFromPaths(paths);
    if (selection.paths.isEmpty()) return;
    ui.progressLabel->hide();
    ui.progressBar->hide();
    std::vector<std::string> chosen;
    chosen.reserve(std::size_t(selection.paths.size()));
    for (const QString& path : selection.paths) chosen.push_back(toBatch(path));
    batch_->selectFiles(toBatch(selection.pathResult), chosen);
}

void ConverterDialog::chooseFiles() {
    if (running_) return;
    selectPaths(choosers_->chooseFiles(this));
}

void ConverterDialog::chooseOutputFolder() {
    // A cancelled chooser gives no folder and so empties the box.
    ui.outputBox->setText(choosers_->chooseFolder(this));
    ui.outputBox->setCursorPosition(0);
}

void ConverterDialog::startRun() {
    if (running_) return;
    // Set before the thread exists, so a second start is refused at once. Assigning to worker_
    // while it is joinable would terminate the program; finishRun joins first and clears the flag
    // afterwards.
    running_ = true;
    // Keep Enter away from 退出 while 转换 is disabled.
    focusParked_ = ui.convertButton->hasFocus();
    if (focusParked_) ui.resultList->setFocus();
    ui.convertButton->setEnabled(false);
    ui.openButton->setEnabled(false);
    // The boxes are read here, on the window's thread, and the worker gets copies, since widgets
    // may not be touched from another thread.
    worker_ = std::thread([this, source = toBatch(ui.sourceBox->text()), output = toBatch(ui.outputBox->text())] {
        batch_->runBatch(source, output);
        // Queued behind the run's reports. A message box runs its own event loop, so finishRun can
        // be called while the closing message is still open.
        QMetaObject::invokeMethod(this, &ConverterDialog::finishRun, Qt::QueuedConnection);
    });
}

void ConverterDialog::finishRun() {
    // The worker posts this call as its last step, so the join waits only for the thread to
    // return.
    worker_.join();
    running_ = false;
    ui.convertButton->setEnabled(true);
    ui.openButton->setEnabled(true);
    // The button is enabled by now, as a disabled one cannot take the focus. If the user has moved
    // the focus off the list meanwhile, it stays there.
    if (focusParked_ && !closed_ && focusWidget() == ui.resultList) ui.convertButton->setFocus();
    focusParked_ = false;
    // Emitted last, so that a listener finds isRunning() false and can start another run.
    Q_EMIT runFinished();
}

void ConverterDialog::showAbout() {
    AboutDialog about(this);
    about.exec();
}

void ConverterDialog::clearRows() { ui.resultList->clear(); }

void ConverterDialog::addRowAtTop(const QString& name, const QString& status) {
    auto* row = new QTreeWidgetItem({name, status});
    row->setTextAlignment(1, Qt::AlignCenter);
    // The list owns the row from here on, and clear() deletes it.
    ui.resultList->insertTopLevelItem(0, row);
}

void ConverterDialog::showMessage(const QString& text) {
    const QString caption = fromBatch(std::string(texts::messageCaption));
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
    // Keeps Qt from reading a text that looks like markup as rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void ConverterDialog::setSourceText(const QString& text) {
    ui.sourceBox->setText(text);
    // A long path shows its beginning, as the box does not scroll.
    ui.sourceBox->setCursorPosition(0);
}

void ConverterDialog::showProgress(std::size_t finished, std::size_t total, const QString& next) {
    const QString counts = QStringLiteral("(%1/%2)").arg(finished).arg(total);
    // With 2 of 5 finished and a.mid next, the label reads "正在转换：a.mid (2/5)"; an empty next gives
    // "转换完成 (5/5)" at the end. Passing both values to one arg() call keeps a "%2" inside a file
    // name from being replaced.
    const QString text =
        next.isEmpty() ? QStringLiteral("转换完成 ") + counts : QStringLiteral("正在转换：%1 %2").arg(next, counts);
    const QFontMetrics metrics(ui.progressLabel->font());
    ui.progressLabel->setText(metrics.elidedText(text, Qt::ElideMiddle, ui.progressLabel->width()));
    ui.progressLabel->setToolTip(text);
    // The range comes first, because the bar ignores a value outside its current range.
    ui.progressBar->setRange(0, int(total));
    ui.progressBar->setValue(int(finished));
    ui.progressLabel->show();
    ui.progressBar->show();
}

void ConverterDialog::dragEnterEvent(QDragEnterEvent* event) {
    if (!running_ && !droppedFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void ConverterDialog::dropEvent(QDropEvent* event) {
    const QStringList files = droppedFiles(event->mimeData());
    if (running_ || files.isEmpty()) return;
    event->acceptProposedAction();
    selectPaths(files);
}

void ConverterDialog::done(int result) {
    // Closing while idle stores false, so only a window closed during a run drops reports. The run
    // itself goes on, and the destructor waits for it.
    closed_ = running_;
    QDialog::done(result);
}

}  // namespace sorvane
