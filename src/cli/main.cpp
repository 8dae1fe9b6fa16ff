// vardelin-cli: the encrypt and decrypt commands for scripts and machines
// without a display.
#include "cli/cli_host.h"
#include "cli/terminal_password.h"
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTextStream>
#include <sodium.h>

#include <csignal>
#include <optional>

using vardelin::encfile::CommandStatus;

namespace {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,
    kExitOutputExists = 2,
    kExitPasswordUnavailable = 3,
    kExitPlainFileMissing = 10,
    kExitPlainFileUnreadable = 11,
    kExitDestinationIsSource = 12,
    kExitEncryptedFileNotCreated = 13,
    kExitEncryptedFileNotOpened = 20,
    kExitNotEncryptedFile = 21,
    kExitWrongPassword = 22,
    kExitTampered = 23,
    kExitDecryptedFileNotCreated = 24,
    kExitCancelled = 130,
};

int exitCodeFor(CommandStatus status)
{
    switch (status) {
    case CommandStatus::Succeeded: return kExitOk;
    case CommandStatus::Cancelled: return kExitCancelled;
    case CommandStatus::PlainFileMissing: return kExitPlainFileMissing;
    case CommandStatus::PlainFileUnreadable: return kExitPlainFileUnreadable;
    case CommandStatus::DestinationIsSource: return kExitDestinationIsSource;
    case CommandStatus::EncryptedFileNotCreated: return kExitEncryptedFileNotCreated;
    case CommandStatus::EncryptedFileNotOpened: return kExitEncryptedFileNotOpened;
    case CommandStatus::NotEncryptedFile: return kExitNotEncryptedFile;
    case CommandStatus::WrongPassword: return kExitWrongPassword;
    case CommandStatus::Tampered: return kExitTampered;
    case CommandStatus::DecryptedFileNotCreated: return kExitDecryptedFileNotCreated;
    }
    return kExitUsage;
}

const char kUsage[] = R"(Usage:
  vardelin-cli encrypt [--password-file FILE] [--strength interactive|moderate|sensitive] [--force] IN OUT
  vardelin-cli decrypt [--password-file FILE] [--force] IN OUT

Encrypts IN into OUT, or checks the encrypted file IN (signature, password,
contents) and restores the plain file as OUT. OUT is written whole or not at
all; an existing OUT is replaced only with --force.

Options:
  --password-file FILE  read the password from FILE (its text up to the first
                        line break); otherwise it is asked on the terminal
  --strength LEVEL      key-derivation cost when encrypting (default moderate);
                        decrypting takes the cost from the file
  --force               replace OUT if it exists
  --help                show this text

Exit status:
    0  success
    1  wrong usage
    2  OUT exists and --force was not given
    3  no password: no terminal to ask on, unreadable password file, or the
       two entries differ
   10  IN does not exist                      (encrypt)
   11  IN could not be read whole             (encrypt)
   12  OUT is IN itself                       (encrypt)
   13  the encrypted file could not be created (encrypt)
   20  IN could not be opened                 (decrypt)
   21  IN is not an encrypted file            (decrypt)
   22  wrong password                         (decrypt)
   23  IN has been damaged or altered         (decrypt)
   24  the decrypted file could not be created (decrypt)
  130  interrupted
)";

struct Arguments {
    QString command;
    QString input;
    QString output;
    QString passwordFile;
    vardelin::stream::KdfCost cost = vardelin::stream::KdfCost::moderate();
    bool force = false;
    bool help = false;
};

std::optional<vardelin::stream::KdfCost> costNamed(const QString &name)
{
    using vardelin::stream::KdfCost;
    if (name == u"interactive")
        return KdfCost::interactive();
    if (name == u"moderate")
        return KdfCost::moderate();
    if (name == u"sensitive")
        return KdfCost::sensitive();
    return std::nullopt;
}

// Returns an error text, empty when the arguments are sound.
QString parseArguments(const QStringList &args, Arguments &parsed)
{
    QStringList positional;
    bool strengthGiven = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == u"--help" || arg == u"-h") {
            parsed.help = true;
        } else if (arg == u"--force") {
            parsed.force = true;
        } else if (arg == u"--password-file" || arg == u"--strength") {
            if (i + 1 >= args.size())
                return arg + QStringLiteral(" needs a value");
            const QString value = args[++i];
            if (arg == u"--password-file") {
                parsed.passwordFile = value;
            } else {
                const auto cost = costNamed(value);
                if (!cost)
                    return QStringLiteral("unknown strength: ") + value;
                parsed.cost = *cost;
                strengthGiven = true;
            }
        } else if (arg.startsWith(u"--")) {
            return QStringLiteral("unknown option: ") + arg;
        } else {
            positional << arg;
        }
    }
    if (parsed.help)
        return {};
    if (positional.size() != 3)
        return QStringLiteral("expected a command, IN and OUT");
    parsed.command = positional[0];
    parsed.input = positional[1];
    parsed.output = positional[2];
    if (parsed.command != u"encrypt" && parsed.command != u"decrypt")
        return QStringLiteral("unknown command: ") + parsed.command;
    if (strengthGiven && parsed.command == u"decrypt")
        return QStringLiteral("--strength applies to encrypt only");
    return {};
}

std::optional<QString> passwordFromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray line = file.readLine(64 * 1024);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    QString password = QString::fromUtf8(line);
    sodium_memzero(line.data(), std::size_t(line.size()));
    return password;
}

std::optional<QString> obtainPassword(const Arguments &args)
{
    if (!args.passwordFile.isEmpty())
        return passwordFromFile(args.passwordFile);
    auto first = vardelin::cli::readPasswordFromTerminal(QStringLiteral("Password: "));
    if (!first || args.command == u"decrypt")
        return first;
    const auto second = vardelin::cli::readPasswordFromTerminal(QStringLiteral("Password (again): "));
    if (!second || *second != *first)
        return std::nullopt;
    return first;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);

    Arguments args;
    const QString problem = parseArguments(QCoreApplication::arguments(), args);
    if (args.help) {
        QTextStream(stdout) << kUsage;
        return kExitOk;
    }
    if (!problem.isEmpty()) {
        err << "vardelin-cli: " << problem << "\n\n" << kUsage;
        return kExitUsage;
    }

    vardelin::cli::CliHost probe(args.input, args.output, QString(), args.force);
    if (probe.outputRefused()) {
        err << "vardelin-cli: " << args.output << " exists; use --force to replace it" << Qt::endl;
        return kExitOutputExists;
    }
    const std::optional<QString> password = obtainPassword(args);
    if (!password) {
        err << "vardelin-cli: no password (use --password-file, or run on a terminal; "
               "when encrypting, both entries must match)" << Qt::endl;
        return kExitPasswordUnavailable;
    }

    // Ctrl-C stops the command at the next block; the destination is never half-written.
    const auto interrupt = [](int) { vardelin::cli::CliHost::interrupted = true; };
    std::signal(SIGINT, interrupt);
    std::signal(SIGTERM, interrupt);

    vardelin::cli::CliHost host(args.input, args.output, *password, args.force);
    const CommandStatus status = args.command == u"encrypt"
        ? vardelin::encfile::runEncrypt(host, args.cost)
        : vardelin::encfile::runDecrypt(host);
    return exitCodeFor(status);
}
