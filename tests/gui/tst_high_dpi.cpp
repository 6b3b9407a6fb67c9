// The window and its choosers on a small screen at twice the scale: a
// 1280 × 800 screen at QT_SCALE_FACTOR=2 offers 640 × 400 to lay out in.
#include <QFileDialog>
#include <QScreen>

#include "frontend/qt/converter_app.h"
#include "gui_test_support.h"

using namespace sorvane;
using namespace sorvane::test;

// Runs the window and its file choosers on a screen whose logical size is checked first, then
// compares their frames with the room that screen offers. The chooser test runs once per button,
// taking the button's object name from its data table. A last test fills a folder with two files
// and looks for cut columns in the open chooser.
class HighDpiTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        ConverterApp::prepare(*qApp);
        const QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // Geometry is in logical pixels, 1280 / 2 by 800 / 2; a mismatch here fails the setup, and
        // Qt Test then runs none of the tests.
        QCOMPARE(screen->geometry(), QRect(0, 0, 640, 400));
    }

    void choosersFitTheScreen_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("打开..") << QStringLiteral("openButton");
        QTest::newRow("保存..") << QStringLiteral("saveButton");
    }
    void choosersFitTheScreen() {
        QFETCH(QString, button);
        ConverterDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QRect room = dialog.screen()->availableGeometry();
        QVERIFY(room.contains(dialog.frameGeometry()));

        QRect chooserAt;
        // Set up before the click, since chooserAt is read as soon as click() returns.
        whenModal<QFileDialog>([&](QFileDialog* chooser) {
            chooserAt = chooser->frameGeometry();
            chooser->reject();
        });
        dialog.findChild<QPushButton*>(button)->click();
        // A QRect never assigned is null, so this tells a chooser that never appeared from one
        // placed off the screen.
        QVERIFY(!chooserAt.isNull());
        QVERIFY2(room.contains(chooserAt), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                          .arg(chooserAt.x())
                                                          .arg(chooserAt.y())
                                                          .arg(chooserAt.width())
                                                          .arg(chooserAt.height())));
        dialog.close();
    }

    // At twice the scale too, a song's name, size, type and date are whole.
    void openChooserShowsWholeColumns() {
        Folder songs;
        songs.write(QStringLiteral("morning_on_the_river.mid"), QByteArray(1600, 'x'));
        songs.write(QStringLiteral("晚歌.mid"), QByteArray(644, 'x'));
        QCOMPARE(cutColumnsInOpenChooser(songs.path()), QString());
    }
};

QTEST_MAIN(HighDpiTest)
#include "tst_high_dpi.moc"
