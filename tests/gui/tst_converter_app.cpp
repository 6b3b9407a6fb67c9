// Start-up switches and the About box.
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScreen>

#include "frontend/about_dialog.h"
#include "frontend/converter_app.h"
#include "gui_test_support.h"

using namespace sorvane;
using namespace sorvane::test;

class ConverterAppTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ConverterApp::prepare(*qApp); }

    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
    }

    void switchesThatShowNoWindow_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("noWindow");
        QTest::newRow("/embedding") << QStringList{"/embedding"} << true;
        QTest::newRow("-Embedding") << QStringList{"-Embedding"} << true;
        QTest::newRow("/AUTOMATION") << QStringList{"/AUTOMATION"} << true;
        QTest::newRow("-automation after others") << QStringList{"song.mid", "-automation"} << true;
        QTest::newRow("no arguments") << QStringList{} << false;
        QTest::newRow("a file") << QStringList{"embedding"} << false;
        QTest::newRow("two dashes") << QStringList{"--embedding"} << false;
        QTest::newRow("longer word") << QStringList{"/embeddings"} << false;
        QTest::newRow("other switch") << QStringList{"/regserver"} << false;
        QTest::newRow("a lone slash") << QStringList{"/"} << false;
    }
    void switchesThatShowNoWindow() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, noWindow);
        QCOMPARE(ConverterApp::asksForNoWindow(arguments), noWindow);
    }

    void programEndsAtOnceWhenEmbedded_data() {
        QTest::addColumn<QString>("argument");
        QTest::newRow("/Embedding") << QStringLiteral("/Embedding");
        QTest::newRow("-AUTOMATION") << QStringLiteral("-AUTOMATION");
    }
    void programEndsAtOnceWhenEmbedded() {
        QFETCH(QString, argument);
        QProcess program;
        // No display at all: the switch must be honoured before Qt needs one.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":nowhere"));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(SORVANE_PROGRAM), {argument});
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }

    void aboutBoxFromTheContextMenu_data() {
        QTest::addColumn<QString>("clickedOn");  // where the right click lands
        QTest::addColumn<int>("closeKey");
        QTest::newRow("background, Enter") << QStringLiteral("backgroundPicture") << int(Qt::Key_Return);
        QTest::newRow("source box, Esc") << QStringLiteral("sourceBox") << int(Qt::Key_Escape);
        QTest::newRow("list, Enter") << QStringLiteral("resultList") << int(Qt::Key_Enter);
        QTest::newRow("a button, Esc") << QStringLiteral("saveButton") << int(Qt::Key_Escape);
    }
    void aboutBoxFromTheContextMenu() {
        QFETCH(QString, clickedOn);
        QFETCH(int, closeKey);
        ConverterDialog dialog(std::make_unique<ScriptedChoosers>(std::make_shared<ScriptedChoosers::Script>()));
        dialog.move(200, 150);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* target = dialog.findChild<QWidget*>(clickedOn);
        QVERIFY(target);
        if (auto* area = qobject_cast<QAbstractScrollArea*>(target)) target = area->viewport();

        QStringList entries;
        QString title, version;
        bool iconShown = false;
        QPoint offCentre(1000, 1000);
        bool closedByKey = false;
        bool f1Ignored = false;
        soon([&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            for (QAction* action : menu->actions())
                if (!action->isSeparator()) entries.push_back(action->text());
            whenModal<AboutDialog>([&](AboutDialog* about) {
                title = about->windowTitle();
                version = about->findChild<QLabel*>(QStringLiteral("versionLabel"))->text();
                const QLabel* icon = about->findChild<QLabel*>(QStringLiteral("iconLabel"));
                iconShown = !icon->pixmap().isNull() && !about->windowIcon().isNull();
                offCentre = about->frameGeometry().center() - dialog.frameGeometry().center();
                const int windows = int(QApplication::topLevelWidgets().size());
                QTest::keyClick(about, Qt::Key_F1);
                f1Ignored = about->isVisible() && QApplication::topLevelWidgets().size() == windows;
                QTest::keyClick(about, Qt::Key(closeKey));
                closedByKey = !about->isVisible();
            });
            menu->actions().front()->trigger();
            menu->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, target->rect().center(),
                                target->mapToGlobal(target->rect().center()));
        QApplication::sendEvent(target, &event);
        QTRY_VERIFY(closedByKey);

        QCOMPARE(entries, QStringList{QStringLiteral("关于 Sorvane(&A)...")});
        QCOMPARE(title, QStringLiteral("关于 Sorvane"));
        QCOMPARE(version, QStringLiteral("Sorvane 1.0 版"));
        QVERIFY(iconShown);
        QVERIFY(f1Ignored);
        QVERIFY2(qAbs(offCentre.x()) <= 2 && qAbs(offCentre.y()) <= 2,
                 qPrintable(QStringLiteral("%1,%2").arg(offCentre.x()).arg(offCentre.y())));
        QVERIFY(dialog.isVisible());
        dialog.close();
    }
};

QTEST_MAIN(ConverterAppTest)
#include "tst_converter_app.moc"
