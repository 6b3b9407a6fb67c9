#pragma once

#include <QString>
#include <QStringList>

class QDialog;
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

// The Open chooser's filters, the first one the default.
QStringList midiNameFilters();

// Sizes a chooser so that it fits the screen it opens on (at a large scale
// factor its own size would run off it), and centres it over its owner there.
void fitToScreen(QDialog& chooser, const QWidget* owner);

// Paths as a user gives them (chosen, dropped or named on the command line):
// a folder stands for the MIDI files directly in it, sorted by name; anything
// else, a name that is not there included, is taken as it is.
QStringList filesForPaths(const QStringList& paths);

// Whether a dropped path gives the batch anything: a file, or a folder with a
// MIDI file in it.
bool offersFiles(const QString& path);

// What the Open chooser reports for a set of files: its path result (the
// folder of several files, or the one file's path) and the files themselves.
struct FileSelection {
    QString pathResult;
    QStringList paths;
};

// The selection for chosen, dropped or opened files, all of them kept. The
// path result of files from several folders is the folder that holds them all.
FileSelection selectionFromPaths(const QStringList& paths);

}  // namespace sorvane
