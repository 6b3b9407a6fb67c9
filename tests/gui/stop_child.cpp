// The converter window as the program runs it, with an output folder chosen
// by script: selects the files named, starts a run, and when the first
// outcome arrives ends it the way the first argument says (close, escape,
// exit, or wait: the parent then sends a signal). Reports on standard output
// what it does, one line each.
#include <QKeyEvent>
#include <iostream>

#include "frontend/qt/converter_app.h"
#include "gui_test_support.h"

using namespace sorvane;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ConverterApp::prepare(app);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() < 4) return 2;
    const QString how = arguments[1];
    auto script = std::make_shared<test::ScriptedChoosers::Script>();
    script->folders = {arguments[2]};
    ConverterDialog dialog(std::make_unique<test::ScriptedChoosers>(script));
    dialog.selectPaths(arguments.mid(3));
    auto* list = dialog.findChild<QTreeWidget*>(QStringLiteral("resultList"));

    bool ended = false;
    QTimer::singleShot(0, &dialog, [&] {
        dialog.findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
        QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, &dialog, [&] {
            if (ended || !dialog.isRunning()) return;
            ended = true;
            std::cout << "closing" << std::endl;
            if (how == u"close") {
                dialog.close();
            } else if (how == u"escape") {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(&dialog, &escape);
            } else if (how == u"exit") {
                dialog.findChild<QPushButton*>(QStringLiteral("exitButton"))->click();
            }
        });
        dialog.findChild<QPushButton*>(QStringLiteral("convertButton"))->click();
        std::cout << "started" << std::endl;
    });
    const int status = ConverterApp::exec(dialog, {});
    std::cout << "ended" << std::endl;
    return status;
}
