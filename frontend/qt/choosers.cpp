#include "frontend/qt/choosers.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QScreen>
#include <QTreeView>
#include <algorithm>
#include <filesystem>

#include "batch/conversion_batch.h"
#include "batch/folder_walk.h"
#include "frontend/qt/folder_chooser.h"

namespace sorvane {
namespace {

QFileInfoList midiFilesIn(const QString& folder) {
    QFileInfoList found;
    for (const std::filesystem::path& file : sorvane::midiFilesIn(pathFromUtf8(folder.toUtf8().toStdString())).files)
        found.push_back(QFileInfo(QString::fromStdString(utf8FromPath(file))));
    return found;
}

// An Open chooser that also takes names of files that are not there: the run
// then reports "打开文件失败" for them, which tells the user more than a
// refusal inside the chooser would.
class MidiFileDialog final : public QFileDialog {
public:
    explicit MidiFileDialog(QWidget* owner) : QFileDialog(owner) {
        setFileMode(QFileDialog::ExistingFiles);
        setAcceptMode(QFileDialog::AcceptOpen);
        setOption(QFileDialog::DontUseNativeDialog);
        setOption(QFileDialog::ReadOnly);
        setNameFilters(midiNameFilters());
        // Songs named in capitals (SONG.MID, Karaoke.KAR) are shown too.
        setFilter(filter() & ~QDir::CaseSensitive);
        setDefaultSuffix(QStringLiteral("mid"));
        if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            connect(edit, &QLineEdit::textEdited, this, [this](const QString& text) { typed_ = text; });
        showWholeColumns();
    }

    // The files confirmed: every name typed, in the order typed, as a full
    // path (a bare name lies in the folder shown, a full path is taken as it
    // is). The chooser rewrites its box to the names it finds among the files
    // shown, dropping those that are not there and the folders of full paths;
    // a box that holds no more than such a rewrite stands for what was typed.
    QStringList chosenPaths() const {
        const auto* edit = findChild<const QLineEdit*>(QStringLiteral("fileNameEdit"));
        const QStringList inBox = namesIn(edit ? edit->text() : QString());
        const QStringList typed = namesIn(typed_);
        QStringList typedFileNames;
        for (const QString& name : typed) typedFileNames.push_back(QFileInfo(name).fileName());
        const bool rewritten = !typed.isEmpty() && std::all_of(inBox.begin(), inBox.end(), [&](const QString& name) {
            return typedFileNames.contains(name);
        });
        const QStringList names = rewritten ? typed : inBox;
        if (names.isEmpty()) return selectedFiles();
        QStringList paths;
        for (const QString& name : names) {
            QString path = QDir(directory()).absoluteFilePath(name);
            const QFileInfo info(path);
            if (!info.exists() && !info.fileName().contains(u'.')) path += u'.' + defaultSuffix();
            paths.push_back(QDir::cleanPath(path));
        }
        return paths;
    }

    void accept() override {
        const QStringList files = chosenPaths();
        bool anyMissing = false;
        for (const QString& file : files) {
            const QFileInfo info(file);
            // A typed folder name still opens that folder.
            if (info.isDir()) return QFileDialog::accept();
            anyMissing = anyMissing || !info.exists();
        }
        if (anyMissing && !files.isEmpty()) return QDialog::accept();
        QFileDialog::accept();
    }

private:
    // The details list shows a size, a type and a date whole, whatever the
    // language and the scale: those columns take what their texts need and
    // the names the rest, in a chooser made wide enough for all four.
    void showWholeColumns() {
        auto* view = findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!view) return;
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        // Room for a name of some 30 characters beside a long size, type
        // and date, and for the places beside the list.
        const QFontMetrics metrics(view->font());
        const QString samples[] = {QLocale().formattedDataSize(1023 * 1024 + 1000) + QStringLiteral(" bytes"),
                                   QStringLiteral("MIDI 音频 (audio)"), QStringLiteral("28 Dec 2026 23:59:59"),
                                   QString(30 + 24, u'n')};
        int wanted = 0;
        for (const QString& sample : samples) wanted += metrics.horizontalAdvance(sample) + 2 * metrics.averageCharWidth();
        resize(std::max(width(), wanted), height());
    }

    // The names in the box: one name, or several each in double quotes.
    static QStringList namesIn(const QString& box) {
        const QString text = box.trimmed();
        if (!text.contains(u'"')) return text.isEmpty() ? QStringList() : QStringList{text};
        QStringList names;
        const QStringList pieces = text.split(u'"');
        for (qsizetype i = 1; i < pieces.size(); i += 2)
            if (!pieces[i].trimmed().isEmpty()) names.push_back(pieces[i]);
        return names;
    }

    QString typed_;  // the box as the user last typed it
};

}  // namespace

QStringList midiNameFilters() {
    return {QStringLiteral("Midi files(*.mid)"), QStringLiteral("所有mid文件(*.mid *.midi *.kar *.rmi)"),
            QStringLiteral("所有文件(*)")};
}

void fitToScreen(QDialog& chooser, const QWidget* owner) {
    const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // Room for the window frame that the desktop adds around the chooser.
    const QSize room = screen->availableGeometry().size() - QSize(16, 48);
    chooser.ensurePolished();
    const QSize wanted = chooser.size().expandedTo(chooser.sizeHint());
    if (wanted.width() <= room.width() && wanted.height() <= room.height()) return;
    // The chooser's parts give up space rather than run off the screen.
    if (QLayout* layout = chooser.layout()) layout->setSizeConstraint(QLayout::SetNoConstraint);
    chooser.setMinimumSize(QSize(0, 0));
    chooser.resize(wanted.boundedTo(room));
}

QStringList Choosers::chooseFiles(QWidget* owner) {
    MidiFileDialog dialog(owner);
    fitToScreen(dialog, owner);
    if (dialog.exec() != QDialog::Accepted) return {};
    QStringList files = dialog.chosenPaths();
    for (QString& file : files) file = QDir::toNativeSeparators(file);
    return files;
}

QString Choosers::chooseFolder(QWidget* owner) {
    FolderChooser chooser;
    chooser.run(owner);
    return chooser.path();
}

QStringList filesForPaths(const QStringList& paths) {
    QStringList files;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.isDir()) {
            files.push_back(info.absoluteFilePath());
            continue;
        }
        for (const QFileInfo& file : midiFilesIn(path)) files.push_back(file.absoluteFilePath());
    }
    return files;
}

bool offersFiles(const QString& path) {
    const QFileInfo info(path);
    if (!info.isDir()) return info.exists();
    return !midiFilesIn(path).isEmpty();
}

FileSelection selectionFromPaths(const QStringList& paths) {
    FileSelection selection;
    if (paths.isEmpty()) return selection;
    for (const QString& path : paths)
        selection.paths.push_back(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));
    if (paths.size() == 1) {
        selection.pathResult = selection.paths.front();
        return selection;
    }
    std::vector<std::filesystem::path> files;
    for (const QString& path : paths) files.push_back(pathFromUtf8(QFileInfo(path).absoluteFilePath().toStdString()));
    selection.pathResult = QDir::toNativeSeparators(QString::fromStdString(utf8FromPath(commonFolderOf(files))));
    return selection;
}

}  // namespace sorvane
