#pragma once

#include <QStringList>

class QApplication;

namespace sorvane {

// Start-up: prepares Qt, shows the converter window and ends when it closes.
class ConverterApp {
public:
    // Whether the arguments (without the program's name) ask the program to
    // run embedded or automated ("/embedding", "-Automation", any case). There
    // is no automation server here to wait for, so such a start ends at once.
    static bool asksForNoWindow(const QStringList& arguments);
    // The fonts, translations and icon that every window of the program uses.
    static void prepare(QApplication& app);
    // The whole program; returns its exit status.
    static int run(int argc, char** argv);
};

}  // namespace sorvane
