#include "frontend/choosers.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "frontend/folder_chooser.h"

namespace sorvane {
namespace {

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
        setNameFilter(QStringLiteral("Midi files(*.mid)"));
        setDefaultSuffix(QStringLiteral("mid"));
    }

    void accept() override {
        const QStringList files = selectedFiles();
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
};

}  // namespace

QStringList Choosers::chooseFiles(QWidget* owner) {
    MidiFileDialog dialog(owner);
    if (dialog.exec() != QDialog::Accepted) return {};
    QStringList files = dialog.selectedFiles();
    for (QString& file : files) file = QDir::toNativeSeparators(file);
    return files;
}

QString Choosers::chooseFolder(QWidget* owner) {
    FolderChooser chooser;
    chooser.run(owner);
    return chooser.path();
}

FileSelection selectionFromPaths(const QStringList& paths) {
    FileSelection selection;
    if (paths.isEmpty()) return selection;
    if (paths.size() == 1) {
        selection.pathResult = QDir::toNativeSeparators(QFileInfo(paths.front()).absoluteFilePath());
        selection.paths = {selection.pathResult};
        return selection;
    }
    const QString folder = QFileInfo(paths.front()).absolutePath();
    selection.pathResult = QDir::toNativeSeparators(folder);
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.absolutePath() == folder) selection.paths.push_back(QDir::toNativeSeparators(info.absoluteFilePath()));
    }
    return selection;
}

}  // namespace sorvane
