#pragma once

#include <QString>

class QWidget;

namespace sorvane {

// Asks for an output folder: a file dialog that shows and returns folders only.
class FolderChooser {
public:
    // True when the user chose a folder; path() is then its full path, and
    // empty otherwise.
    bool run(QWidget* owner);
    const QString& path() const noexcept { return path_; }
    const QString& title() const noexcept { return title_; }

private:
    QString path_;
    QString title_ = QStringLiteral("请选择目录");
};

}  // namespace sorvane
