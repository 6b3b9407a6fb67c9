// The converter window driven as a user would: choosers, runs, drops and keys.
#include <QAccessible>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QListView>
#include <QMimeData>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <system_error>

#include "frontend/qt/converter_app.h"
#include "gui_test_support.h"

using namespace sorvane;
using namespace sorvane::test;

namespace {

constexpr int kRunTimeout = 30000;

const QString kNotConverted = QStringLiteral("未转");
const QString kConverted = QStringLiteral("转换成功");
const QString kExists = QStringLiteral("该文件已存在于目标路径");
const QString kOpenFailed = QStringLiteral("打开文件失败");
const QString kNotMidiText = QStringLiteral("该文件不是mid文件");
const QString kRunFinished = QStringLiteral("mid文件转换结束，请从列表中查看转换结果!");

// One dialog with scripted choosers, shown and active.
struct Window {
    std::shared_ptr<ScriptedChoosers::Script> script = std::make_shared<ScriptedChoosers::Script>();
    ConverterDialog dialog{std::make_unique<ScriptedChoosers>(script)};

    Window() {
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
    }
    template <typename T>
    T* child(const char* name) { return dialog.findChild<T*>(QString::fromLatin1(name)); }
    QPushButton* button(const char* name) { return child<QPushButton>(name); }
    QTreeWidget* list() { return child<QTreeWidget>("resultList"); }
    QLineEdit* sourceBox() { return child<QLineEdit>("sourceBox"); }
    QLineEdit* outputBox() { return child<QLineEdit>("outputBox"); }
    QStringList rows() { return rowsOf(list()); }

    void chooseFiles(const QStringList& files) {
        script->files.push_back(files);
        button("openButton")->click();
    }
    void chooseFolder(const QString& folder) {
        script->folders.push_back(folder);
        button("saveButton")->click();
    }
    // Presses 转换 and waits until the run has ended.
    bool convert() {
        button("convertButton")->click();
        return QTest::qWaitFor([this] { return !dialog.isRunning(); }, kRunTimeout);
    }
};

QStringList names(int count) {
    QStringList all;
    for (int i = 0; i < count; ++i) all.push_back(QStringLiteral("song%1.mid").arg(i, 3, 10, QLatin1Char('0')));
    return all;
}

QStringList pathsIn(const Folder& folder, const QStringList& files) {
    QStringList paths;
    for (const QString& name : files) paths.push_back(folder.file(name));
    return paths;
}

void dropOn(QWidget* target, const QStringList& paths, bool* accepted = nullptr) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& path : paths) urls.push_back(QUrl::fromLocalFile(path));
    mime.setUrls(urls);
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (accepted) *accepted = enter.isAccepted();
    if (!enter.isAccepted()) return;
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

}  // namespace

class ConverterDialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ConverterApp::prepare(*qApp); }

    void cleanup() {
        // Every test's windows are closed and gone by now.
        for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
    }

    void windowIsFixedAndStartsOnConvert() {
        Window w;
        QVERIFY(QTest::qWaitForWindowActive(&w.dialog));
        QCOMPARE(w.dialog.windowTitle(), QStringLiteral("Sorvane转换器"));
        QCOMPARE(w.dialog.size(), QSize(482, 308));
        QCOMPARE(w.dialog.minimumSize(), w.dialog.maximumSize());
        const Qt::WindowFlags flags = w.dialog.windowFlags();
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(flags & Qt::WindowContextHelpButtonHint));
        QCOMPARE(QApplication::focusWidget(), w.button("convertButton"));
        QVERIFY(w.button("convertButton")->isDefault());

        // Tab goes 转换, 退出, 打开.., 保存.., the list, and round again.
        const QStringList expected = {QStringLiteral("exitButton"), QStringLiteral("openButton"),
                                      QStringLiteral("saveButton"), QStringLiteral("resultList"),
                                      QStringLiteral("convertButton")};
        for (const QString& name : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), name);
        }

        // The path boxes take neither focus nor typing, and carry the captions' texts.
        for (auto [box, caption] : {std::pair{w.sourceBox(), QStringLiteral("请选择要转换的midi音乐：")},
                                    std::pair{w.outputBox(), QStringLiteral("请选择转换后文件的保存路径：")}}) {
            QVERIFY(box->isReadOnly());
            QCOMPARE(box->focusPolicy(), Qt::NoFocus);
            QCOMPARE(QAccessible::queryAccessibleInterface(box)->text(QAccessible::Name), caption);
            QTest::keyClicks(box, QStringLiteral("typed"));
            QVERIFY(box->text().isEmpty());
        }

        QTreeWidget* list = w.list();
        QCOMPARE(QAccessible::queryAccessibleInterface(list)->text(QAccessible::Name), QStringLiteral("转换结果："));
        QCOMPARE(list->headerItem()->text(0), QStringLiteral("文件名"));
        QCOMPARE(list->headerItem()->text(1), QStringLiteral("转换结果"));
        QCOMPARE(list->columnWidth(0), 160);
        QCOMPARE(list->columnWidth(1), 207);
        QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
        QVERIFY(!list->isSortingEnabled());
        QVERIFY(!list->header()->sectionsClickable());
        QVERIFY(!w.dialog.windowIcon().isNull());

        // 宋体 or, failing that, a font that has Chinese characters of its own.
        QCOMPARE(w.dialog.font().pointSize(), 9);
        const QString family = QFontInfo(w.dialog.font()).family();
        QVERIFY2(QFontDatabase::families(QFontDatabase::SimplifiedChinese).contains(family), qPrintable(family));
        w.dialog.close();
    }

    void runRefusedWhileABoxIsEmpty_data() {
        QTest::addColumn<bool>("chooseFiles");
        QTest::addColumn<bool>("chooseFolder");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing chosen") << false << false << QStringLiteral("请选择要转换的文件");
        QTest::newRow("only a folder") << false << true << QStringLiteral("请选择要转换的文件");
        QTest::newRow("files but no folder") << true << false << QStringLiteral("请选择转换文件的保存路径");
    }
    void runRefusedWhileABoxIsEmpty() {
        QFETCH(bool, chooseFiles);
        QFETCH(bool, chooseFolder);
        QFETCH(QString, message);
        Folder source;
        Window w;
        MessageRecorder recorder(w.list());
        if (chooseFiles) w.chooseFiles({source.write("a.mid", kFormat1Song), source.write("b.mid", kFormat1Song)});
        if (chooseFolder) w.chooseFolder(source.makeFolder("out"));
        const QStringList before = w.rows();

        QVERIFY(w.convert());
        QTRY_COMPARE(recorder.seen.size(), 1);
        const MessageRecorder::Seen& seen = recorder.seen.front();
        QCOMPARE(seen.text, message);
        QCOMPARE(seen.caption, QStringLiteral("提示"));
        QCOMPARE(seen.buttons, QStringList{QStringLiteral("确定")});
        QCOMPARE(seen.parent, &w.dialog);
        QVERIFY(seen.modal);
        QCOMPARE(w.rows(), before);
        QVERIFY(!source.exists("out/a.mid"));
        w.dialog.close();
    }

    void selectionListsFilesNewestFirst_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("oneFile");
        QTest::newRow("three files") << QStringList{"first.mid", "second.mid", "third.mid"} << false;
        QTest::newRow("one file") << QStringList{"only.mid"} << true;
        QTest::newRow("chinese names") << QStringList{QStringLiteral("小夜曲.mid"), QStringLiteral("茉莉花.mid")}
                                       << false;
    }
    void selectionListsFilesNewestFirst() {
        QFETCH(QStringList, files);
        QFETCH(bool, oneFile);
        Folder source;
        Window w;
        MessageRecorder recorder(w.list());
        for (const QString& name : files) source.write(name, kFormat1Song);
        w.chooseFiles(pathsIn(source, files));

        QStringList expected;
        for (const QString& name : files) expected.push_front(name + u'|' + kNotConverted);
        QCOMPARE(w.rows(), expected);
        QCOMPARE(w.sourceBox()->text(), oneFile ? source.file(files.front()) : source.path());
        QCOMPARE(w.sourceBox()->cursorPosition(), 0);
        QVERIFY(recorder.seen.isEmpty());

        // A cancelled chooser changes nothing.
        w.chooseFiles({});
        QCOMPARE(w.rows(), expected);
        QCOMPARE(w.script->filesAsked, 2);
        w.dialog.close();
    }

    void runShowsEveryOutcomeThenTheClosingMessage() {
        Folder source;
        Folder output;
        Window w;
        MessageRecorder recorder(w.list());
        source.write("waltz.mid", kFormat1Song);
        source.write("single.mid", kFormat0Song);
        source.write("list.mid", kNotMidi);
        w.chooseFiles(pathsIn(source, {"waltz.mid", "single.mid", "list.mid", "gone.mid"}));
        w.chooseFolder(output.path());
        QCOMPARE(w.outputBox()->text(), output.path());

        QTreeWidget* list = w.list();
        QStringList progress;
        QLabel* label = w.child<QLabel>("progressLabel");
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, [&] {
            if (label->isVisible() && (progress.isEmpty() || progress.back() != label->text()))
                progress.push_back(label->text());
        });
        w.button("convertButton")->click();
        // Until the run ends, neither 转换 nor 打开.. can start anything, and
        // Enter is not left on 退出.
        QVERIFY(w.dialog.isRunning());
        QVERIFY(!w.button("convertButton")->isEnabled());
        QVERIFY(!w.button("openButton")->isEnabled());
        QVERIFY(w.dialog.focusWidget() != w.button("exitButton"));
        watcher.start(0);
        QTRY_VERIFY_WITH_TIMEOUT(!w.dialog.isRunning(), kRunTimeout);

        const QStringList firstRun = {
            QStringLiteral("gone.mid|") + kOpenFailed,
            QStringLiteral("list.mid|") + kNotMidiText,
            QStringLiteral("single.mid|") + kConverted,
            QStringLiteral("waltz.mid|") + kConverted,
        };
        QCOMPARE(w.rows(), firstRun);
        QTRY_COMPARE(recorder.texts(), QStringList{kRunFinished});
        QCOMPARE(recorder.seen.front().rowsShown, list->topLevelItemCount());
        QVERIFY(w.button("convertButton")->isEnabled());
        QVERIFY(w.button("openButton")->isEnabled());
        QCOMPARE(w.dialog.focusWidget(), w.button("convertButton"));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.back(), QStringLiteral("转换完成 (4/4)"));
        QCOMPARE(output.read("single.mid"), kFormat0Song);
        QVERIFY(output.read("waltz.mid").startsWith(QByteArray::fromHex("4d546864000000060000000100604d54726b")));
        QVERIFY(!output.exists("list.mid"));

        // The selection survives: a second run meets what the first one wrote.
        QVERIFY(w.convert());
        QTRY_COMPARE(recorder.seen.size(), 2);
        QCOMPARE(w.rows(), (QStringList{QStringLiteral("gone.mid|") + kOpenFailed,
                                        QStringLiteral("list.mid|") + kNotMidiText,
                                        QStringLiteral("single.mid|") + kExists,
                                        QStringLiteral("waltz.mid|") + kExists}));
        w.dialog.close();
    }

    void oneHundredFilesAtMost_data() {
        QTest::addColumn<int>("chosen");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("100") << 100 << QStringList();
        QTest::newRow("101") << 101 << QStringList{QStringLiteral("一次最多转换100个mid文件!")};
    }
    void oneHundredFilesAtMost() {
        QFETCH(int, chosen);
        QFETCH(QStringList, messages);
        Folder source;
        Folder output;
        Window w;
        MessageRecorder recorder(w.list());
        const QStringList files = names(chosen);
        for (const QString& name : files) source.write(name, kFormat1Song);
        w.chooseFiles(pathsIn(source, files));
        QCOMPARE(recorder.texts(), messages);
        QCOMPARE(w.list()->topLevelItemCount(), 100);
        QCOMPARE(w.rows().front(), files[99] + u'|' + kNotConverted);

        w.chooseFolder(output.path());
        QVERIFY(w.convert());
        QTRY_COMPARE(recorder.seen.size(), messages.size() + 1);
        QCOMPARE(recorder.seen.back().text, kRunFinished);
        QCOMPARE(recorder.seen.back().rowsShown, 100);
        QCOMPARE(w.rows().front(), files[99] + u'|' + kConverted);
        QCOMPARE(w.rows().back(), files[0] + u'|' + kConverted);
        QCOMPARE(output.exists(files[99]), true);
        QCOMPARE(output.exists(QStringLiteral("song100.mid")), false);
        w.dialog.close();
    }

    void outputFolderEqualToSourceWritesNothing() {
        Folder source;
        Window w;
        MessageRecorder recorder(w.list());
        source.write("a.mid", kFormat1Song);
        source.write("b.mid", kFormat0Song);
        w.chooseFiles(pathsIn(source, {"a.mid", "b.mid"}));
        w.chooseFolder(source.path());
        QVERIFY(w.convert());
        QCOMPARE(w.rows(), (QStringList{QStringLiteral("b.mid|") + kExists, QStringLiteral("a.mid|") + kExists}));
        QCOMPARE(source.read("a.mid"), kFormat1Song);
        QTRY_COMPARE(recorder.texts(), QStringList{kRunFinished});
        w.dialog.close();
    }

    void droppedFilesReplaceTheSelection_data() {
        QTest::addColumn<QStringList>("dropped");  // "sub/name" is in a second folder
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("sourceBox");  // relative to the first folder; "" is the folder
        QTest::newRow("several") << QStringList{"a.mid", "b.mid"} << QStringList{"b.mid", "a.mid"} << QString();
        QTest::newRow("one") << QStringList{"b.mid"} << QStringList{"b.mid"} << QStringLiteral("b.mid");
        QTest::newRow("two folders") << QStringList{"a.mid", "sub/c.mid", "b.mid"}
                                     << QStringList{"b.mid", "c.mid", "a.mid"} << QString();
        QTest::newRow("only from a second folder") << QStringList{"sub/c.mid", "sub/D.KAR"}
                                                   << QStringList{"D.KAR", "c.mid"} << QStringLiteral("sub");
        // A folder stands for the songs directly in it, in the order of their
        // names' bytes (as the command line takes them), where it was dropped.
        QTest::newRow("a folder among files") << QStringList{"a.mid", "sub", "b.mid"}
                                              << QStringList{"b.mid", "song.rmi", "c.mid", "D.KAR", "a.mid"}
                                              << QString();
        QTest::newRow("a folder") << QStringList{"sub"} << QStringList{"song.rmi", "c.mid", "D.KAR"}
                                  << QStringLiteral("sub");
    }
    void droppedFilesReplaceTheSelection() {
        QFETCH(QStringList, dropped);
        QFETCH(QStringList, rows);
        QFETCH(QString, sourceBox);
        Folder source;
        source.makeFolder("sub/deeper");
        for (const char* name : {"a.mid", "b.mid", "sub/c.mid", "sub/D.KAR", "sub/song.rmi", "sub/notes.txt",
                                 "sub/deeper/e.mid", "old.mid"})
            source.write(QString::fromUtf8(name), kFormat1Song);
        source.makeFolder("sub/folder.mid");
        Window w;
        MessageRecorder recorder(w.list());
        w.chooseFiles({source.file("old.mid")});

        dropOn(&w.dialog, pathsIn(source, dropped));
        QStringList expected;
        for (const QString& name : rows) expected.push_back(name + u'|' + kNotConverted);
        QCOMPARE(w.rows(), expected);
        QCOMPARE(w.sourceBox()->text(), sourceBox.isEmpty() ? source.path() : source.file(sourceBox));
        QVERIFY(recorder.seen.isEmpty());

        // Each file is converted from where it was dropped from.
        Folder output;
        w.chooseFolder(output.path());
        QVERIFY(w.convert());
        for (const QString& name : rows) QVERIFY2(output.exists(name), qPrintable(name));
        w.dialog.close();
    }

    void droppedFolderOfMoreThan100() {
        Folder source;
        Window w;
        MessageRecorder recorder(w.list());
        const QStringList files = names(130);
        for (const QString& name : files) source.write(QStringLiteral("many/") + name, kFormat1Song);
        source.write("lone.mid", kFormat1Song);
        dropOn(&w.dialog, {source.file("lone.mid"), source.file("many")});
        QCOMPARE(recorder.texts(), QStringList{QStringLiteral("一次最多转换100个mid文件!")});
        QCOMPARE(recorder.seen.front().parent, &w.dialog);
        // The first hundred stay, newest on top.
        QCOMPARE(w.list()->topLevelItemCount(), 100);
        QCOMPARE(w.rows().front(), files[98] + u'|' + kNotConverted);
        QCOMPARE(w.rows().back(), QStringLiteral("lone.mid|") + kNotConverted);
        w.dialog.close();
    }

    void dropsAreRefusedWhileRunningOrWithoutFiles() {
        Folder source;
        Folder output;
        Window w;
        MessageRecorder recorder(w.list());
        source.makeFolder("sub");
        const QStringList files = names(40);
        for (const QString& name : files) source.write(name, kFormat1Song);

        bool accepted = true;
        dropOn(&w.dialog, {source.file("sub")}, &accepted);
        QVERIFY(!accepted);
        QVERIFY(w.sourceBox()->text().isEmpty());

        w.chooseFiles(pathsIn(source, files));
        w.chooseFolder(output.path());
        w.button("convertButton")->click();
        dropOn(&w.dialog, {source.file(files[0])}, &accepted);
        QVERIFY(!accepted);
        w.button("openButton")->click();
        QCOMPARE(w.script->filesAsked, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!w.dialog.isRunning(), kRunTimeout);
        QCOMPARE(w.list()->topLevelItemCount(), 40);
        QCOMPARE(w.sourceBox()->text(), source.path());
        QTRY_COMPARE(recorder.texts(), QStringList{kRunFinished});
        w.dialog.close();
    }

    // The two columns fill the list at every row count: the names keep their
    // 160 pixels, the statuses give up the scroll bar's width when it appears,
    // and nothing is left to scroll sideways to, whatever is clicked or pressed.
    void listFillsItsWidth_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("2 rows") << 2;
        QTest::newRow("4 rows") << 4;
        QTest::newRow("100 rows") << 100;
    }
    void listFillsItsWidth() {
        QFETCH(int, count);
        Folder source;
        Folder output;
        Window w;
        MessageRecorder recorder(w.list());
        QTreeWidget* list = w.list();
        const QStringList files = names(count);
        for (const QString& name : files) source.write(name, kFormat1Song);
        bool scrollBar = false;
        auto expectFilled = [&] {
            // Once the list has laid its rows out.
            QTest::qWait(20);
            scrollBar = count * list->sizeHintForRow(0) > list->viewport()->height();
            QCOMPARE(list->verticalScrollBar()->isVisible(), scrollBar);
            QCOMPARE(list->columnWidth(0), 160);
            QCOMPARE(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width());
            QVERIFY(!list->horizontalScrollBar()->isVisible());
            QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
            QCOMPARE(list->header()->offset(), 0);
        };
        w.chooseFiles(pathsIn(source, files));
        expectFilled();
        if (QTest::currentTestFailed()) return;
        QCOMPARE(list->columnWidth(1), scrollBar ? 207 - list->verticalScrollBar()->width() : 207);
        if (count == 100) QVERIFY(scrollBar);
        if (count == 2) QVERIFY(!scrollBar);

        w.chooseFolder(output.path());
        QVERIFY(w.convert());
        QTRY_COMPARE(recorder.seen.size(), 1);
        expectFilled();
        if (QTest::currentTestFailed()) return;
        // A click on a status at the right edge, then the keys that move along a row.
        const QRect row = list->visualItemRect(list->topLevelItem(2));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(list->viewport()->width() - 2, row.center().y()));
        for (Qt::Key key : {Qt::Key_Right, Qt::Key_Right, Qt::Key_End, Qt::Key_Right})
            QTest::keyClick(list, key);
        QCOMPARE(list->horizontalScrollBar()->value(), 0);
        QCOMPARE(list->header()->offset(), 0);
        QCOMPARE(list->visualItemRect(list->topLevelItem(count - 1)).left(), 0);
        w.dialog.close();
    }

    static QString reasonText(ConversionResult result) {
        const std::string_view text = resultTexts(result).windowReason;
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    }

    // Every row says in its tool tip where its file comes from and, after a
    // run, where it went and why it failed; the status stays the usual text.
    void rowsTellTheirPathsAndReasons() {
        Folder source;
        Folder output;
        Window w;
        MessageRecorder recorder(w.list());
        source.write("good.mid", kFormat1Song);
        // A header that promises a track and then a chunk that is none.
        source.write("broken.mid", QByteArray::fromHex("4d54686400000006000100010060") + "XXXX\0\0\0\0");
        w.chooseFiles(pathsIn(source, {"good.mid", "gone.mid", "broken.mid"}));
        QTreeWidget* list = w.list();
        auto tipOf = [&](int row) {
            const QTreeWidgetItem* item = list->topLevelItem(row);
            return item->toolTip(0) == item->toolTip(1) ? item->toolTip(0) : QStringLiteral("columns differ");
        };
        QCOMPARE(tipOf(1), QStringLiteral("源文件：") + source.file("gone.mid"));

        w.chooseFolder(output.path());
        QVERIFY(w.convert());
        QTRY_COMPARE(recorder.seen.size(), 1);
        // The system's reason in the user's language: gui.converter_dialog_in_chinese
        // runs this under zh_CN.UTF-8.
        const QString noSuchFile = qgetenv("LC_ALL") == "zh_CN.UTF-8"
                                       ? QStringLiteral("没有那个文件或目录")
                                       : QString::fromStdString(std::make_error_code(std::errc::no_such_file_or_directory).message());
        QCOMPARE(w.rows(), (QStringList{QStringLiteral("broken.mid|") + kNotMidiText,
                                        QStringLiteral("gone.mid|") + kOpenFailed,
                                        QStringLiteral("good.mid|") + kConverted}));
        auto expected = [&](const QString& name, const QString& reason) {
            QString tip = QStringLiteral("源文件：") + source.file(name) + QStringLiteral("\n保存为：") + output.file(name);
            return reason.isEmpty() ? tip : tip + QStringLiteral("\n原因：") + reason;
        };
        QCOMPARE(tipOf(0), expected(QStringLiteral("broken.mid"), reasonText(ConversionResult::BadTrack) + QStringLiteral(" (Wrong MT!)")));
        QCOMPARE(tipOf(1), expected(QStringLiteral("gone.mid"), noSuchFile));
        QCOMPARE(tipOf(2), expected(QStringLiteral("good.mid"), QString()));

        // Hovering shows it.
        const QPoint at = list->visualItemRect(list->topLevelItem(1)).center();
        QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &help);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), tipOf(1));
        QToolTip::hideText();
        w.dialog.close();
    }

    // A song whose tracks are both named: its row's tool tip ends with the
    // note on it, and its status is the usual one.
    void rowsShowTheNotesOnTheirSong() {
        Folder source;
        Folder output;
        Window w;
        MessageRecorder recorder(w.list());
        source.write("named.mid", QByteArray::fromHex("4d54686400000006" "0001" "0002" "0060"
                                                      "4d54726b00000009" "00ff030141" "00ff2f00"
                                                      "4d54726b0000000d" "00ff030142" "00903c40" "00ff2f00"));
        w.chooseFiles(pathsIn(source, {"named.mid"}));
        w.chooseFolder(output.path());
        QVERIFY(w.convert());
        QTRY_COMPARE(recorder.seen.size(), 1);
        QCOMPARE(w.rows(), QStringList{QStringLiteral("named.mid|") + kConverted});
        const QTreeWidgetItem* row = w.list()->topLevelItem(0);
        QCOMPARE(row->toolTip(1), row->toolTip(0));
        QCOMPARE(row->toolTip(0), QStringLiteral("源文件：") + source.file("named.mid") + QStringLiteral("\n保存为：") +
                                      output.file("named.mid") +
                                      QStringLiteral("\n注意：多个轨道名（FF 03）合并后都归于同一轨，第一个被当作歌曲名"));
        w.dialog.close();
    }

    // Rows that replace others show the newest at the top, wherever the list
    // had been scrolled to.
    void newRowsShowTheirTop_data() {
        QTest::addColumn<int>("second");
        QTest::newRow("20 after 100 scrolled down") << 20;
        QTest::newRow("101 after 100 scrolled down") << 101;
    }
    void newRowsShowTheirTop() {
        QFETCH(int, second);
        Folder source;
        Window w;
        MessageRecorder recorder(w.list());
        QTreeWidget* list = w.list();
        for (const QString& name : names(101)) source.write(name, kFormat1Song);
        for (int i = 0; i < 20; ++i) source.write(QStringLiteral("f%1.mid").arg(i, 3, 10, QLatin1Char('0')), kFormat1Song);
        w.chooseFiles(pathsIn(source, names(100)));
        QTRY_VERIFY(list->verticalScrollBar()->maximum() > 0);
        list->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        QVERIFY(list->verticalScrollBar()->value() > 0);

        QStringList files;
        if (second == 20) {
            for (int i = 0; i < 20; ++i) files.push_back(QStringLiteral("f%1.mid").arg(i, 3, 10, QLatin1Char('0')));
        } else {
            files = names(101);
        }
        w.chooseFiles(pathsIn(source, files));
        const QString newest = files[std::min<qsizetype>(files.size(), 100) - 1];
        QCOMPARE(list->topLevelItem(0)->text(0), newest);
        QTRY_COMPARE(list->verticalScrollBar()->value(), 0);
        QCOMPARE(list->itemAt(QPoint(5, 2)), list->topLevelItem(0));
        w.dialog.close();
    }

    // While a run goes on, nothing can change what it converts or where to;
    // and the focus never lands on 退出, where the next Enter would end the
    // program, even when the run starts in a window that is not the active one.
    void runHoldsItsChoicesAndKeepsEnterOffExit_data() {
        QTest::addColumn<bool>("active");
        QTest::newRow("active window") << true;
        QTest::newRow("inactive window") << false;
    }
    void runHoldsItsChoicesAndKeepsEnterOffExit() {
        QFETCH(bool, active);
        Folder source;
        Folder output;
        Window w;
        MessageRecorder recorder(w.list());
        const QStringList files = names(60);
        for (const QString& name : files) source.write(name, kFormat1Song);
        w.chooseFiles(pathsIn(source, files));
        w.chooseFolder(output.path());
        QWidget other;
        if (!active) {
            other.show();
            QApplication::setActiveWindow(&other);
            QTRY_VERIFY(other.isActiveWindow());
            QVERIFY(!w.dialog.isActiveWindow());
        }
        QCOMPARE(w.dialog.focusWidget(), w.button("convertButton"));

        QWidget* focusDuringRun = nullptr;
        w.button("convertButton")->click();
        QVERIFY(w.dialog.isRunning());
        for (const char* name : {"convertButton", "openButton", "saveButton"})
            QVERIFY2(!w.button(name)->isEnabled(), name);
        focusDuringRun = w.dialog.focusWidget();
        w.button("saveButton")->click();
        w.button("openButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w.dialog.isRunning(), kRunTimeout);
        QTRY_COMPARE(recorder.texts(), QStringList{kRunFinished});

        QCOMPARE(w.script->foldersAsked, 1);
        QCOMPARE(w.script->filesAsked, 1);
        QCOMPARE(w.outputBox()->text(), output.path());
        QVERIFY(focusDuringRun != w.button("exitButton"));
        QCOMPARE(w.dialog.focusWidget(), w.button("convertButton"));
        for (const char* name : {"convertButton", "openButton", "saveButton"})
            QVERIFY2(w.button(name)->isEnabled(), name);
        other.close();
        w.dialog.close();
    }

    void keysAndButtons_data() {
        QTest::addColumn<QString>("focus");  // the widget with the focus, or "" for the dialog's default
        QTest::addColumn<int>("key");        // 0: click 退出; -1: the close box
        QTest::addColumn<bool>("closes");
        QTest::addColumn<int>("messages");     // the run's refusal is the sign that 转换 was pressed
        QTest::addColumn<int>("filesAsked");
        QTest::newRow("Esc") << QString() << int(Qt::Key_Escape) << true << 0 << 0;
        QTest::newRow("退出") << QString() << 0 << true << 0 << 0;
        QTest::newRow("close box") << QString() << -1 << true << 0 << 0;
        QTest::newRow("Enter on 转换") << QString() << int(Qt::Key_Return) << false << 1 << 0;
        QTest::newRow("Enter on the list") << QStringLiteral("resultList") << int(Qt::Key_Return) << false << 1 << 0;
        QTest::newRow("Enter on 打开..") << QStringLiteral("openButton") << int(Qt::Key_Return) << false << 0 << 1;
        QTest::newRow("F1") << QString() << int(Qt::Key_F1) << false << 0 << 0;
    }
    void keysAndButtons() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, closes);
        QFETCH(int, messages);
        QFETCH(int, filesAsked);
        Window w;
        MessageRecorder recorder(w.list());
        QSignalSpy finished(&w.dialog, &QDialog::finished);
        QVERIFY(QTest::qWaitForWindowActive(&w.dialog));
        if (!focus.isEmpty()) w.dialog.findChild<QWidget*>(focus)->setFocus();
        const int windowsBefore = int(QApplication::topLevelWidgets().size());

        if (key == 0) w.button("exitButton")->click();
        else if (key == -1) w.dialog.close();
        else QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QTest::qWait(50);
        QTRY_VERIFY_WITH_TIMEOUT(!w.dialog.isRunning(), kRunTimeout);
        QTRY_COMPARE(recorder.seen.size(), messages);

        QCOMPARE(w.dialog.isVisible(), !closes);
        QCOMPARE(finished.size(), closes ? 1 : 0);
        if (closes) QCOMPARE(w.dialog.result(), int(QDialog::Rejected));
        QCOMPARE(w.script->filesAsked, filesAsked);
        if (!closes && messages == 0 && filesAsked == 0)
            QCOMPARE(int(QApplication::topLevelWidgets().size()), windowsBefore);
        w.dialog.close();
    }

    void closingDuringARunEndsQuietly_data() {
        QTest::addColumn<bool>("keepWindow");
        QTest::newRow("window kept until the run ends") << true;
        QTest::newRow("window destroyed at once") << false;
    }
    void closingDuringARunEndsQuietly() {
        QFETCH(bool, keepWindow);
        Folder source;
        Folder output;
        MessageRecorder recorder;
        const QStringList files = names(100);
        for (const QString& name : files) source.write(name, kFormat1Song);
        {
            Window w;
            w.chooseFiles(pathsIn(source, files));
            w.chooseFolder(output.path());
            w.button("convertButton")->click();
            w.dialog.close();
            QVERIFY(!w.dialog.isVisible());
            if (keepWindow) {
                QTRY_VERIFY_WITH_TIMEOUT(!w.dialog.isRunning(), kRunTimeout);
                QTest::qWait(50);
            }
        }
        // The run stopped with the window: no new file started, nothing more
        // was shown, and what it finished is whole.
        QTest::qWait(20);
        QVERIFY(recorder.seen.isEmpty());
        const QStringList left = QDir(output.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : left) {
            QVERIFY2(files.contains(name), qPrintable(name));
            QVERIFY(output.read(name).startsWith(QByteArray::fromHex("4d546864000000060000000100604d54726b")));
        }
    }

    void realFolderChooser_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("a folder chosen") << true;
        QTest::newRow("cancelled empties the box") << false;
    }
    void realFolderChooser() {
        QFETCH(bool, confirm);
        Folder output;
        const QString target = output.makeFolder("目标");
        ConverterDialog dialog;
        dialog.show();
        auto* box = dialog.findChild<QLineEdit*>(QStringLiteral("outputBox"));
        auto* save = dialog.findChild<QPushButton*>(QStringLiteral("saveButton"));

        for (bool first : {true, false}) {
            const bool accept = first || confirm;
            QString title;
            bool foldersOnly = false;
            whenModal<QFileDialog>([&](QFileDialog* chooser) {
                title = chooser->windowTitle();
                foldersOnly = chooser->fileMode() == QFileDialog::Directory &&
                              chooser->testOption(QFileDialog::ShowDirsOnly);
                if (!accept) return chooser->reject();
                chooser->setDirectory(output.path());
                chooser->selectFile(target);
                static_cast<QDialog*>(chooser)->accept();
            });
            save->click();
            QCOMPARE(title, QStringLiteral("请选择目录"));
            QVERIFY(foldersOnly);
            QCOMPARE(box->text(), accept ? target : QString());
        }
        dialog.close();
    }

    void realFileChooser_data() {
        QTest::addColumn<QString>("typed");  // empty: cancel the chooser; %other% is a second folder
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("sourceBox");  // relative to the folder; "" is the folder itself
        QTest::newRow("two files") << QStringLiteral("\"a.mid\" \"b.mid\"") << QStringList{"b.mid", "a.mid"}
                                   << QString();
        // A name that is not there is taken, with the suffix the filter implies.
        QTest::newRow("a new name") << QStringLiteral("ghost") << QStringList{"ghost.mid"}
                                    << QStringLiteral("ghost.mid");
        QTest::newRow("a name and a missing one") << QStringLiteral("\"a.mid\" \"missing1.mid\"")
                                                  << QStringList{"missing1.mid", "a.mid"} << QString();
        QTest::newRow("a full path elsewhere") << QStringLiteral("%other%/c.mid") << QStringList{"c.mid"}
                                               << QStringLiteral("%other%/c.mid");
        QTest::newRow("a name and a full path elsewhere") << QStringLiteral("\"a.mid\" \"%other%/c.mid\"")
                                                          << QStringList{"c.mid", "a.mid"} << QStringLiteral("%common%");
        QTest::newRow("cancelled") << QString() << QStringList{"old.mid"} << QStringLiteral("old.mid");
    }
    void realFileChooser() {
        QFETCH(QString, typed);
        QFETCH(QStringList, rows);
        QFETCH(QString, sourceBox);
        Folder top;
        const QString folder = top.makeFolder("songs");
        const QString other = top.makeFolder("other");
        for (const char* name : {"songs/a.mid", "songs/b.mid", "songs/old.mid", "other/c.mid"})
            top.write(QString::fromUtf8(name), kFormat1Song);
        typed.replace(QStringLiteral("%other%"), other);
        sourceBox.replace(QStringLiteral("%other%"), other).replace(QStringLiteral("%common%"), top.path());
        ConverterDialog dialog;
        MessageRecorder recorder;
        dialog.show();
        dialog.selectPaths({QDir(folder).filePath(QStringLiteral("old.mid"))});
        auto* open = dialog.findChild<QPushButton*>(QStringLiteral("openButton"));
        auto* list = dialog.findChild<QTreeWidget*>(QStringLiteral("resultList"));

        QString suffix;
        bool several = false;
        whenModal<QFileDialog>([&](QFileDialog* chooser) {
            suffix = chooser->defaultSuffix();
            several = chooser->fileMode() == QFileDialog::ExistingFiles;
            if (typed.isEmpty()) return chooser->reject();
            chooser->setDirectory(folder);
            auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            // Typed: the box has the focus, as while the user types.
            name->setFocus();
            name->clear();
            name->insert(typed);
            QTest::keyClick(name, Qt::Key_Return);
        });
        open->click();
        QCOMPARE(suffix, QStringLiteral("mid"));
        QVERIFY(several);
        QStringList expected;
        for (const QString& name : rows) expected.push_back(name + QStringLiteral("|未转"));
        QCOMPARE(rowsOf(list), expected);
        QCOMPARE(dialog.findChild<QLineEdit*>(QStringLiteral("sourceBox"))->text(),
                 sourceBox.startsWith(u'/') ? sourceBox
                 : sourceBox.isEmpty()      ? folder
                                            : QDir(folder).filePath(sourceBox));
        QVERIFY(recorder.seen.isEmpty());
        dialog.close();
    }

    // Which songs each filter of the Open chooser shows: the first, the
    // default, only .mid; the second every kind the converter reads, in any
    // letter case; the last everything.
    void fileChooserFilters() {
        Folder source;
        const QStringList all = {"a.mid", "B.MID", "c.Midi", "d.kar", "E.KAR", "f.rmi", "G.RMI", "notes.txt"};
        for (const QString& name : all) source.write(name, kFormat1Song);
        ConverterDialog dialog;
        dialog.show();

        QStringList filters;
        QString selectedAtFirst;
        QList<QStringList> shown;
        whenModal<QFileDialog>([&](QFileDialog* chooser) {
            filters = chooser->nameFilters();
            selectedAtFirst = chooser->selectedNameFilter();
            chooser->setDirectory(source.path());
            auto* view = chooser->findChild<QListView*>(QStringLiteral("listView"));
            QVERIFY(view);
            for (const QString& filter : chooser->nameFilters()) {
                chooser->selectNameFilter(filter);
                // The chooser lists a folder on a thread of its own: wait until
                // its rows have settled.
                QStringList names;
                auto listed = [&] {
                    QStringList now;
                    const QModelIndex root = view->rootIndex();
                    for (int row = 0; row < view->model()->rowCount(root); ++row)
                        now.push_back(view->model()->index(row, 0, root).data().toString());
                    const bool settled = !now.isEmpty() && now == names;
                    names = now;
                    return settled;
                };
                QVERIFY(QTest::qWaitFor([&] { return QTest::qWait(20), listed(); }, 5000));
                names.sort(Qt::CaseInsensitive);
                shown.push_back(names);
            }
            chooser->reject();
        });
        dialog.findChild<QPushButton*>(QStringLiteral("openButton"))->click();
        QCOMPARE(filters, (QStringList{QStringLiteral("Midi files(*.mid)"),
                                       QStringLiteral("所有mid文件(*.mid *.midi *.kar *.rmi)"),
                                       QStringLiteral("所有文件(*)")}));
        QCOMPARE(selectedAtFirst, filters.front());
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown[0], (QStringList{"a.mid", "B.MID"}));
        QCOMPARE(shown[1], all.mid(0, 7));
        QCOMPARE(shown[2], all);
        dialog.close();
    }

    // The Open chooser's details list shows a song's name, size, type and
    // date whole (tst_high_dpi does the same at twice the scale).
    void openChooserShowsWholeColumns() {
        Folder songs;
        songs.write(QStringLiteral("morning_on_the_river.mid"), QByteArray(1600, 'x'));
        songs.write(QStringLiteral("晚歌.mid"), QByteArray(644, 'x'));
        QCOMPARE(cutColumnsInOpenChooser(songs.path()), QString());
    }
};

QTEST_MAIN(ConverterDialogTest)
#include "tst_converter_dialog.moc"
