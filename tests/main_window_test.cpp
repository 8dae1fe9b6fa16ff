// SPDX-License-Identifier: MIT
// The main window: its design, focus order, mnemonics, browse, drag and drop,
// and the host it gives the commands (dialogs through a seam, and once for real).
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "files/system_calls.h"
#include "test_support.h"
#include "ui/about_window.h"
#include "ui/main_window.h"
#include "ui/progress_window.h"
#include "ui_test_support.h"

#include <QAccessible>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QThread>
#include <QTemporaryDir>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#ifdef Q_OS_LINUX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace vardelin;
using test::SeamHost;

namespace {
// One progress report that progressNamesThePhase replays through the host: a phase with its done
// and total counts, and optionally a folder entry that is passed to progressItem just before the
// counts.
struct Report {
    encfile::ProgressPhase phase;
    qint64 done;
    qint64 total;
    // Empty means no progressItem call for this report; the default lets the data rows with three
    // values leave the entry out.
    QString item = {}; // a folder's entry being stored
};

// Passes every call through and notes the destination the command was given.
class NotingHost : public encfile::CommandHost {
public:
    // Holds only a reference to the inner host, so it must not outlive it; each test builds it
    // inside the runner's lambda, within the life of the host that lambda is given.
    explicit NotingHost(encfile::CommandHost &inner) : inner_(inner) {}
    // Set from each answer to askSaveFileName; it stays empty if the command never asks, or if the
    // inner host gave no name, which quittingDuringWorkEndsTheCommand relies on.
    std::optional<QString> destination;

    QString fileNameText() override { return inner_.fileNameText(); }
    stream::SecretBytes password() override { return inner_.password(); }
    std::optional<stream::SecretBytes> passwordAgain(const encfile::ConfirmationNotes &notes) override
    {
        return inner_.passwordAgain(notes);
    }
    // The assignment records the answer and returns the same value, so the command sees exactly
    // what the inner host answered.
    std::optional<QString> askSaveFileName() override { return destination = inner_.askSaveFileName(); }
    bool mkdirAfterFolderQuestion = false; // another program takes the name at once
    // Counts entries into DerivingKey, not reports: reports DerivingKey, DerivingKey, Checking,
    // DerivingKey count 2.
    int keyDerivations = 0;                // runs of DerivingKey reports
    std::optional<QString> askFolderDestination(const QString &suggested) override
    {
        // The question goes to the inner host first; only its answer decides whether a folder is
        // then made.
        std::optional<QString> chosen = inner_.askFolderDestination(suggested);
        // Only a chosen name leads to mkdir; a cancelled question leaves the disk untouched. The
        // folder appears after the answer, so the clash is met only when the restore tries to use
        // the name, as the "a clash that still happens" row expects.
        if (chosen && mkdirAfterFolderQuestion)
            QDir().mkdir(*chosen);
        return chosen;
    }
    files::Consent agreedToReplace(const QString &chosen) override { return inner_.agreedToReplace(chosen); }
    bool destinationKnownBeforehand() const override { return inner_.destinationKnownBeforehand(); }
    bool mayReplaceAnyFile() const override { return inner_.mayReplaceAnyFile(); }
    void showMessage(const QString &text, encfile::MessageIcon icon, const QString &title) override
    {
        inner_.showMessage(text, icon, title);
    }
    bool progress(encfile::ProgressPhase phase, qint64 done, qint64 total) override
    {
        // Counting on a change of phase makes repeated DerivingKey reports within one derivation
        // count once; the very first DerivingKey report counts because lastPhase_ starts empty.
        if (phase == encfile::ProgressPhase::DerivingKey && lastPhase_ != phase)
            ++keyDerivations;
        lastPhase_ = phase;
        // The inner host's answer goes back unchanged, so a cancel still reaches the command
        // through this wrapper.
        return inner_.progress(phase, done, total);
    }

private:
    encfile::CommandHost &inner_;
    // Empty until the first progress report; then the phase of the latest report.
    std::optional<encfile::ProgressPhase> lastPhase_;
};

// The calling thread's id, for threadSleeping.
qint64 currentThreadId()
{
#ifdef Q_OS_LINUX
    // gettid gives the kernel's id of the calling thread, the number under which /proc/self/task
    // lists it, which is what threadSleeping reads.
    return qint64(::gettid());
#else
    // Elsewhere no id is needed, as threadSleeping does not use it there.
    return 0;
#endif
}

// True once the thread is asleep (on Linux: blocked, as a thread is once it
// has posted a blocking call to the window's thread and waits for its answer;
// elsewhere after a pause that is nearly always long enough).
bool threadSleeping(qint64 tid)
{
#ifdef Q_OS_LINUX
    // The stat file of one thread of this process, named by its kernel thread id.
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return true; // the thread has gone
    const QByteArray line = stat.readAll();
    // The state letter follows the command name, which sits in parentheses and may itself hold
    // ')', so the last ')' is the one taken.
    const qsizetype close = line.lastIndexOf(')');
    // For "1234 (worker) S 1 ...", close is the index of ')' and close + 2 skips ") " to land on
    // "S"; any other state letter, such as R for running, counts as not asleep, and a line with no
    // ')' counts as not asleep either.
    return close >= 0 && line.mid(close + 2, 1) == "S";
#else
    Q_UNUSED(tid);
    // Without /proc the test only waits 100 ms and then takes the thread to have reached its wait.
    QThread::msleep(100);
    return true;
#endif
}

// The first visible top-level window with this object name, or of this class.
QWidget *visibleWindow(const std::function<bool(QWidget *)> &matches)
{
    // Only top-level widgets are searched, so a dialog must be its own window to be found; hidden
    // ones are skipped, so a dialog object that still exists after closing does not match.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && matches(w))
            return w;
    // No visible match; every caller reads nullptr as "not shown".
    return nullptr;
}
} // namespace
// These declarations let QTest data columns, QFETCH and QVariant carry these types; Qt registers
// none of them by itself.
Q_DECLARE_METATYPE(QList<Report>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(QList<std::optional<QString>>)
Q_DECLARE_METATYPE(vardelin::encfile::ProgressPhase)
Q_DECLARE_METATYPE(vardelin::encfile::CommandStatus)

class MainWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ui::MainWindow> window_;
    // Not owning: init moves the SeamHost into the window, so host_ is usable only while window_
    // holds the window made in init; the tests that build a fresh window with its own host do not
    // touch host_.
    SeamHost *host_ = nullptr;
    // One temporary folder for the whole test object, shared by every test function in turn; tests
    // that need a folder of known contents make their own QTemporaryDir instead, and the others
    // compare entries before and after.
    QTemporaryDir dir_;

    template <typename T = QWidget>
    T *child(const QString &name)
    {
        // findChild searches all descendants by object name, so the designed object names are the
        // test's handles to the controls.
        T *found = window_->findChild<T *>(name);
        // A missing control is named in the log; the null return then fails the caller's QVERIFY.
        if (!found)
            qWarning("no control named %s", qPrintable(name));
        return found;
    }

private slots:
    // Runs before each test function, so every test starts from a new window with a new SeamHost.
    void init()
    {
        window_ = std::make_unique<ui::MainWindow>();
        // The cheap cost keeps each key derivation short, so the encrypt and decrypt round trips
        // stay fast.
        window_->setKdfCost(test::kCheap);
        // The SeamHost is handed the window and both of its boxes, the same objects the tests type
        // into.
        auto host = std::make_unique<SeamHost>(*window_, *window_->fileNameBox(), *window_->passwordBox());
        // The raw pointer is taken before ownership moves into the window.
        host_ = host.get();
        window_->setHost(std::move(host));
        window_->show();
        // Keyboard tests such as mnemonics and focus order need the window active;
        // qWaitForWindowActive fails init, and with it the test, if it never becomes active.
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    }
    // Destroying the window also destroys the host it owns, so host_ is not used after this.
    void cleanup() { window_.reset(); }

    void windowIsFixedAtItsDesignedSize()
    {
        QCOMPARE(window_->windowTitle(), QStringLiteral("Vardelin  By Tovanel"));
        // The designed size in pixels; with equal minimum and maximum sizes below, the window
        // cannot be resized.
        QCOMPARE(window_->size(), QSize(380, 160));
        QCOMPARE(window_->minimumSize(), window_->maximumSize());
    }

    // One row per control: its object name, its class, its geometry inside the window, its text,
    // and for labels the text colour; an invalid QColor means the control is not a label and its
    // colour is not checked.
    void controlsAsDesigned_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("color");
        const QColor black(0, 0, 0);
        // The only label with a colour other than black; the two other coloured labels follow the
        // same rule in the test below.
        QTest::newRow("标签3") << "标签3" << "QLabel" << QRect(267, 4, 93, 20) << "Made By Tovanel" << QColor(0, 0, 255);
        QTest::newRow("标签1") << "标签1" << "QLabel" << QRect(16, 9, 168, 16) << "请选择欲操作的文件：" << black;
        // Both line edits start empty, so their text is compared with "".
        QTest::newRow("文件名编辑框") << "文件名编辑框" << "QLineEdit" << QRect(30, 32, 256, 20) << "" << QColor();
        QTest::newRow("浏览按钮") << "浏览按钮" << "QPushButton" << QRect(293, 30, 30, 20) << "..." << QColor();
        QTest::newRow("标签4") << "标签4" << "QLabel" << QRect(296, 64, 48, 24) << "请牢记！" << QColor(255, 0, 0);
        QTest::newRow("密码编辑框") << "密码编辑框" << "QLineEdit" << QRect(114, 66, 168, 20) << "" << QColor();
        QTest::newRow("标签2") << "标签2" << "QLabel" << QRect(16, 68, 88, 16) << "请输入密码：" << black;
        // The button named 加密1 shows 关于; the name is checked as it stands, since the tests find
        // controls by it.
        QTest::newRow("加密1") << "加密1" << "QPushButton" << QRect(10, 98, 80, 21) << "关于" << QColor();
        QTest::newRow("加密") << "加密" << "QPushButton" << QRect(189, 98, 80, 21) << "加密(&E)" << QColor();
        QTest::newRow("解密") << "解密" << "QPushButton" << QRect(282, 98, 80, 21) << "解密(&D)" << QColor();
    }
    void controlsAsDesigned()
    {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(QColor, color);
        QWidget *widget = child(name);
        QVERIFY(widget);
        // className gives the exact class, so a subclass of QLabel or QPushButton would fail this
        // row.
        QCOMPARE(QString(widget->metaObject()->className()), className);
        QCOMPARE(widget->geometry(), geometry);
        QCOMPARE(widget->property("text").toString(), text);
        // Only label rows carry a colour; labels must also take no focus, which keeps them out of
        // the order focusMovesInDesignedOrder checks.
        if (color.isValid()) {
            QCOMPARE(widget->palette().color(QPalette::WindowText), color);
            QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
        }
        // Every caption fits its box in the designed font.
        if (auto *label = qobject_cast<QLabel *>(widget))
            QVERIFY2(label->fontMetrics().horizontalAdvance(text) <= geometry.width(), qPrintable(name));
    }

    void focusMovesInDesignedOrder()
    {
        QStringList order;
        QWidget *w = child("文件名编辑框");
        // init activated the window, so focus must already be in the file name box.
        QCOMPARE(QApplication::focusWidget(), w);
        // nextInFocusChain walks the window's whole chain, which is circular, so the loop ends on
        // reaching the file name box again; only widgets that take Tab focus are listed, which
        // drops the labels.
        do {
            if (w->focusPolicy() & Qt::TabFocus)
                order << w->objectName();
            w = w->nextInFocusChain();
        } while (w != child("文件名编辑框"));
        // The button named 加密1 comes before 加密 and 解密 in the Tab order.
        QCOMPARE(order, (QStringList{"文件名编辑框", "浏览按钮", "密码编辑框", "加密1", "加密", "解密"}));
    }

    void mnemonicsRunTheCommands()
    {
        // A mnemonic animates the button's click, which lands a moment later.
        QTest::keyClick(window_->windowHandle(), Qt::Key_E, Qt::AltModifier);
        // QTRY_COMPARE keeps the event loop turning until the message arrives or the wait times
        // out; with the file box empty, encrypting and then decrypting each end on one message.
        QTRY_COMPARE(host_->messages.size(), 1);
        QTest::keyClick(window_->windowHandle(), Qt::Key_D, Qt::AltModifier);
        QTRY_COMPARE(host_->messages.size(), 2);
        // Encrypting with no file named reports a file that does not exist; decrypting reports
        // that the encrypted file could not be opened.
        QCOMPARE(host_->messages[0].text, QStringLiteral("指定文件不存在！"));
        QCOMPARE(host_->messages[1].text, QStringLiteral("打开指定加密文件失败！"));
    }

    void browseFillsTheBoxOnlyWhenConfirmed()
    {
        auto *box = child<QLineEdit>("文件名编辑框");
        box->setText("typed by hand");
        // Answers are consumed in order, one per file dialog: std::nullopt answers the first
        // dialog with a cancel, the path answers the second.
        host_->fileAnswers = {std::nullopt, dir_.filePath("chosen.bin")};
        QTest::mouseClick(child("浏览按钮"), Qt::LeftButton);
        // A cancelled dialog leaves the hand-typed text alone.
        QCOMPARE(box->text(), QStringLiteral("typed by hand"));
        QTest::mouseClick(child("浏览按钮"), Qt::LeftButton);
        // The chosen path appears in native separators, as the box always shows paths.
        QCOMPARE(box->text(), QDir::toNativeSeparators(dir_.filePath("chosen.bin")));
        // Each click opened one dialog, and each is recorded with its object name, title, mode and
        // filters.
        QCOMPARE(host_->dialogs.size(), 2);
        QCOMPARE(host_->dialogs[0].objectName, QStringLiteral("通用对话框1"));
        QCOMPARE(host_->dialogs[0].title, QStringLiteral("请输入欲加解密的文件名："));
        QCOMPARE(host_->dialogs[0].acceptMode, QFileDialog::AcceptOpen);
        QCOMPARE(host_->dialogs[0].nameFilters, QStringList{"All Files (*)"}); // Qt's own: no filter
    }

    void passwordIsNeverShown()
    {
        auto *box = child<QLineEdit>("密码编辑框");
        // keyClicks types each character, so the text reaches the box the same way a person's
        // typing does.
        QTest::keyClicks(box, "s3cret");
        QCOMPARE(box->text(), QStringLiteral("s3cret"));
        QCOMPARE(box->echoMode(), QLineEdit::Password);
        // Six characters typed, six mask characters shown.
        QCOMPARE(box->displayText(), QStringLiteral("******"));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box);
        QVERIFY(accessible);
        // The accessibility interface's value must not carry the password either, or a screen
        // reader could read it out.
        QVERIFY(!accessible->text(QAccessible::Value).contains("s3cret"));
        // Both boxes take their accessible names from their labels' texts.
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("请输入密码："));
        QCOMPARE(QAccessible::queryAccessibleInterface(child("文件名编辑框"))->text(QAccessible::Name),
                 QStringLiteral("请选择欲操作的文件："));
    }

    void windowHostRunsBothCommands()
    {
        // Random contents, so the round trip below compares real data byte for byte.
        const QByteArray plain = test::randomBytes(100000);
        QVERIFY(test::writeFile(dir_.filePath("a.txt"), plain));
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("a.txt"));
        child<QLineEdit>("密码编辑框")->setText("密码");
        // Native separators, because the success message quotes the path in that form.
        const QString enc = QDir::toNativeSeparators(dir_.filePath("a.vdl"));
        // One answer, for the save dialog that encrypting opens.
        host_->fileAnswers = {enc};
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        // The last recorded dialog is the save dialog, in save mode.
        QCOMPARE(host_->dialogs.last().objectName, QStringLiteral("通用对话框2"));
        QCOMPARE(host_->dialogs.last().title, QStringLiteral("请输入欲保存到的文件名："));
        QCOMPARE(host_->dialogs.last().acceptMode, QFileDialog::AcceptSave);
        QCOMPARE(host_->messages.size(), 1);
        QCOMPARE(host_->messages[0].text, "创建加密文件“" + enc + "”成功！");
        QCOMPARE(host_->messages[0].icon, QMessageBox::Information);
        QCOMPARE(host_->messages[0].title, QStringLiteral("成功"));
        QCOMPARE(host_->messages[0].buttons, QMessageBox::Ok);
        // Encrypting asked for the password a second time, once.
        QCOMPARE(host_->passwordDialogs.size(), 1);

        // The file just written is decrypted with the same password into b.txt.
        child<QLineEdit>("文件名编辑框")->setText(enc);
        host_->fileAnswers = {dir_.filePath("b.txt")};
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        QCOMPARE(host_->messages.size(), 2);
        QCOMPARE(host_->messages[1].icon, QMessageBox::Information);
        // The round trip restores the random contents exactly.
        QCOMPARE(test::readFile(dir_.filePath("b.txt")), plain);

        // Same file, another password: decrypting must refuse it with an error box and write
        // nothing new.
        child<QLineEdit>("密码编辑框")->setText("wrong");
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        QCOMPARE(host_->messages.size(), 3);
        QCOMPARE(host_->messages[2].text, QStringLiteral("不正确的密码！"));
        QCOMPARE(host_->messages[2].icon, QMessageBox::Critical);
        QCOMPARE(host_->messages[2].title, QStringLiteral("错误"));
        QCOMPARE(host_->messages[2].buttons, QMessageBox::Ok);
        // Still one confirmation: decrypting never asks for the password again.
        QCOMPARE(host_->passwordDialogs.size(), 1); // decrypting never asks again
        // Both boxes keep their texts after every command.
        QCOMPARE(child<QLineEdit>("文件名编辑框")->text(), enc);
        QCOMPARE(child<QLineEdit>("密码编辑框")->text(), QStringLiteral("wrong"));
    }

    // A folder's NAME.tar.vdl asks for a folder and restores NAME there; an
    // archive that breaks a rule offers its .tar instead.
    void windowRestoresAFolder()
    {
        // A small tree NAME/sub/a.txt is made and then packed by the system tar.
        QVERIFY(QDir().mkpath(dir_.filePath("tree/NAME/sub")));
        QVERIFY(test::writeFile(dir_.filePath("tree/NAME/sub/a.txt"), "folder file"));
        // Needs tar on the path; pax format with NAME as the top entry, run from the tree folder
        // so entries start at NAME/. A nonzero exit fails the test.
        QCOMPARE(QProcess::execute("tar", {"--format=pax", "-C", dir_.filePath("tree"), "-cf", dir_.filePath("NAME.tar"), "NAME"}), 0);
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("NAME.tar"));
        child<QLineEdit>("密码编辑框")->setText("密码");
        // Encrypting the .tar answers NAME.tar.vdl in the save dialog.
        host_->fileAnswers = {dir_.filePath("NAME.tar.vdl")};
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QVERIFY(QFileInfo::exists(dir_.filePath("NAME.tar.vdl")));

        // A separate folder to restore into, so the restored NAME does not meet the tree it came
        // from.
        QVERIFY(QDir().mkpath(dir_.filePath("into")));
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("NAME.tar.vdl"));
        // The answer names the restored folder itself, into/NAME, not the folder that holds it.
        host_->fileAnswers = {dir_.filePath("into/NAME")};
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        QCOMPARE(host_->dialogs.last().objectName, QStringLiteral("文件夹对话框"));
        QCOMPARE(host_->dialogs.last().title, QStringLiteral("请输入恢复后的文件夹名："));
        // The folder's own name can be typed; NAME is free beside the file.
        QCOMPARE(host_->dialogs.last().acceptMode, QFileDialog::AcceptSave);
        // The proposal is NAME beside the archive, which is free there.
        QCOMPARE(host_->dialogs.last().selected, QStringList{dir_.filePath("NAME")});
        const QString restored = QDir::toNativeSeparators(dir_.filePath("into/NAME"));
        QCOMPARE(host_->messages.last().text, "恢复文件夹“" + restored + "”成功！");
        QCOMPARE(test::readFile(dir_.filePath("into/NAME/sub/a.txt")), QByteArray("folder file"));

        // Sound, but with an entry under a link: refused, or saved as the .tar on request.
        const QString hostile = qEnvironmentVariable("VARDELIN_TEST_DATA") + "/../vectors/folders/under-link.tar.vdl";
        child<QLineEdit>("文件名编辑框")->setText(hostile);
        child<QLineEdit>("密码编辑框")->setText("test vector");
        // Messages shown so far, so the two that this decrypt adds can be indexed.
        const qsizetype shown = host_->messages.size();
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        // Two messages: the question offering the .tar, then the result; with no button answer
        // given, the question ends in a refusal.
        QCOMPARE(host_->messages.size(), shown + 2);
        QCOMPARE(host_->messages[shown].text, QStringLiteral("文件夹含有不允许的条目，无法恢复。是否改为保存其中的归档文件（.tar）？"));
        QCOMPARE(host_->messages.last().text, QStringLiteral("文件完好，但其中的文件夹含有不允许的条目，未恢复！"));
        // This time the question is answered with 保存归档, and the save dialog that follows is
        // answered with hostile.tar.
        host_->buttonAnswers = {QStringLiteral("保存归档")};
        host_->fileAnswers = {dir_.filePath("hostile.tar")};
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        QCOMPARE(host_->dialogs.last().objectName, QStringLiteral("通用对话框2"));
        QCOMPARE(host_->messages.last().text,
                 "创建解密文件“" + QDir::toNativeSeparators(dir_.filePath("hostile.tar")) + "”成功！");
        // A tar file starts with its first entry's header, whose name field begins the file, so
        // the saved archive starts with NAME/.
        QVERIFY(test::readFile(dir_.filePath("hostile.tar")).startsWith("NAME/"));
    }

    // The restored folder's name is proposed free beside the archive
    // (照片集 (2) when 照片集 is there) and can be typed; a name that is
    // taken is said, naming the folder, and asked again after the checks
    // without deriving the key again; a clash that still happens names it.
    void folderRestoreProposesAFreeName_data()
    {
        QTest::addColumn<QStringList>("taken");      // beside the archive before decrypting
        QTest::addColumn<QString>("proposed");       // what the dialog shows first
        QTest::addColumn<QStringList>("answers");    // typed in the dialog, in order
        QTest::addColumn<bool>("appearsAfterwards"); // another program takes the last name at once
        QTest::addColumn<QString>("restored");       // empty: nothing
        // Nothing beside the archive: the proposal and the answer are both 照片集.
        QTest::newRow("free") << QStringList{} << "照片集" << QStringList{"照片集"} << false << "照片集";
        QTest::newRow("taken: (2) proposed") << QStringList{"照片集"} << "照片集 (2)" << QStringList{"照片集 (2)"} << false
                                             << "照片集 (2)";
        // Both 照片集 and 照片集 (2) taken: the proposal skips to 照片集 (3).
        QTest::newRow("(2) taken too") << QStringList{"照片集", "照片集 (2)"} << "照片集 (3)" << QStringList{"照片集 (3)"}
                                       << false << "照片集 (3)";
        QTest::newRow("a name typed") << QStringList{"照片集"} << "照片集 (2)" << QStringList{"二月的照片"} << false
                                      << "二月的照片";
        // The first answer, 照片集, is taken, so it is said and the dialog comes back; the second
        // answer, 照片集 (2), is free and is restored.
        QTest::newRow("a taken name typed, asked again") << QStringList{"照片集"} << "照片集 (2)"
                                                         << QStringList{"照片集", "照片集 (2)"} << false << "照片集 (2)";
        // 照片集 is free when answered, but NotingHost makes it right after, so the restore meets the
        // clash and the last message says the folder exists; nothing is restored.
        QTest::newRow("a clash that still happens") << QStringList{} << "照片集" << QStringList{"照片集"} << true << "";
    }
    void folderRestoreProposesAFreeName()
    {
        QFETCH(QStringList, taken);
        QFETCH(QString, proposed);
        QFETCH(QStringList, answers);
        QFETCH(bool, appearsAfterwards);
        QFETCH(QString, restored);
        // A folder of its own, so the only names beside the archive are the ones each row makes.
        QTemporaryDir base;
        QVERIFY(QDir().mkpath(base.filePath("原件/照片集/一月")));
        QVERIFY(test::writeFile(base.filePath("原件/照片集/一月/a.jpg"), "jpeg"));
        // FakeHost drives runEncrypt without the window; its file name is a folder, which encrypts
        // to one .tar.vdl beside the archive name given.
        test::FakeHost maker;
        maker.fileName = base.filePath("原件/照片集");
        maker.passwordText = "pw";
        maker.saveAnswer = base.filePath("照片集.tar.vdl");
        QCOMPARE(encfile::runEncrypt(maker, test::kCheap), encfile::CommandStatus::Succeeded);
        // Taken names are made after encrypting, beside the archive, where the restore proposes
        // its names.
        for (const QString &name : taken)
            QVERIFY(QDir(base.path()).mkdir(name));

        child<QLineEdit>("文件名编辑框")->setText(base.filePath("照片集.tar.vdl"));
        child<QLineEdit>("密码编辑框")->setText("pw");
        QStringList proposedAgain; // after each taken name, as the names stand before the restore
        // One file answer per typed name; the proposal expected after each one is computed with
        // the window's own freeName, against the folder as it stands before the restore runs.
        for (const QString &answer : answers) {
            host_->fileAnswers << base.filePath(answer);
            proposedAgain << ui::WindowHost::freeName(base.filePath(answer));
        }
        int derivations = 0;
        // Runs through the window's runner, so dialogs and messages still go through the SeamHost,
        // while NotingHost wraps the host to count derivations and, in the last row, take the
        // name.
        window_->runner().run([&](encfile::CommandHost &host) {
            NotingHost noting(host);
            noting.mkdirAfterFolderQuestion = appearsAfterwards;
            const encfile::CommandStatus status = encfile::runDecrypt(noting);
            // Read before noting goes out of scope at the end of the lambda.
            derivations = noting.keyDerivations;
            return status;
        });
        // One dialog per answer: each taken answer brings the dialog back once.
        QCOMPARE(host_->dialogs.size(), answers.size());
        QCOMPARE(host_->dialogs[0].selected, QStringList{base.filePath(proposed)});
        // However many times the name is asked again, the key is derived once.
        QCOMPARE(derivations, 1);
        QStringList expected;
        // All answers but the last: each was taken, so it is said by name and the next dialog
        // proposes the free name computed above.
        for (qsizetype i = 0; i + 1 < answers.size(); ++i) {
            // Said before the dialog comes back, proposing the next free name.
            expected << "文件夹“" + QDir::toNativeSeparators(base.filePath(answers[i])) + "”已存在，请换一个名称！";
            QCOMPARE(host_->dialogs[i + 1].selected, QStringList{proposedAgain[i]});
        }
        const QString last = QDir::toNativeSeparators(base.filePath(answers.last()));
        // The last answer ends either in success or, in the clash row, in the same "already
        // exists" message.
        expected << (restored.isEmpty() ? "文件夹“" + last + "”已存在，请换一个名称！" : "恢复文件夹“" + last + "”成功！");
        QStringList shown;
        for (const auto &message : std::as_const(host_->messages))
            shown << message.text;
        QCOMPARE(shown, expected);
        // The restored folder holds the tree from 一月 down, under the name chosen, not under 照片集.
        if (!restored.isEmpty())
            QCOMPARE(test::readFile(base.filePath(restored + "/一月/a.jpg")), QByteArray("jpeg"));
        // Taken folders stay empty: the restore never writes into a folder that already exists.
        for (const QString &name : taken)
            QCOMPARE(test::entriesOf(base.filePath(name)), QStringList{});
    }

    // A folder typed or dropped is encrypted as one NAME.tar.vdl, proposed
    // beside it; entries that cannot be stored are skipped only on 跳过. A
    // name in markup is shown as it is, never rendered.
    void windowEncryptsAFolder_data()
    {
        QTest::addColumn<QString>("name"); // the folder's, in a temporary folder
        QTest::addColumn<bool>("withFifo");
        QTest::addColumn<QString>("answer"); // the skip question's button, if asked
        // A plain folder: no skip question, the file is written at once.
        QTest::newRow("plain folder") << QStringLiteral("照片 2025") << false << QString();
        QTest::newRow("a FIFO, 跳过") << QStringLiteral("照片 2025") << true << QStringLiteral("跳过");
        QTest::newRow("a FIFO, 取消") << QStringLiteral("照片 2025") << true << QStringLiteral("取消");
        // A path, as a name cannot hold the slash: the folder b> in <b>x<.
        QTest::newRow("named <b>x</b>") << QStringLiteral("<b>x</b>") << false << QString();
    }
    // Each row builds its folder in a temporary folder of its own, so the proposed name is known
    // exactly.
    void windowEncryptsAFolder()
    {
        QFETCH(QString, name);
        QFETCH(bool, withFifo);
        QFETCH(QString, answer);
        QTemporaryDir dir;
        const QString folder = dir.filePath(name);
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/一月")));
        // 70000 random bytes, so the encrypted file must be larger than that, as the last check
        // expects.
        QVERIFY(test::writeFile(folder + QStringLiteral("/一月/a.jpg"), test::randomBytes(70000)));
        if (withFifo)
            QVERIFY(::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe")).constData(), 0600) == 0);
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(folder)});
        // The drag enter must be accepted for a drop to follow, as in a real drag; sendEvent
        // delivers both events before returning.
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window_.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window_.get(), &drop);
        QCOMPARE(child<QLineEdit>("文件名编辑框")->text(), QDir::toNativeSeparators(folder));
        child<QLineEdit>("密码编辑框")->setText("密码");
        // The proposed name is the folder's name with .tar.vdl, beside the folder.
        const QString enc = dir.filePath(name + QStringLiteral(".tar.vdl"));
        host_->fileAnswers = {enc};
        QStringList questionButtons;
        // The hook sees each message box the host shows; only the one named 跳过对话框 is handled, by
        // noting all its button texts and clicking the one that matches the row's answer.
        host_->onMessageBox = [&](QMessageBox &box) {
            if (box.objectName() != QStringLiteral("跳过对话框"))
                return;
            for (QAbstractButton *button : box.buttons())
                questionButtons << button->text();
            for (QAbstractButton *button : box.buttons())
                if (button->text() == answer)
                    button->click();
        };
        QTest::mouseClick(child("加密"), Qt::LeftButton);

        if (withFifo) {
            // The skip question offers exactly two buttons, one of them 跳过.
            QCOMPARE(questionButtons.size(), 2);
            QVERIFY(questionButtons.contains(QStringLiteral("跳过")));
            QCOMPARE(host_->messages.first().title, QStringLiteral("提示"));
            QCOMPARE(host_->messages.first().text, QStringLiteral("文件夹中有无法加密的项目！\n跳过这些项目，继续加密吗？"));
            // With the question checked and removed, only the result is left, so the checks below
            // are the same for every row.
            host_->messages.removeFirst();
        }
        if (answer == QStringLiteral("取消")) {
            // 取消 at the skip question ends the command before the save dialog, with no message and
            // no file.
            QCOMPARE(host_->dialogs.size(), 0); // asked before the save dialog
            QCOMPARE(host_->messages.size(), 0);
            QVERIFY(!QFileInfo::exists(enc));
            return;
        }
        QCOMPARE(host_->dialogs.last().objectName, QStringLiteral("通用对话框2"));
        // The save dialog opened on the proposed NAME.tar.vdl.
        QCOMPARE(host_->dialogs.last().selected, QStringList{enc});
        QCOMPARE(host_->messages.size(), 1);
        QString expected = "创建加密文件“" + QDir::toNativeSeparators(enc) + "”成功！";
        if (withFifo)
            expected += QStringLiteral("\n已跳过以下项目：\n照片 2025/pipe（特殊文件）");
        QCOMPARE(host_->messages[0].text, expected);
        // What was shown must equal the text, so in the <b>x</b> row the tags stay visible instead
        // of turning into bold text.
        QCOMPARE(host_->messages[0].shown, expected);
        QVERIFY(QFileInfo(enc).size() > 70000);
    }

    void droppedFileFillsTheBox()
    {
        QMimeData mime;
        // The file need not exist: a drop only fills the box.
        mime.setUrls({QUrl::fromLocalFile(dir_.filePath("dropped file.txt"))});
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window_.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window_.get(), &drop);
        QCOMPARE(child<QLineEdit>("文件名编辑框")->text(), QDir::toNativeSeparators(dir_.filePath("dropped file.txt")));

        QMimeData web;
        web.setUrls({QUrl("https://example.com/x")});
        QDragEnterEvent refused(QPoint(50, 50), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
        // Cleared first, so isAccepted afterwards shows only the window's decision; a URL that is
        // not a local file must leave it unaccepted.
        refused.setAccepted(false);
        QApplication::sendEvent(window_.get(), &refused);
        QVERIFY(!refused.isAccepted());
    }

    // The … dialog takes files only: its button's menu offers 选择文件夹…,
    // by a right click or from the keyboard, and the box says what a drop does.
    void chooseAFolderFromTheBrowseButton_data()
    {
        QTest::addColumn<QString>("way");
        // Three ways to open the context menu; each must show the same menu.
        QTest::newRow("right click") << "right click";
        QTest::newRow("Shift+F10") << "Shift+F10";
        QTest::newRow("the menu key") << "menu key";
    }
    void chooseAFolderFromTheBrowseButton()
    {
        QFETCH(QString, way);
        auto *button = child("浏览按钮");
        // The menu is found by its object name anywhere in the window.
        auto *menu = window_->findChild<QMenu *>(QStringLiteral("浏览菜单"));
        QVERIFY(menu);
        // Focus on the button, so Shift+F10 and the menu key open its context menu.
        button->setFocus();
        if (way == "right click") {
            // A mouse-reason context menu event at a point inside the button, sent straight to it.
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), button->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(button, &event);
        } else if (way == "Shift+F10") {
            QTest::keyClick(window_->windowHandle(), Qt::Key_F10, Qt::ShiftModifier);
        } else {
            QTest::keyClick(window_->windowHandle(), Qt::Key_Menu);
        }
        // The menu pops up after the event, so the check polls until it is visible.
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions()[0]->text(), QStringLiteral("选择文件夹…"));
        const QString folder = dir_.filePath("a folder");
        QVERIFY(QDir().mkpath(folder));
        host_->fileAnswers = {folder};
        // No item is active when the menu opens, so Down selects the only action and Return
        // triggers it.
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
        // The folder dialog opens after the menu closes, so the check polls for it.
        QTRY_COMPARE(host_->dialogs.size(), 1);
        QCOMPARE(host_->dialogs[0].objectName, QStringLiteral("选择文件夹对话框"));
        QCOMPARE(host_->dialogs[0].title, QStringLiteral("请选择欲加密的文件夹："));
        // The folder dialog takes folders, and its answer fills the box in native separators.
        QCOMPARE(host_->dialogs[0].fileMode, QFileDialog::Directory);
        QCOMPARE(child<QLineEdit>("文件名编辑框")->text(), QDir::toNativeSeparators(folder));
        QVERIFY(child("文件名编辑框")->toolTip().contains(QStringLiteral("文件和文件夹拖放到这里")));
        // A click still opens the files' dialog.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(host_->dialogs.last().objectName, QStringLiteral("通用对话框1"));
    }

    void aboutButtonShowsTheAboutWindowModally()
    {
        QString title;
        bool modal = false;
        bool ownerless = false;
        // mouseClick returns only once the modal about window closes, so this zero-delay timer
        // runs inside that window's own event loop; it notes the window's title, modality and
        // owner and then closes it. With no modal window found, the fields keep their defaults and
        // the checks fail.
        QTimer::singleShot(0, this, [&] {
            QWidget *about = QApplication::activeModalWidget();
            if (about) {
                title = about->windowTitle();
                modal = about->isModal();
                ownerless = about->parentWidget() == nullptr;
                about->close();
            }
        });
        QTest::mouseClick(child("加密1"), Qt::LeftButton);
        QCOMPARE(title, QStringLiteral("关于  Vardelin"));
        QVERIFY(modal);
        QVERIFY(ownerless);
    }

    void longWorkShowsProgressKeepsTheWindowAliveAndCancels()
    {
        ui::CommandRunner &runner = window_->runner();
        // The progress window appears only after 100 ms of work.
        runner.setShowDelay(100);
        // Counts turns of the window's event loop every 10 ms while the command runs; the work
        // lasts at least the 400 ms derivation, so more than 20 ticks shows the loop kept turning.
        int uiTicks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++uiTicks; });
        ticker.start(10);

        bool sawBusy = false, sawBytes = false, secondCommandRan = false;
        encfile::CommandStatus secondStatus = encfile::CommandStatus::Succeeded;
        QTimer watcher;
        // Every 20 ms the watcher looks at the progress window while it is visible.
        connect(&watcher, &QTimer::timeout, this, [&] {
            ui::ProgressWindow *dialog = runner.progressDialog();
            if (!dialog || !dialog->isVisible())
                return;
            // Window-modal: it blocks the main window, not the whole program.
            QCOMPARE(dialog->windowModality(), Qt::WindowModal);
            // A maximum of 0 is the busy indicator shown during key derivation.
            if (dialog->maximum() == 0)
                sawBusy = true;
            else if (dialog->value() > 0 && dialog->labelText().contains("正在加密…")) {
                sawBytes = true;
                // The window takes no second command while one runs, and says
                // it was busy rather than cancelled.
                secondStatus = runner.run([&](encfile::CommandHost &) {
                    secondCommandRan = true;
                    return encfile::CommandStatus::Succeeded;
                });
                // The first push button of the progress window is its cancel button; the cancel
                // reaches the command at its next progress report.
                QTest::mouseClick(dialog->findChild<QPushButton *>(), Qt::LeftButton); // 取消
            }
        });
        watcher.start(20);

        const auto status = runner.run([](encfile::CommandHost &host) {
            // A false answer from progress means the window asked to cancel, so the command stops
            // there.
            if (!host.progress(encfile::ProgressPhase::DerivingKey, 0, 0))
                return encfile::CommandStatus::Cancelled;
            QThread::msleep(400); // a key derivation
            // 1000 reports 5 ms apart: at least 5 s of work unless cancelled first.
            for (qint64 i = 1; i <= 1000; ++i) {
                if (!host.progress(encfile::ProgressPhase::Encrypting, i, 1000))
                    return encfile::CommandStatus::Cancelled;
                QThread::msleep(5);
            }
            return encfile::CommandStatus::Succeeded;
        });
        QCOMPARE(status, encfile::CommandStatus::Cancelled);
        QVERIFY(sawBusy);
        QVERIFY(sawBytes);
        QVERIFY(!secondCommandRan);
        // Busy, not Cancelled, for the command that was refused.
        QCOMPARE(secondStatus, encfile::CommandStatus::Busy);
        QVERIFY(uiTicks > 20); // the window's thread kept running
        // Once run returns, the runner is idle and its progress window is gone.
        QVERIFY(!runner.busy());
        QVERIFY(!runner.progressDialog());
    }

    // The dialog names what the command says it is doing; counts that start
    // over or go back change nothing.
    void progressNamesThePhase_data()
    {
        using P = encfile::ProgressPhase;
        // The sizes are whole MiB, so the label's MiB figures come out exact.
        constexpr qint64 MiB = 1024 * 1024;
        QTest::addColumn<QList<Report>>("reports");
        QTest::addColumn<QStringList>("shown");
        // The bar counts in thousandths: 30 MiB of 100 MiB shows 300, 10 of 100 shows 100; key
        // derivation shows the busy bar.
        QTest::newRow("encrypt") << QList<Report>{{P::Digesting, 30 * MiB, 100 * MiB}, {P::DerivingKey, 0, 0},
                                                  {P::Encrypting, 10 * MiB, 100 * MiB}, {P::Encrypting, 100 * MiB, 100 * MiB}}
                                 << QStringList{"正在计算摘要…  30.0 MiB / 100.0 MiB @300", "正在由密码生成密钥… @busy",
                                                "正在加密…  10.0 MiB / 100.0 MiB @100", "正在加密…  100.0 MiB / 100.0 MiB @1000"};
        // Checking ends full at 1000; the writing pass then starts again from 0.
        QTest::newRow("decrypt") << QList<Report>{{P::DerivingKey, 0, 0}, {P::Checking, 100 * MiB, 100 * MiB},
                                                  {P::Writing, 0, 100 * MiB}, {P::Writing, 50 * MiB, 100 * MiB}}
                                 << QStringList{"正在由密码生成密钥… @busy", "正在校验…  100.0 MiB / 100.0 MiB @1000",
                                                "正在解密…  0.0 MiB / 100.0 MiB @0", "正在解密…  50.0 MiB / 100.0 MiB @500"};
        // A count that goes back is still shown as it stands: 90 MiB shows 900, then 20 MiB shows
        // 200.
        QTest::newRow("one pass: check and write") << QList<Report>{{P::Writing, 90 * MiB, 100 * MiB}, {P::Writing, 20 * MiB, 100 * MiB}}
                                                   << QStringList{"正在解密…  90.0 MiB / 100.0 MiB @900", "正在解密…  20.0 MiB / 100.0 MiB @200"};
        // Zero of zero shows a full bar, 1000, not the busy one.
        QTest::newRow("empty file") << QList<Report>{{P::Encrypting, 0, 0}} << QStringList{"正在加密…  0.0 MiB / 0.0 MiB @1000"};
        // With an entry given, the label gains a second line naming it, after the counts.
        QTest::newRow("a folder: the entry too")
            << QList<Report>{{P::Digesting, 30 * MiB, 100 * MiB, "照片/一月/a.jpg"}, {P::Encrypting, 60 * MiB, 100 * MiB, "照片/二月/"}}
            << QStringList{"正在计算摘要…  30.0 MiB / 100.0 MiB\n照片/一月/a.jpg @300", "正在加密…  60.0 MiB / 100.0 MiB\n照片/二月/ @600"};
    }
    void progressNamesThePhase()
    {
        QFETCH(QList<Report>, reports);
        QFETCH(QStringList, shown);
        ui::CommandRunner &runner = window_->runner();
        // No delay, so the progress window appears at the first report.
        runner.setShowDelay(0);
        QStringList seen;
        // Written on the window's thread by the watcher and read on the command's side, so it is
        // atomic.
        std::atomic<qsizetype> seenCount = 0;
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            ui::ProgressWindow *dialog = runner.progressDialog();
            if (!dialog || !dialog->isVisible())
                return;
            // The same form as the table: the label, then " @" and either busy or the bar's value.
            const QString now = dialog->labelText() + " @"
                + (dialog->maximum() == 0 ? QStringLiteral("busy") : QString::number(dialog->value()));
            // Only changes are kept, so a report repeated many times adds one entry.
            if (seen.isEmpty() || seen.last() != now)
                seen << now;
            seenCount = seen.size();
        });
        watcher.start(5);
        // Each report stands until the dialog has shown something new (or a bound is reached).
        runner.run([&](encfile::CommandHost &host) {
            // Each report is repeated until the watcher has seen i + 1 distinct states, or for
            // 2000 tries of 5 ms; report 0 repeats while seenCount is 0.
            for (qsizetype i = 0; i < reports.size(); ++i)
                for (int tries = 0; tries < 2000 && seenCount <= i; ++tries) {
                    // The entry goes first, so the dialog shows it with this report's counts.
                    if (!reports[i].item.isEmpty())
                        host.progressItem(reports[i].item);
                    host.progress(reports[i].phase, reports[i].done, reports[i].total);
                    QThread::msleep(5);
                }
            return encfile::CommandStatus::Succeeded;
        });
        QCOMPARE(seen, shown);
    }

    // The progress window is up (key derivation), a pass reports its start,
    // and at once the command turns to one of the host's dialogs: the
    // progress window stays hidden while that dialog is open, and the dialog
    // answers the key or the click. The window's thread is held where the
    // progress bar takes the start of the pass until the worker's request is
    // queued, so that request comes before anything the progress window
    // scheduled for itself there, every time.
    void hostDialogRightAfterAPassStarts_data()
    {
        using P = encfile::ProgressPhase;
        QTest::addColumn<encfile::ProgressPhase>("phase");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("key"); // 0: a click on the default button
        // Each row names the phase whose start is reported, the dialog the command then opens, and
        // how that dialog is answered.
        QTest::newRow("checking, message box, Return") << P::Checking << "message" << int(Qt::Key_Return);
        QTest::newRow("checking, message box, Escape") << P::Checking << "message" << int(Qt::Key_Escape);
        QTest::newRow("writing, message box, click") << P::Writing << "message" << 0;
        QTest::newRow("checking, save dialog, Escape") << P::Checking << "save" << int(Qt::Key_Escape);
        QTest::newRow("digest, password confirmation, Escape") << P::Digesting << "again" << int(Qt::Key_Escape);
    }
    void hostDialogRightAfterAPassStarts()
    {
        QFETCH(encfile::ProgressPhase, phase);
        QFETCH(QString, dialog);
        QFETCH(int, key);
        // A fresh window with no host set, so its own host shows real dialogs; host_ is not used
        // in this test.
        window_ = std::make_unique<ui::MainWindow>();
        window_->show();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        ui::CommandRunner &runner = window_->runner();
        runner.setShowDelay(0);
        // The progress window is recognised by its object name.
        const auto isProgress = [](QWidget *w) { return w->objectName() == QStringLiteral("进度对话框"); };
        // The command's dialog is recognised by type for messages and the save dialog, and by
        // object name for the password confirmation.
        const auto isHostDialog = [&dialog](QWidget *w) {
            if (dialog == "message")
                return qobject_cast<QMessageBox *>(w) != nullptr;
            if (dialog == "save")
                return qobject_cast<QFileDialog *>(w) != nullptr;
            return w->objectName() == QStringLiteral("确认密码对话框");
        };

        // Shared between the window's thread and the command's, so all are atomic.
        std::atomic<bool> progressShown = false, passStarted = false, asking = false;
        std::atomic<qint64> workerTid = 0;
        class OnFirstShow : public QObject {
        public:
            std::function<void(QWidget *)> run;
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                // Runs once, on the first Show of the progress window; exchange empties run, so
                // later shows do nothing.
                if (event->type() == QEvent::Show && watched->objectName() == QStringLiteral("进度对话框") && run)
                    std::exchange(run, {})(static_cast<QWidget *>(watched));
                // Never filters an event out; it only watches.
                return false;
            }
        } onFirstShow;
        onFirstShow.run = [&](QWidget *progressWindow) {
            // Direct connections, so the slot runs on the window's thread inside setValue, where
            // the bar takes the pass's start.
            for (QProgressBar *bar : progressWindow->findChildren<QProgressBar *>())
                connect(bar, &QProgressBar::valueChanged, this, [&](int value) {
                    // Only the first value 0 after the window appears, and only once, thanks to
                    // exchange.
                    if (value != 0 || passStarted.exchange(true))
                        return;
                    // The window's thread stalls here for at most 5 s: first until the command
                    // says it is about to ask, then until the command's thread is blocked, its
                    // request posted and waiting.
                    QDeadlineTimer deadline(5000);
                    while (!asking && !deadline.hasExpired())
                        QThread::msleep(1);
                    while (!threadSleeping(workerTid) && !deadline.hasExpired())
                        QThread::msleep(1);
                }, Qt::DirectConnection);
            // Tells the command the progress window is up, so it may report the pass.
            progressShown = true;
        };
        qApp->installEventFilter(&onFirstShow);

        bool progressOverDialog = false, answered = false, stuck = false;
        QElapsedTimer open;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            QWidget *shown = visibleWindow(isHostDialog);
            if (!shown)
                return;
            // Any poll that sees the progress window visible while the dialog is open fails the
            // test.
            if (visibleWindow(isProgress))
                progressOverDialog = true;
            if (!open.isValid())
                open.start();
            if (answered || open.elapsed() < 300) // a person takes a moment to answer
                return;
            answered = true;
            // A key goes to the dialog's window; key 0 only occurs in the message row, where OK is
            // clicked at its centre mapped into the dialog.
            if (key != 0) {
                QTest::keyClick(shown->windowHandle(), Qt::Key(key));
            } else {
                QAbstractButton *ok = static_cast<QMessageBox *>(shown)->button(QMessageBox::Ok);
                QTest::mouseClick(shown->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                                  ok->mapTo(shown, ok->rect().center()));
            }
        });
        poll.start(10);
        // A dialog that did not answer is closed after a while, so the test fails rather than hangs.
        // A timer of this test's own, so it cannot fire in a later one.
        QTimer giveUp;
        // Closes every modal window after 5 s and notes it, so an unanswered dialog fails the test
        // instead of hanging it.
        giveUp.setSingleShot(true);
        connect(&giveUp, &QTimer::timeout, this, [&] {
            while (QWidget *modal = QApplication::activeModalWidget()) {
                stuck = true;
                modal->close();
            }
        });
        giveUp.start(5000);

        runner.run([&](encfile::CommandHost &host) {
            workerTid = currentThreadId();
            // The first report, with show delay 0, brings up the progress window.
            host.progress(encfile::ProgressPhase::DerivingKey, 0, 0);
            for (QDeadlineTimer deadline(5000); !progressShown && !deadline.hasExpired();)
                QThread::msleep(1);
            // The start of the pass, 0 of 65536, sets the bar to 0 and so enters the stall above.
            host.progress(phase, 0, 65536);
            // Waits until the window's thread is inside that stall before asking.
            for (QDeadlineTimer deadline(2000); !passStarted && !deadline.hasExpired();)
                QThread::msleep(1);
            // Set just before the blocking call, so the stall goes on to wait for the thread to
            // sleep.
            asking = true;
            if (dialog == "message")
                host.showMessage(QStringLiteral("不正确的密码！"), encfile::MessageIcon::Error, QStringLiteral("错误"));
            else if (dialog == "save")
                host.askSaveFileName();
            else
                host.passwordAgain({});
            // The status does not matter here; only the dialogs are checked.
            return encfile::CommandStatus::Cancelled;
        });
        // Removed so the filter does not outlive this test.
        qApp->removeEventFilter(&onFirstShow);
        QVERIFY(progressShown);
        QVERIFY(passStarted);
        QVERIFY(answered);
        QVERIFY2(!progressOverDialog && !stuck,
                 qPrintable(QStringLiteral("progress window over the dialog: %1; dialog did not answer: %2")
                                .arg(progressOverDialog ? "yes" : "no", stuck ? "yes" : "no")));
        // After run returns, no dialog of the command is left open.
        QVERIFY(!visibleWindow(isHostDialog));
    }

    // Escape on the progress window cancels, as 取消 does; Return does not:
    // one meant for a dialog that has just closed must not stop the work.
    void progressWindowKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<encfile::CommandStatus>("status");
        // Escape cancels; Return lets all 40 reports pass and the work succeed.
        QTest::newRow("Escape") << int(Qt::Key_Escape) << encfile::CommandStatus::Cancelled;
        QTest::newRow("Return") << int(Qt::Key_Return) << encfile::CommandStatus::Succeeded;
    }
    void progressWindowKeys()
    {
        QFETCH(int, key);
        QFETCH(encfile::CommandStatus, status);
        ui::CommandRunner &runner = window_->runner();
        runner.setShowDelay(0);
        bool pressed = false;
        QTimer watcher;
        // Presses the key once, on the progress window, as soon as it is visible.
        connect(&watcher, &QTimer::timeout, this, [&] {
            ui::ProgressWindow *progress = runner.progressDialog();
            if (pressed || !progress || !progress->isVisible())
                return;
            pressed = true;
            QTest::keyClick(progress->windowHandle(), Qt::Key(key));
        });
        watcher.start(10);
        // pressed lives on the window's thread; a second connection copies it into an atomic the
        // command can read.
        std::atomic<bool> keyPressed = false;
        connect(&watcher, &QTimer::timeout, this, [&] { keyPressed = pressed; });
        const auto ended = runner.run([&](encfile::CommandHost &host) {
            // Work goes on a while after the key: a cancel lands at the next report.
            for (int afterKey = 0; afterKey < 40; afterKey += keyPressed ? 1 : 0) {
                if (!host.progress(encfile::ProgressPhase::Encrypting, 1, 2))
                    return encfile::CommandStatus::Cancelled;
                QThread::msleep(10);
            }
            return encfile::CommandStatus::Succeeded;
        });
        QVERIFY(pressed);
        QCOMPARE(ended, status);
    }

    void shortWorkShowsNoProgress()
    {
        bool shown = false;
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            // Once seen, shown stays true.
            shown = shown || (window_->runner().progressDialog() && window_->runner().progressDialog()->isVisible());
        });
        watcher.start(10);
        // With the default delay from init, 200 ms of work must end before the progress window
        // would appear.
        window_->runner().run([](encfile::CommandHost &host) {
            host.progress(encfile::ProgressPhase::Encrypting, 1, 2);
            QThread::msleep(200);
            return encfile::CommandStatus::Succeeded;
        });
        QVERIFY(!shown);
    }

    // Cancel from the window during key derivation (encrypt: right after the
    // save dialog) and during the writing pass (decrypt): nothing changes.
    void cancelledCommandsLeaveNothing()
    {
        // 3 MiB of random data to encrypt.
        QVERIFY(test::writeFile(dir_.filePath("c.txt"), test::randomBytes(3 << 20)));
        // An existing file is the save target, so a cancel must leave its contents as they were.
        QVERIFY(test::writeFile(dir_.filePath("c.keep"), "keep me"));
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("c.txt"));
        child<QLineEdit>("密码编辑框")->setText("pw");
        host_->fileAnswers = {dir_.filePath("c.keep")};
        // The cancel comes while the save dialog is answered, so it lands during the key
        // derivation that follows.
        host_->onFileDialog = [this] { window_->runner().cancel(); };
        const QStringList before = test::entriesOf(dir_.path());
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QCOMPARE(test::entriesOf(dir_.path()), before);
        QCOMPARE(test::readFile(dir_.filePath("c.keep")), QByteArray("keep me"));

        // The hook is cleared and the file encrypted for real to c.vdl, with one success message.
        host_->onFileDialog = {};
        host_->fileAnswers = {dir_.filePath("c.vdl")};
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QCOMPARE(host_->messages.size(), 1);
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("c.vdl"));
        host_->fileAnswers = {dir_.filePath("c.keep")};
        // Decrypting into c.keep with the cancel again, landing during the writing pass.
        host_->onFileDialog = [this] { window_->runner().cancel(); };
        const QStringList beforeDecrypt = test::entriesOf(dir_.path());
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        // Still one message: a cancel shows nothing.
        QCOMPARE(host_->messages.size(), 1); // nothing more shown
        QCOMPARE(test::entriesOf(dir_.path()), beforeDecrypt);
        QCOMPARE(test::readFile(dir_.filePath("c.keep")), QByteArray("keep me"));
    }

    // The save dialog does not ask before replacing: the window does, in
    // the dialog's own words, and holds the file it asked about. 否 goes back
    // to the dialog; a file put at the name after 是 is not the one agreed to.
    void replaceQuestionIsTheWindowsOwn_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("swappedAfterTheQuestion");
        QTest::newRow("是") << true << false;
        QTest::newRow("否, then the dialog cancelled") << false << false;
        QTest::newRow("是, then another file put there") << true << true;
    }
    void replaceQuestionIsTheWindowsOwn()
    {
        QFETCH(bool, yes);
        QFETCH(bool, swappedAfterTheQuestion);
        QVERIFY(test::writeFile(dir_.filePath("r.txt"), test::randomBytes(5000)));
        const QString keep = dir_.filePath("r.keep");
        QVERIFY(test::writeFile(keep, "keep me"));
        // rw-r----- on the old file, so the check below can see that a replaced file keeps them.
        QVERIFY(QFile::setPermissions(keep, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("r.txt"));
        child<QLineEdit>("密码编辑框")->setText("pw");
        host_->fileAnswers = {keep};
        // The window's own replace question gets this one answer.
        host_->replaceAnswers = {yes};
        // At BeforeCheck, after 是 was answered, the file is swapped for another, so the file at
        // the name is not the one agreed to.
        files::testing::setStepHook([&](files::testing::Step step) {
            if (swappedAfterTheQuestion && step == files::testing::Step::BeforeCheck) {
                QFile::remove(keep);
                test::writeFile(keep, "another file");
            }
        });
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        // Cleared at once, so the hook cannot reach later tests.
        files::testing::setStepHook({});

        // 否 sends the command back to the save dialog; with no answer left, that second dialog is
        // cancelled and ends the command.
        QCOMPARE(host_->dialogs.size(), yes ? 1 : 2);
        // The dialog itself does not confirm overwriting; the window asks instead.
        QVERIFY(!host_->dialogs[0].confirmsOverwrite);
        QCOMPARE(host_->replaceQuestions.size(), 1);
        // QFileDialog's own translated sentence, naming the file without its folder.
        QCOMPARE(host_->replaceQuestions[0].text,
                 QFileDialog::tr("%1 already exists.\nDo you want to replace it?").arg("r.keep"));
        QCOMPARE(host_->replaceQuestions[0].title, QStringLiteral("请输入欲保存到的文件名："));
        QCOMPARE(host_->replaceQuestions[0].icon, QMessageBox::Warning);
        QCOMPARE(host_->replaceQuestions[0].buttons, QMessageBox::Yes | QMessageBox::No);
        if (!yes) {
            QVERIFY(host_->messages.isEmpty());
            QCOMPARE(test::readFile(keep), QByteArray("keep me"));
        } else if (swappedAfterTheQuestion) {
            QCOMPARE(host_->messages.size(), 1);
            QCOMPARE(host_->messages[0].text, QStringLiteral("目标文件已存在！"));
            // The swapped file is kept and the command reports that the target exists.
            QCOMPARE(test::readFile(keep), QByteArray("another file"));
        } else {
            QCOMPARE(host_->messages.size(), 1);
            QCOMPARE(host_->messages[0].icon, QMessageBox::Information);
            QVERIFY(test::readFile(keep) != QByteArray("keep me"));
            // 0x7077 keeps the owner, group and other bits and drops the user ones; the expected
            // 0x4000 | 0x2000 | 0x0040 is 0x6040, the permissions set above.
            QCOMPARE(QFile::permissions(keep) & 0x7077, // owner, group, others
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        }
    }

    // Encrypting asks for the password a second time, after the save dialog.
    void confirmationDialogAsDesigned()
    {
        QVERIFY(test::writeFile(dir_.filePath("p.txt"), "plain"));
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("p.txt"));
        child<QLineEdit>("密码编辑框")->setText("s3cret");
        // No file answer, so the save dialog is cancelled and nothing more is asked.
        QTest::mouseClick(child("加密"), Qt::LeftButton); // the save dialog is cancelled
        QCOMPARE(host_->dialogs.size(), 1);
        // The confirmation comes after the save dialog, so none was shown.
        QVERIFY(host_->passwordDialogs.isEmpty());
        QVERIFY(host_->messages.isEmpty());

        // With a save answer this time, the confirmation follows it.
        host_->fileAnswers = {dir_.filePath("p.vdl")};
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QCOMPARE(host_->passwordDialogs.size(), 1);
        const SeamHost::PasswordDialogSeen &seen = host_->passwordDialogs[0];
        QCOMPARE(seen.objectName, QStringLiteral("确认密码对话框"));
        QCOMPARE(seen.title, QStringLiteral("确认密码"));
        // The confirmation is owned by the main window.
        QVERIFY(seen.ownedByWindow);
        QCOMPARE(seen.labelText, QStringLiteral("请再次输入密码："));
        QCOMPARE(seen.buddyName, QStringLiteral("确认密码编辑框"));
        QCOMPARE(seen.accessibleName, QStringLiteral("请再次输入密码："));
        QCOMPARE(seen.echoMode, QLineEdit::Password);
        QCOMPARE(seen.displayText, QStringLiteral("******"));
        QCOMPARE(seen.lastText, QString()); // emptied before the dialog went away
        QCOMPARE(host_->messages.size(), 1);
        QCOMPARE(host_->messages[0].icon, QMessageBox::Information);
    }

    // A mismatch is said in the dialog, which stays open with its box
    // emptied; the save location is not asked again.
    void confirmingThePassword_data()
    {
        using Typed = QList<std::optional<QString>>;
        QTest::addColumn<QString>("password");
        QTest::addColumn<Typed>("typedAgain"); // one entry per try; nothing: 取消
        QTest::addColumn<int>("mismatches");
        QTest::addColumn<bool>("written");
        // Each list gives one typed text per try; std::nullopt is 取消, and mismatches counts the
        // tries that differed.
        QTest::newRow("cancelled") << "pw" << Typed{std::nullopt} << 0 << false;
        QTest::newRow("different, then cancelled") << "pw" << Typed{"pW", std::nullopt} << 1 << false;
        // A trailing space counts as a different password.
        QTest::newRow("one more space, then the same") << "pw" << Typed{"pw ", "pw"} << 1 << true;
        // "" and "p" both differ, "pw" matches: two mismatches.
        QTest::newRow("nothing typed, then wrong, then the same") << "pw" << Typed{"", "p", "pw"} << 2 << true;
        QTest::newRow("the same") << "pw" << Typed{"pw"} << 0 << true;
        QTest::newRow("the same, not ASCII") << "密码 ü" << Typed{"密码 ü"} << 0 << true;
    }
    void confirmingThePassword()
    {
        QFETCH(QString, password);
        QFETCH(QList<std::optional<QString>>, typedAgain);
        QFETCH(int, mismatches);
        QFETCH(bool, written);
        const QByteArray plain = test::randomBytes(70000);
        QVERIFY(test::writeFile(dir_.filePath("plain.txt"), plain));
        // An existing file chosen (and agreed to be replaced) in the save dialog.
        const QString enc = QDir::toNativeSeparators(dir_.filePath("plain.vdl"));
        // An existing file as the target, so a cancelled confirmation must leave it as it was.
        QVERIFY(test::writeFile(enc, "keep me"));
        const QStringList before = test::entriesOf(dir_.path());
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("plain.txt"));
        child<QLineEdit>("密码编辑框")->setText(password);
        host_->fileAnswers = {enc};
        // Answers for the confirmation, one per try.
        host_->againAnswers = typedAgain;
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QCOMPARE(host_->passwordDialogs.size(), 1);
        // A mismatch reopens only the confirmation, never the save dialog.
        QCOMPARE(host_->dialogs.size(), 1); // the save location, asked once
        QCOMPARE(host_->passwordDialogs[0].mismatches, mismatches);
        // After a mismatch the box is emptied before the next try.
        if (mismatches > 0)
            QCOMPARE(host_->passwordDialogs[0].boxAfterMismatch, QString());
        // A non-empty password and a plain file give the confirmation no notes.
        QVERIFY(host_->passwordDialogs[0].notes.isEmpty());

        if (!written) {
            QVERIFY(host_->messages.isEmpty()); // 取消 ends it without a word
            // Nothing added or changed in the folder.
            QCOMPARE(test::entriesOf(dir_.path()), before);
            QCOMPARE(test::readFile(enc), QByteArray("keep me"));
            return;
        }
        QCOMPARE(host_->messages.size(), 1);
        QCOMPARE(host_->messages[0].text, "创建加密文件“" + enc + "”成功！");
        // The file opens with the password, and decrypting asks nothing more.
        child<QLineEdit>("文件名编辑框")->setText(enc);
        host_->fileAnswers = {dir_.filePath("again.txt")};
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        QCOMPARE(host_->messages.size(), 2);
        QCOMPARE(host_->messages[1].icon, QMessageBox::Information);
        QCOMPARE(test::readFile(dir_.filePath("again.txt")), plain);
        // Decrypting asked no further confirmation.
        QCOMPARE(host_->passwordDialogs.size(), 1);
    }

    // An empty password says that anyone can open the result, and 确定
    // waits for the check box; 取消 writes nothing.
    void emptyPasswordNeedsASecondChoice_data()
    {
        QTest::addColumn<bool>("several");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("one file, cancelled") << false << false;
        QTest::newRow("one file, chosen") << false << true;
        QTest::newRow("several files, cancelled") << true << false;
        QTest::newRow("several files, chosen") << true << true;
    }
    void emptyPasswordNeedsASecondChoice()
    {
        QFETCH(bool, several);
        QFETCH(bool, accepted);
        QTemporaryDir base;
        // An empty folder for the output, so a cancel must leave it empty.
        QVERIFY(QDir(base.path()).mkdir("out"));
        const QByteArray plain = test::randomBytes(3000);
        QVERIFY(test::writeFile(base.filePath("a.txt"), plain));
        QVERIFY(test::writeFile(base.filePath("b.txt"), "b"));
        // Several files are put in the box as a list; one file is typed.
        if (several)
            host_->setFileNames({base.filePath("a.txt"), base.filePath("b.txt")});
        else
            child<QLineEdit>("文件名编辑框")->setText(base.filePath("a.txt"));
        child<QLineEdit>("密码编辑框")->clear();
        // Several files save into a folder; one file saves to a file name.
        host_->fileAnswers = {several ? base.filePath("out") : base.filePath("out/a.txt.vdl")};
        // The confirmation is answered with empty text, matching the empty password.
        host_->againAnswers = {QString()};
        // Whether the check box that allows an empty password is ticked.
        host_->acceptEmptyPassword = accepted;
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QCOMPARE(host_->passwordDialogs.size(), 1);
        QCOMPARE(host_->passwordDialogs[0].notes, QStringList{QStringLiteral("密码为空：任何人都能打开加密后的文件！")});
        // 确定 is disabled until the check box is ticked.
        QVERIFY(!host_->passwordDialogs[0].okEnabledAtFirst);
        QCOMPARE(host_->passwordDialogs[0].mismatches, 0);
        if (!accepted) {
            QVERIFY(host_->messages.isEmpty());
            // A cancelled confirmation leaves the output folder empty.
            QCOMPARE(test::entriesOf(base.filePath("out")), QStringList{});
            return;
        }
        QCOMPARE(host_->messages.size(), 1);
        QCOMPARE(host_->messages[0].icon, QMessageBox::Information);
        // It opens with the empty password, as every such file always did.
        child<QLineEdit>("文件名编辑框")->setText(base.filePath("out/a.txt.vdl"));
        host_->fileAnswers = {base.filePath("back.txt")};
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        // Decrypting with the box still empty restores the contents.
        QCOMPARE(test::readFile(base.filePath("back.txt")), plain);
    }

    // A file that already is an encrypted file is said so in the same step.
    void encryptedFileIsSaidInTheConfirmation_data()
    {
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QStringList>("notes");
        QTest::newRow("a plain file") << QStringList{"plain.txt"} << QStringList{};
        // One encrypted file: the note speaks of this file.
        QTest::newRow("an encrypted file") << QStringList{"合同.vdl"}
                                           << QStringList{"此文件已经是加密文件，再次加密后要解密两次才能还原。"};
        // Several with one encrypted: the note lists only the encrypted ones by name.
        QTest::newRow("several, one encrypted") << QStringList{"plain.txt", "合同.vdl"}
                                                << QStringList{"以下文件已经是加密文件，再次加密后要解密两次才能还原：\n合同.vdl"};
    }
    void encryptedFileIsSaidInTheConfirmation()
    {
        QFETCH(QStringList, inputs);
        QFETCH(QStringList, notes);
        QTemporaryDir base;
        QVERIFY(QDir(base.path()).mkdir("out"));
        // The plain file holds the word in its text, but is not an encrypted file, so its row has
        // no note.
        QVERIFY(test::writeFile(base.filePath("plain.txt"), "VARDELIN is a word, not a signature here"));
        test::FakeHost first;
        first.fileName = base.filePath("plain.txt");
        first.passwordText = "pw";
        first.saveAnswer = base.filePath("合同.vdl");
        // 合同.vdl is a real encrypted file, made by runEncrypt through FakeHost.
        QCOMPARE(encfile::runEncrypt(first, test::kCheap), encfile::CommandStatus::Succeeded);
        QStringList paths;
        for (const QString &input : inputs)
            paths << base.filePath(input);
        host_->setFileNames(paths);
        child<QLineEdit>("密码编辑框")->setText("pw");
        host_->fileAnswers = {paths.size() > 1 ? base.filePath("out") : base.filePath("out/x.vdl")};
        // The confirmation is seen and then cancelled, so nothing is written.
        host_->againAnswers = {std::nullopt}; // seen, then 取消
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QCOMPARE(host_->passwordDialogs.size(), 1);
        QCOMPARE(host_->passwordDialogs[0].notes, notes);
        QVERIFY(host_->messages.isEmpty()); // no box of its own
        // The output folder stays empty.
        QCOMPARE(test::entriesOf(base.filePath("out")), QStringList{});
    }

    // QCoreApplication::exit() makes every event loop return at once until
    // exec() does. The worker may be about to wait on the window's thread,
    // so that thread must keep answering it (with "cancel") until it ends.
    void quittingDuringWorkEndsTheCommand_data()
    {
        QTest::addColumn<bool>("inSaveDialog");
        QTest::addColumn<int>("saveDialogsShown");
        // The exit comes either before the command reaches the save dialog or while that dialog is
        // open.
        QTest::newRow("just before the save dialog") << false << 0;
        QTest::newRow("while the save dialog is open") << true << 1;
    }
    void quittingDuringWorkEndsTheCommand()
    {
        QFETCH(bool, inSaveDialog);
        QFETCH(int, saveDialogsShown);
        QVERIFY(test::writeFile(dir_.filePath("q.txt"), test::randomBytes(1000)));
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("q.txt"));
        child<QLineEdit>("密码编辑框")->setText("pw");
        host_->fileAnswers = {dir_.filePath("q.vdl")};
        // The exit is called from inside the save dialog.
        if (inSaveDialog)
            host_->onFileDialog = [] { QCoreApplication::exit(0); };
        const QStringList before = test::entriesOf(dir_.path());

        encfile::CommandStatus status = encfile::CommandStatus::Succeeded;
        bool keptGoing = true;
        bool returned = false;
        std::optional<QString> destination;
        {
            test::Watchdog watchdog("the command after QCoreApplication::exit()");
            // The command starts inside exec's loop, so the exit hits a running event loop.
            QTimer::singleShot(0, this, [&] {
                status = window_->runner().run([&](encfile::CommandHost &host) {
                    if (!inSaveDialog) {
                        // BlockingQueuedConnection makes the command wait until the window's
                        // thread has called exit.
                        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::BlockingQueuedConnection);
                        QThread::msleep(200); // let the window's thread go back to waiting
                    }
                    NotingHost noting(host);
                    const encfile::CommandStatus result = encfile::runEncrypt(noting, test::kCheap);
                    destination = noting.destination;
                    // After the exit, every progress report is answered with a cancel.
                    keptGoing = host.progress(encfile::ProgressPhase::Encrypting, 1, 2);
                    // A message shown after the exit must not appear.
                    host.showMessage(QStringLiteral("创建加密文件失败！"), encfile::MessageIcon::Error, QStringLiteral("错误"));
                    return result;
                });
                returned = true;
            });
            // Returns once exit has taken effect and the queued command has returned.
            QCoreApplication::exec();
        }
        QVERIFY(returned);
        QCOMPARE(status, encfile::CommandStatus::Cancelled);
        QVERIFY(!keptGoing);
        QCOMPARE(host_->dialogs.size(), saveDialogsShown);
        // A dialog open when the program quit counts as cancelled, so no name was given.
        QVERIFY(!destination); // a dialog open when the program quit counts as cancelled
        QVERIFY(host_->passwordDialogs.isEmpty());
        QVERIFY(host_->messages.isEmpty());
        // Nothing was written.
        QCOMPARE(test::entriesOf(dir_.path()), before);
        QVERIFY(!window_->runner().busy());
    }

    // Closing the window during work ends the work, unasked, and then the window.
    void closingDuringADialogEndsTheCommand_data()
    {
        QTest::addColumn<bool>("inSaveDialog");
        QTest::newRow("the save dialog") << true;
        QTest::newRow("the password confirmation") << false;
    }
    void closingDuringADialogEndsTheCommand()
    {
        QFETCH(bool, inSaveDialog);
        QVERIFY(test::writeFile(dir_.filePath("w.txt"), test::randomBytes(1000)));
        child<QLineEdit>("文件名编辑框")->setText(dir_.filePath("w.txt"));
        child<QLineEdit>("密码编辑框")->setText("pw");
        host_->fileAnswers = {dir_.filePath("w.vdl")};
        bool stayedWhileWorking = false;
        // The close is asked for while the command works; the window must stay visible until the
        // command ends.
        const auto close = [&] {
            window_->close();
            stayedWhileWorking = window_->isVisible();
        };
        (inSaveDialog ? host_->onFileDialog : host_->onPasswordDialog) = close;
        const QStringList before = test::entriesOf(dir_.path());
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QVERIFY(stayedWhileWorking);
        // Closing during the save dialog means the confirmation never came.
        QCOMPARE(host_->passwordDialogs.size(), inSaveDialog ? 0 : 1);
        QVERIFY(host_->messages.isEmpty());
        QCOMPARE(test::entriesOf(dir_.path()), before);
        // Once the command ended, the window closed.
        QVERIFY(!window_->isVisible());
        QVERIFY(!window_->runner().busy());
    }

    void closingWhileWorkingEndsTheCommand()
    {
        ui::CommandRunner &runner = window_->runner();
        runner.setShowDelay(0);
        QTimer closer;
        // Closes the window as soon as the progress window is visible.
        connect(&closer, &QTimer::timeout, this, [&] {
            if (runner.progressDialog() && runner.progressDialog()->isVisible())
                window_->close();
        });
        closer.start(10);
        bool keptGoing = true;
        std::optional<QString> saveName;
        bool askedAgain = true;
        const auto status = runner.run([&](encfile::CommandHost &host) {
            // The loop ends at the first cancel; 4000 reports 5 ms apart bound the wait to about
            // 20 s.
            for (qint64 i = 0; i < 4000 && host.progress(encfile::ProgressPhase::Encrypting, i, 4000); ++i)
                QThread::msleep(5);
            // Whatever the command does after the close is answered "cancel", unseen.
            keptGoing = host.progress(encfile::ProgressPhase::Encrypting, 1, 2);
            saveName = host.askSaveFileName();
            askedAgain = host.passwordAgain({}).has_value();
            host.showMessage(QStringLiteral("创建加密文件失败！"), encfile::MessageIcon::Error, QStringLiteral("错误"));
            return encfile::CommandStatus::Cancelled;
        });
        QCOMPARE(status, encfile::CommandStatus::Cancelled);
        // Each later call is answered as cancelled and shows nothing.
        QVERIFY(!keptGoing);
        QVERIFY(!saveName);
        QVERIFY(!askedAgain);
        QVERIFY(host_->dialogs.isEmpty());
        QVERIFY(host_->passwordDialogs.isEmpty());
        QVERIFY(host_->messages.isEmpty());
        QVERIFY(!window_->isVisible());
        QVERIFY(!runner.progressDialog());
    }

    // Closing the window while a real dialog of the command is open closes
    // that dialog too, and the command ends without a word.
    void closingTheWindowDismissesAnOpenDialog_data()
    {
        QTest::addColumn<QString>("dialogName");
        QTest::newRow("save dialog") << "通用对话框2";
        QTest::newRow("password confirmation") << "确认密码对话框";
    }
    void closingTheWindowDismissesAnOpenDialog()
    {
        QFETCH(QString, dialogName);
        // A fresh window with its own host, so the dialogs are real.
        window_ = std::make_unique<ui::MainWindow>();
        window_->setKdfCost(test::kCheap);
        window_->show();
        QVERIFY(test::writeFile(dir_.filePath("open.txt"), "open dialogs"));
        window_->fileNameBox()->setText(dir_.filePath("open.txt"));
        window_->passwordBox()->setText("pw");
        const QString target = dir_.filePath("open.vdl");
        const QStringList before = test::entriesOf(dir_.path());
        QStringList seen;
        bool stillOpen = true;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible())
                return;
            // Every poll notes the modal window it sees, so the same dialog may be noted several
            // times.
            seen << modal->objectName();
            // The named dialog: the window is closed while it is open, and stillOpen notes whether
            // the dialog survived.
            if (modal->objectName() == dialogName) {
                window_->close();
                stillOpen = modal->isVisible();
            } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
                // Any other file dialog is answered with the target and accepted.
                dialog->findChild<QLineEdit *>("fileNameEdit")->setText(target);
                QMetaObject::invokeMethod(dialog, "accept");
            } else {
                // Any other modal window is closed.
                modal->close();
            }
        });
        poll.start(20);
        QTimer giveUp; // the test's own: a singleShot on this would outlive it and fire in a later test
        giveUp.setSingleShot(true);
        connect(&giveUp, &QTimer::timeout, this, [] {
            while (QWidget *modal = QApplication::activeModalWidget())
                modal->close();
        });
        giveUp.start(10000);
        // The click returns once the command has ended.
        QTest::mouseClick(window_->findChild<QWidget *>("加密"), Qt::LeftButton);
        poll.stop();
        QVERIFY(!stillOpen);
        // The named dialog was the last modal window seen: nothing came after it.
        QCOMPARE(seen.last(), dialogName); // nothing came after it
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(!window_->isVisible());
        QCOMPARE(test::entriesOf(dir_.path()), before);
    }

    // Several files chosen at once: each name quoted in the box, the password
    // confirmed once, one folder (the first file's by default), one account;
    // then all restored byte for byte with one password and one folder.
    void severalFilesRoundTrip()
    {
        QDir base(dir_.filePath("several"));
        QVERIFY(base.mkpath("in") && base.mkpath("enc") && base.mkpath("back"));
        // Names with a space, a quote, non-ASCII text and a leading dash, so the list's quoting is
        // exercised.
        const QStringList names{"with space.txt", "quote\"d.txt", "合同.pdf", "-leading dash.txt"};
        QStringList inputs;
        for (qsizetype i = 0; i < names.size(); ++i) {
            inputs << base.filePath("in/" + names[i]);
            // Sizes and seeds differ per file, so each file is distinct.
            QVERIFY(test::writeFile(inputs.last(), test::randomBytes(50000 + i, quint32(i + 3))));
        }
        // One answer for a multi-select dialog: all four paths.
        host_->filesAnswers = {inputs};
        QTest::mouseClick(child("浏览按钮"), Qt::LeftButton);
        QCOMPARE(host_->dialogs.last().fileMode, QFileDialog::ExistingFiles);
        const QString in = QDir::toNativeSeparators(base.filePath("in/"));
        // Each name is quoted, an inner quote is escaped with a backslash, and names are separated
        // by single spaces.
        QCOMPARE(child<QLineEdit>("文件名编辑框")->text(),
                 "\"" + in + "with space.txt\" \"" + in + "quote\\\"d.txt\" \"" + in + "合同.pdf\" \"" + in
                     + "-leading dash.txt\"");
        child<QLineEdit>("密码编辑框")->setText("密码");
        // Several files save into a folder, answered here.
        host_->fileAnswers = {base.filePath("enc")};
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QCOMPARE(host_->passwordDialogs.size(), 1);
        QCOMPARE(host_->dialogs.last().objectName, QStringLiteral("通用对话框3"));
        QCOMPARE(host_->dialogs.last().title, QStringLiteral("请选择欲保存到的文件夹："));
        QCOMPARE(host_->dialogs.last().fileMode, QFileDialog::Directory);
        // The folder dialog opens in the first file's folder.
        QCOMPARE(host_->dialogs.last().directory, base.filePath("in"));
        QCOMPARE(host_->messages.size(), 1);
        // Counts done and chosen, then the output folder.
        QCOMPARE(host_->messages[0].text, "成功加密 4/4 个文件。\n加密后的文件保存在“"
                     + QDir::toNativeSeparators(base.filePath("enc")) + "”。");
        QCOMPARE(host_->messages[0].icon, QMessageBox::Information);
        QCOMPARE(host_->messages[0].title, QStringLiteral("成功"));
        QStringList encrypted;
        // Each encrypted file is its name with .vdl added.
        for (const QString &name : names)
            encrypted << base.filePath("enc/" + name + ".vdl");
        for (const QString &path : encrypted)
            QVERIFY2(QFile::exists(path), qPrintable(path));

        // The four encrypted files are chosen, then decrypted into back.
        host_->filesAnswers = {encrypted};
        QTest::mouseClick(child("浏览按钮"), Qt::LeftButton);
        host_->fileAnswers = {base.filePath("back")};
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        QCOMPARE(host_->passwordDialogs.size(), 1); // decrypting never asks again
        QCOMPARE(host_->messages.size(), 2);
        QCOMPARE(host_->messages[1].text, "成功解密 4/4 个文件。\n解密后的文件保存在“"
                     + QDir::toNativeSeparators(base.filePath("back")) + "”。");
        // Each restored name drops .vdl and matches its input byte for byte.
        for (qsizetype i = 0; i < names.size(); ++i)
            QCOMPARE(test::readFile(base.filePath("back/" + names[i])), test::readFile(inputs[i]));
    }

    // A mix of good and failing files, and the one question for the names
    // already taken: every file gets its own line in the account.
    void severalFilesEachGetTheirOwnOutcome_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QByteArray>("takenAfter");
        QTest::addColumn<QString>("account"); // empty: no account at all
        // Failures are listed in the order of the inputs, each with its own reason.
        const QString failures = QStringLiteral("未完成的文件：\nwrong.vdl：不正确的密码！\ndamaged.vdl：文件已经被非法篡改！\n"
                                                "missing.vdl：打开指定加密文件失败！");
        const QString where = QStringLiteral("解密后的文件保存在“%OUT%”。\n");
        // Replace all: good and taken succeed, 2 of 5.
        QTest::newRow("replace all") << "全部替换" << QByteArray("plain") << "成功解密 2/5 个文件。\n" + where + failures;
        // Skipped is not unfinished: listed on its own.
        QTest::newRow("skip") << "跳过" << QByteArray("keep me")
                              << "成功解密 1/5 个文件。\n" + where + failures
                                     + QStringLiteral("\n已跳过的文件（同名文件已存在，未替换）：\ntaken.vdl");
        // 取消 at the question: no account at all.
        QTest::newRow("cancel") << "取消" << QByteArray("keep me") << QString();
    }
    void severalFilesEachGetTheirOwnOutcome()
    {
        QFETCH(QString, answer);
        QFETCH(QByteArray, takenAfter);
        QFETCH(QString, account);
        QTemporaryDir base;
        QVERIFY(QDir(base.path()).mkdir("out"));
        const QByteArray plain("plain");
        QVERIFY(test::writeFile(base.filePath("plain"), plain));
        // Encrypts the same plain file under a name and password through FakeHost.
        const auto encryptTo = [&](const QString &name, const QString &password) {
            test::FakeHost host;
            host.fileName = base.filePath("plain");
            host.passwordText = password;
            host.saveAnswer = base.filePath(name);
            return encfile::runEncrypt(host, test::kCheap);
        };
        for (const char *name : {"good.vdl", "damaged.vdl", "taken.vdl"})
            QCOMPARE(encryptTo(QString::fromUtf8(name), "right"), encfile::CommandStatus::Succeeded);
        // wrong.vdl is encrypted under another password, so "right" fails on it.
        QCOMPARE(encryptTo("wrong.vdl", "other"), encfile::CommandStatus::Succeeded);
        QByteArray damaged = test::readFile(base.filePath("damaged.vdl"));
        // One bit flipped 20 bytes from the end, so the file fails its check.
        damaged[damaged.size() - 20] = char(damaged[damaged.size() - 20] ^ 1);
        QVERIFY(test::writeFile(base.filePath("damaged.vdl"), damaged));
        // out/taken exists, so decrypting taken.vdl meets a name already there.
        QVERIFY(test::writeFile(base.filePath("out/taken"), "keep me"));

        host_->setFileNames({base.filePath("good.vdl"), base.filePath("wrong.vdl"), base.filePath("damaged.vdl"),
                             base.filePath("missing.vdl"), base.filePath("taken.vdl")});
        child<QLineEdit>("密码编辑框")->setText("right");
        host_->fileAnswers = {base.filePath("out")};
        // The first answer goes to the replace question, the second to the account's button,
        // 打开文件夹.
        host_->buttonAnswers = {answer, QStringLiteral("打开文件夹")};
        QTest::mouseClick(child("解密"), Qt::LeftButton);
        // value(0) gives an empty message if none was shown, so the comparison fails rather than
        // indexing past the end.
        QCOMPARE(host_->messages.value(0).text, QStringLiteral("以下文件已存在：\ntaken\n要全部替换，还是跳过它们？"));
        const QString out = QDir::toNativeSeparators(base.filePath("out"));
        account.replace(QStringLiteral("%OUT%"), out);
        QCOMPARE(test::readFile(base.filePath("out/taken")), takenAfter);
        // After 取消 only the question was shown, and out holds only taken.
        if (account.isEmpty()) {
            QCOMPARE(host_->messages.size(), 1);
            QCOMPARE(test::entriesOf(base.filePath("out")), QStringList{"taken"});
            return;
        }
        QCOMPARE(host_->messages.size(), 2);
        QCOMPARE(host_->messages[1].text, account);
        QCOMPARE(host_->messages[1].icon, QMessageBox::Critical);
        QCOMPARE(host_->messages[1].title, QStringLiteral("错误"));
        // The account's button opened the output folder.
        QCOMPARE(host_->openedFolders, QStringList{out}); // by its button
        QCOMPARE(test::readFile(base.filePath("out/good")), plain);
        // Only good and taken are in out: the failed files left nothing.
        QCOMPARE(test::entriesOf(base.filePath("out")), (QStringList{"good", "taken"}));
    }

    // 取消 in the middle of the third of five files, from the one progress
    // window that names the file: the first two stay whole, nothing else is
    // left, and the account says which were not finished.
    void cancellingSeveralFilesKeepsTheFinishedOnes()
    {
        QTemporaryDir base;
        QVERIFY(QDir(base.path()).mkdir("out"));
        // 48 MiB each with seed 9, large enough that the watcher sees the third file in progress.
        const QByteArray plain = test::randomBytes(48 << 20, 9);
        QStringList inputs;
        for (int i = 1; i <= 5; ++i) {
            inputs << base.filePath(QStringLiteral("文件 %1.bin").arg(i));
            QVERIFY(test::writeFile(inputs.last(), plain));
        }
        host_->setFileNames(inputs);
        child<QLineEdit>("密码编辑框")->setText("pw");
        host_->fileAnswers = {base.filePath("out")};
        ui::CommandRunner &runner = window_->runner();
        runner.setShowDelay(0);
        QStringList labels;
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            ui::ProgressWindow *dialog = runner.progressDialog();
            if (!dialog || !dialog->isVisible())
                return;
            // Only changes of the label are noted.
            if (labels.isEmpty() || labels.last() != dialog->labelText())
                labels << dialog->labelText();
            // 取消 is clicked once the label names the third file.
            if (dialog->labelText().startsWith(QStringLiteral("第 3/5 个：文件 3.bin\n")))
                QTest::mouseClick(dialog->findChild<QPushButton *>(), Qt::LeftButton); // 取消
        });
        watcher.start(5);
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        watcher.stop();
        // The first label names the first file.
        QVERIFY2(labels.value(0).startsWith(QStringLiteral("第 1/5 个：文件 1.bin\n")), qPrintable(labels.join('|')));
        // The first two are whole; the third, cancelled, left nothing.
        QCOMPARE(test::entriesOf(base.filePath("out")), (QStringList{"文件 1.bin.vdl", "文件 2.bin.vdl"}));
        QCOMPARE(host_->messages.size(), 1);
        // Its own title and a warning: never 成功.
        QVERIFY2(host_->messages[0].text.startsWith("已取消。成功加密 2/5 个文件。\n加密后的文件保存在“"
                                                    + QDir::toNativeSeparators(base.filePath("out"))
                                                    + "”。\n未完成的文件：\n文件 3.bin：已取消\n"),
                 qPrintable(host_->messages[0].text));
        QCOMPARE(host_->messages[0].title, QStringLiteral("已取消"));
        QCOMPARE(host_->messages[0].icon, QMessageBox::Warning);
        // The files never started are listed as 未处理.
        QVERIFY(host_->messages[0].text.endsWith(QStringLiteral("文件 5.bin：未处理")));
    }

    // A list edited by hand stays a list when the text names nothing: each
    // quoted name is one path; anything else is one path, as typed.
    void editingTheBox_data()
    {
        QTest::addColumn<QString>("typed"); // %D% is the folder
        QTest::addColumn<QStringList>("files");
        QTest::newRow("one removed by hand") << "\"%D%/one\" \"%D%/three\"" << QStringList{"%D%/one", "%D%/three"};
        // An escaped quote inside a quoted name, and two spaces between names, are still read as a
        // list.
        QTest::newRow("one added by hand") << "\"%D%/one\" \"%D%/two\"  \"%D%/t \\\"q\\\".txt\""
                                           << QStringList{"%D%/one", "%D%/two", "%D%/t \"q\".txt"};
        QTest::newRow("one quoted name") << "\"%D%/one\"" << QStringList{"%D%/one"};
        // Text after a closing quote makes the whole text one path, as typed.
        QTest::newRow("text after a quote") << "\"%D%/one\" \"%D%/two\"x" << QStringList{"\"%D%/one\" \"%D%/two\"x"};
        QTest::newRow("a quote left open") << "\"%D%/one\" \"%D%/two" << QStringList{"\"%D%/one\" \"%D%/two"};
        QTest::newRow("a typed path") << "%D%/one" << QStringList{"%D%/one"};
        // A file whose name holds quotes, typed without a leading quote, is one path.
        QTest::newRow("a file whose name is quoted") << "%D%/\"a\" \"b\"" << QStringList{"%D%/\"a\" \"b\""};
        // An empty box gives one empty name.
        QTest::newRow("empty") << "" << QStringList{""};
    }
    void editingTheBox()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, files);
        QTemporaryDir base;
        // The files exist, including the one whose name holds quotes.
        for (const char *name : {"one", "two", "three", "\"a\" \"b\""})
            QVERIFY(test::writeFile(base.filePath(QString::fromUtf8(name)), "x"));
        // The box starts as a list of three.
        host_->setFileNames({base.filePath("one"), base.filePath("two"), base.filePath("three")});
        auto *box = child<QLineEdit>("文件名编辑框");
        box->setFocus();
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        // Typed key by key, so every edit goes through the box; the copy is made because replace
        // changes the string.
        QTest::keyClicks(box, QString(typed).replace("%D%", base.path()));
        for (QString &file : files)
            file.replace("%D%", base.path());
        QCOMPARE(host_->fileNames(), files);
    }

    // Hand-edited, the list is still encrypted as several files.
    void encryptingAHandEditedList()
    {
        QTemporaryDir base;
        QVERIFY(QDir(base.path()).mkdir("out"));
        for (const char *name : {"one", "two", "three"})
            QVERIFY(test::writeFile(base.filePath(QString::fromUtf8(name)), name));
        host_->setFileNames({base.filePath("one"), base.filePath("two"), base.filePath("three")});
        auto *box = child<QLineEdit>("文件名编辑框");
        // Removes " then two's quoted path" from the list, leaving one and three.
        box->setText(box->text().remove(" \"" + base.filePath("two") + "\""));
        child<QLineEdit>("密码编辑框")->setText("pw");
        host_->fileAnswers = {base.filePath("out")};
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QCOMPARE(host_->messages.size(), 1);
        // The edited list still encrypts as several files, 2 of 2.
        QVERIFY2(host_->messages[0].text.startsWith(QStringLiteral("成功加密 2/2 个文件。")), qPrintable(host_->messages[0].text));
        QCOMPARE(test::entriesOf(base.filePath("out")), (QStringList{"one.vdl", "three.vdl"}));
    }

    // Several dropped files fill the box; a folder among them is encrypted as one file.
    void droppingSeveralFiles()
    {
        QVERIFY(QDir(dir_.path()).mkpath("dropped folder"));
        // Sends a drag enter and a drop carrying all the paths as local URLs.
        const auto drop = [this](const QStringList &paths) {
            QMimeData mime;
            QList<QUrl> urls;
            for (const QString &path : paths)
                urls << QUrl::fromLocalFile(path);
            mime.setUrls(urls);
            QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(window_.get(), &enter);
            QDropEvent event(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(window_.get(), &event);
        };
        const QStringList files{dir_.filePath("a.txt"), dir_.filePath("b.txt")};
        drop(files);
        // Each dropped path becomes one name, in native separators.
        QCOMPARE(host_->fileNames(), (QStringList{QDir::toNativeSeparators(files[0]), QDir::toNativeSeparators(files[1])}));
        const QString shown = child<QLineEdit>("文件名编辑框")->text();
        QVERIFY(!shown.isEmpty());

        // A folder among them becomes one NAME.tar.vdl beside the files' own.
        QVERIFY(test::writeFile(dir_.filePath("c.txt"), "c"));
        QVERIFY(test::writeFile(dir_.filePath("dropped folder/inside.txt"), "inside"));
        // A file and a folder dropped together: no message, two names.
        drop({dir_.filePath("c.txt"), dir_.filePath("dropped folder")});
        QCOMPARE(host_->messages.size(), 0);
        QCOMPARE(host_->fileNames().size(), 2);
        QVERIFY(QDir(dir_.path()).mkdir("out"));
        child<QLineEdit>("密码编辑框")->setText("密码");
        host_->fileAnswers = {dir_.filePath("out")};
        QTest::mouseClick(child("加密"), Qt::LeftButton);
        QCOMPARE(host_->messages.size(), 1);
        QVERIFY(host_->messages[0].text.startsWith(QStringLiteral("成功加密 2/2 个文件。\n")));
        // The folder became dropped folder.tar.vdl beside c.txt.vdl.
        QCOMPARE(test::entriesOf(dir_.filePath("out")), (QStringList{"c.txt.vdl", "dropped folder.tar.vdl"}));
        // The folder's encrypted file must not be empty.
        const QByteArray tar = QFileInfo(dir_.filePath("out/dropped folder.tar.vdl")).size() > 0 ? QByteArray("ok") : QByteArray();
        QCOMPARE(tar, QByteArray("ok"));
    }

    // The seam is wired: the real window host runs a real QFileDialog and QMessageBox.
    void realDialogsAreWired()
    {
        // A fresh window with its own host, so the dialogs are real.
        window_ = std::make_unique<ui::MainWindow>();
        window_->setKdfCost(test::kCheap);
        window_->show();
        QVERIFY(test::writeFile(dir_.filePath("real.txt"), "real dialogs"));
        window_->fileNameBox()->setText(dir_.filePath("real.txt"));
        window_->passwordBox()->setText("pw");
        const QString target = dir_.filePath("real.vdl");
        QStringList seen;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            // A file dialog is answered with the target and accepted.
            if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
                // The dialog lists folders asynchronously: accept once it holds the choice.
                dialog->findChild<QLineEdit *>("fileNameEdit")->setText(target);
                seen << dialog->objectName() + ":" + dialog->windowTitle();
                QMetaObject::invokeMethod(dialog, "accept");
            } else if (modal && modal->objectName() == "确认密码对话框" && modal->isVisible()) {
                seen << modal->objectName() + ":" + modal->windowTitle();
                QTest::keyClicks(modal->findChild<QLineEdit *>("确认密码编辑框"), "pw");
                QTest::keyClick(modal, Qt::Key_Return); // 确定 is the default button
            } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                seen << box->windowTitle() + ":" + box->text();
                box->accept();
            }
        });
        poll.start(20);
        // Never hang: whatever is still open after a while is closed, and the checks below fail.
        QTimer giveUp; // the test's own: a singleShot on this would outlive it and fire in a later test
        giveUp.setSingleShot(true);
        connect(&giveUp, &QTimer::timeout, this, [] {
            while (QWidget *modal = QApplication::activeModalWidget())
                modal->close();
        });
        giveUp.start(10000);
        QTest::mouseClick(window_->findChild<QWidget *>("加密"), Qt::LeftButton);
        poll.stop();
        // Three dialogs, in order: save, confirmation, success.
        QCOMPARE(seen, (QStringList{"通用对话框2:请输入欲保存到的文件名：", "确认密码对话框:确认密码",
                                    "成功:创建加密文件“" + QDir::toNativeSeparators(target) + "”成功！"}));
        QVERIFY(QFile::exists(target));
    }
};

// Creates the QApplication the widgets need and runs each private slot as a test, with init and
// cleanup around each.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
