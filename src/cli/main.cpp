// SPDX-License-Identifier: MIT
// vardelin-cli: the encrypt, decrypt and verify commands for scripts and
// machines without a display.
#include "cli/cli_host.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/password_input.h"
#include "cli/several_files.h"
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "encfile/messages.h"
#include "files/file_kind.h"
#include "version.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QFileInfo>
#include <QList>
#include <QTextStream>

#include <cstring>
#include <optional>

using vardelin::encfile::CommandStatus;
using namespace vardelin::cli; // the exit codes

namespace {

// Printed alone after a usage problem, followed by a pointer to --help, and together with kDetails
// for --help itself.
const char kSynopsis[] = R"(Usage:
  vardelin-cli encrypt [--password-file FILE] [--strength interactive|moderate|sensitive] [--force]
                       [--skip-unreadable] [--allow-empty-password] IN OUT
  vardelin-cli encrypt [--password-file FILE] [--strength interactive|moderate|sensitive] [--force]
                       [--allow-empty-password] IN... DIR
  vardelin-cli decrypt [--password-file FILE] [--force] [--archive] IN OUT
  vardelin-cli decrypt [--password-file FILE] [--force] IN... DIR
  vardelin-cli verify  [--password-file FILE] IN...
  vardelin-cli --help | --version
)";

// The exit numbers listed here are the ExitCode values that exitCodeFor and main return, so a
// change to either must be made here too.
const char kDetails[] = R"(
encrypt encrypts IN into OUT; a folder IN becomes one file whose contents
are a tar archive of it (name it NAME.tar.vdl). decrypt checks the encrypted file IN
(signature, password, contents) and restores the plain file as OUT. verify
runs every check of decrypt and writes nothing. OUT is written whole or not
at all, and only once every check has passed.

Several files: with two or more INs the last argument is an existing folder
DIR, and each IN is written there under its own name: NAME.vdl when
encrypting; when decrypting NAME.vdl becomes NAME, and any other name gets
.out. The password is read once. Each file gets one line on standard error,
then a summary line follows; one file's failure does not stop the others.
Files are committed in order: an interrupt keeps the files finished before it
and leaves nothing of the rest. With one IN, OUT is the new file's own name,
and an existing folder there is refused (exit 4).

Options:
  --password-file FILE  read the password from FILE: its text up to the first
                        LF, without the CRs that end it ("pw" CR CR LF and
                        "pw" CR both give "pw"); every other byte counts, a
                        byte-order mark too. Otherwise it is asked on the
                        terminal, twice when encrypting. Either way it must be
                        valid UTF-8 and at most 4096 bytes.
  --allow-empty-password
                        encrypt with an empty password, which anyone can
                        open; without it encrypt refuses one (exit 16).
                        Decrypt and verify take an empty password as any other
  --strength LEVEL      key-derivation cost when encrypting (default moderate);
                        decrypting takes the cost from the file
  --force               replace OUT if it exists, or if a file appears there
                        while the command works (never a folder)
  --archive             decrypt a folder's NAME.tar.vdl to the .tar file itself,
                        byte for byte, instead of restoring the folder
  --skip-unreadable     encrypt a folder without the entries that cannot be
                        stored (devices, FIFOs, sockets, unreadable files,
                        names that are not UTF-8); the final message lists
                        them. Without it such entries stop the command
                        before any work.
  --help                show this text
  --version             show the version
  --                    take every later argument as a name

Files:
  IN must be a regular file, or for encrypt a folder; a symbolic link to
  either is followed. FIFOs, sockets and devices are refused, without
  waiting on them. In a folder, links are stored as links and never
  followed; a file with several names is stored once per name; owners,
  setuid, setgid and sticky bits are not kept; modes and modification
  times (to the nanosecond) are.
  OUT may be a new name, an existing regular file, or a symbolic link to an
  existing regular file, which counts as that file: the target is written and
  the link stays. A dangling link, directory, device, FIFO or socket is
  refused, with or without --force.
  IN, OUT and FILE must be valid UTF-8 names, so that they are kept exactly;
  rename a file whose name is not. Control characters in names are shown as
  \xNN in messages.
  Folders: decrypting IN named NAME.tar.vdl whose archive starts with a
  folder restores that folder as OUT, which must not exist (not even with
  --force). The folder is built in a private staging folder .vardelin-<hex>.d
  beside OUT and appears whole or not at all. An archive with absolute names,
  .., entries outside its one top folder, duplicates, entries under a link,
  hard links, devices, FIFOs, setuid bits, sparse files, ACLs, extended
  attributes, file flags, NULs in names, malformed numbers, times outside
  1901-2446, sizes that disagree with the data or data after its end is
  refused as a whole (status 26);
  --archive still restores it as the .tar file.
  A new decrypted file gets mode 0600 (only its owner may read it); a new
  encrypted file gets the usual default (0666 minus the umask). A file at
  OUT when the command starts, replaced with --force, keeps its mode and
  ACL if it is yours (run as root: a user's file in that user's own folder
  also keeps its owner); any other file replaced gets the new file's mode
  and you as owner. Extended attributes are not kept. Another user's file
  at OUT is never replaced, even with --force, unless nobody but you, root
  and that user can write in its folder (so never in /tmp or a folder a
  group shares); a link at OUT is followed only if it is your own.
  Ctrl-C, Ctrl-\ or SIGTERM stops the command at the next block, or once
  the key is derived, and keeps nothing; a second one ends the program at
  once.

Exit status (with several files: 0 only if every file succeeded, else 130 if
interrupted, else the status of the first file that failed):
    0  success
    1  wrong usage, or a name that is not valid UTF-8, or DIR is not an
       existing folder (several files)
    2  OUT exists and --force was not given, a file appeared at OUT while
       the command worked, or OUT is another user's file in a folder
       others may write too
    3  no password: no terminal to ask on, unreadable password file, password
       not valid UTF-8 or longer than 4096 bytes, or the two entries differ
    4  OUT is not a regular file or your own link to one
    5  out of memory
   10  IN does not exist                       (encrypt)
   11  IN could not be read whole, or changed while read (encrypt)
   12  OUT is IN itself, or lies in the folder IN (encrypt)
   13  the encrypted file could not be created (encrypt)
   14  IN is not a regular file or a folder    (encrypt)
   15  the folder IN holds entries that cannot be stored, and
       --skip-unreadable was not given         (encrypt)
   16  the password is empty, and --allow-empty-password was not given
                                               (encrypt)
   20  IN could not be opened                  (decrypt, verify)
   21  IN is not an encrypted file             (decrypt, verify)
   22  wrong password                          (decrypt, verify)
   23  IN has been damaged or altered          (decrypt, verify)
   24  the decrypted file could not be created (decrypt)
   25  IN is not a regular file                (decrypt, verify)
   26  IN is sound, but its folder's archive breaks a rule (decrypt, verify)
  130  interrupted
)";

// A name as given; it is used only once known to be valid UTF-8.
struct Name {
    // bytes is the argument exactly as given; text stays empty until parseArguments has checked
    // bytes as UTF-8 and decoded them, so an unchecked name is never used.
    QByteArray bytes;
    QString text;
};

struct Arguments {
    QByteArray command;
    QList<Name> inputs;
    // Left empty for verify, which takes no OUT; parseArguments then skips it in the UTF-8 check.
    Name output; // OUT, or DIR with several inputs
    Name passwordFile;
    bool passwordFileGiven = false;
    // Stays moderate unless --strength names another level; a repeated --strength keeps the last
    // one.
    vardelin::stream::KdfCost cost = vardelin::stream::KdfCost::moderate();
    bool force = false;
    bool archive = false;
    bool skipUnreadable = false;
    bool allowEmptyPassword = false;
    bool help = false;
    bool version = false;
};

// Only an exact, case-sensitive match is accepted: "Moderate" gives nullopt, which parseArguments
// reports as an unknown strength.
std::optional<vardelin::stream::KdfCost> costNamed(QByteArrayView name)
{
    using vardelin::stream::KdfCost;
    if (name == "interactive")
        return KdfCost::interactive();
    if (name == "moderate")
        return KdfCost::moderate();
    if (name == "sensitive")
        return KdfCost::sensitive();
    return std::nullopt;
}

// The bytes as they can be shown: valid UTF-8 as text, anything else and
// control characters as \xNN.
QString shownBytes(QByteArrayView bytes)
{
    QString shown;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto lead = quint8(bytes[i]);
        // The length of a UTF-8 sequence follows from its lead byte: below 0x80 one byte, 0xC2 to
        // 0xDF two, 0xE0 to 0xEF three, 0xF0 to 0xF4 four; 0x80 to 0xC1 and 0xF5 to 0xFF never
        // start a sequence, so they get length 0 and are escaped.
        const qsizetype length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
            : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        // The sequence must fit in what is left and must also be valid as a whole, since the lead
        // byte alone cannot rule out bad continuation bytes or overlong forms. Otherwise only the
        // lead byte is escaped and the scan resumes one byte later, so "\xFFab" is shown as \xFF
        // followed by ab.
        if (length > 0 && i + length <= bytes.size() && bytes.sliced(i, length).isValidUtf8()) {
            // Valid text still goes through printable, so a control character such as ESC is shown
            // as \xNN and not sent to the terminal.
            shown += vardelin::cli::printable(QString::fromUtf8(bytes.sliced(i, length)));
            i += length;
        } else {
            shown += QStringLiteral("\\x") + QString::number(lead, 16).toUpper().rightJustified(2, u'0');
            ++i;
        }
    }
    return shown;
}

struct UsageProblem {
    UsageProblem() = default;
    // Not explicit, so parseArguments can return a bare QString, which means a problem shown with
    // the synopsis; the two-argument form turns the synopsis off.
    UsageProblem(QString text, bool showUsage = true) : text(std::move(text)), showUsage(showUsage) {}
    QString text; // empty when the arguments are sound
    bool showUsage = true;
};

// Index 0, the program name, is skipped. Options may come before, between or after the positional
// arguments, and the first problem found is returned at once; whatever was parsed before it stays
// in parsed.
UsageProblem parseArguments(const QList<QByteArray> &args, Arguments &parsed)
{
    QList<QByteArray> positional;
    bool strengthGiven = false;
    bool optionsEnded = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QByteArray &arg = args[i];
        // A lone "-" is a name, not an option, and after "--" every argument is a name, even one
        // that starts with "-".
        if (optionsEnded || !arg.startsWith('-') || arg == "-") {
            positional << arg;
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--version") {
            parsed.version = true;
        } else if (arg == "--force") {
            parsed.force = true;
        } else if (arg == "--archive") {
            parsed.archive = true;
        } else if (arg == "--skip-unreadable") {
            parsed.skipUnreadable = true;
        } else if (arg == "--allow-empty-password") {
            parsed.allowEmptyPassword = true;
        } else if (arg == "--password-file" || arg == "--strength") {
            // The value is always the next argument, even if it looks like an option:
            // "--password-file --force" reads a file named --force.
            if (i + 1 >= args.size())
                return shownBytes(arg) + QStringLiteral(" needs a value");
            const QByteArray &value = args[++i];
            if (arg == "--password-file") {
                // A repeated --password-file keeps the last name given.
                parsed.passwordFile.bytes = value;
                parsed.passwordFileGiven = true;
            } else {
                const auto cost = costNamed(value);
                if (!cost)
                    return QStringLiteral("unknown strength: ") + shownBytes(value);
                parsed.cost = *cost;
                strengthGiven = true;
            }
        } else {
            return QStringLiteral("unknown option: ") + shownBytes(arg);
        }
    }
    // --help and --version skip every later check. main looks at them before the problem text, so
    // "--help --bogus" still shows help; but "--bogus --help" stops the loop at --bogus before
    // --help is seen, so it is a usage error.
    if (parsed.help || parsed.version)
        return {};
    if (positional.isEmpty())
        return QStringLiteral("expected a command");
    // The first positional argument is the command, so "--force encrypt IN OUT" is read the same
    // as "encrypt --force IN OUT".
    parsed.command = positional.takeFirst();
    const bool verify = parsed.command == "verify";
    if (parsed.command != "encrypt" && parsed.command != "decrypt" && !verify)
        return QStringLiteral("unknown command: ") + shownBytes(parsed.command);
    if (verify && positional.isEmpty())
        return QStringLiteral("verify expects IN...");
    // encrypt and decrypt need at least two names, because the last one is always OUT or DIR; with
    // three or more, every name before the last is an IN.
    if (!verify && positional.size() < 2)
        return QStringLiteral("%1 expects IN and OUT, or IN... and DIR").arg(QString::fromLatin1(parsed.command));
    // verify keeps every remaining name as an IN, so its output stays empty.
    if (!verify)
        parsed.output.bytes = positional.takeLast();
    for (const QByteArray &input : positional)
        parsed.inputs << Name{input, {}};
    // The check uses strengthGiven, not the cost, so even "--strength moderate" is refused for
    // decrypt although it equals the default.
    if (strengthGiven && parsed.command != "encrypt")
        return QStringLiteral("--strength applies to encrypt only");
    if (parsed.skipUnreadable && parsed.command != "encrypt")
        return QStringLiteral("--skip-unreadable applies to encrypt only");
    if (parsed.allowEmptyPassword && parsed.command != "encrypt")
        return QStringLiteral("--allow-empty-password applies to encrypt only");
    if (parsed.force && verify)
        return QStringLiteral("--force applies to encrypt and decrypt only");
    if (parsed.archive && parsed.command != "decrypt")
        return QStringLiteral("--archive applies to decrypt only");

    // A name that is not UTF-8 would come back changed (U+FFFD), and the
    // command would work on, or report, some other file.
    struct Role {
        Name &name;
        const char *role;
        bool given;
    };
    // Each entry refers to the Name inside parsed, so the loop below writes the decoded text in
    // place. The role word appears in the messages, and given tells whether the name must be
    // checked at all.
    QList<Role> names;
    for (Name &input : parsed.inputs)
        names.append({input, "IN", true});
    // Reported as DIR when there are several inputs. verify has no OUT, so its empty output is
    // marked as not given and is not refused as an empty name.
    names.append({parsed.output, parsed.inputs.size() > 1 ? "DIR" : "OUT", !verify});
    names.append({parsed.passwordFile, "the password file", parsed.passwordFileGiven});
    for (const auto &[name, role, given] : names) {
        if (!given)
            continue;
        if (name.bytes.isEmpty())
            return {QStringLiteral("%1 is an empty name").arg(QLatin1String(role)), false};
        if (!QByteArrayView(name.bytes).isValidUtf8())
            return {QStringLiteral("the name of %1 is not valid UTF-8 (%2); rename the file first")
                        .arg(QLatin1String(role), shownBytes(name.bytes)),
                    false};
        // Decoding is lossless here because the bytes were just checked, so text names the same
        // file as bytes.
        name.text = QString::fromUtf8(name.bytes);
    }
    return {};
}

// Returns empty text for OutOfMemory and None: main reports OutOfMemory earlier with its own
// message and exit 5, and never calls this for None.
QString passwordProblemText(vardelin::cli::PasswordProblem problem, int error, const Arguments &args)
{
    using vardelin::cli::PasswordProblem;
    switch (problem) {
    case PasswordProblem::NoTerminal:
        return QStringLiteral("no terminal to ask the password on; use --password-file FILE");
    case PasswordProblem::NothingEntered:
        return QStringLiteral("no password entered");
    case PasswordProblem::Unreadable:
        // error carries the errno of the failed open or read, given as text by strerror.
        return QStringLiteral("cannot read the password file %1: %2")
            .arg(vardelin::cli::printable(args.passwordFile.text), QString::fromLocal8Bit(std::strerror(error)));
    case PasswordProblem::NotUtf8:
        return QStringLiteral("the password is not valid UTF-8");
    case PasswordProblem::TooLong:
        return QStringLiteral("the password is longer than %1 bytes").arg(vardelin::cli::kMaxPasswordBytes);
    case PasswordProblem::Mismatch:
        return QStringLiteral("the two passwords differ");
    case PasswordProblem::OutOfMemory:
    case PasswordProblem::None:
        break;
    }
    return {};
}

} // namespace

int main(int argc, char *argv[])
{
    // The arguments byte for byte, before anything decodes them.
    QList<QByteArray> rawArguments;
    // The raw argv bytes are kept before QCoreApplication is created, and parseArguments works
    // only on this copy.
    for (int i = 0; i < argc; ++i)
        rawArguments << QByteArray(argv[i]);

    // From the start, so Ctrl-C at the password prompt restores echo.
    vardelin::cli::installInterruptHandlers();

    QCoreApplication app(argc, argv);
    QTextStream err(stderr);

    Arguments args;
    // The result is looked at only after help and version, so either of them wins over a usage
    // problem the parse found after it.
    const UsageProblem problem = parseArguments(rawArguments, args);
    if (args.help) {
        QTextStream(stdout) << kSynopsis << kDetails;
        return kExitOk;
    }
    if (args.version) {
        QTextStream(stdout) << "vardelin-cli " << VARDELIN_VERSION << '\n';
        return kExitOk;
    }
    if (!problem.text.isEmpty()) {
        err << "vardelin-cli: " << problem.text << '\n';
        if (problem.showUsage)
            err << '\n' << kSynopsis << "Run vardelin-cli --help for the details.\n";
        // Every usage problem, including a name that is not valid UTF-8, ends with exit 1.
        return kExitUsage;
    }
    const bool encrypting = args.command == "encrypt";
    const bool verifying = args.command == "verify";
    // Built once for every later message about OUT; it is empty for verify, which has no OUT.
    const QString shownOutput = vardelin::cli::printable(args.output.text);
    const bool several = args.inputs.size() > 1;

    // Refused before the password is asked: typing it would be for nothing.
    if (several && !verifying && !vardelin::cli::isExistingFolder(args.output.text)) {
        err << "vardelin-cli: " << shownOutput << " is not an existing folder\n";
        return kExitUsage;
    }
    if (!several && !verifying) {
        // A folder is never merged into or replaced, even with --force.
        const bool mayBeFolder = !encrypting && !args.archive && args.inputs.constFirst().text.endsWith(QLatin1String(".tar.vdl"));
        if (const auto refusal = vardelin::cli::CliHost::destinationRefusal(args.output.text, args.force, mayBeFolder)) {
            err << vardelin::encfile::errorText(*refusal) << '\n';
            // DestinationAppeared always exits with 2 here, but the hint depends on the case: a
            // folder restore whose OUT exists, or a file that --force would have replaced.
            if (*refusal == CommandStatus::DestinationAppeared) {
                // With --force, only the folder case can still produce DestinationAppeared, so
                // --force being set also selects the folder message.
                if (mayBeFolder && (args.force || QFileInfo(args.output.text).isDir()))
                    err << "vardelin-cli: " << shownOutput << " exists; a folder is restored only under a new name\n";
                else
                    err << "vardelin-cli: " << shownOutput << " exists; use --force to replace it\n";
                return kExitOutputExists;
            }
            // An existing folder at OUT is refused with DestinationNotRegular (exit 4); the extra
            // line says that with one IN, OUT names the new file and not a folder to write into.
            if (vardelin::cli::isExistingFolder(args.output.text))
                err << "vardelin-cli: " << shownOutput << " is a folder; with one IN, OUT names the new file\n";
            return exitCodeFor(*refusal);
        }
    }

    // Without --password-file, the terminal is asked, twice when encrypting.
    vardelin::cli::PasswordInput password = args.passwordFileGiven
        ? vardelin::cli::passwordFromFile(args.passwordFile.text)
        : vardelin::cli::passwordFromTerminal(encrypting);
    // Running out of memory gets exit 5, not the exit 3 that every other password problem gets.
    if (password.problem == vardelin::cli::PasswordProblem::OutOfMemory) {
        err << vardelin::encfile::errorText(CommandStatus::OutOfMemory) << '\n';
        return kExitOutOfMemory;
    }
    if (password.problem != vardelin::cli::PasswordProblem::None) {
        err << "vardelin-cli: " << passwordProblemText(password.problem, password.error, args) << '\n';
        return kExitPasswordUnavailable;
    }
    // Anyone could open the result: never done without being asked for.
    if (encrypting && password.bytes.size() == 0 && !args.allowEmptyPassword) {
        err << "vardelin-cli: the password is empty, so anyone could open the encrypted file; "
               "give --allow-empty-password to encrypt without one\n";
        // This and every refusal before workStarted happen while a signal still ends the program
        // at once.
        return kExitEmptyPassword;
    }

    // From here on, the first stop signal asks the command to stop at its next block and clean up,
    // instead of ending the program.
    vardelin::cli::workStarted();
    if (several) {
        QStringList inputs;
        for (const Name &input : args.inputs)
            inputs << input.text;
        const auto kind = encrypting ? vardelin::encfile::CommandKind::Encrypt
            : verifying              ? vardelin::encfile::CommandKind::Verify
                                     : vardelin::encfile::CommandKind::Decrypt;
        // The password is moved into the call, and its result is the exit code itself, so the
        // single-file reporting below is not used.
        return vardelin::cli::runSeveralFiles(kind, inputs, args.output.text, std::move(password.bytes), args.force,
                                              args.cost);
    }
    // The host takes over the password, and --force decides whether it may replace a file at OUT.
    vardelin::cli::CliHost host(args.inputs.constFirst().text, args.output.text, std::move(password.bytes), args.force);
    host.setArchiveAsFile(args.archive);
    host.setSkipUnstorable(args.skipUnreadable);
    // Replaced by the result of whichever command runs; it stays Busy only if the command itself
    // reports Busy.
    CommandStatus status = CommandStatus::Busy;
    if (encrypting)
        status = vardelin::encfile::runEncrypt(host, args.cost);
    else if (verifying)
        status = vardelin::encfile::runVerify(host);
    else
        status = vardelin::encfile::runDecrypt(host);

    // OUT refused when the command asked for it: the command saw a cancel.
    if (status == CommandStatus::Cancelled && host.refusal()) {
        // When the host turned OUT down in askSaveFileName, its own status replaces Cancelled, so
        // OUT that appeared meanwhile exits with 2 instead of 130, and its message is printed
        // here.
        status = *host.refusal();
        err << vardelin::encfile::errorText(status) << '\n';
    }
    // The hints that follow depend on the final status. For DestinationAppeared, they cover a
    // folder restore whose OUT exists, a file that appeared during the work without --force, or,
    // with --force, another user's file in a folder others can write to. For
    // DestinationNotRegular, they cover another user's link at OUT, which is never followed.
    err.flush();
    // With --force, only a file a third user could have put at OUT is refused.
    if (status == CommandStatus::DestinationAppeared && host.madeFolder())
        err << "vardelin-cli: " << shownOutput << " exists; a folder is restored only under a new name\n";
    else if (status == CommandStatus::DestinationAppeared)
        err << "vardelin-cli: " << shownOutput
            << (args.force ? " is another user's file in a folder others may write too; it is never replaced\n"
                           : " appeared while working; use --force to replace it\n");
    else if (status == CommandStatus::DestinationNotRegular && vardelin::files::isOthersLink(args.output.text))
        err << "vardelin-cli: " << shownOutput << " is another user's link; it is never followed\n";
    // When decrypting, the hint points to --archive as a way to get the .tar file; verify writes
    // nothing either way, so it gets no hint.
    if (status == CommandStatus::FolderArchiveRefused && !verifying)
        err << "vardelin-cli: nothing was restored; --archive restores the .tar file itself\n";
    // Busy gets its own line here and is mapped to exit 70.
    if (status == CommandStatus::Busy)
        err << "vardelin-cli: internal error: another command is running\n";
    // Every single-file outcome, refusals included, goes through exitCodeFor.
    return exitCodeFor(status);
}
