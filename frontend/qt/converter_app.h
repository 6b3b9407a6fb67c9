#pragma once

#include <QStringList>

class QApplication;

namespace sorvane {

class ConverterDialog;

// Start-up: prepares Qt, shows the converter window and ends when it closes.
class ConverterApp {
public:
    // Whether the arguments (without the program's name) ask the program to
    // run embedded or automated ("/embedding", "-Automation", any case). There
    // is no automation server here to wait for, so such a start ends at once.
    static bool asksForNoWindow(const QStringList& arguments);
    // What the arguments name to convert ("open with"): everything but the
    // two switches, relative paths taken from the working folder.
    static QStringList pathsToOpen(const QStringList& arguments);
    // Selects those paths in the dialog as 打开.. would, once its window is up
    // (a message about them then has a window to stand over).
    static void openWith(ConverterDialog& dialog, const QStringList& arguments);
    // The fonts, translations and icon that every window of the program uses.
    static void prepare(QApplication& app);
    // Shows the dialog with the paths the arguments name and runs it until it
    // closes, or until SIGTERM or SIGINT. A run that the close or the signal
    // stops does not hold the program up: files still in flight are
    // abandoned and their temporary files removed.
    static int exec(ConverterDialog& dialog, const QStringList& arguments);
    // The whole program; returns its exit status.
    static int run(int argc, char** argv);
};

}  // namespace sorvane
