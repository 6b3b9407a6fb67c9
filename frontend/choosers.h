#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace sorvane {

// The two choosers the dialog opens. The dialog reaches them only through this
// class, so that tests can answer in their place.
class Choosers {
public:
    virtual ~Choosers() = default;
    // The files confirmed in the Open chooser, full paths in its order; empty
    // when the user cancelled.
    virtual QStringList chooseFiles(QWidget* owner);
    // The folder chosen in the folder chooser; empty when the user cancelled.
    virtual QString chooseFolder(QWidget* owner);
};

// What the Open chooser reports for a set of files: its path result (the
// folder of several files, or the one file's path) and the files themselves.
struct FileSelection {
    QString pathResult;
    QStringList paths;
};

// The selection for chosen or dropped files. The batch rebuilds each source of
// a multi-file selection as folder + name, so of files from several folders
// only those in the first file's folder are kept.
FileSelection selectionFromPaths(const QStringList& paths);

}  // namespace sorvane
