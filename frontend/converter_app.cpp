#include "frontend/converter_app.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QScreen>
#include <QTranslator>

#include "frontend/converter_dialog.h"

namespace sorvane {

bool ConverterApp::asksForNoWindow(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument.size() < 2 || (argument.front() != u'/' && argument.front() != u'-')) continue;
        const QStringView name = QStringView(argument).mid(1);
        if (name.compare(u"embedding", Qt::CaseInsensitive) == 0 ||
            name.compare(u"automation", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void ConverterApp::prepare(QApplication& app) {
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
    QGuiApplication::setDesktopFileName(QStringLiteral("sorvane"));
}

int ConverterApp::run(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(QString::fromLocal8Bit(argv[i]));
    if (asksForNoWindow(arguments)) return 0;

    QApplication app(argc, argv);
    prepare(app);

    ConverterDialog dialog;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        dialog.move(screen->availableGeometry().center() - dialog.rect().center());
    dialog.exec();
    return 0;
}

}  // namespace sorvane
