#include "frontend/qt/converter_app.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "batch/interruption.h"
#include "frontend/qt/converter_dialog.h"

namespace sorvane {

namespace {

// How long the files under way when a run is stopped may take to finish (and
// be kept) before they are abandoned.
constexpr std::chrono::milliseconds kGraceForFilesInFlight(300);
// How soon the window's thread notices a signal.
constexpr std::chrono::milliseconds kSignalWatchInterval(50);

// Qt's file chooser keeps its history, its last folder and its column widths
// in the user's settings. The program keeps nothing between runs: while it
// runs they go to a folder of its own, removed when it ends.
class ThrowawaySettings final : public QObject {
public:
    explicit ThrowawaySettings(QObject* parent) : QObject(parent) {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, folder_.path());
        current() = this;
    }
    ~ThrowawaySettings() override { current() = nullptr; }

    // For an end that skips the destructors.
    static void removeNow() { delete current(); }

private:
    static ThrowawaySettings*& current() {
        static ThrowawaySettings* settings = nullptr;
        return settings;
    }

    QTemporaryDir folder_;
};

bool isSwitch(const QString& argument) {
    if (argument.size() < 2 || (argument.front() != u'/' && argument.front() != u'-')) return false;
    const QStringView name = QStringView(argument).mid(1);
    return name.compare(u"embedding", Qt::CaseInsensitive) == 0 ||
           name.compare(u"automation", Qt::CaseInsensitive) == 0;
}

}  // namespace

bool ConverterApp::asksForNoWindow(const QStringList& arguments) {
    return std::any_of(arguments.begin(), arguments.end(), isSwitch);
}

QStringList ConverterApp::pathsToOpen(const QStringList& arguments) {
    QStringList paths;
    for (const QString& argument : arguments)
        if (!argument.isEmpty() && !isSwitch(argument)) paths.push_back(QFileInfo(argument).absoluteFilePath());
    return paths;
}

void ConverterApp::openWith(ConverterDialog& dialog, const QStringList& arguments) {
    const QStringList paths = pathsToOpen(arguments);
    if (paths.isEmpty()) return;
    QMetaObject::invokeMethod(
        &dialog, [&dialog, paths] { dialog.selectPaths(paths); }, Qt::QueuedConnection);
}

void ConverterApp::prepare(QApplication& app) {
    new ThrowawaySettings(&app);

    // The forms ask for 宋体; where it is missing, any installed Chinese font
    // serves, so that no character shows as a box.
    QFont::insertSubstitutions(QStringLiteral("宋体"),
                               {QStringLiteral("SimSun"), QStringLiteral("NSimSun"), QStringLiteral("WenQuanYi Micro Hei"),
                                QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC"),
                                QStringLiteral("Droid Sans Fallback"), QStringLiteral("AR PL UMing CN")});
    QFont font(QStringLiteral("宋体"), 9);
    app.setFont(font);

    // Qt's own dialogs and buttons in Chinese, like the rest of the window,
    // with dates and sizes written the same way.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(translator);

    app.setWindowIcon(QIcon(QStringLiteral(":/icons/sorvane.svg")));
    app.setApplicationName(QStringLiteral("Sorvane"));
    app.setApplicationVersion(QStringLiteral("1.0"));
    // The desktop entry's name, by which Wayland compositors find the icon and name.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.sorvane.Sorvane"));
}

int ConverterApp::run(int argc, char** argv) {
    // A launcher may start the program with standard streams closed; no
    // output file may take their place and receive Qt's warnings.
    openClosedStandardStreams();
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(QString::fromLocal8Bit(argv[i]));
    if (asksForNoWindow(arguments)) return 0;

    QApplication app(argc, argv);
    prepare(app);

    ConverterDialog dialog;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        dialog.move(screen->availableGeometry().center() - dialog.rect().center());
    // Qt has taken its own options out of the arguments by now.
    return exec(dialog, QApplication::arguments().mid(1));
}

int ConverterApp::exec(ConverterDialog& dialog, const QStringList& arguments) {
    openWith(dialog, arguments);

    // A signal's handler stops every output under way, whose writers remove
    // what they wrote; the window's thread notices and ends the program by
    // that signal.
    installInterruptionHandlers();
    QTimer signalWatch;
    QObject::connect(&signalWatch, &QTimer::timeout, &dialog, [&dialog] {
        if (!stopRequested().load()) return;
        dialog.stopRun();
        dialog.waitForWorker(kGraceForFilesInFlight);
        ThrowawaySettings::removeNow();
        endIfInterrupted();
    });
    signalWatch.start(kSignalWatchInterval);

    dialog.exec();
    if (!dialog.waitForWorker(kGraceForFilesInFlight)) {
        // The files still in flight are abandoned with their outputs.
        removeOutputsBeforeExit();
        ThrowawaySettings::removeNow();
        std::_Exit(0);
    }
    return 0;
}

}  // namespace sorvane
