#pragma once

// What the window tests share: MIDI fixtures in a temporary folder, choosers
// that answer from a script, and a recorder that answers message boxes.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "frontend/qt/choosers.h"
#include "frontend/qt/converter_dialog.h"

namespace sorvane::test {

// A format-1 file with a tempo track and a note track: converted.
inline const QByteArray kFormat1Song = QByteArray::fromHex(
    "4d54686400000006" "0001" "0002" "0060"
    "4d54726b0000000b" "00ff510307a120" "00ff2f00"
    "4d54726b0000000c" "00903c40" "60803c40" "00ff2f00");
// A single-track format-0 file: copied as it is.
inline const QByteArray kFormat0Song = QByteArray::fromHex(
    "4d54686400000006" "0000" "0001" "0060"
    "4d54726b0000000c" "00903c40" "60803c40" "00ff2f00");
inline const QByteArray kNotMidi = QByteArrayLiteral("this is a shopping list, not a song\n");

// A temporary folder holding named files.
class Folder {
public:
    Folder() { QVERIFY(dir_.isValid()); }
    QString path() const { return QDir::toNativeSeparators(dir_.path()); }
    QString file(const QString& name) const { return QDir::toNativeSeparators(dir_.filePath(name)); }
    QString write(const QString& name, const QByteArray& bytes) const {
        QDir().mkpath(QFileInfo(dir_.filePath(name)).path());
        QFile out(dir_.filePath(name));
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return {};
        return file(name);
    }
    QString makeFolder(const QString& name) const {
        QDir(dir_.path()).mkpath(name);
        return file(name);
    }
    QByteArray read(const QString& name) const {
        QFile in(dir_.filePath(name));
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }
    bool exists(const QString& name) const { return QFile::exists(dir_.filePath(name)); }

private:
    QTemporaryDir dir_;
};

// Choosers that give the answers a test queued, and count how often they were asked.
class ScriptedChoosers final : public Choosers {
public:
    struct Script {
        QList<QStringList> files;
        QStringList folders;
        int filesAsked = 0;
        int foldersAsked = 0;
    };
    explicit ScriptedChoosers(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    QStringList chooseFiles(QWidget*) override {
        ++script_->filesAsked;
        return script_->files.isEmpty() ? QStringList() : script_->files.takeFirst();
    }
    QString chooseFolder(QWidget*) override {
        ++script_->foldersAsked;
        return script_->folders.isEmpty() ? QString() : script_->folders.takeFirst();
    }

private:
    std::shared_ptr<Script> script_;
};

// The rows of a result list, top first, as "name|status".
inline QStringList rowsOf(const QTreeWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list->topLevelItem(i);
        rows.push_back(item->text(0) + u'|' + item->text(1));
    }
    return rows;
}

// Answers every message box that becomes the active modal window, keeping
// what it showed and how many rows the list had at that moment.
class MessageRecorder : public QObject {
public:
    struct Seen {
        QString caption;
        QString text;
        QStringList buttons;
        QWidget* parent = nullptr;
        bool modal = false;
        int rowsShown = -1;
    };

    explicit MessageRecorder(const QTreeWidget* list = nullptr) : list_(list) {
        connect(&timer_, &QTimer::timeout, this, &MessageRecorder::answer);
        timer_.start(2);
    }

    QList<Seen> seen;

    QStringList texts() const {
        QStringList all;
        for (const Seen& s : seen) all.push_back(s.text);
        return all;
    }

private:
    void answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        Seen s;
        s.caption = box->windowTitle();
        s.text = box->text();
        for (QAbstractButton* button : box->buttons()) s.buttons.push_back(button->text());
        s.parent = box->parentWidget();
        s.modal = box->isModal();
        s.rowsShown = list_ ? list_->topLevelItemCount() : -1;
        seen.push_back(s);
        box->buttons().front()->click();
    }

    const QTreeWidget* list_;
    QTimer timer_;
};

// Runs `step` on the next turn of the event loop, for modal windows that block
// the caller until they close.
inline void soon(std::function<void()> step) { QTimer::singleShot(0, qApp, std::move(step)); }

// Waits for a modal window of type T to open and hands it to `step`.
template <typename T>
void whenModal(std::function<void(T*)> step) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, step = std::move(step)] {
        auto* window = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!window || !window->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        step(window);
    });
    timer->start(5);
}

// The columns of the Open chooser's details list that cut their texts (the
// header's or a row's), as "column: shown < needed", showing `folder`; empty
// when every name, size, type and date is seen whole.
inline QString cutColumnsInOpenChooser(const QString& folder) {
    QString cut = QStringLiteral("the chooser did not open");
    whenModal<QFileDialog>([&](QFileDialog* chooser) {
        chooser->setDirectory(folder);
        auto* view = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!view) {
            cut = QStringLiteral("no details list");
        } else {
            QTRY_VERIFY(view->model()->rowCount(view->rootIndex()) > 0);
            // The sizes and types come in after the names.
            QTest::qWait(300);
            cut.clear();
            for (int column = 0; column < view->header()->count(); ++column) {
                int needed = view->header()->sectionSizeHint(column);
                for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
                    needed = std::max(needed,
                                      view->sizeHintForIndex(view->model()->index(row, column, view->rootIndex())).width() +
                                          (column == 0 ? view->indentation() : 0));
                const int shown = view->header()->sectionSize(column);
                if (shown < needed) cut += QStringLiteral("%1: %2 < %3; ").arg(column).arg(shown).arg(needed);
            }
            if (view->header()->length() > view->viewport()->width()) cut += QStringLiteral("wider than the list; ");
        }
        chooser->reject();
    });
    Choosers().chooseFiles(nullptr);
    return cut;
}

}  // namespace sorvane::test
