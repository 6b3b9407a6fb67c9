// Start-up switches and the About box.
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScreen>

#include "frontend/qt/about_dialog.h"
#include "frontend/qt/converter_app.h"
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

    // "Open with": what the program is started with becomes the selection as
    // if it had been chosen with 打开.., once the window is up. Paths are
    // relative to the first folder; "+name" is in a second folder.
    void argumentsBecomeTheSelection_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("sourceBox");  // "" : the first folder; "/": their common folder
        QTest::addColumn<bool>("tooMany");
        QTest::newRow("nothing") << QStringList{} << QStringList{} << QStringLiteral("-") << false;
        QTest::newRow("one file") << QStringList{"a.mid"} << QStringList{"a.mid"} << QStringLiteral("a.mid") << false;
        QTest::newRow("two files") << QStringList{"a.mid", "b.kar"} << QStringList{"b.kar", "a.mid"} << QString()
                                   << false;
        QTest::newRow("relative names") << QStringList{"@a.mid", "@b.kar"} << QStringList{"b.kar", "a.mid"}
                                        << QString() << false;
        QTest::newRow("a missing name is taken") << QStringList{"a.mid", "gone.mid"}
                                                 << QStringList{"gone.mid", "a.mid"} << QString() << false;
        QTest::newRow("a folder") << QStringList{"."} << QStringList{"b.kar", "a.mid", "C.MID"} << QString() << false;
        QTest::newRow("a folder of one song") << QStringList{"+"} << QStringList{"d.mid"} << QStringLiteral("+d.mid")
                                              << false;
        QTest::newRow("two folders") << QStringList{"a.mid", "+d.mid"} << QStringList{"d.mid", "a.mid"}
                                     << QStringLiteral("/") << false;
        QTest::newRow("a name like a switch") << QStringList{"a.mid", "-Embedding2"}
                                              << QStringList{"-Embedding2", "a.mid"} << QString() << false;
        QTest::newRow("more than 100") << QStringList{"a.mid", "many"} << QStringList{} << QString() << true;
    }
    void argumentsBecomeTheSelection() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, rows);
        QFETCH(QString, sourceBox);
        QFETCH(bool, tooMany);
        Folder top;
        const QString first = top.makeFolder("songs");
        const QString second = top.makeFolder("more");
        for (const char* name : {"songs/a.mid", "songs/b.kar", "songs/C.MID", "songs/notes.txt", "more/d.mid"})
            top.write(QString::fromUtf8(name), kFormat1Song);
        top.makeFolder("songs/sub");
        for (int i = 0; i < 120; ++i) top.write(QStringLiteral("songs/many/%1.mid").arg(i, 3, 10, QLatin1Char('0')), kFormat1Song);
        const QString before = QDir::currentPath();
        QDir::setCurrent(top.path());
        auto resolve = [&](QString path) {
            if (path.startsWith(u'@')) return QStringLiteral("songs/") + path.mid(1);
            if (path.startsWith(u'+')) return QDir(second).filePath(path.mid(1));
            return QDir(first).filePath(path);
        };
        QStringList given;
        for (const QString& argument : arguments) given.push_back(resolve(argument));

        ConverterDialog dialog(std::make_unique<ScriptedChoosers>(std::make_shared<ScriptedChoosers::Script>()));
        auto* list = dialog.findChild<QTreeWidget*>(QStringLiteral("resultList"));
        MessageRecorder recorder(list);
        ConverterApp::openWith(dialog, given);
        // Nothing is chosen before the window shows, so that a message has a window to stand over.
        QCOMPARE(list->topLevelItemCount(), 0);
        dialog.show();
        QTest::qWait(50);

        if (tooMany) {
            QTRY_COMPARE(recorder.texts(), QStringList{QStringLiteral("一次最多转换100个mid文件!")});
            QCOMPARE(recorder.seen.front().parent, &dialog);
            QCOMPARE(recorder.seen.front().rowsShown, 100);
            QCOMPARE(rowsOf(list).back(), QStringLiteral("a.mid|未转"));
            QCOMPARE(rowsOf(list).front(), QStringLiteral("098.mid|未转"));
        } else {
            QStringList expected;
            for (const QString& name : rows) expected.push_back(name + QStringLiteral("|未转"));
            QCOMPARE(rowsOf(list), expected);
            QVERIFY(recorder.seen.isEmpty());
            const QString box = dialog.findChild<QLineEdit*>(QStringLiteral("sourceBox"))->text();
            if (sourceBox == u"-") QVERIFY(box.isEmpty());
            else if (sourceBox == u"/") QCOMPARE(box, top.path());
            else QCOMPARE(box, sourceBox.isEmpty() ? first : resolve(sourceBox));
        }
        QDir::setCurrent(before);
        dialog.close();
    }

    void switchesAreNoPaths() {
        QCOMPARE(ConverterApp::pathsToOpen({QStringLiteral("/Embedding"), QStringLiteral("song.mid"),
                                            QStringLiteral("-automation"), QString()}),
                 QStringList{QDir::current().absoluteFilePath(QStringLiteral("song.mid"))});
    }

    // What Qt's file chooser remembers goes to a folder that ends with the
    // program, not into the user's settings.
    void choosersLeaveNoSettings() {
        const QString userConfig = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        const QString kept = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
        QVERIFY2(!kept.startsWith(userConfig), qPrintable(kept));
        Folder songs;
        ConverterDialog dialog;
        dialog.show();
        whenModal<QFileDialog>([&](QFileDialog* chooser) {
            chooser->setDirectory(songs.path());
            chooser->reject();
        });
        dialog.findChild<QPushButton*>(QStringLiteral("openButton"))->click();
        QTRY_VERIFY(QFile::exists(kept));
        QVERIFY(QSettings(kept, QSettings::IniFormat).value(QStringLiteral("FileDialog/lastVisited")).toString().contains(songs.path()));
        dialog.close();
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
