#include "frontend/qt/converter_dialog.h"

#include <QAction>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QMimeData>
#include <QScrollBar>
#include <QTreeWidgetItem>
#include <QUrl>
#include <algorithm>
#include <iterator>
#include <utility>

#include "frontend/qt/about_dialog.h"

namespace sorvane {
namespace {

constexpr int kNameColumnWidth = 160;
constexpr int kStatusColumnWidth = 207;

// The batch speaks UTF-8; so does Qt's conversion of file names on every
// platform it offers that conversion for.
std::string toBatch(const QString& text) { return text.toUtf8().toStdString(); }
QString fromBatch(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Local files and folders among dropped URLs.
QStringList droppedPaths(const QMimeData* mime) {
    QStringList paths;
    if (!mime || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) paths.push_back(url.toLocalFile());
    return paths;
}

bool anyOffersFiles(const QStringList& paths) { return std::any_of(paths.begin(), paths.end(), offersFiles); }

// What a row's tool tip says: the whole paths, which the columns cut, why the
// file failed and the notes on its song, with this system's separators.
QString toolTipFor(const RowDetails& details) {
    RowDetails shown = details;
    shown.source = QDir::toNativeSeparators(fromBatch(details.source)).toStdString();
    shown.destination = QDir::toNativeSeparators(fromBatch(details.destination)).toStdString();
    return fromBatch(toolTipText(shown));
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
    void describeTopRow(const RowDetails& details) override {
        post([this, text = toolTipFor(details)] { dialog_.describeTopRow(text); });
    }

private:
    template <typename F>
    void post(F&& call) {
        QMetaObject::invokeMethod(
            &dialog_,
            [this, call = std::forward<F>(call)] {
                if (!dialog_.closed_) call();
            },
            Qt::AutoConnection);
    }

    ConverterDialog& dialog_;
};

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
    // The names keep their width; the statuses take the rest of the list's
    // width, giving up the scroll bar's share when it appears, so the list
    // never has anything to scroll sideways to.
    list->header()->setSectionsClickable(false);
    list->header()->setSectionsMovable(false);
    list->header()->setSectionResizeMode(QHeaderView::Fixed);
    list->header()->setStretchLastSection(false);
    list->setColumnWidth(0, kNameColumnWidth);
    list->setColumnWidth(1, kStatusColumnWidth);
    list->viewport()->installEventFilter(this);
    list->setTextElideMode(Qt::ElideRight);
    list->headerItem()->setTextAlignment(1, Qt::AlignCenter);
    // Once the user scrolls, new rows no longer pull the view to the top.
    connect(list->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { keepTopInView_ = false; });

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

ConverterDialog::~ConverterDialog() {
    // The run reports to this window; let it finish before the window goes.
    if (worker_.joinable()) worker_.join();
}

bool ConverterDialog::waitForWorker(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!workerDone_.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ConverterDialog::selectPaths(const QStringList& paths) {
    if (running_) return;
    const FileSelection selection = selectionFromPaths(filesForPaths(paths));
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
    // The folder of a running batch stays what the box shows.
    if (running_) return;
    // A cancelled chooser gives no folder and so empties the box.
    ui.outputBox->setText(choosers_->chooseFolder(this));
    ui.outputBox->setCursorPosition(0);
}

void ConverterDialog::startRun() {
    if (running_) return;
    setBusy(true);
    workerDone_ = false;
    worker_ = std::thread([this, source = toBatch(ui.sourceBox->text()), output = toBatch(ui.outputBox->text())] {
        batch_->runBatch(source, output);
        QMetaObject::invokeMethod(this, &ConverterDialog::finishRun, Qt::QueuedConnection);
        workerDone_ = true;
    });
}

void ConverterDialog::finishRun() {
    worker_.join();
    setBusy(false);
    Q_EMIT runFinished();
}

void ConverterDialog::setBusy(bool busy) {
    running_ = busy;
    QPushButton* const idleOnly[] = {ui.convertButton, ui.openButton, ui.saveButton};
    if (busy) {
        // A disabled button hands the focus to the next one in the tab order,
        // which for 转换 is 退出: the next Enter would end the program. Ask the
        // window, not the application, so that this holds while the window
        // is not the active one too.
        QWidget* focused = focusWidget();
        focusParked_ = std::find(std::begin(idleOnly), std::end(idleOnly), focused) != std::end(idleOnly) ||
                       focused == nullptr || focused == ui.exitButton;
        if (focusParked_) ui.resultList->setFocus();
    }
    for (QPushButton* button : idleOnly) button->setEnabled(!busy);
    if (!busy) {
        if (focusParked_ && !closed_ && focusWidget() == ui.resultList) ui.convertButton->setFocus();
        focusParked_ = false;
    }
}

void ConverterDialog::showAbout() {
    AboutDialog about(this);
    about.exec();
}

void ConverterDialog::clearRows() {
    ui.resultList->clear();
    // New rows show their newest ones, wherever the old ones were scrolled to.
    keepTopInView_ = true;
    ui.resultList->scrollToTop();
}

void ConverterDialog::addRowAtTop(const QString& name, const QString& status) {
    auto* row = new QTreeWidgetItem({name, status});
    row->setTextAlignment(1, Qt::AlignCenter);
    ui.resultList->insertTopLevelItem(0, row);
    if (keepTopInView_) ui.resultList->scrollToTop();
}

void ConverterDialog::describeTopRow(const QString& toolTip) {
    QTreeWidgetItem* row = ui.resultList->topLevelItem(0);
    if (!row) return;
    row->setToolTip(0, toolTip);
    row->setToolTip(1, toolTip);
}

void ConverterDialog::showMessage(const QString& text) {
    const QString caption = fromBatch(std::string(texts::messageCaption));
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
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
    const QString text =
        next.isEmpty() ? QStringLiteral("转换完成 ") + counts : QStringLiteral("正在转换：%1 %2").arg(next, counts);
    const QFontMetrics metrics(ui.progressLabel->font());
    ui.progressLabel->setText(metrics.elidedText(text, Qt::ElideMiddle, ui.progressLabel->width()));
    ui.progressLabel->setToolTip(text);
    ui.progressBar->setRange(0, int(total));
    ui.progressBar->setValue(int(finished));
    ui.progressLabel->show();
    ui.progressBar->show();
}

void ConverterDialog::dragEnterEvent(QDragEnterEvent* event) {
    if (!running_ && anyOffersFiles(droppedPaths(event->mimeData()))) event->acceptProposedAction();
}

void ConverterDialog::dropEvent(QDropEvent* event) {
    const QStringList paths = droppedPaths(event->mimeData());
    if (running_ || !anyOffersFiles(paths)) return;
    event->acceptProposedAction();
    selectPaths(paths);
}

bool ConverterDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui.resultList->viewport() && event->type() == QEvent::Resize)
        ui.resultList->setColumnWidth(1, std::max(0, ui.resultList->viewport()->width() - kNameColumnWidth));
    return QDialog::eventFilter(watched, event);
}

void ConverterDialog::stopRun() {
    if (running_) batch_->requestStop();
}

void ConverterDialog::done(int result) {
    // The program ends with the window: a run stops with it rather than going
    // on unseen.
    closed_ = running_;
    stopRun();
    QDialog::done(result);
}

}  // namespace sorvane
