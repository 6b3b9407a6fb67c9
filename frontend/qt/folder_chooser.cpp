#include "frontend/qt/folder_chooser.h"

#include <QDir>
#include <QFileDialog>

#include "frontend/qt/choosers.h"

namespace sorvane {

bool FolderChooser::run(QWidget* owner) {
    path_.clear();
    QFileDialog dialog(owner, title_);
    dialog.setFileMode(QFileDialog::Directory);
    // Qt's own dialog everywhere, so that it looks and behaves the same on
    // every desktop and speaks the same language as the window.
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    fitToScreen(dialog, owner);
    if (dialog.exec() != QDialog::Accepted) return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return false;
    path_ = QDir::toNativeSeparators(chosen.front());
    return true;
}

}  // namespace sorvane
