// SPDX-License-Identifier: MIT
// Where a command writes: every file-system call the destination layer makes
// fails once, and the folder changes under the command at each step. Success
// must mean the whole file under the chosen name; anything else leaves the
// name absent or as it was, and nothing behind.
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "files/system_calls.h"
#include "test_support.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vardelin;
using encfile::CommandStatus;
using files::Call;
using files::testing::Fault;
using files::testing::Step;

namespace {

// Chooses the command and its host. OnePassDecrypt uses OnePassHost, whose destination is known
// before the work; Encrypt and WindowDecrypt use the plain FakeHost.
enum class Command { Encrypt, OnePassDecrypt, WindowDecrypt };
// Where a fault's call is made at all.
enum class Reach { Always, Creating, Replacing, ModeChange, ReplacingAsRoot };

// The command line's host: the destination is known before the work.
class OnePassHost : public test::FakeHost {
public:
    // Returned by mayReplaceAnyFile(); run() sets it from its force argument.
    bool force = false;
    bool destinationKnownBeforehand() const override { return true; }
    bool mayReplaceAnyFile() const override { return force; }
};

// Uses lstat, so a link's own mode is read, not its target's. A path that cannot be read gives 0,
// which no expected mode equals.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// Empty when the path is not a symbolic link.
QString linkTarget(const QString &path) { return QFileInfo(path).symLinkTarget(); }

// The access ACL in its short text form ("u::rw-,g::r--,o::---"), mask and
// named entries included.
QString aclOf(const QString &path)
{
    // A path whose ACL cannot be read shows as "(none)", which none of the expected texts equals.
    const acl_t acl = ::acl_get_file(QFile::encodeName(path).constData(), ACL_TYPE_ACCESS);
    if (!acl)
        return QStringLiteral("(none)");
    // Comma-separated and abbreviated, so the result compares as text against kAgreedAcl. Both the
    // text and the ACL are freed once the text is copied into a QString.
    char *text = ::acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
    const QString shown = QString::fromUtf8(text);
    ::acl_free(text);
    ::acl_free(acl);
    return shown;
}

// Sets the access ACL from its text form. Returns false when the text does not parse or the call
// fails.
bool setAcl(const QString &path, const char *text)
{
    const acl_t acl = ::acl_from_text(text);
    const bool set = acl && ::acl_set_file(QFile::encodeName(path).constData(), ACL_TYPE_ACCESS, acl) == 0;
    ::acl_free(acl);
    return set;
}

struct Owner {
    uid_t user;
    gid_t group;
    // Defaulted equality lets QCOMPARE compare owners directly.
    bool operator==(const Owner &) const = default;
};

// The lstat result is ignored, so a missing path reads as 0:0 from the zeroed struct.
Owner ownerOf(const QString &path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return {st.st_uid, st.st_gid};
}

// On a failed comparison, QTest prints an Owner as user:group through this overload. The string is
// allocated with qstrdup, as QTest expects.
char *toString(const Owner &owner) { return qstrdup(qPrintable(QStringLiteral("%1:%2").arg(owner.user).arg(owner.group))); }

// A file the user agreed to replace, as it might be set: another uid may
// read it through a named ACL entry its group may not, and (when the test
// runs as root) it belongs to someone else, in that user's own folder.
constexpr uid_t kOtherUser = 4242;
// The named entry lets kThirdUser read the file while the group entry allows nothing. The mask r--
// is what the group bits show, so the file's mode reads 0640, as destinationSwaps expects.
constexpr uid_t kThirdUser = 4243;
const char kAgreedAcl[] = "u::rw-,u:4243:r--,g::---,m::r--,o::---";
// Writes the old text and sets kAgreedAcl, which is all it does as non-root. As root it also gives
// the file and its folder to kOtherUser, so the file lies in its owner's own folder. Returns false
// when any step fails.
bool makeAgreedFile(const QString &path)
{
    if (!test::writeFile(path, "the file that was there") || !setAcl(path, kAgreedAcl))
        return false;
    if (::geteuid() != 0)
        return true;
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    return ::chown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser) == 0
        && ::chown(folder.constData(), kOtherUser, kOtherUser) == 0;
}

} // namespace

// Lets these types serve as test-data columns and QFETCH targets.
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(Reach)
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(QList<Fault>)

class DestinationTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // The plaintext of p("plain.vdl"); every decrypted result is compared against it.
    QByteArray plain_;
    QString p(const QString &name) const { return dir_.filePath(name); }

    // Runs one command into folder/out; returns its status.
    CommandStatus run(Command command, const QString &out, bool force = false)
    {
        // Both hosts exist, and the reference picks one. force is set on onePass only, so it
        // matters only for OnePassDecrypt. Encrypt reads p("plain"), and both decrypts read
        // p("plain.vdl") from initTestCase.
        OnePassHost onePass;
        test::FakeHost window;
        test::FakeHost &host = command == Command::OnePassDecrypt ? onePass : window;
        onePass.force = force;
        host.fileName = command == Command::Encrypt ? p("plain") : p("plain.vdl");
        host.passwordText = QStringLiteral("pw");
        host.saveAnswer = out;
        return command == Command::Encrypt ? encfile::runEncrypt(host, test::kCheap) : encfile::runDecrypt(host);
    }

    // What an encrypted file decrypts to, or nothing.
    QByteArray decrypted(const QString &path)
    {
        // Decrypts into a scratch folder of its own. A failure returns a marker that never equals
        // plain_.
        QTemporaryDir scratch;
        OnePassHost host;
        host.fileName = path;
        host.passwordText = QStringLiteral("pw");
        host.saveAnswer = scratch.filePath("back");
        return encfile::runDecrypt(host) == CommandStatus::Succeeded ? test::readFile(scratch.filePath("back"))
                                                                      : QByteArray("(not decryptable)");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        ::umask(022); // new encrypted files get 0644, so their mode is set by fchmod
        // Past 16 MiB, so write-back runs too.
        plain_ = test::randomBytes((17 << 20) + 12345, 5);
        QVERIFY(test::writeFile(p("plain"), plain_));
        // p("plain.vdl") is made once, before any fault is set, and every decrypt below reads it.
        test::FakeHost host;
        host.fileName = p("plain");
        host.passwordText = QStringLiteral("pw");
        host.saveAnswer = p("plain.vdl");
        QCOMPARE(encfile::runEncrypt(host, test::kCheap), CommandStatus::Succeeded);
    }

    // Runs after each test function, so faults or a hook left set by a check that returned early
    // cannot reach the next function.
    void cleanup() { files::testing::setFaults({}), files::testing::setStepHook({}); }

    void writeFaults_data()
    {
        // Each fault row is tried with each of the three commands, both writing a new name and
        // replacing a file: 33 rows times six, or 198 test rows. With "fails" false the fault is a
        // refusal the command must get past, such as EOPNOTSUPP from fallocate or EINVAL from the
        // exchange, and still succeed.
        QTest::addColumn<QList<Fault>>("faults");
        QTest::addColumn<Reach>("reach");
        QTest::addColumn<bool>("fails"); // else the ladder's next rung succeeds
        QTest::addColumn<Command>("command");
        QTest::addColumn<bool>("replacing");
        const struct {
            const char *name;
            QList<Fault> faults;
            Reach reach;
            bool fails;
        } rows[] = {
            {"write", {{Call::Write, EIO}}, Reach::Always, true},
            {"short write, then disk full", {{Call::Write, ENOSPC, 3, true}}, Reach::Always, true},
            {"sync_file_range", {{Call::SyncRange, EIO}}, Reach::Always, true},
            {"fdatasync", {{Call::DataSync, EIO}}, Reach::Always, true},
            {"folder fsync", {{Call::FolderSync, EIO}}, Reach::Always, true},
            {"fallocate: disk full", {{Call::Allocate, ENOSPC}}, Reach::Always, true},
            {"fallocate unsupported", {{Call::Allocate, EOPNOTSUPP}}, Reach::Always, false},
            {"linkat", {{Call::LinkEmptyPath, EIO, 1}}, Reach::Always, true},
            {"fchmod", {{Call::Chmod, EIO}}, Reach::ModeChange, true},
            {"close", {{Call::Close, EIO}}, Reach::Always, true},
            {"renameat2 exchange", {{Call::RenameExchange, EIO}}, Reach::Replacing, true},
            {"renameat2 exchange unsupported", {{Call::RenameExchange, EINVAL}}, Reach::Replacing, false},
            {"renameat2 exchange unsupported, then renameat",
             {{Call::RenameExchange, EINVAL}, {Call::Rename, EIO}}, Reach::Replacing, true},
            {"O_TMPFILE refused", {{Call::OpenTmpFile, EOPNOTSUPP}}, Reach::Always, false},
            {"O_TMPFILE refused, then renameat2 noreplace",
             {{Call::OpenTmpFile, EOPNOTSUPP}, {Call::RenameNoReplace, EIO}}, Reach::Creating, true},
            {"O_TMPFILE refused, noreplace unsupported",
             {{Call::OpenTmpFile, EOPNOTSUPP}, {Call::RenameNoReplace, EINVAL}}, Reach::Creating, false},
            {"O_TMPFILE refused, noreplace unsupported, then renameat",
             {{Call::OpenTmpFile, EOPNOTSUPP}, {Call::RenameNoReplace, EINVAL}, {Call::Rename, EIO}}, Reach::Creating,
             true},
            {"AT_EMPTY_PATH refused", {{Call::LinkEmptyPath, ENOENT}}, Reach::Always, false},
            {"AT_EMPTY_PATH refused, then linkat through /proc",
             {{Call::LinkEmptyPath, ENOENT}, {Call::LinkProc, EIO, 1}}, Reach::Always, true},
            {"no /proc", {{Call::LinkEmptyPath, ENOENT}, {Call::LinkProc, ENOENT}}, Reach::Always, false},
            {"fstatat at the check", {{Call::Stat, EIO}}, Reach::Always, true},
            {"fstatat at the commit", {{Call::Stat, EIO, 1}}, Reach::Always, true},
            {"fstatat of the file swapped out", {{Call::Stat, EIO, 2}}, Reach::Replacing, false},
            {"fstat of the folder", {{Call::Fstat, EIO}}, Reach::Always, true},
            {"fstat of the work", {{Call::Fstat, EIO, 1}}, Reach::Always, true},
            {"fstat of the file replaced", {{Call::Fstat, EIO, 2}}, Reach::Replacing, true},
            {"the probe's open", {{Call::OpenProbe, EIO}}, Reach::Always, false},
            {"the probe's unlinkat, once", {{Call::Unlink, EIO}}, Reach::Always, false},
            {"folder unreadable", {{Call::OpenFolder, EACCES}}, Reach::Always, false},
            {"folder unreadable, then its O_PATH open", {{Call::OpenFolder, EACCES}, {Call::OpenPath, EIO}},
             Reach::Always, true},
            {"folder unreadable, then F_DUPFD", {{Call::OpenFolder, EACCES}, {Call::DupFd, EMFILE}}, Reach::Always,
             true},
            {"acl_set_fd", {{Call::SetAcl, EIO}}, Reach::Replacing, true},
            {"fchown", {{Call::Chown, EIO}}, Reach::ReplacingAsRoot, true},
        };
        // Row names read like "write: encrypt, new".
        for (const auto &row : rows)
            for (const Command command : {Command::Encrypt, Command::OnePassDecrypt, Command::WindowDecrypt})
                for (const bool replacing : {false, true})
                    QTest::addRow("%s: %s, %s", row.name,
                                  command == Command::Encrypt          ? "encrypt"
                                      : command == Command::OnePassDecrypt ? "one-pass decrypt"
                                                                           : "window decrypt",
                                  replacing ? "replacing" : "new")
                        << row.faults << row.reach << row.fails << command << replacing;
    }

    void writeFaults()
    {
        QFETCH(QList<Fault>, faults);
        QFETCH(Reach, reach);
        QFETCH(bool, fails);
        QFETCH(Command, command);
        QFETCH(bool, replacing);
        QTemporaryDir folder;
        const QString out = folder.filePath("out");
        const QByteArray old("the file that was there");
        // The file to be replaced is 0640. A replace that hands its mode on therefore shows 0640,
        // not the 0644 or 0600 of a new file.
        if (replacing) {
            QVERIFY(test::writeFile(out, old));
            QVERIFY(QFile::setPermissions(out, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        }
        const bool encrypting = command == Command::Encrypt;
        // Whether this row's faulted calls are made at all. Replacing and Creating rows depend on
        // replacing; ReplacingAsRoot also needs root; ModeChange applies when replacing or
        // encrypting, the cases where this test expects the mode to be set.
        const bool reached = reach == Reach::Always || (reach == Reach::Replacing && replacing)
            || (reach == Reach::ReplacingAsRoot && replacing && ::geteuid() == 0)
            || (reach == Reach::Creating && !replacing)
            || (reach == Reach::ModeChange && (replacing || encrypting));

        // The faults are set only around run() and cleared before the checks, so decrypted() below
        // runs without them.
        files::testing::setFaults(std::vector<Fault>(faults.begin(), faults.end()));
        const CommandStatus status = run(command, out);
        const int applied = files::testing::faultsApplied();
        files::testing::setFaults({});

        // The listed faults must all be hit exactly when the row is reached. A fault hit where it
        // should not be, or missed where it should be hit, fails here.
        QCOMPARE(applied == faults.size(), reached);
        // The folder holds "out" only after a success or when it was there before; mid(0, 0) gives
        // the empty list. No work file or temporary name may be left behind.
        QCOMPARE(test::entriesOf(folder.path()), QStringList{"out"}.mid(0, status == CommandStatus::Succeeded || replacing ? 1 : 0));
        // A failing fault that was reached must end in the command's not-created status, with the
        // old file intact. A row that was not reached, or whose fault is only a fallback, must
        // succeed like a run without faults.
        if (fails && reached) {
            QCOMPARE(status, encrypting ? CommandStatus::EncryptedFileNotCreated : CommandStatus::DecryptedFileNotCreated);
            if (replacing)
                QCOMPARE(test::readFile(out), old);
            return;
        }
        QCOMPARE(status, CommandStatus::Succeeded);
        QCOMPARE(encrypting ? decrypted(out) : test::readFile(out), plain_);
        // A replaced file keeps 0640. A new encrypted file gets 0644 under the umask 022 from
        // initTestCase, and a new decrypted one gets 0600.
        const mode_t expected = replacing ? 0640 : encrypting ? 0644 : 0600;
        QCOMPARE(modeOf(out) & 07777, expected);
    }

    // Without an exchange, a replaced file steps aside and comes back when
    // the folder cannot be flushed.
    void replacedFileBackAfterAFailedFlushWithoutExchange_data()
    {
        QTest::addColumn<Command>("command");
        QTest::newRow("encrypt") << Command::Encrypt;
        QTest::newRow("one-pass decrypt") << Command::OnePassDecrypt;
        QTest::newRow("window decrypt") << Command::WindowDecrypt;
    }
    void replacedFileBackAfterAFailedFlushWithoutExchange()
    {
        QFETCH(Command, command);
        QTemporaryDir folder;
        const QString out = folder.filePath("out");
        QVERIFY(test::writeFile(out, "the file that was there"));
        // EINVAL from the exchange makes the command do without it, and then the folder flush
        // fails. Both faults must be hit.
        files::testing::setFaults({{Call::RenameExchange, EINVAL}, {Call::FolderSync, EIO}});
        const CommandStatus status = run(command, out);
        QCOMPARE(files::testing::faultsApplied(), 2);
        files::testing::setFaults({});
        QCOMPARE(status, command == Command::Encrypt ? CommandStatus::EncryptedFileNotCreated
                                                     : CommandStatus::DecryptedFileNotCreated);
        // Only "out" is left, with its old text, so the file that stepped aside is back under its
        // name.
        QCOMPARE(test::entriesOf(folder.path()), QStringList{"out"});
        QCOMPARE(test::readFile(out), QByteArray("the file that was there"));
    }

    // What is at the name when the command commits decides, judged against
    // what the user agreed to when asked; a link is never written through.
    // Only the agreed file hands on its mode, ACL and (to root) its owner.
    void destinationSwaps_data()
    {
        QTest::addColumn<Step>("step");
        QTest::addColumn<bool>("fileAtQuestion");
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("force");
        QTest::addColumn<CommandStatus>("expected");
        const QStringList changes{"nothing", "remove", "another file", "link to another folder", "link to nothing",
                                  "folder", "fifo"};
        // Four steps, a file or nothing at the question, seven changes, and force on or off.
        // "remove" is skipped where there was nothing to remove, which leaves 104 rows.
        for (const Step step : {Step::BeforeCheck, Step::AfterCheck, Step::AfterOpen, Step::BeforeCommit})
            for (const bool fileAtQuestion : {false, true})
                for (const QString &change : changes)
                    for (const bool force : {false, true}) {
                        if (!fileAtQuestion && change == "remove")
                            continue;
                        // Links, folders and fifos are refused whatever force says. A new file in
                        // place of what the user agreed to is refused unless forced, and
                        // everything else succeeds. For example, a file at the question swapped
                        // for another file after the open gives DestinationAppeared without
                        // --force and Succeeded with it.
                        const bool special = change.startsWith("link") || change == "folder" || change == "fifo";
                        const CommandStatus expected = special ? CommandStatus::DestinationNotRegular
                            : change == "another file" && !force ? CommandStatus::DestinationAppeared
                                                                 : CommandStatus::Succeeded;
                        QTest::addRow("%s, %s at the question, %s%s",
                                      step == Step::BeforeCheck      ? "before the check"
                                          : step == Step::AfterCheck ? "after the check"
                                          : step == Step::AfterOpen  ? "after the open"
                                                                     : "before the commit",
                                      fileAtQuestion ? "a file" : "nothing", qPrintable(change),
                                      force ? ", --force" : "")
                            << step << fileAtQuestion << change << force << expected;
                    }
    }

    void destinationSwaps()
    {
        QFETCH(Step, step);
        QFETCH(bool, fileAtQuestion);
        QFETCH(QString, change);
        QFETCH(bool, force);
        QFETCH(CommandStatus, expected);
        QTemporaryDir folder, elsewhere;
        const QString out = folder.filePath("out");
        const QString outside = elsewhere.filePath("theirs");
        // A file outside the chosen folder; a write through a link to it would change its text.
        QVERIFY(test::writeFile(outside, "someone else's file"));
        if (fileAtQuestion)
            QVERIFY(makeAgreedFile(out));
        // Read before any change. A success that keeps the agreed file must keep this owner, which
        // as root is kOtherUser.
        const Owner agreedOwner = ownerOf(out);

        bool changed = false;
        // The hook may be called at several steps, and changed makes it act only once, at the
        // chosen one. Each change but "nothing" first removes out, then puts the new thing there;
        // "remove" leaves the name empty.
        files::testing::setStepHook([&](Step now) {
            if (now != step || changed)
                return;
            changed = true;
            if (change == "nothing")
                return;
            QFile::remove(out);
            if (change == "another file")
                test::writeFile(out, "a file that appeared");
            else if (change == "link to another folder")
                QFile::link(outside, out);
            else if (change == "link to nothing")
                QFile::link(elsewhere.filePath("missing"), out);
            else if (change == "folder")
                QDir().mkdir(out);
            else if (change == "fifo")
                ::mkfifo(QFile::encodeName(out).constData(), 0600);
        });
        // Always a one-pass decrypt, whose destination is known before the work.
        const CommandStatus status = run(Command::OnePassDecrypt, out, force);
        files::testing::setStepHook({});

        // Proves the chosen step was reached, so the row tested what its name says.
        QVERIFY(changed);
        QCOMPARE(status, expected);
        // Nothing written outside the chosen folder, nothing left inside it.
        QCOMPARE(test::readFile(outside), QByteArray("someone else's file"));
        QCOMPARE(test::entriesOf(elsewhere.path()), QStringList{"theirs"});
        // Hidden and system entries are listed too, so a leftover temporary file or a fifo counts.
        // "out" may be missing only where it was removed and the command failed.
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{"out"}.mid(0, change == "remove" && status != CommandStatus::Succeeded ? 0 : 1));
        if (status == CommandStatus::Succeeded) {
            QVERIFY(!QFileInfo(out).isSymLink());
            QCOMPARE(test::readFile(out), plain_);
            // Only an agreed file left untouched hands on its mode 0640, its ACL and its owner.
            // Any other success is a new file: 0600, a minimal ACL, and the caller's effective
            // user and group.
            if (fileAtQuestion && change == "nothing") {
                QCOMPARE(modeOf(out) & 07777, mode_t(0640));
                QCOMPARE(aclOf(out), QString::fromLatin1(kAgreedAcl));
                QCOMPARE(ownerOf(out), agreedOwner);
            } else {
                QCOMPARE(modeOf(out) & 07777, mode_t(0600));
                QCOMPARE(aclOf(out), QStringLiteral("u::rw-,g::---,o::---"));
                QCOMPARE(ownerOf(out), (Owner{::geteuid(), ::getegid()}));
            }
        } else if (change == "link to another folder") {
            QCOMPARE(linkTarget(out), outside);
        } else if (change == "another file") {
            QCOMPARE(test::readFile(out), QByteArray("a file that appeared"));
        } else if (fileAtQuestion && change == "nothing") {
            QCOMPARE(test::readFile(out), QByteArray("the file that was there"));
        }
    }

    // An undo whose second step fails too is a failure, and an old file that
    // could not be removed after the commit is not hidden: either way the
    // message names where the old file now is, and it is intact there.
    void undoThatFailsSaysWhereTheOldFileIs_data()
    {
        QTest::addColumn<QList<Fault>>("faults");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<bool>("workAtName"); // else the name is empty
        // The folder flush fails and so does the exchange back. The command fails, and the work
        // stays at the name.
        QTest::newRow("folder flush, then the swap back")
            << QList<Fault>{{Call::FolderSync, EIO}, {Call::RenameExchange, EIO, 1}} << false << true;
        // Removing the old file after the commit fails both times. The command still succeeds, and
        // the old file stays under another name.
        QTest::newRow("the old file's unlinkat, twice")
            << QList<Fault>{{Call::Unlink, EIO, 1}, {Call::Unlink, EIO}} << true << true;
        QTest::newRow("no exchange: folder flush, then the rename back")
            << QList<Fault>{{Call::RenameExchange, EINVAL}, {Call::FolderSync, EIO}, {Call::Rename, EIO, 2}} << false
            << true;
        // With no exchange, the rename into place fails and so does the rename back, so the name
        // is left empty.
        QTest::newRow("no exchange: the rename into place, then the rename back")
            << QList<Fault>{{Call::RenameExchange, EINVAL}, {Call::Rename, EIO, 1}, {Call::Rename, EIO}} << false
            << false;
        QTest::newRow("no exchange: the old file's unlinkat, twice")
            << QList<Fault>{{Call::RenameExchange, EINVAL}, {Call::Unlink, EIO, 1}, {Call::Unlink, EIO}} << true
            << true;
    }
    void undoThatFailsSaysWhereTheOldFileIs()
    {
        QFETCH(QList<Fault>, faults);
        QFETCH(bool, succeeds);
        QFETCH(bool, workAtName);
        QTemporaryDir folder;
        const QString out = folder.filePath("out");
        QVERIFY(test::writeFile(out, "the file that was there"));
        OnePassHost host;
        host.fileName = p("plain.vdl");
        host.passwordText = QStringLiteral("pw");
        host.saveAnswer = out;
        files::testing::setFaults(std::vector<Fault>(faults.begin(), faults.end()));
        const CommandStatus status = encfile::runDecrypt(host);
        QCOMPARE(files::testing::faultsApplied(), faults.size());
        files::testing::setFaults({});

        QCOMPARE(status, succeeds ? CommandStatus::Succeeded : CommandStatus::DecryptedFileNotCreated);
        // Besides "out", exactly one entry must remain: the old file under whatever name it now
        // has, with its text intact.
        QStringList left = test::entriesOf(folder.path());
        QCOMPARE(left.removeAll("out"), workAtName ? 1 : 0);
        QCOMPARE(left.size(), 1);
        const QString oldFile = folder.filePath(left[0]);
        QCOMPARE(test::readFile(oldFile), QByteArray("the file that was there"));
        if (workAtName)
            QCOMPARE(test::readFile(out), plain_);
        QCOMPARE(host.messages.size(), 1);
        // The one message quotes that path in “ ”. Its icon is Error on failure and Information on
        // success.
        QVERIFY2(host.messages[0].text.contains(u'“' + oldFile + u'”'), qPrintable(host.messages[0].text));
        QCOMPARE(host.messages[0].icon, succeeds ? encfile::MessageIcon::Information : encfile::MessageIcon::Error);
    }

    // The destination is resolved as the kernel resolves it: "link/.." is
    // the parent of the link's target, whatever the text says.
    void pathsAsTheKernelResolvesThem()
    {
        // away links to elsewhere/sub and back links to here/sub. The kernel therefore reads
        // away/.. as elsewhere and back/.. as here, while the text alone would read both as here.
        QTemporaryDir here, elsewhere;
        QVERIFY(QDir(elsewhere.path()).mkdir("sub") && QDir(here.path()).mkdir("sub"));
        QVERIFY(QFile::link(elsewhere.filePath("sub"), here.filePath("away")));
        QVERIFY(QFile::link(here.filePath("sub"), here.filePath("back")));
        QVERIFY(test::writeFile(here.filePath("out"), "mine"));
        QVERIFY(test::writeFile(here.filePath("secret"), plain_));

        // A new name there, not the file the text names here.
        OnePassHost decrypting;
        decrypting.fileName = p("plain.vdl");
        decrypting.passwordText = QStringLiteral("pw");
        // Resolves to elsewhere/out, a new file there, so here/out keeps "mine".
        decrypting.saveAnswer = here.filePath("away/../out");
        QCOMPARE(encfile::runDecrypt(decrypting), CommandStatus::Succeeded);
        QCOMPARE(test::readFile(here.filePath("out")), QByteArray("mine"));
        QCOMPARE(test::readFile(elsewhere.filePath("out")), plain_);

        // The only plain copy, named through a link: the same file.
        test::FakeHost encrypting;
        encrypting.fileName = here.filePath("secret");
        encrypting.passwordText = QStringLiteral("pw");
        // Resolves to here/secret itself, the source, so the command refuses with
        // DestinationIsSource and the plain copy stays.
        encrypting.saveAnswer = here.filePath("back/../secret");
        QCOMPARE(encfile::runEncrypt(encrypting, test::kCheap), CommandStatus::DestinationIsSource);
        QCOMPARE(test::readFile(here.filePath("secret")), plain_);
        // And a name that only reads like it.
        encrypting.saveAnswer = here.filePath("away/../secret");
        QCOMPARE(encfile::runEncrypt(encrypting, test::kCheap), CommandStatus::Succeeded);
        QCOMPARE(test::readFile(here.filePath("secret")), plain_);
        QCOMPARE(decrypted(elsewhere.filePath("secret")), plain_);
    }

    // A link to a regular file counts as that file, resolved once by the
    // kernel: its target is written and the link stays.
    void linkToAFileWritesItsTarget()
    {
        QTemporaryDir folder, elsewhere;
        const QString target = elsewhere.filePath("target");
        QVERIFY(test::writeFile(target, "old"));
        // The target is 0640, so its mode after the run shows the target's mode was handed on
        // rather than replaced by a new 0600 file.
        QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        QVERIFY(QFile::link(target, folder.filePath("link")));
        QCOMPARE(run(Command::OnePassDecrypt, folder.filePath("link")), CommandStatus::Succeeded);
        QCOMPARE(linkTarget(folder.filePath("link")), target);
        QCOMPARE(test::readFile(target), plain_);
        QCOMPARE(modeOf(target) & 07777, mode_t(0640));
        // No temporary name is left beside the target.
        QCOMPARE(test::entriesOf(elsewhere.path()), QStringList{"target"});
    }

    // Where a third user could have put it (a sticky folder anyone may
    // write, a folder a group shares), another user's link is never
    // followed, even with --force and with fs.protected_symlinks off: it
    // would aim the work at any file of the caller's. Nor is it in a
    // user's own folder: only the caller's own link is.
    void anotherUsersLinkIsNeverFollowed_data()
    {
        QTest::addColumn<mode_t>("folderMode");
        QTest::addColumn<bool>("othersLink");
        // Three folders: sticky and writable by anyone, setgid and shared by a group, and 0755,
        // which is given to kOtherUser below so it is that user's own. Each folder is tried with a
        // link owned by kOtherUser and with one owned by the caller.
        for (const mode_t mode : {mode_t(01777), mode_t(02770), mode_t(0755)}) {
            QTest::addRow("another user's link, folder %o", unsigned(mode)) << mode << true;
            QTest::addRow("the caller's own link, folder %o", unsigned(mode)) << mode << false;
        }
    }
    void anotherUsersLinkIsNeverFollowed()
    {
        QFETCH(mode_t, folderMode);
        QFETCH(bool, othersLink);
        if (::geteuid() != 0)
            QSKIP("needs root to give a link to another user");
        QTemporaryDir shared, elsewhere;
        const QByteArray sharedPath = QFile::encodeName(shared.path());
        QVERIFY(::chmod(sharedPath.constData(), folderMode) == 0);
        if (folderMode == 0755)
            QVERIFY(::chown(sharedPath.constData(), kOtherUser, kOtherUser) == 0);
        const QString target = elsewhere.filePath("target");
        QVERIFY(test::writeFile(target, "the caller's file"));
        const QString link = shared.filePath("out");
        QVERIFY(QFile::link(target, link));
        // lchown changes the link itself, not the caller's target.
        if (othersLink)
            QVERIFY(::lchown(QFile::encodeName(link).constData(), kOtherUser, kOtherUser) == 0);
        // Both commands run forced. A link owned by kOtherUser must be refused each time, and one
        // owned by the caller must be followed.
        for (const Command command : {Command::OnePassDecrypt, Command::Encrypt}) {
            const CommandStatus status = run(command, link, true);
            QCOMPARE(status, othersLink ? CommandStatus::DestinationNotRegular : CommandStatus::Succeeded);
            QCOMPARE(linkTarget(link), target);
            if (othersLink)
                QCOMPARE(test::readFile(target), QByteArray("the caller's file"));
            // System: a link the kernel will not follow is listed too.
            QCOMPARE(QDir(shared.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList{"out"});
        }
    }

    // Another user's file is replaced, even with --force, only where no
    // third user could have put it: a folder nobody but the caller, root and
    // that user can write. There root keeps it that user's only in that
    // user's own folder; elsewhere the result is the caller's, as a new file.
    void anotherUsersFileIsReplacedOnlyWhereNoThirdUserWrites_data()
    {
        QTest::addColumn<mode_t>("folderMode");
        QTest::addColumn<uid_t>("folderOwner");
        QTest::addColumn<CommandStatus>("expected");
        QTest::addColumn<uid_t>("resultOwner");
        // A refusal leaves the planted file, so its owner stays kOtherUser.
        const CommandStatus refused = CommandStatus::DestinationAppeared;
        QTest::newRow("the user's own folder") << mode_t(0755) << kOtherUser << CommandStatus::Succeeded << kOtherUser;
        QTest::newRow("root's own folder") << mode_t(0755) << uid_t(0) << CommandStatus::Succeeded << uid_t(0);
        QTest::newRow("a group's folder, setgid") << mode_t(02770) << uid_t(0) << refused << kOtherUser;
        QTest::newRow("the user's folder, group may write") << mode_t(0775) << kOtherUser << refused << kOtherUser;
        QTest::newRow("a third user's folder") << mode_t(0755) << kThirdUser << refused << kOtherUser;
        QTest::newRow("sticky, anyone may write") << mode_t(01777) << uid_t(0) << refused << kOtherUser;
    }
    void anotherUsersFileIsReplacedOnlyWhereNoThirdUserWrites()
    {
        QFETCH(mode_t, folderMode);
        QFETCH(uid_t, folderOwner);
        QFETCH(CommandStatus, expected);
        QFETCH(uid_t, resultOwner);
        if (::geteuid() != 0)
            QSKIP("needs root to give files to other users");
        QTemporaryDir folder;
        const QByteArray folderPath = QFile::encodeName(folder.path());
        const QString out = folder.filePath("out");
        // The planted file is 0644 and belongs to kOtherUser; the folder's owner and mode come
        // from the row.
        QVERIFY(test::writeFile(out, "planted"));
        QVERIFY(::chmod(QFile::encodeName(out).constData(), 0644) == 0);
        QVERIFY(::chown(QFile::encodeName(out).constData(), kOtherUser, kOtherUser) == 0);
        QVERIFY(::chown(folderPath.constData(), folderOwner, folderOwner) == 0);
        QVERIFY(::chmod(folderPath.constData(), folderMode) == 0);
        QCOMPARE(run(Command::OnePassDecrypt, out, true), expected);
        QCOMPARE(ownerOf(out).user, resultOwner);
        if (expected != CommandStatus::Succeeded) {
            QCOMPARE(test::readFile(out), QByteArray("planted"));
        } else {
            QCOMPARE(test::readFile(out), plain_);
            // A result still owned by kOtherUser keeps the planted 0644. One that became root's is
            // a new file, 0600.
            QCOMPARE(modeOf(out) & 07777, mode_t(resultOwner == 0 ? 0600 : 0644));
        }
        // No temporary name is left, whether the file was refused or replaced.
        QCOMPARE(test::entriesOf(folder.path()), QStringList{"out"});
    }

    // The verdict on the file comes first: a damaged file is called damaged
    // even where nothing could be written.
    void verdictBeforeWriteFailure_data()
    {
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<CommandStatus>("expected");
        QTest::newRow("sound file") << false << CommandStatus::DecryptedFileNotCreated;
        QTest::newRow("damaged file") << true << CommandStatus::Tampered;
    }
    void verdictBeforeWriteFailure()
    {
        QFETCH(bool, damaged);
        QFETCH(CommandStatus, expected);
        QTemporaryDir folder;
        QByteArray encrypted = test::readFile(p("plain.vdl"));
        // Chopping the last byte damages the final chunk.
        if (damaged)
            encrypted.chop(1);
        QVERIFY(test::writeFile(folder.filePath("in.vdl"), encrypted));
        OnePassHost host;
        host.fileName = folder.filePath("in.vdl");
        host.passwordText = QStringLiteral("pw");
        host.saveAnswer = folder.filePath("out");
        // The temporary-file open fails with EACCES, so no output can be made, and cleanup()
        // clears the fault afterwards. The sound file ends in DecryptedFileNotCreated and the cut
        // one in Tampered; neither leaves "out".
        files::testing::setFaults({{Call::OpenTmpFile, EACCES}});
        QCOMPARE(encfile::runDecrypt(host), expected);
        QVERIFY(!QFile::exists(folder.filePath("out")));
    }
};

QTEST_GUILESS_MAIN(DestinationTest)
#include "destination_test.moc"
