// Ending the program in the middle of a run: by the window (close box, Esc,
// 退出) and by SIGTERM or SIGINT. The run must stop at once, keep what it
// finished, leave no temporary file, and the process must be gone soon.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <filesystem>

#include "batch/conversion_batch.h"
#include "engine/convert_file.h"

namespace {

constexpr int kFiles = 100;
// What "ends within about a second" allows on a loaded machine.
constexpr qint64 kEndWithinMs = 1500;

// A format-1 file of two long tracks, large enough that a run of a hundred
// takes a while and several files are under way at any moment.
QByteArray longSong() {
    QByteArray track;
    for (int i = 0; i < 300000; ++i) track.append("\x00\x90\x3c\x40\x01\x80\x3c\x40", 8);
    track.append("\x00\xff\x2f\x00", 4);
    auto chunk = [](const QByteArray& body) {
        QByteArray out("MTrk");
        const quint32 n = quint32(body.size());
        out.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
        return out + body;
    };
    return QByteArray::fromHex("4d54686400000006" "0001" "0002" "0060") + chunk(track) + chunk(track);
}

}  // namespace

class CleanStopTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(sources_.isValid());
        const QString first = sources_.filePath(QStringLiteral("song000.mid"));
        QFile out(first);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(longSong());
        out.close();
        // The same bytes under every name, without a hundred copies on the disk.
        for (int i = 1; i < kFiles; ++i) {
            const QString name = QStringLiteral("song%1.mid").arg(i, 3, 10, QLatin1Char('0'));
            std::filesystem::create_hard_link(first.toStdString(), sources_.filePath(name).toStdString());
            paths_.push_back(sources_.filePath(name));
        }
        paths_.push_front(first);
        QTemporaryDir reference;
        const QString converted = reference.filePath(QStringLiteral("ref.mid"));
        const auto outcome = sorvane::convertFile(sorvane::pathFromUtf8(converted.toStdString()),
                                                  sorvane::pathFromUtf8(first.toStdString()));
        QCOMPARE(outcome.result, sorvane::ConversionResult::Converted);
        QFile ref(converted);
        QVERIFY(ref.open(QIODevice::ReadOnly));
        converted_ = ref.readAll();
    }

    void runStopsAndTheProgramEnds_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("signal");  // sent by this test when the first outcome is in; 0: none
        QTest::newRow("close box") << QStringLiteral("close") << 0;
        QTest::newRow("Esc") << QStringLiteral("escape") << 0;
        QTest::newRow("退出") << QStringLiteral("exit") << 0;
        QTest::newRow("SIGTERM") << QStringLiteral("wait") << int(SIGTERM);
        QTest::newRow("SIGINT") << QStringLiteral("wait") << int(SIGINT);
    }
    void runStopsAndTheProgramEnds() {
        QFETCH(QString, how);
        QFETCH(int, signal);
        QTemporaryDir output;
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(SORVANE_STOP_CHILD), QStringList{how, output.path()} + paths_);
        QVERIFY(child.waitForStarted());
        auto waitForLine = [&](const QByteArray& line) {
            return QTest::qWaitFor(
                [&] {
                    child.waitForReadyRead(10);
                    while (child.canReadLine())
                        if (child.readLine().trimmed() == line) return true;
                    return false;
                },
                30000);
        };
        QVERIFY(waitForLine("started"));
        QVERIFY(waitForLine("closing"));
        QElapsedTimer sinceEnd;
        sinceEnd.start();
        if (signal) ::kill(pid_t(child.processId()), signal);
        QVERIFY(child.waitForFinished(10000));
        const qint64 took = sinceEnd.elapsed();
        QVERIFY2(took < kEndWithinMs, qPrintable(QStringLiteral("ended after %1 ms").arg(took)));
        if (signal) {
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        } else {
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
        }

        // Only finished songs, each whole; no temporary file; and the run did
        // stop: not every song was started.
        const QFileInfoList left = QDir(output.path()).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo& file : left) {
            QVERIFY2(file.fileName().startsWith(u"song") && file.fileName().endsWith(u".mid"),
                     qPrintable(file.fileName()));
            QFile song(file.filePath());
            QVERIFY(song.open(QIODevice::ReadOnly));
            QVERIFY2(song.readAll() == converted_, qPrintable(file.fileName()));
        }
        QVERIFY2(left.size() < kFiles, qPrintable(QStringLiteral("%1 converted").arg(left.size())));
    }

private:
    QTemporaryDir sources_;
    QStringList paths_;
    QByteArray converted_;
};

QTEST_GUILESS_MAIN(CleanStopTest)
#include "tst_clean_stop.moc"
